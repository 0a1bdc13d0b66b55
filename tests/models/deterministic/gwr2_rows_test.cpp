// The second-generation regression's cross-validation rows: the declared
// columns, what each validation type copies and predicts, soft failures in
// "Included", and the standard errors once sigma² is known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gwr2_test_data.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "runtime/result_codes.h"

namespace {

using qe_test::Gwr2Fixture;
using Field = share_ns::FieldStorageBase;
using Table = share_ns::DataTable<double, 0, 2>;
// Presets the cells that a failed or incomplete prediction must leave alone. The value is exact in
// a double, so EXPECT_EQ can show that nothing was written.
constexpr double kSentinel = -12345.0;
const int32_t kDown = 0;

// Gives each column one component, except kExplanatory, which gets nb. The three result columns
// start at the sentinel, so a cell the model skipped can be told from one it filled; the other
// columns get no preset here.
std::unique_ptr<Table> MakeTable(const std::vector<Field::eFieldID>& ids, int64_t rows, unsigned nb = 1) {
  auto table = std::make_unique<Table>();
  std::vector<unsigned> counts;
  for (Field::eFieldID id : ids) counts.push_back(id == Field::kExplanatory ? nb : 1u);
  EXPECT_TRUE(table->Init(static_cast<unsigned>(ids.size()), ids.data(), counts.data()));
  EXPECT_TRUE(table->SetnRecords(rows, true));
  for (int64_t r = 0; r < rows; ++r) {
    for (Field::eFieldID id : {Field::kPredicted, Field::kStandardError, Field::kConditionNumber}) {
      if (table->IsField(id)) table->SetField(r, id, &kSentinel, 0);
    }
  }
  return table;
}

// Starting from NaN makes a later EXPECT_EQ or EXPECT_NEAR fail as well when the read fails, since
// NaN equals nothing.
double Cell(Table& table, int64_t row, Field::eFieldID id, unsigned k = 0) {
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(table.GetField(row, id, &v, k));
  return v;
}

// This column is read as one byte, so it needs its own reader: Cell passes the address of a
// double. 255 marks a value that was not read.
uint8_t Included(Table& table, int64_t row) {
  uint8_t v = 255;
  EXPECT_TRUE(table.GetField(row, Field::kIncluded, &v, 0));
  return v;
}

TEST(Gwr2Rows, DeclaredColumns) {
  Gwr2Fixture f(qe_test::SurfaceRecords(20, 40, false), false, 1, 3, 0.4, 0.4);
  std::vector<int> declared;
  // The scan goes by raw column number, so an extra declared column shows up as well as a lost
  // one. count restarts at -1 each time to prove that the call sets it.
  for (int column = 0; column < 75; ++column) {
    int count = -1;
    if (f.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, column, count)) {
      declared.push_back(column);
      EXPECT_EQ(count, 1);
    } else if (column != 34 && column != 35) {
      // A refused column must still replace the -1, with 0. Columns 34 and 35 are exempt from this
      // count check, but the list compared below still requires that they are refused.
      EXPECT_EQ(count, column == 0 || column == 26 || column == 27 || column == 28 || column == 30 ||
                               column == 38 || column == 43 || column == 52
                           ? 1
                           : 0)
          << column;
    }
  }
  EXPECT_EQ(declared, (std::vector<int>{0, 26, 27, 28, 30, 38, 43, 52}));
  Gwr2Fixture w(qe_test::SurfaceRecords(20, 40, true), true, 1, 3, 0.4, 0.4);
  w.model.UseConditionNumberLimit(false);
  int count = 0;
  EXPECT_TRUE(w.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, Field::kWeight, count));
  EXPECT_FALSE(w.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, Field::kStandardError, count));
  EXPECT_FALSE(w.model.IsCrossValidationColumn(CrossValidation::eLeaveOneOut, Field::kObserved, count));
  // The last two calls returned false and count is still 1, so the return value decides whether a
  // column is declared, not the count.
  EXPECT_EQ(count, 1);
}

