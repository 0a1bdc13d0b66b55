#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/cross_validation_class.h"
#include "qeengine/normal_distribution.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/named_process_mutex.h"
#include "runtime/process_values.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "support/child_process.h"
#include "support/cross_validation_model.h"
#include "support/scratch_folder.h"

namespace {

using eFieldID = CrossValidationClass::eFieldID;
using Field = CrossValidationClass::field;
using Model = qe_test::CrossValidationModel;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const volatile int32_t kDown = 0;

eFieldID Id(int id) { return static_cast<eFieldID>(id); }

std::unique_ptr<CrossValidationClassImpl> NewTable(CrossValidation::ValidationType type) {
  auto table = std::unique_ptr<CrossValidationClassImpl>(
      static_cast<CrossValidationClassImpl*>(CrossValidationClass::CreateInstance()));
  EXPECT_TRUE(table->Init(type));
  return table;
}

Model::Row MakeRow(double measured, double predicted, double standard_error, uint8_t status = 0) {
  Model::Row row;
  row.source = static_cast<int32_t>(measured * 10);
  row.x = measured;
  row.y = -measured;
  row.measured = measured;
  row.predicted = predicted;
  row.standard_error = standard_error;
  row.status = status;
  return row;
}

double Cell(const CrossValidationClassImpl& table, unsigned row, int id) {
  double value = kNaN;
  EXPECT_TRUE(table.GetCell(row, Field{Id(id), 0}, value)) << "row " << row << " column " << id;
  return value;
}

std::wstring Text(const CrossValidationClassImpl& table, unsigned row, int id) {
  std::wstring text;
  table.GetCell(row, Field{Id(id), 0}, text);
  return text;
}

TEST(CrossValidationBuild, SummaryNumbersEqualHandComputedValues) {
  Model model;
  model.rows = {MakeRow(1, 1.5, 0.5), MakeRow(2, 1.0, 0.5), MakeRow(3, 3.0, 2.0),
                MakeRow(4, 5.0, 1.0), MakeRow(5, 9.0, 1.0, 6), MakeRow(6, 8.0, 1.5)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  ASSERT_EQ(table->GetRowCount(), 6u);
  const double errors[] = {0.5, -1.0, 0.0, 1.0, 2.0};
  const double standard_errors[] = {0.5, 0.5, 2.0, 1.0, 1.5};
  double sum = 0, squares = 0, z_sum = 0, z_squares = 0, s_squares = 0;
  for (int i = 0; i < 5; ++i) {
    const double z = errors[i] / standard_errors[i];
    sum += errors[i];
    squares += errors[i] * errors[i];
    z_sum += z;
    z_squares += z * z;
    s_squares += standard_errors[i] * standard_errors[i];
  }
  EXPECT_EQ(table->GetValueID(0), 5.0);
  EXPECT_DOUBLE_EQ(table->GetValueID(1), sum / 5);
  EXPECT_DOUBLE_EQ(table->GetValueID(4), std::sqrt(squares / 5));
  EXPECT_DOUBLE_EQ(table->GetValueID(5), z_sum / 5);
  EXPECT_DOUBLE_EQ(table->GetValueID(6), std::sqrt(z_squares / 5));
  EXPECT_DOUBLE_EQ(table->GetValueID(9), std::sqrt(s_squares / 5));
  // The order the numbers were set in.
  const int positions[] = {0, 1, 4, 5, 6, 9};
  for (int p = 0; p < 6; ++p) EXPECT_EQ(table->GetNumberID(p), positions[p]);
  // Rows: the model's data, the derived error and standardized error.
  EXPECT_EQ(Text(*table, 4, 26), L"Not enough neighbors");
  EXPECT_EQ(Text(*table, 0, 26), L"Yes");
  EXPECT_EQ(Text(*table, 2, 0), L"30");
  EXPECT_EQ(Cell(*table, 1, 49), -1.0);
  EXPECT_EQ(Cell(*table, 1, 55), -2.0);
  EXPECT_TRUE(std::isnan(Cell(*table, 4, 43)));
  EXPECT_TRUE(std::isnan(Cell(*table, 4, 49)));
  // The column list ends in ascending id order.
  std::vector<CrossValidationClass::column_item> columns;
  table->GetColumns(columns);
  std::vector<int> ids;
  for (const auto& c : columns) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<int>{0, 26, 27, 28, 30, 43, 49, 52, 55, 62}));
}

