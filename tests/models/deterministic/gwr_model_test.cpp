// The geographically weighted regression model: initialisation, result
// types, the information table, cross-validation columns and rows, the
// state stream and copies.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gwr_probe.h"
#include "gwr_test_data.h"
#include "qeengine/data_table.h"
#include "qeengine/gwr_2d.h"
#include "runtime/result_codes.h"

namespace {

using Field = share_ns::FieldStorageBase;
using qe_test::GwrProbe;
using qe_test::GwrRecord;
using qe_test::kNaN;
using qe_test::kNoCancel;

// A prepared data set with kernel 2 and bandwidth 30. InitGWR is left to Init, so tests can change
// the weight function or the counts first.
struct ModelFixture {
  explicit ModelFixture(int n = 120, int nExpl = 2, bool weighted = false)
      : records(qe_test::DriftingRecords(n, nExpl, 100.0, 5, weighted)) {
    EXPECT_TRUE(qe_test::LoadGwrRecords(storage, records, weighted));
    model.SetWeightFunction(eWeightFunction2, 30.0);
  }
  // The radius is about 78.8, which is 30 times 2.628, with no minimum count. The counts are
  // limits on the search and not a fixed number of neighbours.
  int Init() { return model.InitGWR(&storage, nullptr, 30.0 * 2.628260884878466, 0.0, 0, 1000, kNoCancel); }
  // The records stay available as the expected values. The storage is declared before the model so
  // that it outlives it.
  std::vector<GwrRecord> records;
  qe_ns::DataStorage2D storage{true};
  GwrProbe model;
};

// Runs InitGWR again and again on one model, so each accepted row also checks that the information
// table of the row before has been replaced.
TEST(GwrModel, InitGWRCountsAndInformation) {
  ModelFixture f;
  struct Case {
    double d, t;
    int nMin, nMax, code;
    std::vector<std::wstring> names;
  };
  // The refused counts are a maximum above 1000, a negative minimum and a minimum above the
  // maximum. Below them, equal positive counts with no radius give Neighbors, a radius gives
  // Bandwidth, and all zeros give both. A nonzero t empties the table, and a NaN t makes the call
  // fail.
  const Case cases[] = {
      {50, 0, 0, 1001, qe_ns::kInputValueOutOfRange, {}},
      {50, 0, -1, 5, qe_ns::kInputValueOutOfRange, {}},
      {50, 0, 6, 5, qe_ns::kInputValueOutOfRange, {}},
      {0, 0, 1000, 1000, 0, {L"Neighbors"}},
      {0, 0, 12, 12, 0, {L"Neighbors"}},
      {50, 0, 0, 1000, 0, {L"Bandwidth"}},
      {0, 0, 0, 0, 0, {L"Bandwidth", L"Neighbors"}},
      {50, 0.2, 0, 1000, 0, {}},
      {50, kNaN, 0, 1000, qe_ns::kNotEnoughMemory, {}},
  };
  for (const Case& c : cases) {
    const int code = f.model.InitGWR(&f.storage, nullptr, c.d, c.t, c.nMin, c.nMax, kNoCancel);
    EXPECT_EQ(code, c.code) << c.d << " " << c.nMin << " " << c.nMax;
    // Refused counts leave the model as it was, so the table would still be that of an earlier row
    // and says nothing about this one.
    if (c.code == qe_ns::kInputValueOutOfRange) continue;
    ASSERT_EQ(f.model.GetnInformation(), static_cast<int>(c.names.size()));
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(std::wstring(f.model.GetInformationName(static_cast<int>(i))), c.names[i]);
    }
    if (!c.names.empty()) {
      // Neighbors reports the count asked for. Bandwidth reports 30, the parameter of the weight
      // function, and not the search radius of 50.
      EXPECT_EQ(f.model.GetInformationValue(0), c.names[0] == L"Neighbors" ? double(c.nMin) : 30.0);
    }
  }
  // Outside the table: nothing is read.
  EXPECT_EQ(f.model.GetInformationName(-1), nullptr);
  // The last row of the table left no entries, so this asks for index 0, the first one past the
  // end.
  EXPECT_EQ(f.model.GetInformationName(f.model.GetnInformation()), nullptr);
  EXPECT_TRUE(std::isnan(f.model.GetInformationValue(99)));
}

