/*
 * Checks IntervalClassifier, which turns a key into the index of the interval it falls in among
 * sorted breakpoints. Keys go in through Insert, Build closes the set, and from then on Lookup
 * answers and Insert refuses. Lookup returns -1 before Build, after Clear and for the non-finite
 * keys tried here. The expected indices are written out by hand or come from a linear scan that
 * serves as the reference.
 */
#include "qeengine/interval_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The interval of x among ascending breakpoints b[0..n-1], by a linear scan:
// the number of interior breakpoints b[1] .. b[n-2] at or below x.
int64_t IntervalByScan(const std::vector<double>& b, double x) {
  int64_t interval = 0;
  // Written as i + 1 < size, since size - 1 would wrap around for an empty vector.
  for (size_t i = 1; i + 1 < b.size(); ++i) {
    // The last match wins, so among tied breakpoints the highest index is returned, which is how
    // ties come to count with their multiplicity.
    if (b[i] <= x) interval = static_cast<int64_t>(i);
  }
  return interval;
}

// The two outer breakpoints are left out, as in the scan: {0, 1, 2, 3} inserts only 1 and 2,
// giving the three intervals 0 to 2.
IntervalClassifier<double> Built(const std::vector<double>& breakpoints) {
  IntervalClassifier<double> c;
  for (size_t i = 1; i + 1 < breakpoints.size(); ++i) EXPECT_TRUE(c.Insert(breakpoints[i]));
  c.Build();
  return c;
}

TEST(IntervalClassifier, NotBuiltAndNonFiniteKeysGiveMinusOne) {
  IntervalClassifier<double> c;
  EXPECT_FALSE(c.IsBuilt());
  EXPECT_EQ(c.Lookup(1.0), -1);
  EXPECT_FALSE(c.Insert(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(c.Insert(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(c.Insert(2.0));
  EXPECT_EQ(c.Lookup(2.0), -1) << "not built yet";
  c.Build();
  EXPECT_TRUE(c.IsBuilt());
  EXPECT_EQ(c.Total(), 1u);
  EXPECT_FALSE(c.Insert(3.0)) << "a built classifier takes no keys";
  EXPECT_EQ(c.Lookup(std::numeric_limits<double>::quiet_NaN()), -1);
  EXPECT_EQ(c.Lookup(-std::numeric_limits<double>::infinity()), -1);
  EXPECT_EQ(c.Lookup(1.0), 0);
  EXPECT_EQ(c.Lookup(2.0), 1) << "a key equal to a breakpoint begins the next interval";
  c.Clear();
  EXPECT_FALSE(c.IsBuilt());
  EXPECT_EQ(c.DistinctKeys(), 0u);
}

TEST(IntervalClassifier, EmptyBuiltClassifierHasOneInterval) {
  IntervalClassifier<float> c;
  c.Build();
  EXPECT_EQ(c.Total(), 0u);
  EXPECT_EQ(c.Lookup(-1e30f), 0);
  EXPECT_EQ(c.Lookup(1e30f), 0);
}

// Tied breakpoints count with their multiplicity, so indices stay aligned
// with one line per interval (the zero-width intervals are skipped over).
TEST(IntervalClassifier, TiesCountWithMultiplicity) {
  const std::vector<double> b = {0, 1, 2, 2, 2, 3, 4};
  IntervalClassifier<double> c = Built(b);
  EXPECT_EQ(c.Total(), 5u);
  EXPECT_EQ(c.DistinctKeys(), 3u);
  // The interior keys are 1, 2, 2, 2, 3. At x = 2 one key lies below and three are equal, so the
  // index jumps from 1 to 4.
  const struct {
    double x;
    int64_t interval;
  } cases[] = {{-5, 0}, {0.5, 0}, {1, 1}, {1.99, 1}, {2, 4}, {2.5, 4}, {3, 5}, {100, 5}};
  for (const auto& k : cases) EXPECT_EQ(c.Lookup(k.x), k.interval) << "x = " << k.x;
}

TEST(IntervalClassifier, OutOfOrderInsertsSortLikeAnOrderedMap) {
  IntervalClassifier<double> c;
  for (double key : {3.0, 1.0, 2.0, 1.0}) ASSERT_TRUE(c.Insert(key));
  c.Build();
  EXPECT_EQ(c.Lookup(0.0), 0);
  EXPECT_EQ(c.Lookup(1.0), 2);
  EXPECT_EQ(c.Lookup(2.0), 3);
  EXPECT_EQ(c.Lookup(3.0), 4);
}

// Differential: random breakpoints with many ties against a linear scan.
TEST(IntervalClassifier, AgreesWithLinearScan) {
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 50; ++round) {
    // n runs from 2 to 41; with n = 2 there is no interior breakpoint and every lookup must give
    // 0.
    const size_t n = 2 + random() % 40;
    std::vector<double> b(n);
    for (double& v : b) v = static_cast<double>(random() % 12) * 0.5;
    std::sort(b.begin(), b.end());
    IntervalClassifier<double> c = Built(b);
    for (int probe = 0; probe < 60; ++probe) {
      // The cast to int comes before the subtraction, which would wrap in unsigned arithmetic.
      // Probes run from -1.5 to 5.75 in quarter steps, so they fall on breakpoints, between them
      // and outside their range.
      const double x = static_cast<double>(static_cast<int>(random() % 30) - 6) * 0.25;
      ASSERT_EQ(c.Lookup(x), IntervalByScan(b, x)) << "n = " << n << ", x = " << x;
    }
  }
}

TEST(IntervalClassifier, CopiesAreIndependent) {
  IntervalClassifier<double> a = Built({0, 1, 2, 3});
  IntervalClassifier<double> b = a;
  a.Clear();
  EXPECT_EQ(a.Lookup(2.5), -1);
  EXPECT_EQ(b.Lookup(2.5), 2);
}

}  // namespace