TEST(CrossValidationBuild, NormalScoresAreTheHazenPositions) {
  Model model;
  model.rows = {MakeRow(1, 3.0, 1.0), MakeRow(2, 1.0, 1.0), MakeRow(3, 7.0, 2.0), MakeRow(4, 4.0, 1.0, 7),
                MakeRow(5, 5.5, 1.0)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  // Standardized errors 2, -1, 2, NaN (excluded), 0.5: ascending -1, 0.5,
  // 2 (row 0), 2 (row 2).
  EXPECT_EQ(Cell(*table, 1, 62), Laplace_1(0.125));
  EXPECT_EQ(Cell(*table, 4, 62), Laplace_1(0.375));
  EXPECT_EQ(Cell(*table, 0, 62), Laplace_1(0.625));
  EXPECT_EQ(Cell(*table, 2, 62), Laplace_1(0.875));
  EXPECT_TRUE(std::isnan(Cell(*table, 3, 62)));
  // The natural order is back.
  EXPECT_EQ(Cell(*table, 0, 30), 1.0);
}

// The normal scores of a file-backed table larger than the frame budget
// equal those computed in memory (ties by row, non-finite rows NaN), and the
// natural order is back afterwards.
TEST(CrossValidationBuild, QuantileMapOfATableBeyondTheFrameBudget) {
  struct SmallAddressSpace {
    SmallAddressSpace() { qe_ns::AddressSpaceScale::ForceForTesting(1.0); }
    ~SmallAddressSpace() { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }
  } small;
  ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().Budget(), 64u);
  // 1608-byte records: 50000 rows fill about 77 frames of 1 MiB.
  constexpr int64_t kRows = 50000;
  const eFieldID ids[] = {Id(55), Id(46)};
  const unsigned counts[] = {1, 200};
  auto table = NewTable(CrossValidation::eHostPointRows);
  auto* data = table->GetDataTable();
  ASSERT_TRUE(data->AddFields(2, ids, counts));
  ASSERT_TRUE(data->SetnRecords(kRows, true));
  ASSERT_GT(data->GetnRecords() * data->GetnRecordSize(), int64_t{70} << 20);
  std::vector<double> values(kRows);
  int64_t finite = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    // Coarse values: many ties; every 101st row not finite.
    values[r] = r % 101 == 0 ? kNaN : std::round(std::sin(r * 0.7) * 300.0) / 10.0;
    if (std::isfinite(values[r])) ++finite;
    ASSERT_TRUE(data->SetField(r, Id(55), &values[r], 0));
  }
  ASSERT_TRUE(table->SetNumber(0));
  table->SetValueID(0, static_cast<double>(finite));
  ASSERT_EQ(table->CreateQuantileMap(Id(55), Id(62)), qe_ns::kSuccess);

  std::vector<int64_t> order;
  for (int64_t r = 0; r < kRows; ++r) {
    if (std::isfinite(values[r])) order.push_back(r);
  }
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return values[a] < values[b]; });
  std::vector<double> expected(kRows, kNaN);
  for (size_t k = 0; k < order.size(); ++k) {
    expected[order[k]] = Laplace_1((static_cast<double>(k) + 0.5) / static_cast<double>(finite));
  }
  int64_t wrong = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    const double score = Cell(*table, static_cast<unsigned>(r), 62);
    const bool same = std::isnan(expected[r]) ? std::isnan(score) : score == expected[r];
    const double shown = Cell(*table, static_cast<unsigned>(r), 55);
    const bool natural = std::isnan(values[r]) ? std::isnan(shown) : shown == values[r];
    if (!same || !natural) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// Signed zeros rank as equal (ties by row), and values of every sign and
// magnitude, subnormals included, rank by value.
TEST(CrossValidationBuild, QuantileMapRanksSignedZerosAsTiesAndEveryMagnitudeByValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.0,   -0.0, -1e300, 1e-300, -5e-324, 1e300, -1.0, 0.0,
                                      inf,   3.5,  -0.0,   5e-324, -inf,    -1e-300, 2.0, 1.0};
  const auto rows = static_cast<int64_t>(values.size());
  const eFieldID ids[] = {Id(55)};
  auto table = NewTable(CrossValidation::eHostPointRows);
  auto* data = table->GetDataTable();
  ASSERT_TRUE(data->AddFields(1, ids, nullptr));
  ASSERT_TRUE(data->SetnRecords(rows, true));
  std::vector<int64_t> order;
  for (int64_t r = 0; r < rows; ++r) {
    ASSERT_TRUE(data->SetField(r, Id(55), &values[r], 0));
    if (std::isfinite(values[r])) order.push_back(r);
  }
  ASSERT_TRUE(table->SetNumber(0));
  table->SetValueID(0, static_cast<double>(order.size()));
  ASSERT_EQ(table->CreateQuantileMap(Id(55), Id(62)), qe_ns::kSuccess);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return values[a] < values[b]; });
  std::vector<double> expected(values.size(), kNaN);
  for (size_t k = 0; k < order.size(); ++k) {
    expected[order[k]] = Laplace_1((static_cast<double>(k) + 0.5) / static_cast<double>(order.size()));
  }
  for (int64_t r = 0; r < rows; ++r) {
    const double score = Cell(*table, static_cast<unsigned>(r), 62);
    if (std::isnan(expected[r])) {
      EXPECT_TRUE(std::isnan(score)) << r;
    } else {
      EXPECT_EQ(score, expected[r]) << r;
    }
  }
}