// Covers what InitGWR takes from the records themselves: the weighted mean, the number of
// variables, and the refusal when the weights are too small in total.
TEST(GwrModel, InitGWRWeightsAndMean) {
  ModelFixture f(80, 1, true);
  ASSERT_EQ(f.Init(), 0);
  // The reference sums run in long double so that their own rounding stays far below the tolerance
  // of 1e-12.
  long double sw = 0, swy = 0;
  for (const GwrRecord& r : f.records) {
    sw += r.weight;
    swy += r.weight * r.value;
  }
  EXPECT_NEAR(f.model.WeightedMean, static_cast<double>(swy / sw), 1e-12);
  // InitGWR does not estimate the measurement error; it stays NaN until CalcualateErrorAndAICc has
  // run.
  EXPECT_TRUE(std::isnan(f.model.GetMeasurementError2()));
  EXPECT_EQ(f.model.GetnExplanatoryVariables(), 1);

  // Weights summing to at most the cutting proportion, and no records.
  std::vector<GwrRecord> light = qe_test::DriftingRecords(5, 1, 10.0, 3, true);
  // Five records of 0.01 sum to 0.05. The empty set sums to 0 and so falls under the same rule
  // with the same code.
  for (GwrRecord& r : light) r.weight = 0.01;
  qe_ns::DataStorage2D light_storage(true), empty(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(light_storage, light, true));
  std::vector<GwrRecord> none;
  ASSERT_TRUE(qe_test::LoadGwrRecords(empty, none, false));
  qe_ns::GWR2D model;
  model.SetWeightFunction(eWeightFunction8, 10.0);
  EXPECT_EQ(model.InitGWR(&light_storage, nullptr, 10.0, 0.0, 0, 1000, kNoCancel), qe_ns::kWeightParameterTooSmall);
  EXPECT_EQ(model.InitGWR(&empty, nullptr, 10.0, 0.0, 0, 1000, kNoCancel), qe_ns::kWeightParameterTooSmall);
  const int32_t raised = 1;
  // The same data gave the weight code two calls earlier, so a raised flag is reported ahead of
  // that refusal.
  EXPECT_EQ(model.InitGWR(&light_storage, nullptr, 10.0, 0.0, 0, 1000, raised), qe_ns::kCancelled);
}

// Walks a model through its states: never prepared, prepared, prepared with a refused second call,
// and unprepared again after a failed one.
TEST(GwrModel, NothingAnswersBeforeInitGWR) {
  ModelFixture f;
  qe_ns::GWR2D model;
  int err = 0;
  const double xy[2] = {50, 50};
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, xy, err, false)));
  EXPECT_EQ(err, qe_ns::kSourceDatasetsProblem);
  // The start value shows below that a refused call leaves the caller's variable alone.
  double value = -1;
  EXPECT_EQ(model.CalculateCV(value, nullptr), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(model.CalcualateErrorAndAICc(value, false, nullptr), qe_ns::kSourceDatasetsProblem);
  EXPECT_EQ(value, -1);
  // A valid table with one row, so that the refusal can only come from the model.
  share_ns::DataTable<double, 0, 2> table;
  const Field::eFieldID ids[] = {Field::kX, Field::kY};
  ASSERT_TRUE(table.Init(2, ids, nullptr));
  ASSERT_TRUE(table.SetnRecords(1, true));
  EXPECT_EQ(model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, &table),
            qe_ns::kSourceDatasetsProblem);
  // Refused counts change nothing; a search that cannot be built leaves
  // the model unprepared.
  model.SetWeightFunction(eWeightFunction2, 30.0);
  ASSERT_EQ(model.InitGWR(&f.storage, nullptr, 80.0, 0.0, 0, 1000, kNoCancel), 0);
  ASSERT_EQ(model.InitGWR(&f.storage, nullptr, 80.0, 0.0, 0, 1001, kNoCancel), qe_ns::kInputValueOutOfRange);
  // Succeeds because the counts are checked before the earlier preparation is given up.
  EXPECT_EQ(model.CalculateCV(value, nullptr), 0);
  // A NaN radius fails later than the counts do, when the old preparation is already gone, so the
  // next call finds nothing to work with.
  ASSERT_EQ(model.InitGWR(&f.storage, nullptr, kNaN, 0.0, 0, 1000, kNoCancel), qe_ns::kNotEnoughMemory);
  EXPECT_EQ(model.CalculateCV(value, nullptr), qe_ns::kSourceDatasetsProblem);
}