// The steps share one table and one model, and their order matters: the standard error can be
// expected untouched only until CalculateError has supplied sigma².
TEST(Gwr2Rows, LeaveOneOutAndAllRecordRows) {
  // Record 0 far from the others: isolated when left out.
  auto records = qe_test::SurfaceRecords(120, 41, true);
  records.push_back({5.0, 5.0, 1.0, 1.0, {}});
  Gwr2Fixture f(records, true, 1, 3, 0.4, 0.4);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  int64_t isolated = -1;
  // The storage may reorder the records, so the distant one is found again by its x; the surface
  // records draw theirs from [0, 1).
  for (size_t i = 0; i < f.records.size(); ++i) {
    if (f.records[i].x == 5.0) isolated = static_cast<int64_t>(i);
  }
  ASSERT_GE(isolated, 0);
  const std::vector<Field::eFieldID> ids = {Field::kSourceId, Field::kIncluded, Field::kX,
                                            Field::kY,        Field::kMeasured, Field::kWeight,
                                            Field::kConditionNumber, Field::kPredicted, Field::kStandardError,
                                            Field::kInfluence, Field::kLocalR2, Field::kExplanatory};
  // Power 1 has three basis values, the constant and the two coordinates, hence three components
  // in the explanatory column.
  auto table = MakeTable(ids, static_cast<int64_t>(f.records.size()), 3);
  qe_ns::GWR2Status status;
  // The call itself succeeds although the fit cannot be made. The reason goes into Included, the
  // copied columns are still filled, and Predicted keeps its preset.
  ASSERT_EQ(f.model.DoCrossValidationPrediction(&status, CrossValidation::eLeaveOneOut, isolated, table.get()), 0);
  EXPECT_EQ(Included(*table, isolated), qe_ns::kNotEnoughNeighbours);
  EXPECT_EQ(Cell(*table, isolated, Field::kPredicted), kSentinel);
  EXPECT_EQ(Cell(*table, isolated, Field::kX), 5.0);
  EXPECT_EQ(Cell(*table, isolated, Field::kMeasured), 1.0);

  // A regular record: its leave-one-out prediction, no error until sigma².
  const int64_t r = isolated == 0 ? 1 : 0;
  ASSERT_EQ(f.model.DoCrossValidationPrediction(&status, CrossValidation::eLeaveOneOut, r, table.get()), 0);
  EXPECT_EQ(Included(*table, r), 0);
  double loo = 0.0;
  const double xy[2] = {f.records[static_cast<size_t>(r)].x, f.records[static_cast<size_t>(r)].y};
  // The last argument names the record to leave out, so this is the same fit as the row's and must
  // agree exactly.
  ASSERT_EQ(f.model.InPointFuncInternalImpl(nullptr, xy, loo, r), 0);
  EXPECT_EQ(Cell(*table, r, Field::kPredicted), loo);
  EXPECT_EQ(Cell(*table, r, Field::kStandardError), kSentinel);
  EXPECT_EQ(Cell(*table, r, Field::kWeight), f.records[static_cast<size_t>(r)].weight);
  EXPECT_GE(Cell(*table, r, Field::kConditionNumber), 1.0);
  // The basis values at the location, the first being the constant.
  EXPECT_NE(Cell(*table, r, Field::kExplanatory, 0), 0.0);

  ASSERT_EQ(f.model.CalculateError(false, kDown), 0);
  const double sigma2 = f.model.GetSigma2();
  ASSERT_EQ(f.model.DoCrossValidationPrediction(&status, CrossValidation::eLeaveOneOut, r, table.get()), 0);
  const double w = f.records[static_cast<size_t>(r)].weight;
  // The record's own noise, 1/w, adds to the variance factor of the prediction. With w = 2, a
  // factor of 0.1 and sigma² = 0.04 the error is sqrt(0.6 * 0.04), about 0.155.
  EXPECT_NEAR(Cell(*table, r, Field::kStandardError), std::sqrt((1.0 / w + status.predictionVarianceFactor) * sigma2),
              1e-15);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(&status, CrossValidation::ePredictAllRecords, r, table.get()), 0);
  // Read again after the second call, because status now describes the fit that includes the
  // record. With a = 0.2 and w = 2 the influence is 0.1, and the first variance term is 0.6 / 2 =
  // 0.3.
  const double a = status.leverage;
  EXPECT_NEAR(Cell(*table, r, Field::kInfluence), a / w, 1e-15);
  EXPECT_NEAR(Cell(*table, r, Field::kStandardError),
              std::sqrt(((1.0 - 2.0 * a) / w + status.predictionVarianceFactor) * sigma2), 1e-15);
  EXPECT_GE(Cell(*table, r, Field::kLocalR2), 0.0);
}

