/*
 * Tests two routes to the same statistics. One fills the members of a data array and raises a flag
 * for each group it has computed; the other fills a map whose keys are the statistics wanted, over
 * a range of an array or of a plain value source. Both take a mean that is already known as the
 * centre of the higher moments. A sampled view that thins large sources is tested as well, and the
 * last test runs the array route on several threads, each with its own array.
 */
#include "runtime/descriptive_statistics.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/descriptive_statistics.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "support/value_generators.h"

namespace {

using qe_ns::StatisticsMap;
using qe_test::VectorDataVectArr;
using qe_test::VectorValueSource;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each requested name starts as NaN, so a test can tell a statistic that was computed from one
// left alone. A finite value under "mean" is different: it can be taken as the centre for the
// variance.
StatisticsMap Request(std::initializer_list<const char*> names) {
  StatisticsMap request;
  for (const char* name : names) request[name] = kNaN;
  return request;
}

TEST(CalculateQuantiles, OneToFourAndTheFlag) {
  VectorDataVectArr a({1, 2, 3, 4});
  ASSERT_EQ(CalculateQuantiles(&a), qe_ns::kSuccess);
  EXPECT_TRUE(a.quartilesFlag);
  // The expected quartiles fit linear interpolation at the one-based position n * p + 0.5: for the
  // lower one, 4 * 0.25 + 0.5 = 1.5, halfway between 1 and 2.
  EXPECT_EQ(a.quantile25, 1.5);
  EXPECT_EQ(a.median, 2.5);
  EXPECT_EQ(a.quantile75, 3.5);
  // Only the quartiles group is touched.
  EXPECT_FALSE(a.minMaxFlag);
  EXPECT_FALSE(a.statisticsFlag);
}

TEST(CalculateQuantiles, NotFiniteValueOrNoValuesLeavesTheArrayUnchanged) {
  for (const std::vector<double>& values : {std::vector<double>{1, 2, kNaN, 4}, std::vector<double>{1, kInf},
                                            std::vector<double>{}}) {
    VectorDataVectArr a(values);
    // The values of -1 would be overwritten if a failing call stored partial results.
    a.quantile25 = a.median = a.quantile75 = -1.0;
    EXPECT_EQ(CalculateQuantiles(&a), qe_ns::kUnusableInput);
    EXPECT_FALSE(a.quartilesFlag);
    EXPECT_EQ(a.quantile25, -1.0);
    EXPECT_EQ(a.median, -1.0);
    EXPECT_EQ(a.quantile75, -1.0);
  }
  EXPECT_EQ(CalculateQuantiles(nullptr), qe_ns::kUnusableInput);
}

TEST(CalculateStatistics, OneToFour) {
  VectorDataVectArr a({1, 2, 3, 4});
  ASSERT_EQ(CalculateStatistics(&a), qe_ns::kSuccess);
  EXPECT_TRUE(a.minMaxFlag);
  EXPECT_TRUE(a.statisticsFlag);
  EXPECT_FALSE(a.quartilesFlag);
  EXPECT_EQ(a.min, 1.0);
  EXPECT_EQ(a.max, 4.0);
  EXPECT_EQ(a.mean, 2.5);
  // The squared deviations from 2.5 add up to 5 and are divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(a.variance, 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(a.stddev, std::sqrt(5.0 / 3.0));
  EXPECT_EQ(a.skewness, 0.0);
  // This is plain kurtosis, without 3 subtracted: the fourth powers add up to 10.25, and 4 * 10.25
  // / 5^2 = 1.64.
  EXPECT_DOUBLE_EQ(a.kurtosis, 1.64);
}

TEST(CalculateStatistics, UsesTheArraysMeanAsTheCentre) {
  // A mean already computed (flag set) is the centre of the moments.
  VectorDataVectArr a({1, 3});
  a.minMaxFlag = true;
  a.mean = 0.0;
  ASSERT_EQ(CalculateStatistics(&a), qe_ns::kSuccess);
  // About the centre 0 the squares are 1 and 9, divided by n - 1 = 1. About the true mean of 2 the
  // result would be 2, so 10 proves that the stored mean was used.
  EXPECT_EQ(a.variance, 10.0);
}

TEST(CalculateStatistics, MomentsFollowTheirDefinitionsOnSkewedData) {
  // Exponential-like data: the skewness (S3/n)/(S2/n)^1.5 and kurtosis
  // n S4 / S2^2 about the mean, compared with a direct evaluation.
  std::vector<double> values = qe_test::UniformValues<double>(10007, 61);
  // The exponential stretches the upper tail, which gives the odd moments a clear sign and size to
  // compare.
  for (double& v : values) v = std::exp(v / 300.0);
  double sum = 0;
  for (double v : values) sum += v;
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  double s2 = 0, s3 = 0, s4 = 0;
  for (double v : values) {
    const double d = v - mean;
    s2 += d * d;
    s3 += d * d * d;
    s4 += d * d * d * d;
  }
  VectorDataVectArr a(values);
  ASSERT_EQ(CalculateStatistics(&a), qe_ns::kSuccess);
  // The variance divides by n - 1, whereas the skewness and kurtosis below use the second moment
  // divided by n.
  EXPECT_NEAR(a.variance, s2 / (n - 1), 1e-12 * s2 / (n - 1));
  const double skewness = (s3 / n) / std::pow(s2 / n, 1.5);
  const double kurtosis = (s4 / n) / ((s2 / n) * (s2 / n));
  EXPECT_NEAR(a.skewness, skewness, 1e-10 * std::fabs(skewness));
  EXPECT_NEAR(a.kurtosis, kurtosis, 1e-10 * kurtosis);
  // This guards the test itself: on nearly symmetric data the relative tolerance for the skewness
  // would say little.
  EXPECT_GT(a.skewness, 1.0);
}

TEST(CalculateStatistics, OneValueAndNoValues) {
  VectorDataVectArr one({4.25});
  ASSERT_EQ(CalculateStatistics(&one), qe_ns::kSuccess);
  EXPECT_EQ(one.mean, 4.25);
  EXPECT_EQ(one.min, 4.25);
  // With one value n - 1 is zero, so the spread and the shape are undefined. They are reported as
  // NaN while the call still succeeds.
  EXPECT_TRUE(std::isnan(one.variance));
  EXPECT_TRUE(std::isnan(one.stddev));
  EXPECT_TRUE(std::isnan(one.skewness));
  EXPECT_TRUE(std::isnan(one.kurtosis));
  ASSERT_EQ(CalculateQuantiles(&one), qe_ns::kSuccess);
  EXPECT_EQ(one.quantile25, 4.25);
  EXPECT_EQ(one.median, 4.25);
  EXPECT_EQ(one.quantile75, 4.25);

  VectorDataVectArr none({});
  EXPECT_EQ(CalculateStatistics(&none), qe_ns::kUnusableInput);
  EXPECT_FALSE(none.statisticsFlag);
  EXPECT_TRUE(std::isnan(none.variance));
  EXPECT_EQ(CalculateStatistics(nullptr), qe_ns::kUnusableInput);
}

TEST(CalculateMinMaxMean, EmptyNaNAndClamping) {
  VectorDataVectArr none({});
  none.CalculateMinMaxMean();
  // The flag goes up even without values, so a raised flag does not promise finite extremes.
  EXPECT_TRUE(none.minMaxFlag);
  EXPECT_EQ(none.min, kInf);
  EXPECT_EQ(none.max, -kInf);
  EXPECT_EQ(none.mean, -kInf);

  VectorDataVectArr with_nan({3, kNaN, 1, 7});
  with_nan.CalculateMinMaxMean();
  EXPECT_EQ(with_nan.min, 1.0);
  EXPECT_EQ(with_nan.max, 7.0);
  // The NaN is passed over for the extremes but not for the mean, which comes out as the minimum
  // instead of 11 / 3.
  EXPECT_EQ(with_nan.mean, 1.0);

  // A sum that overflows: the mean is clamped to the maximum.
  const double big = std::numeric_limits<double>::max();
  VectorDataVectArr huge({big, big});
  huge.CalculateMinMaxMean();
  // The two values sum to infinity in double arithmetic, yet the reported mean must stay within
  // the range of the data.
  EXPECT_EQ(huge.mean, big);
}

TEST(SampleSummaryStatistics, AllGivesEveryStatisticButStddev) {
  VectorDataVectArr array({5, 1, 4, 2, 3});
  StatisticsMap request = Request({qe_ns::statistic_names::kAll});
  ASSERT_EQ(qe_ns::SampleSummaryStatistics(request, nullptr, array, 0, 5), qe_ns::kSuccess);
  EXPECT_EQ(request.count("stddev"), 0u);
  EXPECT_EQ(request.size(), 10u);  // "all" and nine statistics
  EXPECT_EQ(request["min"], 1.0);
  EXPECT_EQ(request["max"], 5.0);
  EXPECT_EQ(request["mean"], 3.0);
  EXPECT_EQ(request["variance"], 2.5);
  EXPECT_EQ(request["skewness"], 0.0);
  // About the mean of 3 the squares add up to 10 and the fourth powers to 34, so the result is 5 *
  // 34 / 10^2 = 1.7.
  EXPECT_DOUBLE_EQ(request["kurtosis"], 1.7);
  // The position is 5 * 0.25 + 0.5 = 1.75 in sorted order, which on the values 1 to 5 is also the
  // result.
  EXPECT_EQ(request["quantile25"], 1.75);
  EXPECT_EQ(request["median"], 3.0);
  EXPECT_EQ(request["quantile75"], 4.25);

  // From a value source "all" leaves the quartiles out.
  VectorValueSource source({5, 1, 4, 2, 3});
  StatisticsMap from_source = Request({"all"});
  ASSERT_EQ(qe_ns::SampleSummaryStatistics(from_source, nullptr, source, 0, 5), qe_ns::kSuccess);
  // Under "all" the quartiles are left out quietly; asking a value source for one by name is an
  // error.
  EXPECT_EQ(from_source.count("median"), 0u);
  EXPECT_EQ(from_source["variance"], 2.5);
}

TEST(SampleSummaryStatistics, QuartileFromAValueSourceIsRefusedAfterTheRest) {
  VectorValueSource source({2, 4, 9});
  StatisticsMap request = Request({"min", "max", "median"});
  EXPECT_EQ(qe_ns::SampleSummaryStatistics(request, nullptr, source, 0, 3), qe_ns::kUnusableInput);
  // The extremes are stored although the call reports failure, so callers can't take an error to
  // mean that the map is unchanged.
  EXPECT_EQ(request["min"], 2.0);
  EXPECT_EQ(request["max"], 9.0);
  EXPECT_TRUE(std::isnan(request["median"]));
}

TEST(SampleSummaryStatistics, SubrangesAndBadRanges) {
  VectorValueSource source({100, 1, 2, 3, -100});
  StatisticsMap request = Request({"min", "max", "mean"});
  // The range is half open: 1 to 4 reads the values 1, 2 and 3. The 100 and -100 on either side
  // would change all three results if an end were off by one.
  ASSERT_EQ(qe_ns::SampleStatisticsNoStatus(request, source, 1, 4), qe_ns::kSuccess);
  EXPECT_EQ(request["min"], 1.0);
  EXPECT_EQ(request["max"], 3.0);
  EXPECT_EQ(request["mean"], 2.0);

  // In turn these are an empty range, a reversed one, a negative start and an end past the five
  // values.
  for (auto [first, last] : {std::pair<int64_t, int64_t>{2, 2}, {3, 1}, {-1, 3}, {0, 6}}) {
    StatisticsMap r = Request({"min"});
    EXPECT_EQ(qe_ns::SampleStatisticsNoStatus(r, source, first, last), qe_ns::kUnusableInput) << first << " " << last;
    EXPECT_TRUE(std::isnan(r["min"]));
  }
  VectorDataVectArr array({1, 2});
  StatisticsMap r = Request({"median"});
  EXPECT_EQ(qe_ns::SampleSummaryStatistics(r, nullptr, array, 0, 3), qe_ns::kUnusableInput);
}

TEST(SampleSummaryStatistics, FiniteSuppliedMeanIsTheCentreAndSavesThePass) {
  VectorValueSource source({1, 3});
  StatisticsMap request = Request({"variance"});
  // The mean is both a key of the request and an input, so the one map carries the centre in and
  // the results out.
  request["mean"] = 0.0;
  ASSERT_EQ(qe_ns::SampleStatisticsNoStatus(request, source, 0, 2), qe_ns::kSuccess);
  EXPECT_EQ(request["variance"], 10.0);
  EXPECT_EQ(request["mean"], 0.0);

  // With the extremes asked for as well, the pass runs and its mean wins.
  StatisticsMap with_min = Request({"variance", "min"});
  with_min["mean"] = 0.0;
  ASSERT_EQ(qe_ns::SampleStatisticsNoStatus(with_min, source, 0, 2), qe_ns::kSuccess);
  // The extremes need a pass over the values anyway, and that pass replaces the supplied 0 with
  // the real mean. The variance is then (1 + 1) / 1 = 2.
  EXPECT_EQ(with_min["mean"], 2.0);
  EXPECT_EQ(with_min["variance"], 2.0);

  // The mean alone is computed.
  StatisticsMap mean_only;
  mean_only["mean"] = 7.0;
  ASSERT_EQ(qe_ns::SampleStatisticsNoStatus(mean_only, source, 0, 2), qe_ns::kSuccess);
  // A supplied mean is used only as a centre for other statistics; requested by itself it is
  // replaced by the computed one.
  EXPECT_EQ(mean_only["mean"], 2.0);
}

TEST(SampleSummaryStatistics, RaisedCancelFlag) {
  const int32_t raised = 1;
  struct Case {
    std::vector<double> values;
    std::initializer_list<const char*> names;
    // NaN here means that no mean is supplied.
    double mean;
    int expected;
  };
  const Case cases[] = {
      {{1, 2}, {"min"}, kNaN, qe_ns::kCancelled},
      {{1, 2}, {"variance"}, kNaN, qe_ns::kCancelled},
      // A supplied mean skips the first pass; the moments pass polls first.
      {{1, 2}, {"variance"}, 1.5, qe_ns::kCancelled},
      {{1, 2}, {"median"}, kNaN, qe_ns::kCancelled},
      // One value: the first pass reads it before it would poll.
      {{1}, {"min", "max"}, kNaN, qe_ns::kSuccess},
  };
  for (const Case& c : cases) {
    VectorDataVectArr array(c.values);
    StatisticsMap request = Request(c.names);
    // The key is added only for a finite mean, so the other cases don't request the mean as well.
    if (!std::isnan(c.mean)) request["mean"] = c.mean;
    EXPECT_EQ(qe_ns::SampleSummaryStatistics(request, &raised, array, 0, static_cast<uint32_t>(c.values.size())),
              c.expected)
        << *c.names.begin();
  }
}

TEST(SampledValueView, ThinsLargeSourcesAndKeepsTheExtremes) {
  std::vector<double> values(10000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.5;
  VectorValueSource source(values);

  const qe_ns::SampledValueView view(2, 10000, &source, -1.0, 99.0);
  // The view aims at (samples - 1) * 2500 values: 2500 for two samples, so the stride is 10000 /
  // 2500 = 4.
  EXPECT_EQ(view.stride, 4u);
  // The 2500 thinned values are preceded by the minimum and the maximum, which thinning could
  // otherwise miss.
  EXPECT_EQ(view.size, 2502u);
  EXPECT_EQ(view.GetValue(0), -1.0);
  EXPECT_EQ(view.GetValue(1), 99.0);
  EXPECT_EQ(view.GetValue(2), values[0]);
  EXPECT_EQ(view.GetValue(3), values[4]);
  // Index i from 2 upwards reads source position (i - 2) * stride: 2499 * 4 = 9996.
  EXPECT_EQ(view.GetValue(2501), values[9996]);
  EXPECT_TRUE(std::isnan(view.GetValue(2502)));

  const qe_ns::SampledValueView whole(5, 10000, &source, -1.0, 99.0);
  // Five samples allow 4 * 2500 = 10000 values, which is the whole source. Nothing is skipped, so
  // the two extremes are not put in front and index 17 is simply value 17.
  EXPECT_EQ(whole.stride, 1u);
  EXPECT_EQ(whole.size, 10000u);
  EXPECT_EQ(whole.GetValue(17), values[17]);

  const qe_ns::SampledValueView extremes(1, 10000, &source, -1.0, 99.0);
  // One sample allows 0 * 2500 values, which leaves just the two extremes.
  EXPECT_EQ(extremes.size, 2u);
  EXPECT_EQ(extremes.GetValue(0), -1.0);
  EXPECT_EQ(extremes.GetValue(1), 99.0);
}

TEST(SampledValueView, SizesFormedIn64Bits) {
  // (s - 1) * 2500 overflows 32 bits for s above 1.7 million, and the record
  // count exceeds 32 bits.
  const qe_ns::SampledValueView many_samples(4000000, 20000000000ull, nullptr, 0.0, 1.0);
  EXPECT_EQ(many_samples.stride, 2u);
  // The target is 3999999 * 2500 = 9999997500 values, so the stride is 2 and the size is
  // 20000000000 / 2 + 2.
  EXPECT_EQ(many_samples.size, 10000000002ull);
  const qe_ns::SampledValueView many_records(2, 50000000000ull, nullptr, 0.0, 1.0);
  // 50000000000 / 2500 gives the stride, and dividing the count by it gives 2500 again, plus the
  // two extremes.
  EXPECT_EQ(many_records.stride, 20000000u);
  EXPECT_EQ(many_records.size, 2502u);
}

}  // namespace

namespace {

TEST(CalculateQuantiles, ArraysOnSeveralThreadsAtOnce) {
  std::vector<VectorDataVectArr> arrays;
  for (uint64_t seed = 0; seed < 4; ++seed) arrays.emplace_back(qe_test::ExtremeValues<double>(20000, 70 + seed));
  std::vector<double> medians(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    // The expected median comes from a copy on one thread, so the arrays given to the threads
    // still have their quartiles to compute.
    VectorDataVectArr copy = arrays[i];
    ASSERT_EQ(CalculateQuantiles(&copy), qe_ns::kSuccess);
    medians[i] = copy.median;
  }
  std::vector<std::thread> threads;
  // Each thread holds a reference to its own element; the vector must not grow while they run, or
  // those references would dangle.
  for (auto& array : arrays) {
    threads.emplace_back([&array] {
      EXPECT_EQ(CalculateQuantiles(&array), qe_ns::kSuccess);
      EXPECT_EQ(CalculateStatistics(&array), qe_ns::kSuccess);
    });
  }
  // Joining comes first because the medians read below are written by the threads.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < arrays.size(); ++i) EXPECT_EQ(arrays[i].median, medians[i]);
}

}  // namespace