// Reads every result type at one location and checks it against a direct fit there. Types 6 and 7
// also need the measurement error, so they are read both before and after it is computed.
TEST(GwrModel, ResultTypes) {
  ModelFixture f;
  ASSERT_EQ(f.Init(), 0);
  const double xy[2] = {40.5, 61.25};
  qe_ns::GWRStatus st;
  // The expected values come from a separate status, so the calls through InPointFunc cannot
  // overwrite them.
  ASSERT_EQ(f.model.InPointFuncInternal(st, 1 | 2 | 8, xy, -1, -1), 0);
  std::unique_ptr<sb_ns::BaseClassStatus> status(f.model.CreateNeighborWeightsStatus());
  // Sets the type and evaluates at the fixed location. Without a code pointer the call must report
  // no error; with one, the code is handed back for the caller to check. The type stays set on the
  // model afterwards.
  auto value = [&](int type, int i, int k, int* code = nullptr) {
    f.model.SetResultType(type, i, k);
    int err = -1;
    const double v = f.model.InPointFunc(status.get(), xy, err, false);
    if (code != nullptr) *code = err;
    else EXPECT_EQ(err, 0) << type;
    return v;
  };
  // Standard errors and covariances wait for sigma².
  EXPECT_TRUE(std::isnan(value(6, 0, 0)));
  // NaN comes with error code 0 here: a missing sigma² means no value and is not a failure.
  EXPECT_TRUE(std::isnan(value(7, 0, 1)));
  EXPECT_EQ(value(5, 1, 0), st.beta[1]);
  EXPECT_EQ(value(9, 0, 0), st.conditionNumber);
  EXPECT_EQ(value(10, 0, 0), st.localR2);
  // A correlation is a ratio of covariances, so sigma² cancels and the type answers before it is
  // known.
  EXPECT_NEAR(value(8, 0, 1), st.C[0][1] / std::sqrt(st.C[0][0] * st.C[1][1]), 1e-15);
  EXPECT_EQ(value(8, 2, 2), 1.0);  // a variable with itself: the root is reached
  double aicc = 0;
  // This call is what makes the measurement error available; the order of the checks around it
  // matters.
  ASSERT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  const double sigma2 = f.model.GetMeasurementError2();
  ASSERT_TRUE(std::isfinite(sigma2));
  // C is kept free of sigma²: the variance of coefficient i is C[i][i] times sigma², and the
  // standard error is its root.
  EXPECT_EQ(value(6, 2, 0), std::sqrt(st.C[2][2] * sigma2));
  EXPECT_EQ(value(7, 2, 1), st.C[2][1] * sigma2);
  // Variables outside 0 .. m - 1 read nothing.
  int code = 0;
  // There are three coefficients here, two variables and the constant, so 0 to 2 are valid. The
  // cases go one past the end and below zero, on either index.
  for (const auto& [type, i, k] : {std::tuple{5, 3, 0}, std::tuple{6, -1, 0}, std::tuple{7, 0, 3}, std::tuple{8, 0, -2}}) {
    EXPECT_TRUE(std::isnan(value(type, i, k, &code)));
    EXPECT_EQ(code, qe_ns::kInputValueOutOfRange) << type;
  }
  // Type 9 does not look at the variables.
  EXPECT_EQ(value(9, 7, 7), st.conditionNumber);

  // The neighbour weights of the last fit, normalised, then NaN.
  const int32_t n = f.model.SetNeighboursAtStart(status.get(), 0);
  // The count comes from SetNeighboursAtStart, which also rewinds the walk. It has to be called
  // before the first NextNeighbourWeight and after a fit with the same status.
  ASSERT_GT(n, 3);
  double total = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The start values differ from what the call must write: the record id and the source are both
    // reported as -1.
    double w = -1;
    int64_t id = 0;
    int32_t source = 0;
    total += f.model.NextNeighbourWeight(status.get(), &w, &id, &source);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(source, -1);
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  double w = 0;
  // One call past the n neighbours: the end is told by NaN, both returned and written to w. Null
  // is accepted for the id and the source.
  EXPECT_TRUE(std::isnan(f.model.NextNeighbourWeight(status.get(), &w, nullptr, nullptr)));
  EXPECT_TRUE(std::isnan(w));
}

