// Named summary statistics over a range of a paged list.
#include "models/kriging/statistics_of_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace {

using qe_ns::CalculateStatisticsOfRange;
using qe_ns::PagedDoubleList;
using Requests = std::map<std::string, double>;

// The function takes the cancel flag by pointer to volatile, so this shared zero serves the calls
// that should run to the end.
const volatile int32_t kNoCancel = 0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PagedDoubleList List(std::initializer_list<double> values) {
  PagedDoubleList list;
  for (double v : values) list.Append(v);
  return list;
}

TEST(StatisticsOfRangeTest, MomentsOfOneToFour) {
  const PagedDoubleList list = List({1.0, 2.0, 3.0, 4.0});
  Requests r = {{"variance", 0.0}, {"kurtosis", 0.0}, {"stddev", 0.0}, {"skewness", 0.0}};
  ASSERT_EQ(CalculateStatisticsOfRange(r, &kNoCancel, 0, list, list.size()), 0);
  // The squared deviations from 2.5 add up to 5 and are divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(r["variance"], 5.0 / 3.0);
  // Kurtosis divides by n and does not subtract 3: the fourth moment 10.25 / 4 = 2.5625 over 1.25
  // squared gives 1.64.
  EXPECT_DOUBLE_EQ(r["kurtosis"], 1.64);
  EXPECT_DOUBLE_EQ(r["stddev"], std::sqrt(5.0 / 3.0));
  EXPECT_EQ(r["skewness"], 0.0);
  EXPECT_EQ(r.count("mean"), 0u);  // only requested keys are written
  // "all" over a sub-range.
  Requests all = {{"all", 7.0}};
  // The end index is exclusive, so the range 1 to 3 covers the values 2 and 3.
  ASSERT_EQ(CalculateStatisticsOfRange(all, &kNoCancel, 1, list, 3), 0);
  EXPECT_EQ(all["all"], 7.0);
  EXPECT_EQ(all["min"], 2.0);
  EXPECT_EQ(all["max"], 3.0);
  EXPECT_EQ(all["mean"], 2.5);
  EXPECT_DOUBLE_EQ(all["variance"], 0.5);
}

TEST(StatisticsOfRangeTest, SingleValueQuantilesAndNaN) {
  const PagedDoubleList one = List({4.5});
  Requests all = {{"all", 0.0}};
  ASSERT_EQ(CalculateStatisticsOfRange(all, &kNoCancel, 0, one, 1), 0);
  EXPECT_EQ(all["min"], 4.5);
  EXPECT_EQ(all["max"], 4.5);
  EXPECT_EQ(all["mean"], 4.5);
  // With one value n - 1 is 0 and there is no spread to divide by, so the higher moments are NaN.
  EXPECT_TRUE(std::isnan(all["variance"]));
  EXPECT_TRUE(std::isnan(all["skewness"]));
  EXPECT_TRUE(std::isnan(all["kurtosis"]));

  const PagedDoubleList list = List({3.0, kNaN, 1.0, 2.0});
  Requests q = {{"median", -1.0}, {"min", 0.0}, {"mean", 0.0}};
  // A return of 1 does not mean that nothing was written: the minimum and mean are filled in,
  // while the median keeps its input.
  EXPECT_EQ(CalculateStatisticsOfRange(q, &kNoCancel, 0, list, list.size()), 1);
  EXPECT_EQ(q["median"], -1.0);
  EXPECT_EQ(q["min"], 1.0);
  EXPECT_EQ(q["mean"], 1.0);  // a NaN sum falls back to the minimum

  Requests empty = {{"min", 9.0}};
  // Equal begin and end make an empty range, which leaves the request as it was.
  EXPECT_EQ(CalculateStatisticsOfRange(empty, &kNoCancel, 2, list, 2), 1);
  EXPECT_EQ(empty["min"], 9.0);
}

TEST(StatisticsOfRangeTest, KnownCentreAndCancel) {
  // Moments about a given finite mean skip the first pass.
  const PagedDoubleList list = List({1.0, 3.0});
  Requests centred = {{"mean", 0.0}, {"variance", 0.0}};
  ASSERT_EQ(CalculateStatisticsOfRange(centred, &kNoCancel, 0, list, 2), 0);
  // The mean passed in, 0, is the centre: (1 + 9) / 1 = 10. About the true mean 2 the result would
  // be 2.
  EXPECT_EQ(centred["variance"], 10.0);
  EXPECT_EQ(centred["mean"], 0.0);

  // Across pages, and stopped by the flag.
  PagedDoubleList big;
  // The largest value is the last one appended, so finding it requires reading through to the end
  // of the list.
  for (int i = 0; i < 20000; ++i) big.Append(static_cast<double>(i));
  Requests minmax = {{"min", 0.0}, {"max", 0.0}};
  ASSERT_EQ(CalculateStatisticsOfRange(minmax, &kNoCancel, 0, big, big.size()), 0);
  EXPECT_EQ(minmax["max"], 19999.0);
  const volatile int32_t raised = 1;
  EXPECT_EQ(CalculateStatisticsOfRange(minmax, &raised, 0, big, big.size()), qe_ns::kCancelled);
}

}  // namespace