TEST(CrossValidationBuild, RegressionLinesOfPredictionsErrorsAndStandardizedErrors) {
  Model model;
  for (int i = 0; i < 12; ++i) model.rows.push_back(MakeRow(i, 2.0 + 0.5 * i, 2.0));
  model.rows[5].status = 6;  // excluded rows carry no values
  auto table = NewTable(CrossValidation::ePredictAllRecords);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  const struct {
    int id;
    double intercept, slope;
  } lines[] = {{43, 2.0, 0.5}, {49, 2.0, -0.5}, {55, 1.0, -0.25}};
  for (const auto& l : lines) {
    ASSERT_TRUE(table->IsLineID(Id(l.id))) << l.id;
    double out[2];
    table->GetRegressionCoefficients(Id(l.id), out);
    EXPECT_NEAR(out[0], l.intercept, 1e-12) << l.id;
    EXPECT_NEAR(out[1], l.slope, 1e-12) << l.id;
  }
  EXPECT_FALSE(table->IsLineID(Id(52)));
}

TEST(CrossValidationBuild, RegressionLineIsRobustToOneGrossOutlier) {
  Model model;
  for (int i = 0; i < 40; ++i) model.rows.push_back(MakeRow(i, 1.0 + 2.0 * i + ((i * 7) % 5 - 2) * 0.1, 1.0));
  model.rows[17].predicted += 1000.0;
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  double out[2];
  table->GetRegressionCoefficients(Id(43), out);
  EXPECT_NEAR(out[1], 2.0, 0.01);
  EXPECT_NEAR(out[0], 1.0, 0.2);
}