// The limits depend on the result type alone, so the model needs no data and no InitGWR.
TEST(GwrModel, MinMaxByResultType) {
  qe_ns::GWR2D model;
  // The largest finite double, used where a result has no bound of its own. An unknown type, 42
  // here, gets the full range as well.
  const double big = 1.7976931348623157e308;
  for (const auto& [type, lo, hi] : {std::tuple{5, -big, big}, std::tuple{6, 0.0, big}, std::tuple{7, -big, big},
                                     std::tuple{8, -1.0, 1.0}, std::tuple{9, 1.0, 1000.0},
                                     std::tuple{10, 0.0, 1.0}, std::tuple{42, -big, big}}) {
    model.SetResultType(type, 0, 0);
    double a = 0, b = 0;
    EXPECT_EQ(model.GetMinMax(&a, &b), 0);
    EXPECT_EQ(a, lo) << type;
    EXPECT_EQ(b, hi) << type;
    // Both pointers are optional.
    EXPECT_EQ(model.GetMinMax(nullptr, nullptr), 0);
  }
}

// Asks about every column id from 0 to 60 and returns those the model wants. The counts are
// appended and not replaced, so the caller has to clear the vector between calls.
std::vector<int> RequestedColumns(GwrProbe& model, CrossValidation::ValidationType type, std::vector<int>* counts) {
  std::vector<int> columns;
  for (int c = 0; c <= 60; ++c) {
    // Starting from -1 shows that the call writes the count in both outcomes, including 0 for a
    // column it does not want.
    int count = -1;
    if (model.IsCrossValidationColumn(type, c, count)) {
      columns.push_back(c);
      counts->push_back(count);
    } else {
      EXPECT_EQ(count, 0) << c;
    }
  }
  return columns;
}

TEST(GwrModel, CrossValidationColumns) {
  ModelFixture f(60, 2, true);
  ASSERT_EQ(f.Init(), 0);
  std::vector<int> counts;
  // Included is always asked for, so that rows a fit gave up on are told
  // apart; Weight because of the record weights.
  EXPECT_EQ(RequestedColumns(f.model, CrossValidation::eLeaveOneOut, &counts),
            (std::vector<int>{0, 26, 27, 28, 34, 35, 38, 43, 46, 52, 54}));
  // Parallel to the list above: columns 46 and 54 take three values, one for each coefficient, and
  // the others one.
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 3}));
  counts.clear();
  // Predicting all records adds column 41 to the leave-one-out list and removes none.
  EXPECT_EQ(RequestedColumns(f.model, CrossValidation::ePredictAllRecords, &counts),
            (std::vector<int>{0, 26, 27, 28, 34, 35, 38, 41, 43, 46, 52, 54}));
  // Switching this on needs no new InitGWR. Columns 30, 36 and 40 come in and 34 drops out.
  f.model.ReportRegressionColumns = true;
  counts.clear();
  EXPECT_EQ(RequestedColumns(f.model, CrossValidation::eLeaveOneOut, &counts),
            (std::vector<int>{0, 26, 27, 28, 30, 35, 36, 38, 40, 43, 46, 52, 54}));
  // Position 6 of this list is column 36, which holds one value per coefficient.
  EXPECT_EQ(counts[6], 3);
}

