// The weighting kernel of inverse distance prediction against long-double
// references, and the growth rules of the per-thread status.
#include "models/deterministic/idw_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "qeengine/idw2_status.h"

namespace {

using qe_ns::idw::ClampedCentre;
using qe_ns::idw::IsUsableWeightSum;
using qe_ns::idw::NormaliseWeights;
using qe_ns::idw::RawWeight;
using qe_ns::idw::WeightedMean;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

long double ReferenceWeight(long double d, long double nearest, long double f, long double p) {
  if (d == nearest) return f;
  return std::pow(nearest / d, p) * f;
}

TEST(IdwWeights, RawWeightMatchesReferenceForEveryPower) {
  std::mt19937_64 rng(20240613);
  std::uniform_real_distribution<double> distance(0.001, 1000.0);
  for (double p : {0.0, 1.0, 2.0, 2.5, 3.0}) {
    const bool square = qe_ns::idw::IsSquarePower(p);
    for (int trial = 0; trial < 2000; ++trial) {
      double a = distance(rng), b = distance(rng);
      const double nearest = std::min(a, b), d = std::max(a, b);
      const double f = trial % 3 == 0 ? 1.0 : 0.25 + 0.5 * (trial % 7) / 7.0;
      const long double want = ReferenceWeight(d, nearest, f, p);
      const double got = RawWeight(d, nearest, f, p, square);
      EXPECT_LE(std::fabs((got - want) / want), 1e-15L) << "p=" << p << " d=" << d << " nearest=" << nearest;
    }
  }
}

TEST(IdwWeights, NearestAndCoincidentNeighbours) {
  struct Case {
    double d, nearest, f, p, want;
  };
  const Case cases[] = {
      {0.0, 0.0, 1.0, 2.0, 1.0},    // a coincident point takes the finder weight, no 0/0
      {0.0, 0.0, 0.3, 2.5, 0.3},    // also when tapered
      {5.0, 0.0, 1.0, 2.0, 0.0},    // others get nothing beside a coincident point
      {5.0, 0.0, 1.0, 0.5, 0.0},    //   for any positive power
      {5.0, 0.0, 1.0, 0.0, 1.0},    // power 0: equal weights even then
      {3.0, 3.0, 0.7, 3.0, 0.7},    // the nearest takes f exactly
      {6.0, 3.0, 1.0, 2.0, 0.25},   // the square shortcut
      {6.0, 3.0, 1.0, 1.0, 0.5},
      {6.0, 3.0, 0.0, 2.0, 0.0},    // beyond the taper
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawWeight(c.d, c.nearest, c.f, c.p, qe_ns::idw::IsSquarePower(c.p)), c.want)
        << "d=" << c.d << " nearest=" << c.nearest << " p=" << c.p;
  }
}

TEST(IdwWeights, UsablePowersAndSums) {
  EXPECT_TRUE(qe_ns::idw::IsUsablePower(0.0));
  EXPECT_TRUE(qe_ns::idw::IsUsablePower(2.5));
  EXPECT_FALSE(qe_ns::idw::IsUsablePower(-0.5));
  EXPECT_FALSE(qe_ns::idw::IsUsablePower(kNaN));
  EXPECT_FALSE(qe_ns::idw::IsUsablePower(kInf));

  EXPECT_FALSE(IsUsableWeightSum(0.05, 0.05));  // exactly at the least sum is refused
  EXPECT_FALSE(IsUsableWeightSum(0.0, 0.05));
  EXPECT_TRUE(IsUsableWeightSum(std::nextafter(0.05, 1.0), 0.05));
  EXPECT_FALSE(IsUsableWeightSum(kNaN, 0.05));
  EXPECT_FALSE(IsUsableWeightSum(kInf, 0.05));
}

TEST(IdwWeights, WeightedMeanMatchesReferenceOnLargeCloseValues) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (size_t n : {size_t{1}, size_t{5}, size_t{15}, size_t{100}}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<double> w(n), v(n);
      double sum = 0;
      for (size_t i = 0; i < n; ++i) {
        w[i] = 0.01 + unit(rng);
        sum += w[i];
        v[i] = 1.0e9 + unit(rng);  // large and close together
      }
      NormaliseWeights(n, sum, w.data());
      long double want = 0;
      for (size_t i = 0; i < n; ++i) want += static_cast<long double>(w[i]) * v[i];
      const double got = WeightedMean(n, w.data(), v.data(), 1);
      EXPECT_LE(std::fabs((got - want) / want), 1e-15L);
    }
  }
}

TEST(IdwWeights, CentreAndStride) {
  // Two components interleaved: the stride picks one of them.
  const double values[] = {1.0, 100.0, 3.0, 300.0, 8.0, 800.0};
  EXPECT_EQ(ClampedCentre(3, values, 2), 4.0);
  EXPECT_EQ(ClampedCentre(3, values + 1, 2), 400.0);
  const double w[] = {0.5, 0.25, 0.25};
  EXPECT_DOUBLE_EQ(WeightedMean(3, w, values, 2), 0.5 + 0.75 + 2.0);
  EXPECT_DOUBLE_EQ(WeightedMean(3, w, values + 1, 2), 50.0 + 75.0 + 200.0);

  // Equal values come back exactly; a NaN makes the mean NaN.
  const double same[] = {0.1, 0.1, 0.1};
  EXPECT_EQ(WeightedMean(3, w, same, 1), 0.1);
  const double withNaN[] = {1.0, kNaN, 2.0};
  EXPECT_EQ(ClampedCentre(3, withNaN, 1), 1.0);  // a NaN mean gives the minimum
  EXPECT_TRUE(std::isnan(WeightedMean(3, w, withNaN, 1)));
  // A mean that overflows is clamped into the range.
  const double huge[] = {1.7e308, 1.7e308};
  const double half[] = {0.5, 0.5};
  EXPECT_EQ(ClampedCentre(2, huge, 1), 1.7e308);
  EXPECT_EQ(WeightedMean(2, half, huge, 1), 1.7e308);
}

TEST(IdwStatus, BuffersGrowAndCopiesShareNothing) {
  qe_ns::IDW2Status status;
  ASSERT_TRUE(status.ReserveScratch(10));
  EXPECT_EQ(status.scratchCapacity, 20u);
  const double* first = status.scratch.get();
  ASSERT_TRUE(status.ReserveScratch(20));
  EXPECT_EQ(status.scratch.get(), first);  // no growth while it fits
  ASSERT_TRUE(status.ReserveScratch(21));
  EXPECT_EQ(status.scratchCapacity, 42u);

  ASSERT_TRUE(status.ReserveItems(3));
  status.items[0] = {0.5, 7};
  status.items[1] = {0.25, 8};
  status.items[2] = {0.25, 9};
  status.itemCount = 3;
  status.cursor = 1;

  qe_ns::IDW2Status copy;
  ASSERT_TRUE(copy.CopyResultsFrom(status));
  EXPECT_EQ(copy.itemCount, 3u);
  EXPECT_EQ(copy.cursor, 1);
  EXPECT_EQ(copy.items[2].record, 9);
  EXPECT_EQ(copy.scratch, nullptr);
  EXPECT_EQ(copy.finderStatus, nullptr);

  status.ClearItems();
  EXPECT_EQ(status.itemCount, 0u);
  EXPECT_GE(status.items.size(), 3u);  // capacity kept
}

}  // namespace