TEST(CrossValidationBuild, FewerThanFourIncludedRowsGiveNoLinesButNumbers) {
  Model model;
  model.rows = {MakeRow(1, 2.0, 1.0), MakeRow(2, 2.0, 1.0), MakeRow(3, 5.0, 2.0), MakeRow(4, 1.0, 1.0, 6),
                MakeRow(5, 1.0, 1.0, 202)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(table->GetValueID(0), 3.0);
  for (int id : {43, 49, 55}) EXPECT_FALSE(table->IsLineID(Id(id)));
  EXPECT_FALSE(table->GetDataTable()->IsField(Id(62)));
  EXPECT_DOUBLE_EQ(table->GetValueID(1), (1.0 + 0.0 + 2.0) / 3.0);
  EXPECT_DOUBLE_EQ(table->GetValueID(4), std::sqrt(5.0 / 3.0));
  EXPECT_DOUBLE_EQ(table->GetValueID(9), std::sqrt(6.0 / 3.0));
  EXPECT_EQ(Text(*table, 4, 26), L"Invalid coordinates");
}

TEST(CrossValidationBuild, NonFiniteInputsOfTheNumbers) {
  // A standard error of 0 makes the standardized error NaN, which makes the
  // standardized numbers NaN; a NaN standard error leaves the average
  // standard error unset; a NaN error makes Mean and Root-Mean-Square NaN.
  Model model;
  model.rows = {MakeRow(1, 2.0, 0.0), MakeRow(2, 3.0, 1.0), MakeRow(3, 4.0, 1.0), MakeRow(4, 5.0, 1.0)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_TRUE(std::isnan(Cell(*table, 0, 55)));
  EXPECT_EQ(Cell(*table, 1, 55), 1.0);
  EXPECT_TRUE(std::isnan(table->GetValueID(5)));
  EXPECT_TRUE(std::isnan(table->GetValueID(6)));
  EXPECT_EQ(table->GetValueID(1), 1.0);
  EXPECT_EQ(table->GetValueID(9), std::sqrt(3.0 / 4.0));
  // No normal scores for a non-finite standardized error: the records end
  // with the standardized errors.
  const auto* data = table->GetDataTable();
  EXPECT_FALSE(data->IsField(Id(62)));
  EXPECT_EQ(static_cast<int64_t>(data->GetnRecordSize()), data->GetFieldOffset(Id(55)) + 8);

  model.rows[1].standard_error = kNaN;
  model.rows[2].predicted = kNaN;
  auto second = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(second->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(second->GetNumber(9), -1);
  EXPECT_TRUE(std::isnan(second->GetValueID(1)));
  EXPECT_TRUE(std::isnan(second->GetValueID(4)));
  EXPECT_NE(second->GetNumber(1), -1);
}

TEST(CrossValidationBuild, IndicatorRule) {
  for (double exceed : {1.0, 0.0}) {
    Model model;
    model.rows = {MakeRow(4, 4, 1), MakeRow(5, 5, 1), MakeRow(6, 6, 1)};
    model.numbers = {{7, 5.0}, {8, exceed}};
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
    const std::vector<double> want = exceed == 1.0 ? std::vector<double>{0, 0, 1} : std::vector<double>{1, 1, 0};
    for (unsigned r = 0; r < 3; ++r) EXPECT_EQ(Cell(*table, r, 37), want[r]) << exceed << " row " << r;
    EXPECT_EQ(table->GetNumber(7), 0);
    EXPECT_EQ(table->GetNumber(8), 1);
    double range[2];
    table->GetMinMaxID(&range[0], &range[1], Id(37), 0, Id(-1), 0);
    EXPECT_EQ(range[0], 0.0);
    EXPECT_EQ(range[1], 1.0);
  }
}

// The derived columns follow the model's in the order they are derived
// (indicator, error, standardized error, normal score), each value right
// after the one before.
TEST(CrossValidationBuild, DerivedColumnsFollowTheModelsInTheOrderTheyAreDerived) {
  for (auto type : {CrossValidation::eLeaveOneOut, CrossValidation::ePredictAllRecords}) {
    Model model;
    for (int i = 0; i < 8; ++i) model.rows.push_back(MakeRow(i, i + 0.25 * (i % 3), 1.0 + i));
    model.numbers = {{7, 3.0}, {8, 1.0}};
    auto table = NewTable(type);
    ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess) << type;
    const auto* data = table->GetDataTable();
    const int32_t indicator = data->GetFieldOffset(Id(37));
    ASSERT_GT(indicator, 0) << type;
    for (int id : {0, 26, 27, 28, 30, 43, 52}) {
      if (data->IsField(Id(id))) {
        EXPECT_LT(data->GetFieldOffset(Id(id)), indicator) << type << " " << id;
      }
    }
    EXPECT_EQ(data->GetFieldOffset(Id(49)), indicator + 8) << type;
    EXPECT_EQ(data->GetFieldOffset(Id(55)), indicator + 16) << type;
    EXPECT_EQ(data->GetFieldOffset(Id(62)), indicator + 24) << type;
    EXPECT_EQ(static_cast<int64_t>(data->GetnRecordSize()), indicator + 32) << type;
    EXPECT_EQ(Cell(*table, 5, 37), 1.0) << type;
    EXPECT_EQ(Cell(*table, 5, 55), (5.0 + 0.5 - 5.0) / 6.0) << type;
  }
}

TEST(CrossValidationBuild, ModelNumbersAndTheirCodes) {
  Model model;
  model.rows = {MakeRow(1, 1, 1)};
  model.numbers = {{11, 0.25}, {12, kNaN}, {13, 3.0}};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(table->GetNumber(11), 0);
  EXPECT_EQ(table->GetNumber(12), -1);
  EXPECT_EQ(table->GetValueID(13), 3.0);
  model.failing_numbers = {{10, qe_ns::kSourceDatasetsProblem}};
  auto failing = NewTable(CrossValidation::eLeaveOneOut);
  EXPECT_EQ(failing->Build2(&model, kDown, nullptr), qe_ns::kSourceDatasetsProblem);
}

TEST(CrossValidationBuild, DensityNumbers) {
  Model model;
  model.columns = {{26, 1}, {30, 1}, {35, 1}, {43, 1}, {44, 1}};
  model.rows = {MakeRow(1, 1, 1), MakeRow(2, 2, 1), MakeRow(3, 3, 1), MakeRow(4, 4, 1, 6)};
  const double densities[] = {0.5, 0.25, 2.0, 9.0};
  const double weights[] = {1.0, 2.0, 1.0, 1.0};
  for (int i = 0; i < 4; ++i) {
    model.rows[static_cast<size_t>(i)].density = densities[i];
    model.rows[static_cast<size_t>(i)].weight = weights[i];
  }
  model.numbers = {{10, 0.75}};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  const double s1 = 4.0, s2 = 0.5 + 0.5 + 2.0, s3 = 6.0;
  const double x = 1.0 - s3 / (s1 * s1);
  EXPECT_DOUBLE_EQ(table->GetValueID(2), (0.75 - 2.0 * s2 / x) / (s1 * s1));
  EXPECT_DOUBLE_EQ(table->GetValueID(3), -(std::log(0.5) + 2.0 * std::log(0.25) + std::log(2.0)));
  // Number 10 is not listed.
  std::vector<CrossValidationClass::meta_item> items;
  table->FillMetadata(items);
  for (const auto& item : items) EXPECT_NE(item.id, 10);
}

TEST(CrossValidationBuild, ObservedValuesGiveResidualsObservedMinusPredicted) {
  Model model;
  model.columns = {{26, 1}, {34, 1}, {43, 1}, {52, 1}};
  model.rows = {MakeRow(1, 5.0, 2.0), MakeRow(2, 1.0, 2.0)};
  model.rows[0].observed = 4.0;
  model.rows[1].observed = 3.0;
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(Cell(*table, 0, 50), -1.0);
  EXPECT_EQ(Cell(*table, 1, 50), 2.0);
  EXPECT_EQ(Cell(*table, 1, 56), 1.0);
  EXPECT_FALSE(table->GetDataTable()->IsField(Id(49)));
}

TEST(CrossValidationBuild, WithoutAnIncludedColumnEveryRowCounts) {
  Model model;
  model.columns = {{30, 1}, {43, 1}};
  model.rows = {MakeRow(1, 2, 1), MakeRow(2, 2, 1, 6), MakeRow(3, 2, 1)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(table->GetValueID(0), 3.0);
}

TEST(CrossValidationBuild, NoRecordsGiveAnEmptyTable) {
  Model model;
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(table->GetRowCount(), 0u);
  EXPECT_EQ(table->GetDataTable()->GetnSequentialFields(), 0);
  EXPECT_EQ(table->GetnNumbers(), 0);
}

TEST(CrossValidationBuild, ASerialModelGetsANullStatusOnTheCallingThread) {
  Model model;
  model.cv_threads = 0;
  for (int i = 0; i < 50; ++i) model.rows.push_back(MakeRow(i, i, 1));
  std::mutex mutex;
  std::set<std::thread::id> threads;
  model.on_row = [&](int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  };
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(model.null_status_rows.load(), 50);
  EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(model.record->statuses_created.load(), 0);
}

TEST(CrossValidationBuild, ParallelRowsUseOneStatusPerWorker) {
  Model model;
  for (int i = 0; i < 2000; ++i) model.rows.push_back(MakeRow(i, i + 1.0, 1));
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(model.predicted_rows.load(), 2000);
  EXPECT_EQ(model.null_status_rows.load(), 0);
  EXPECT_LE(model.record->statuses_created.load(), 32);
  EXPECT_EQ(model.record->statuses_created.load(), model.record->statuses_destroyed.load());
  EXPECT_EQ(table->GetValueID(1), 1.0);
}

// Rows are reset by chunks ahead of their predictions: with enough rows a
// failure leaves chunks no worker reached, and those are reset still.
TEST(CrossValidationBuild, RowsNeverPredictedAreNotShownIncluded) {
  for (const auto& [threads, rows] : {std::pair{0u, 400}, std::pair{0xFFFFFFFFu, 400}, std::pair{0xFFFFFFFFu, 40000}}) {
    Model model;
    model.cv_threads = threads;
    for (int i = 0; i < rows; ++i) model.rows.push_back(MakeRow(i, i, 1));
    model.rows[150].hard_code = qe_ns::kSourceDatasetsProblem;
    std::mutex mutex;
    std::set<int64_t> reached;
    model.on_row = [&](int64_t row) {
      std::lock_guard<std::mutex> lock(mutex);
      reached.insert(row);
    };
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    EXPECT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSourceDatasetsProblem);
    ASSERT_EQ(table->GetRowCount(), static_cast<unsigned>(rows));
    for (unsigned r = 0; r < static_cast<unsigned>(rows); ++r) {
      const std::wstring status = Text(*table, r, 26);
      if (reached.count(r) == 0 || r == 150) {
        EXPECT_EQ(status, L"-") << r;
      } else {
        EXPECT_EQ(status, L"Yes") << r;
      }
    }
    if (threads == 0) {
      EXPECT_EQ(reached.size(), 151u);
    }
  }
}

// The errors of the rows predicted before a failure are written while the
// other rows are predicted still: a failed build leaves them as a build
// that never wrote them, zero, in serial and parallel builds alike.
TEST(CrossValidationBuild, AFailedBuildLeavesTheErrorColumnsUnwritten) {
  for (const uint32_t threads : {0u, 0xFFFFFFFFu}) {
    Model model;
    model.cv_threads = threads;
    constexpr int kRows = 40000;
    for (int i = 0; i < kRows; ++i) model.rows.push_back(MakeRow(i * 0.5, i * 0.5 + 1.0, 2.0));
    model.rows[kRows - 10].hard_code = qe_ns::kSourceDatasetsProblem;
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSourceDatasetsProblem);
    const auto* data = table->GetDataTable();
    ASSERT_EQ(data->GetnRecords(), kRows);
    std::vector<char> record(data->GetnRecordSize());
    int64_t predicted = 0;
    for (int64_t r = 0; r < kRows; ++r) {
      ASSERT_TRUE(data->GetRecord(r, record.data()));
      for (const int id : {49, 55}) {
        ASSERT_TRUE(data->IsField(Id(id)));
        uint64_t bits = 1;
        std::memcpy(&bits, record.data() + data->GetFieldOffset(Id(id)), sizeof(bits));
        ASSERT_EQ(bits, 0u) << "row " << r << " column " << id << " threads " << threads;
      }
      double p = kNaN;
      std::memcpy(&p, record.data() + data->GetFieldOffset(Id(43)), sizeof(p));
      if (std::isfinite(p)) ++predicted;
    }
    EXPECT_GT(predicted, kRows / 2);
  }
}

TEST(CrossValidationBuild, ModelExceptionsBecomeCode2) {
  for (uint32_t threads : {0u, 0xFFFFFFFFu}) {
    Model model;
    model.cv_threads = threads;
    for (int i = 0; i < 100; ++i) model.rows.push_back(MakeRow(i, i, 1));
    model.on_row = [](int64_t row) {
      if (row == 40) throw 1;
      if (row == 60) throw std::bad_alloc();
    };
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    EXPECT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kNotEnoughMemory);
  }
}