// A table with the given columns (Coef, StdErrC and Expl with m values).
std::unique_ptr<share_ns::DataTable<double, 0, 2>> MakeTable(std::vector<Field::eFieldID> ids, unsigned m,
                                                            int64_t rows) {
  auto table = std::make_unique<share_ns::DataTable<double, 0, 2>>();
  std::vector<unsigned> counts;
  for (Field::eFieldID id : ids) {
    // The value counts run parallel to ids; the three columns named here hold one value per
    // coefficient and the rest a single one.
    counts.push_back(id == Field::kCoefficient || id == Field::kCoefficientStandardError || id == Field::kExplanatory
                         ? m
                         : 1u);
  }
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns nothing.
  EXPECT_TRUE(table->Init(static_cast<unsigned>(ids.size()), ids.data(), counts.data()));
  EXPECT_TRUE(table->SetnRecords(rows, true));
  return table;
}

double Cell(share_ns::DataTable<double, 0, 2>& table, int64_t row, Field::eFieldID id, unsigned k = 0) {
  // NaN equals nothing, so a field that could not be read also fails the comparison made with the
  // returned value.
  double v = kNaN;
  EXPECT_TRUE(table.GetField(row, id, &v, k));
  return v;
}

// Compares table cells with direct fits for the three row types. The cells come from the same
// arithmetic, so the comparisons are exact.
TEST(GwrModel, CoefficientsListTheTrendFirst) {
  ModelFixture f(100, 2);
  ASSERT_EQ(f.Init(), 0);
  double aicc = 0;
  // Needed before the rows are written, because the standard error columns multiply by sigma².
  ASSERT_EQ(f.model.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  const double sigma2 = f.model.GetMeasurementError2();
  auto table = MakeTable({Field::kSourceId, Field::kIncluded, Field::kX, Field::kY, Field::kMeasured,
                          Field::kExplanatory, Field::kCoefficient, Field::kCoefficientStandardError,
                          Field::kPredicted, Field::kStandardError, Field::kConditionNumber, Field::kInfluence},
                         3, 100);
  const int64_t row = 17;
  const GwrRecord& r = f.records[row];
  // The row number names both the record to fit and the table row to fill, which is why the table
  // has as many rows as there are records.
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::ePredictAllRecords, row, table.get()), 0);
  EXPECT_EQ(Cell(*table, row, Field::kExplanatory, 0), r.explanatory[0]);
  EXPECT_EQ(Cell(*table, row, Field::kExplanatory, 1), r.explanatory[1]);
  // The explanatory column keeps the order of the design row, with the constant last. The
  // coefficient column puts the intercept first, so index k does not mean the same term in both.
  EXPECT_EQ(Cell(*table, row, Field::kExplanatory, 2), 1.0);
  EXPECT_EQ(Cell(*table, row, Field::kMeasured), r.value);
  EXPECT_EQ(Cell(*table, row, Field::kX), r.x);
  // Starts at 99 to show that the row is written; 0 marks a fit that succeeded.
  uint8_t included = 99;
  ASSERT_TRUE(table->GetField(row, Field::kIncluded, &included, 0));
  EXPECT_EQ(included, 0);

  qe_ns::GWRStatus st;
  ASSERT_TRUE(st.ReserveTarget(3));
  st.x0[0] = r.explanatory[0];
  st.x0[1] = r.explanatory[1];
  st.x0[2] = 1.0;
  const double point[2] = {r.x, r.y};
  // Repeats the fit of the row with the record as its own target, so that the status holds the
  // leverage as well.
  ASSERT_EQ(f.model.InPointFuncInternal(st, 1 | 4 | 8 | 16 | 32, point, -1, row), 0);
  EXPECT_EQ(Cell(*table, row, Field::kCoefficient, 0), st.beta[2]);  // intercept
  // The variables follow the intercept shifted by one: table index 1 is beta[0] and index 2 is
  // beta[1].
  EXPECT_EQ(Cell(*table, row, Field::kCoefficient, 1), st.beta[0]);
  EXPECT_EQ(Cell(*table, row, Field::kCoefficient, 2), st.beta[1]);
  EXPECT_EQ(Cell(*table, row, Field::kCoefficientStandardError, 0), std::sqrt(st.C[2][2] * sigma2));
  EXPECT_EQ(Cell(*table, row, Field::kPredicted), st.prediction);
  EXPECT_EQ(Cell(*table, row, Field::kInfluence), st.leverage);
  EXPECT_EQ(Cell(*table, row, Field::kConditionNumber), st.conditionNumber);
  // The record takes part in its own prediction, so its error and the prediction are correlated:
  // the term -2 times the leverage accounts for that. The grouping is kept as written because
  // another order could round differently and the test is exact.
  EXPECT_EQ(Cell(*table, row, Field::kStandardError), std::sqrt(sigma2 * ((1.0 - 2.0 * st.leverage) + st.q)));

  // Leave one out: the record is out of its own fit.
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, row, table.get()), 0);
  // Writes over the same status; x0 still holds the explanatory values of this record, which the
  // prediction needs.
  ASSERT_EQ(f.model.InPointFuncInternal(st, 4 | 32, point, row, -1), 0);
  EXPECT_EQ(Cell(*table, row, Field::kPredicted), st.prediction);
  // Left out of the fit, the record is independent of the prediction and the leverage term falls
  // away.
  EXPECT_EQ(Cell(*table, row, Field::kStandardError), std::sqrt(sigma2 * (1.0 + st.q)));

  // Host rows: a prediction only with explanatory values in the table.
  auto host = MakeTable({Field::kX, Field::kY, Field::kExplanatory, Field::kPredicted, Field::kStandardError}, 3, 1);
  const double hx = 45.0, hy = 52.0, e0 = 0.5, e1 = -1.25;
  host->SetField(0, Field::kX, &hx, 0);
  host->SetField(0, Field::kY, &hy, 0);
  host->SetField(0, Field::kExplanatory, &e0, 0);
  // Only the two variables are given. The third value, the constant, is left unset in the host
  // table and the prediction still matches the direct fit.
  host->SetField(0, Field::kExplanatory, &e1, 1);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eHostPointRows, 0, host.get()), 0);
  // The constant in x0[2] is still 1 from the setup above.
  st.x0[0] = e0;
  st.x0[1] = e1;
  const double at[2] = {hx, hy};
  ASSERT_EQ(f.model.InPointFuncInternal(st, 4 | 32, at, -1, -1), 0);
  EXPECT_EQ(Cell(*host, 0, Field::kPredicted), st.prediction);
  EXPECT_EQ(Cell(*host, 0, Field::kStandardError), std::sqrt(sigma2 * (1.0 + st.q)));
}