// A constant fitted to one record returns that record's value with leverage 1 and variance factor
// 1/w. The variance is then (1 - 2)/w + 1/w = 0, for w = 2 that is -0.5 + 0.5.
TEST(Gwr2Rows, OwnRecordAloneHasZeroResidualVariance) {
  std::vector<qe_test::GwrRecord> records = {{0.0, 0.0, 1.0, 2.0, {}}, {1.0, 0.0, 2.0, 1.0, {}},
                                             {0.0, 1.0, 3.0, 1.0, {}}, {1.0, 1.0, 5.0, 1.0, {}},
                                             {0.5, 0.5, 4.0, 1.0, {}}};
  // sigma² from a model whose search holds every record; then, with the
  // same constant basis, a search that holds only the record itself.
  Gwr2Fixture f(records, true, 0, 8, 5.0, 5.0);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  auto table = MakeTable({Field::kIncluded, Field::kX, Field::kY, Field::kPredicted, Field::kStandardError}, 5);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::ePredictAllRecords, 0, table.get()), 0);
  EXPECT_EQ(Cell(*table, 0, Field::kStandardError), kSentinel) << "no sigma² yet";
  ASSERT_EQ(f.model.CalculateError(true, kDown), 0);
  // The closest two records are about 0.71 apart, so radius 0.2 finds the record alone. This must
  // follow CalculateError, which needs the wide search.
  f.Search(0.2, 0, 1000);
  qe_ns::GWR2Status status;
  ASSERT_EQ(f.model.DoCrossValidationPrediction(&status, CrossValidation::ePredictAllRecords, 0, table.get()), 0);
  EXPECT_NEAR(status.leverage, 1.0, 1e-15);
  // The square root enlarges rounding: a variance off by 1e-16 gives an error of 1e-8, so the
  // tolerance is wider than for the leverage.
  EXPECT_NEAR(Cell(*table, 0, Field::kStandardError), 0.0, 1e-6);
  EXPECT_EQ(Cell(*table, 0, Field::kPredicted), f.records[0].value);
}

TEST(Gwr2Rows, AboveTheLimitAndHostRows) {
  Gwr2Fixture f(qe_test::SurfaceRecords(150, 42, false), false, 2, 3, 0.3, 0.3);
  // A condition number is at least 1, so a limit this close to 1 rejects an ordinary location.
  f.model.SetConditionNumberLimit(1.0000001);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  auto table = MakeTable({Field::kIncluded, Field::kX, Field::kY, Field::kConditionNumber, Field::kPredicted,
                          Field::kMeasured, Field::kSourceId},
                         2);
  const double x = 0.5, y = 0.5, m = 77.0;
  // Host rows take their location from the table, so X and Y must be in place before the call.
  table->SetField(0, Field::kX, &x, 0);
  table->SetField(0, Field::kY, &y, 0);
  table->SetField(0, Field::kMeasured, &m, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, table.get()), 0);
  EXPECT_EQ(Included(*table, 0), qe_ns::kLargeConditionNumber);
  // The rejected row still reports the condition number that caused the rejection.
  EXPECT_GT(Cell(*table, 0, Field::kConditionNumber), 1.0000001);
  EXPECT_EQ(Cell(*table, 0, Field::kPredicted), kSentinel);
  EXPECT_EQ(Cell(*table, 0, Field::kMeasured), 77.0);  // host rows copy nothing
  // Raising the limit takes effect without another InitGWR2, and the same row's Included goes from
  // the failure code back to 0.
  f.model.SetConditionNumberLimit(1e8);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, table.get()), 0);
  EXPECT_EQ(Included(*table, 0), 0);
  f.model.SetResultType(0, 0, 0);
  int err = -1;
  const double xy[2] = {x, y};
  EXPECT_EQ(Cell(*table, 0, Field::kPredicted), f.model.InPointFunc(nullptr, xy, err, false));
}

}  // namespace