TEST(CrossValidationBuild, NeedsAFreshInit) {
  Model model;
  model.rows = {MakeRow(1, 1, 1), MakeRow(2, 2, 1)};
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  const int numbers = table->GetnNumbers();
  EXPECT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kIncorrectParameters);
  EXPECT_EQ(table->GetnNumbers(), numbers);
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(table->GetnNumbers(), numbers);
  CrossValidationClassImpl no_table;
  EXPECT_EQ(no_table.Build2(&model, kDown, nullptr), qe_ns::kIncorrectParameters);
  EXPECT_EQ(table->Build2(nullptr, kDown, nullptr), qe_ns::kIncorrectParameters);
}

TEST(CrossValidationBuild, HostRowsAreReadFromTheTable) {
  Model model;
  model.explanatory_supported = false;
  auto table = NewTable(CrossValidation::eHostPointRows);
  auto* data = table->GetDataTable();
  const eFieldID xy[] = {Id(27), Id(28)};
  ASSERT_TRUE(data->AddFields(2, xy, nullptr));
  ASSERT_TRUE(data->SetnRecords(3, true));
  for (int64_t r = 0; r < 3; ++r) {
    const double x = static_cast<double>(r);
    const double y = 10.0 * static_cast<double>(r);
    ASSERT_TRUE(data->SetField(r, Id(27), &x, 0));
    ASSERT_TRUE(data->SetField(r, Id(28), &y, 0));
  }
  ASSERT_EQ(table->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(Cell(*table, 2, 43), 22.0);
  EXPECT_EQ(Cell(*table, 2, 27), 2.0);
  // The model's own-data columns are not asked for host rows.
  EXPECT_FALSE(data->IsField(Id(0)));
  EXPECT_FALSE(data->IsField(Id(30)));
  EXPECT_EQ(table->GetValueID(0), 3.0);

  // With explanatory variables and no such column yet, no prediction or
  // standard-error column is asked for.
  model.explanatory_supported = true;
  auto explanatory = NewTable(CrossValidation::eHostPointRows);
  ASSERT_TRUE(explanatory->GetDataTable()->AddFields(2, xy, nullptr));
  ASSERT_TRUE(explanatory->GetDataTable()->SetnRecords(2, true));
  ASSERT_EQ(explanatory->Build2(&model, kDown, nullptr), qe_ns::kSuccess);
  EXPECT_FALSE(explanatory->GetDataTable()->IsField(Id(43)));
  EXPECT_FALSE(explanatory->GetDataTable()->IsField(Id(52)));
  EXPECT_TRUE(explanatory->GetDataTable()->IsField(Id(26)));
}

TEST(CrossValidationBuild, ProgressReachesTheEnd) {
  struct Recorder : share_ns::ProgressBar {
    void SetPos(int16_t p) override {
      positions.push_back(p);
      share_ns::ProgressBar::SetPos(p);
    }
    std::vector<int16_t> positions;
  } progress;
  Model model;
  for (int i = 0; i < 300; ++i) model.rows.push_back(MakeRow(i, i, 1));
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  ASSERT_EQ(table->Build2(&model, kDown, &progress), qe_ns::kSuccess);
  ASSERT_FALSE(progress.positions.empty());
  for (size_t i = 1; i < progress.positions.size(); ++i) EXPECT_LE(progress.positions[i - 1], progress.positions[i]);
  EXPECT_EQ(progress.positions.back(), 100);
}

// Cancelling while rows are predicted returns 25 soon; the pool mutex is
// released, so the next build runs.
TEST(CrossValidationBuild, CancelReturns25AndReleasesThePoolMutex) {
  for (uint32_t threads : {0u, 0xFFFFFFFFu}) {
    Model model;
    model.cv_threads = threads;
    for (int i = 0; i < 50000; ++i) model.rows.push_back(MakeRow(i, i, 1));
    model.on_row = [](int64_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    volatile int32_t cancel = 0;
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    std::thread canceller([&] {
      while (model.predicted_rows.load() < 20) std::this_thread::yield();
      __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(table->Build2(&model, cancel, nullptr), qe_ns::kCancelled);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_LT(model.predicted_rows.load(), 50000);
    // A cancelled build gives no normal scores, not even an empty column.
    EXPECT_FALSE(table->GetDataTable()->IsField(Id(62)));

    Model small;
    small.rows = {MakeRow(1, 1, 1), MakeRow(2, 2, 1)};
    ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
    EXPECT_EQ(table->Build2(&small, kDown, nullptr), qe_ns::kSuccess);
  }
}

TEST(CrossValidationBuild, WaitsForThePoolMutexUntilCancelled) {
  Model model;
  model.rows = {MakeRow(1, 1, 1)};
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    qe_ns::NamedProcessMutex mutex;
    while (!mutex.TryLockThreadPool()) {
    }
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::yield();
  volatile int32_t cancel = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
  });
  auto table = NewTable(CrossValidation::eLeaveOneOut);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(table->Build2(&model, cancel, nullptr), qe_ns::kCancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(model.predicted_rows.load(), 0);
  canceller.join();
  release = true;
  holder.join();
}

// Every cell and number of a leave-one-out table of 5 * 10^4 records, as
// bytes, built in a child process with the given worker cap.
std::string BuildInChild(const char* max_threads, const std::string& path) {
  const int code = qe_test::RunInChildProcess([&] {
    ::setenv("QE_SMP_MAX_THREADS", max_threads, 1);
    Model model;
    for (int i = 0; i < 50000; ++i) {
      const double m = std::sin(i * 0.37) * 100.0;
      Model::Row row = MakeRow(m, m + std::cos(i * 1.3) * 7.0, 1.0 + std::fabs(std::sin(i * 0.11)) * 3.0,
                               i % 97 == 0 ? 6 : 0);
      row.source = i;
      model.rows.push_back(row);
    }
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    if (table->Build2(&model, kDown, nullptr) != 0) return 1;
    std::ofstream out(path, std::ios::binary);
    std::vector<CrossValidationClass::column_item> columns;
    table->GetColumns(columns);
    for (unsigned r = 0; r < table->GetRowCount(); ++r) {
      for (const auto& c : columns) {
        double v = 0.0;
        if (!table->GetCell(r, Field{c.id, c.index}, v)) return 2;
        out.write(reinterpret_cast<const char*>(&v), sizeof(v));
      }
    }
    for (int p = 0; p < table->GetnNumbers(); ++p) {
      const double v = table->GetValue(p);
      const int id = table->GetNumberID(p);
      out.write(reinterpret_cast<const char*>(&id), sizeof(id));
      out.write(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    for (int id : {43, 49, 55}) {
      double line[2];
      table->GetRegressionCoefficients(Id(id), line);
      out.write(reinterpret_cast<const char*>(line), sizeof(line));
    }
    return out.good() ? static_cast<int>(qe_ns::ProcessWorkerPool().StartedCount()) + 10 : 3;
  });
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::to_string(code) + ":" + bytes;
}

TEST(CrossValidationBuild, ResultsDoNotDependOnTheWorkerCount) {
  if (qe_ns::ProcessWorkerPool().IsRunning()) GTEST_SKIP() << "the pool runs already: run this test alone";
  qe_test::ScratchFolder folder("cv-threads");
  const std::string one = BuildInChild("1", folder.File("one"));
  const std::string many = BuildInChild("16", folder.File("many"));
  // The child reports 10 + the workers it ran with.
  ASSERT_EQ(one.substr(0, 3), "11:");
  ASSERT_GT(one.size(), 50000u * 8u * 9u);
  EXPECT_TRUE(one.substr(3) == many.substr(3));
  if (many.substr(0, 3) == "11:") GTEST_SKIP() << "one processor: both builds ran serially";
}

// The raw record bytes and the digest of a leave-one-out table of 10^5
// records, its numbers and lines, built in a child process with the given
// worker cap; `weighted` adds row weights, an indicator threshold and tied
// measured values, `gaps` rows without a prediction or a standard error
// (which the lines leave out).
std::string BuildRecordsInChild(const char* max_threads, const std::string& path, bool weighted = false,
                                bool gaps = false) {
  const int code = qe_test::RunInChildProcess([&] {
    ::setenv("QE_SMP_MAX_THREADS", max_threads, 1);
    Model model;
    if (weighted) {
      model.columns[35] = 1;
      model.numbers = {{7, 3.0}, {8, 1.0}};
    }
    for (int i = 0; i < 100000; ++i) {
      double m = std::cos(i * 0.21) * 40.0 + i * 1e-4;
      if (weighted && i % 3 == 0) m = std::round(m);
      Model::Row row = MakeRow(m, m + std::sin(i * 0.9) * 3.0, 0.5 + std::fabs(std::cos(i * 0.07)) * 2.0,
                               i % 89 == 0 ? 7 : 0);
      row.source = i;
      row.weight = 0.5 + (i % 7) * 0.25;
      if (gaps && i % 53 == 5) row.predicted = std::numeric_limits<double>::quiet_NaN();
      if (gaps && i % 61 == 7) row.standard_error = std::numeric_limits<double>::quiet_NaN();
      model.rows.push_back(row);
    }
    auto table = NewTable(CrossValidation::eLeaveOneOut);
    if (table->Build2(&model, kDown, nullptr) != 0) return 1;
    const auto* data = table->GetDataTable();
    std::ofstream out(path, std::ios::binary);
    std::vector<char> record(data->GetnRecordSize());
    for (int64_t r = 0; r < data->GetnRecords(); ++r) {
      if (!data->GetRecord(r, record.data())) return 2;
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    unsigned char digest[16];
    if (data->QueryMD5(digest, true) != 0) return 4;
    out.write(reinterpret_cast<const char*>(digest), sizeof(digest));
    for (int p = 0; p < table->GetnNumbers(); ++p) {
      const double v = table->GetValue(p);
      const int id = table->GetNumberID(p);
      out.write(reinterpret_cast<const char*>(&id), sizeof(id));
      out.write(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    for (int id : {43, 49, 55}) {
      double line[2];
      table->GetRegressionCoefficients(Id(id), line);
      out.write(reinterpret_cast<const char*>(line), sizeof(line));
    }
    return out.good() ? static_cast<int>(qe_ns::ProcessWorkerPool().StartedCount()) + 10 : 3;
  });
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::to_string(code) + ":" + bytes;
}

TEST(CrossValidationBuild, RecordBytesAndDigestDoNotDependOnTheWorkerCount) {
  if (qe_ns::ProcessWorkerPool().IsRunning()) GTEST_SKIP() << "the pool runs already: run this test alone";
  qe_test::ScratchFolder folder("cv-records");
  for (const int variant : {0, 1, 2}) {
    const bool weighted = variant == 1;
    const bool gaps = variant == 2;
    const std::string one = BuildRecordsInChild("1", folder.File("one"), weighted, gaps);
    ASSERT_EQ(one.substr(0, 3), "11:");
    ASSERT_GT(one.size(), 100000u * 60u);
    for (const char* workers : {"3", "16"}) {
      const std::string other = BuildRecordsInChild(workers, folder.File(workers), weighted, gaps);
      ASSERT_GT(other.size(), 3u) << workers;
      EXPECT_TRUE(one.substr(3) == other.substr(3)) << workers << " workers, variant " << variant;
    }
  }
}

}  // namespace