// A fit that gives up is a property of the row and not an error of the call: the call returns 0,
// and the row carries the reason.
TEST(GwrModel, SoftRowsAreMarkedAndOthersKept) {
  ModelFixture f(30, 2);
  f.model.SetWeightFunction(eWeightFunction8, kNaN);
  ASSERT_EQ(f.model.InitGWR(&f.storage, nullptr, 0.0, 0.0, 2, 2, kNoCancel), 0);  // 2 neighbours < 3 coefficients
  auto table = MakeTable({Field::kIncluded, Field::kPredicted, Field::kCoefficient}, 3, 30);
  const double mark = -5.0;
  // A mark in the predicted cell, to see whether a failed row is written to.
  table->SetField(4, Field::kPredicted, &mark, 0);
  ASSERT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 4, table.get()), 0);
  uint8_t included = 0;
  ASSERT_TRUE(table->GetField(4, Field::kIncluded, &included, 0));
  // The Included column holds the code of the failed fit, so a reader can tell such rows from
  // those marked 0.
  EXPECT_EQ(included, qe_ns::kNotEnoughNeighbours);
  // The other columns are not touched, so they keep whatever the caller put there.
  EXPECT_EQ(Cell(*table, 4, Field::kPredicted), mark);
  // With 30 records the valid rows are 0 to 29, so 30 is the first one outside. Unlike a failed
  // fit this is an error of the call.
  EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 30, table.get()),
            qe_ns::kInputValueOutOfRange);
}

