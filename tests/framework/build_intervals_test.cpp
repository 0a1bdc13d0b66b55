#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "framework/geometric_interval_search.h"
#include "qeengine/build_intervals.h"
#include "support/mock_model.h"

namespace {

using qe_test::RecordingModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> Range(int from, int to) {
  std::vector<double> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The state seed is new for every model: the sample sets are cached per
// process.
RecordingModel ModelWith(std::vector<double> samples, int code = 0) {
  static uint32_t seed = 0xB4EA0000;
  RecordingModel model;
  model.state_seed = ++seed;
  model.samples = std::move(samples);
  model.samples_code = code;
  return model;
}

TEST(ClassBreaks, EdgeCases) {
  struct Case {
    const char* name;
    int type;
    std::vector<double> breaks;  // as passed
    std::vector<double> samples;
    int code;
    std::vector<double> expected;  // empty: not checked
    int order = -1;
  };
  const std::vector<Case> cases = {
      {"equal, samples' range", 1, {0, 0, 0, 0, 0}, Range(0, 100), 0, {0, 25, 50, 75, 100}},
      {"equal, given range", 1, {10, 0, 0, 0, 20}, Range(0, 100), 0, {10, 12.5, 15, 17.5, 20}},
      {"equal, NaN lower bound not given", 1, {kNaN, 0, 0, 0, 20}, Range(0, 100), 0, {0, 5, 10, 15, 20}},
      {"equal, NaN upper bound not given", 1, {60, 0, 0, 0, kNaN}, Range(0, 100), 0, {60, 70, 80, 90, 100}},
      {"equal, two breaks", 1, {0, 0}, Range(3, 9), 0, {3, 9}},
      {"equal, one sample is enough", 1, {0, 0, 0, 0, 0}, {7}, 0, {7, 7, 7, 7, 7}},
      {"quantiles 1..9", 3, {0, 0, 0}, Range(1, 9), 0, {1, 3.5, 9}},
      // Sorted 1 2 3 4 4 4 5 8; positions 1.1, 2.7, 4.3 (5.9 gives way to the maximum).
      {"quantiles, unsorted with ties", 3, {0, 0, 0, 0, 0}, {5, 1, 4, 4, 2, 8, 4, 3}, 0, {1, 2.1, 3.7, 4, 8}},
      {"powers of ten", 5, {0, 0, 0}, {}, 0, {1, 0.1, 0.01}},
      {"powers of ten, order 2", 5, {0, 0, 0}, {}, 0, {1, 100, 10000}, 2},
      {"powers of ten, one break", 5, {9}, {}, 0, {1}},
      {"powers of ten, no break", 5, {}, {}, 0, {}},
      {"geometric, all equal", 2, {0, 0, 0, 0}, std::vector<double>(50, 4.25), 0, {4.25, 4.25, 4.25, 4.25}},
      {"type 4", 4, {0, 0, 0}, Range(1, 9), 1, {}},
      {"type 0", 0, {0, 0, 0}, Range(1, 9), 1, {}},
      {"type 4, too few samples", 4, std::vector<double>(9, 0.0), {1, 2, 3, 4}, 3, {}},
      {"quantiles, too few samples", 3, std::vector<double>(9, 0.0), {1, 2, 3, 4}, 3, {}},
      {"geometric, too few samples", 2, std::vector<double>(9, 0.0), {1, 2, 3, 4}, 3, {}},
      {"no samples", 3, {0, 0, 0}, {}, 10, {}},
      {"only NaN samples", 1, {0, 0, 0}, {kNaN, kNaN}, 10, {}},
      {"equal, one break", 1, {5}, Range(1, 9), 8, {}},
      {"equal, no break", 1, {}, Range(1, 9), 8, {}},
      {"quantiles, one break", 3, {5}, Range(1, 9), 8, {}},
      {"geometric, one class", 2, {0, 0}, Range(1, 9), 8, {}},
      {"geometric, no break", 2, {}, Range(1, 9), 8, {}},
  };
  const volatile int32_t cancel = 0;
  for (const Case& c : cases) {
    RecordingModel model = ModelWith(c.samples);
    model.result_type_order = c.order;
    std::vector<double> breaks = c.breaks;
    EXPECT_EQ(BuildIntervals(&model, static_cast<enumIntervalType>(c.type), breaks, cancel), c.code) << c.name;
    EXPECT_EQ(breaks.size(), c.breaks.size()) << c.name;
    if (c.code == 0 && c.type != 5) {
      // Asked for max(S, 2) - 1 samples.
      EXPECT_EQ(model.record->last_samples_request.load(), std::max<size_t>(c.breaks.size(), 2) - 1) << c.name;
    }
    if (c.type == 5) {
      EXPECT_EQ(model.record->fill_samples_calls.load(), 0) << c.name;
    }
    if (c.code != 0) continue;
    ASSERT_EQ(breaks.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < breaks.size(); ++i) EXPECT_DOUBLE_EQ(breaks[i], c.expected[i]) << c.name << " " << i;
  }
}

TEST(ClassBreaks, SamplingCodesAndCancellationPassThrough) {
  volatile int32_t cancel = 0;
  for (int code : {25, 2, 29}) {
    RecordingModel model = ModelWith(Range(1, 9), code);
    std::vector<double> breaks(4, 0.0);
    EXPECT_EQ(BuildIntervals(&model, eQuantileIntervals, breaks, cancel), code);
  }
  RecordingModel model = ModelWith(Range(1, 900));
  cancel = 1;
  for (auto type : {eQuantileIntervals, eGeometricIntervals}) {
    std::vector<double> breaks(4, 0.0);
    EXPECT_EQ(BuildIntervals(&model, type, breaks, cancel), 25) << type;
  }
  // The sample set is memoised: a second request samples no more.
  cancel = 0;
  std::vector<double> breaks(4, 0.0);
  EXPECT_EQ(BuildIntervals(&model, eEqualIntervals, breaks, cancel), 0);
  EXPECT_EQ(BuildIntervals(&model, eQuantileIntervals, breaks, cancel), 0);
  EXPECT_EQ(model.record->fill_samples_calls.load(), 1);
}

TEST(GeometricBreaks, TwoClassesPickTheMostEvenCandidate) {
  // 129 states: equal halves, and inner breaks 1 / (1 + q^j) and
  // 1 / (1 + q^-j) for j = 1 .. 64, q = 100000^(1/64).
  qe_ns::GeometricIntervalSearch search(2);
  ASSERT_EQ(search.StateCount(), 129);
  const double q = std::pow(100000.0, 1.0 / 64.0);
  double f;
  search.StateBreaks(0, &f);
  EXPECT_EQ(f, 0.5);
  search.StateBreaks(1, &f);
  EXPECT_DOUBLE_EQ(f, 1.0 / (1.0 + q));
  search.StateBreaks(2, &f);
  EXPECT_DOUBLE_EQ(f, 1.0 / (1.0 + 1.0 / q));
  search.StateBreaks(128, &f);
  EXPECT_DOUBLE_EQ(f, 1.0 / (1.0 + 1.0 / std::pow(q, 64)));

  // Squares 0 .. 999^2: the median sits at a quarter of the range. The
  // winner is the state whose break splits the samples most evenly.
  std::vector<double> samples;
  for (int i = 0; i < 1000; ++i) samples.push_back(static_cast<double>(i) * i);
  const double lo = 0.0, range = 999.0 * 999.0;
  int best = 0;
  double best_cost = 1e300;
  for (int s = 0; s < 129; ++s) {
    search.StateBreaks(s, &f);
    const double b = lo + f * range;
    double below = 0;
    for (double x : samples) below += (x - lo) / range < f ? 1 : 0;
    (void)b;
    const double cost = (below - 500.0) * (below - 500.0) + (1000.0 - below - 500.0) * (1000.0 - below - 500.0);
    if (cost < best_cost) best_cost = cost, best = s;
  }
  double breaks[3];
  ASSERT_EQ(search.Run(samples.data(), samples.size(), breaks, nullptr), 0);
  search.StateBreaks(best, &f);
  EXPECT_EQ(breaks[0], 0.0);
  EXPECT_DOUBLE_EQ(breaks[1], lo + f * range);
  EXPECT_EQ(breaks[2], range);
  EXPECT_GT(breaks[1], 0.2 * range);
  EXPECT_LT(breaks[1], 0.3 * range);
}

TEST(GeometricBreaks, StateShapesAndMonotoneBreaks) {
  // Even class counts from 4 get 128 states pivoting on the two middle
  // classes.
  EXPECT_EQ(qe_ns::GeometricIntervalSearch(3).StateCount(), 1 + 128 * 2);
  EXPECT_EQ(qe_ns::GeometricIntervalSearch(4).StateCount(), 1 + 128 * 3 + 128);
  EXPECT_EQ(qe_ns::GeometricIntervalSearch(5).StateCount(), 1 + 128 * 4);
  qe_ns::GeometricIntervalSearch four(4);
  double f[3];
  four.StateBreaks(1 + 128 * 3, f);  // two middle pivots, ratio q
  const double q = std::pow(100000.0, 1.0 / (64.0 * 3));
  // Widths q, 1, 1, q: breaks q, q + 1, q + 2 over 2 q + 2.
  EXPECT_DOUBLE_EQ(f[0], q / (2 * q + 2));
  EXPECT_DOUBLE_EQ(f[1], (q + 1) / (2 * q + 2));
  EXPECT_DOUBLE_EQ(f[2], (q + 2) / (2 * q + 2));

  // Skewed data: the breaks are non-decreasing and span the samples.
  std::vector<double> samples;
  for (int i = 1; i <= 5000; ++i) samples.push_back(std::exp(i / 500.0));
  for (int classes : {3, 4, 7}) {
    qe_ns::GeometricIntervalSearch search(classes);
    std::vector<double> breaks(static_cast<size_t>(classes) + 1);
    ASSERT_EQ(search.Run(samples.data(), samples.size(), breaks.data(), nullptr), 0);
    EXPECT_EQ(breaks.front(), samples.front());
    EXPECT_EQ(breaks.back(), samples.back());
    for (int i = 0; i < classes; ++i) EXPECT_LE(breaks[i], breaks[i + 1]);
    // Growing widths for exponential data: more balanced than equal widths.
    int first_class = 0;
    for (double x : samples) first_class += x < breaks[1] ? 1 : 0;
    EXPECT_LT(first_class, static_cast<int>(samples.size()) * 9 / 10) << classes;
  }
}

}  // namespace