TEST(GwrModel, StateStreamAlwaysRefuses) {
  ModelFixture f;
  ASSERT_EQ(f.Init(), 0);
  unsigned char digest[16] = {};
  // The refusal does not depend on preparation: the initialised model and the fresh one give the
  // same code.
  EXPECT_EQ(f.model.getCurState(digest), qe_ns::kStreamMismatch);
  qe_ns::GWR2D fresh;
  EXPECT_EQ(fresh.getCurState(digest), qe_ns::kStreamMismatch);
  // The stream: the tag with its zero, then the version.
  uint32_t size = 0;
  // Without a cursor nothing is written and only the size is reported, four bytes for the tag and
  // four for the version.
  EXPECT_EQ(f.model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), qe_ns::kStreamMismatch);
  EXPECT_EQ(size, 4u + 4u);
  uint8_t bytes[8] = {};
  qe_ns::StreamCursor cursor(bytes, sizeof bytes);
  // The eight bytes are written although the call returns a mismatch, so the code alone does not
  // tell whether the buffer has changed.
  EXPECT_EQ(f.model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamWrite), qe_ns::kStreamMismatch);
  // The version is 3 as a 32-bit integer with the lowest byte first.
  const uint8_t expected[8] = {'G', 'W', 'R', 0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
}

// Copies are made after the measurement error is known and have to keep it, together with the
// weight function, the result type and the preparation.
TEST(GwrModel, CopiesStandAlone) {
  // The records and their storage stay alive to the end; only models are destroyed here, so the
  // test shows independence between models and not from the data.
  auto source = std::make_unique<ModelFixture>();
  qe_ns::GWR2D original;
  original.SetWeightFunction(eWeightFunction3, 40.0);
  original.SetResultType(5, 1, 0);
  ASSERT_EQ(original.InitGWR(&source->storage, nullptr, 40.0, 0.0, 0, 1000, kNoCancel), 0);
  double aicc = 0;
  ASSERT_EQ(original.CalcualateErrorAndAICc(aicc, false, nullptr), 0);
  const double xy[2] = {33.0, 71.0};
  int err = 0;
  const double expected = original.InPointFunc(nullptr, xy, err, false);
  ASSERT_EQ(err, 0);
  // Held by pointer so that it can be destroyed before the model assigned from it is used.
  auto copy = std::make_unique<qe_ns::GWR2D>(original);
  qe_ns::GWR2D assigned;
  assigned = *copy;
  // Self-assignment must leave the model whole; releasing the old state before copying would lose
  // it.
  assigned = assigned;
  EXPECT_EQ(copy->GetnInformation(), 7);
  EXPECT_EQ(copy->GetMeasurementError2(), original.GetMeasurementError2());
  copy.reset();
  // Exact equality, after the model it was assigned from is gone: nothing it uses belonged to the
  // copy.
  EXPECT_EQ(assigned.InPointFunc(nullptr, xy, err, false), expected);
  EXPECT_EQ(assigned.SetNeighboursAtStart(nullptr, 0), original.SetNeighboursAtStart(nullptr, 0));
  // The names of the table come along with the copy; entry 3 is one of the seven counted above.
  EXPECT_EQ(std::wstring(assigned.GetInformationName(3)), L"Sigma");
}

}  // namespace
