// Readings and rescaling of stored subset results: the 95 % lag, the plain
// and combined lag classes against a brute-force classification of the
// bins, the scale of the sums and the affine rescaling of a curve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "matrix/fillet_curve.h"
#include "models/ebk/fit/log_bin_table.h"
#include "runtime/load_constants.h"

namespace {

using qe_ns::LagClass;
using qe_ns::LogBinRange;
using qe_ns::LogBinTable;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The lower lag of bin k, 2^((k - 34371) / 64), computed independently.
double LowerLag(uint32_t k) { return std::exp2((static_cast<double>(k) - 34371.0) / 64.0); }

// A table with pairs in n random bins between lags lo and hi.
void RandomTable(LogBinTable& table, int n, double lo, double hi, uint64_t seed) {
  // The bins are accumulated with += below, so the table has to start from zero.
  LogBinTable::Reset(table);
  std::mt19937_64 rng(seed);
  // Inverts LowerLag: k = 64 log2(lag) + 34371, so lag 1 is bin 34371. Rounding up here and down
  // for the last bin keeps the lower lags of the drawn bins within lo and hi.
  const uint32_t first = static_cast<uint32_t>(std::ceil(std::log2(lo) * 64.0 + 34371.0));
  const uint32_t last = static_cast<uint32_t>(std::floor(std::log2(hi) * 64.0 + 34371.0));
  std::uniform_int_distribution<uint32_t> bin(first, last);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    const uint32_t k = bin(rng);
    // Weights are whole numbers from 1 to 5. Their sums are exact in double whatever the order of
    // adding, which lets the tests compare weights with EXPECT_EQ while sums need a tolerance.
    const double w = 1.0 + std::floor(u(rng) * 5.0);
    table.bins[k].weight += w;
    // The same bin can be drawn more than once, so weight and sum grow together. The mean value of
    // a bin stays between 0 and its lower lag.
    table.bins[k].sum += w * u(rng) * LowerLag(k);
  }
}

TEST(LogBinRangeConstants, StepIsTheLogarithmOfTheRoundedRatio) {
  const LogBinRange& r = LogBinRange::Instance();
  EXPECT_EQ(r.base, 1.0108892860517005);
  // This is the logarithm of the base after rounding to double. ln 2 / 64 ends in 49145 where this
  // ends in 4916, so the exact comparison tells the two apart.
  EXPECT_EQ(r.logBase, 0.01083042469624916);
  EXPECT_EQ(r.lowIndex, -34371);
  // Bin 0 starts at 2^(-34371 / 64), about 2^-537, and the last bin ends at 2^(32772 / 64), about
  // 2^512. The squares of these lags span the whole range of positive doubles.
  EXPECT_EQ(r.binCount, 67143u);
}

TEST(LogBinTableUpperLag95, NeedsMoreThanThreeUnitsOfWeight) {
  LogBinTable table;
  LogBinTable::Reset(table);
  EXPECT_TRUE(std::isnan(table.UpperLag95()));
  for (uint32_t k : {40000u, 40010u, 40020u}) table.bins[k].weight = 1.0;
  EXPECT_TRUE(std::isnan(table.UpperLag95()));  // exactly 3.0
  // The total is now 3.5 and 5 % of it is 0.175. The top bin alone holds 1.5, so the limit falls
  // in bin 40020 and the answer is its upper lag, the lower lag of 40021. Dividing by the expected
  // lag makes the tolerance relative, which matters at lags near 2^88.
  table.bins[40020].weight = 1.5;
  EXPECT_NEAR(table.UpperLag95() / LowerLag(40021), 1.0, 1e-12);
  // One bin holding all weight: its upper lag.
  LogBinTable::Reset(table);
  table.bins[35000].weight = 10.0;
  EXPECT_NEAR(table.UpperLag95() / LowerLag(35001), 1.0, 1e-12);
  LogBinTable empty;
  EXPECT_TRUE(std::isnan(empty.UpperLag95()));
}

TEST(LogBinTableUpperLag95, EqualsAWalkOverTheWeights) {
  LogBinTable table;
  RandomTable(table, 400, 0.5, 300.0, 3);
  double total = 0.0;
  for (uint32_t k = 0; k < LogBinRange::Instance().binCount; ++k) total += table.bins[k].weight;
  // The smallest bin k with at most 5 % of the weight above it.
  double above = 0.0;
  // Starts one past the last bin and walks down while the weight passed stays below 5 %. At the
  // end LowerLag(k) is the upper lag of bin k - 1, the one that would have reached the limit.
  uint32_t k = LogBinRange::Instance().binCount;
  while (k > 0 && above + table.bins[k - 1].weight < 0.05 * total) above += table.bins[--k].weight;
  EXPECT_NEAR(table.UpperLag95() / LowerLag(k), 1.0, 1e-12);
}

TEST(LogBinTableLagClasses, EqualABruteForceClassification) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    LogBinTable table;
    RandomTable(table, 2000, 0.01, 500.0, seed);
    // The largest of these is 149.2, so bins up to lag 500 lie beyond the classes and also beyond
    // twice the maximum lag that the combined classes read.
    const double maxLag = 37.3 * static_cast<double>(seed);
    LagClass plain[12], combined[12];
    table.ToLagClasses(plain, maxLag);
    table.ToCombinedLagClasses(combined, maxLag);
    double sum[12] = {}, weight[12] = {};
    for (uint32_t k = 0; k < LogBinRange::Instance().binCount; ++k) {
      const double lag = LowerLag(k);
      // The negated comparison drops lags at or beyond maxLag, which keeps j at 11 or less.
      if (table.bins[k].weight == 0.0 || !(lag < maxLag)) continue;
      // A bin goes whole into the class of its lower lag, even where a class bound cuts through
      // it. With maxLag 37.3, lag 10 gives 3.2 and so class 3.
      const int j = static_cast<int>(lag / maxLag * 12);
      sum[j] += table.bins[k].sum;
      weight[j] += table.bins[k].weight;
    }
    for (int j = 0; j < 12; ++j) {
      EXPECT_NEAR(plain[j].sum, sum[j], 1e-9 * (1 + sum[j]));
      EXPECT_EQ(plain[j].weight, weight[j]);
      EXPECT_DOUBLE_EQ(plain[j].lag, (j + 0.5) / 12 * maxLag);
      // Combined: the class's own pairs and those at twice its lags, the
      // doubled bins counted once (from the class's upper lag on).
      const double lo = j * maxLag / 12, hi = (j + 1) * maxLag / 12;
      double s1 = 0, c1 = 0, s2 = 0, c2 = 0;
      for (uint32_t k = 0; k < LogBinRange::Instance().binCount; ++k) {
        const double lag = LowerLag(k);
        if (lag >= lo && lag < hi) s1 += table.bins[k].sum, c1 += table.bins[k].weight;
        // The max matters for class 0, where 2 * lo is 0 and the bins below hi would otherwise
        // enter both s1 and s2. From class 1 on, 2 * lo is already at or above hi.
        if (lag >= std::max(hi, 2 * lo) && lag < 2 * hi) s2 += table.bins[k].sum, c2 += table.bins[k].weight;
      }
      // The smaller weight decides, so a class lacking pairs on either side gets weight 0, and the
      // division by zero below is not reached.
      const double c = std::min(c1, c2);
      // The factors add up to 1 and cancel a part that grows with the squared lag: 4/3 h² - 1/3
      // (2h)² = 0. Means of 1 and 5 would give -1/3, which is raised to 0.
      const double v = c == 0 ? 0 : std::max(0.0, (4.0 / 3.0) * s1 / c1 - (1.0 / 3.0) * s2 / c2);
      EXPECT_EQ(combined[j].weight, c) << j;
      EXPECT_NEAR(combined[j].sum, v * c, 1e-9 * (1 + v * c)) << j;
      EXPECT_GE(combined[j].sum, 0.0);
      EXPECT_DOUBLE_EQ(combined[j].lag, plain[j].lag);
    }
  }
}

TEST(LogBinTableLagClasses, StayInTheTableForAnyMaximumLag) {
  LogBinTable table;
  RandomTable(table, 500, 1.0, 100.0, 9);
  for (double maxLag : {kNaN, kInf, -kInf, 0.0, -5.0, 1e-320, 0.5, 1e308}) {
    LagClass plain[12], combined[12];
    table.ToLagClasses(plain, maxLag);
    table.ToCombinedLagClasses(combined, maxLag);
    // A NaN fails this comparison too, so the sums must be real numbers even for a NaN or infinite
    // maximum lag.
    for (int j = 0; j < 12; ++j) EXPECT_GE(combined[j].sum, 0.0) << maxLag;
    // The data start at lag 1, so 0.5 and 1e-320 leave the classes empty. The negated test also
    // takes in NaN, along with zero and the negative limits.
    if (maxLag == 0.5 || maxLag == 1e-320 || !(maxLag > 0)) {
      for (int j = 0; j < 12; ++j) EXPECT_EQ(plain[j].weight, 0.0) << maxLag;
    }
  }
}

TEST(LogBinTableScale, MultipliesSumsOnly) {
  LogBinTable table;
  RandomTable(table, 300, 1.0, 100.0, 5);
  std::vector<qe_ns::LogBin> before(table.bins, table.bins + LogBinRange::Instance().binCount);
  table.Scale(2.5);
  for (uint32_t k = 0; k < LogBinRange::Instance().binCount; ++k) {
    EXPECT_EQ(table.bins[k].sum, before[k].sum * 2.5);
    EXPECT_EQ(table.bins[k].weight, before[k].weight);
  }
}

TEST(FilletCurveScaleAndShift, IsTheAffineImageOfTheCurve) {
  const float knots[7] = {-3.0f, -1.5f, -0.4f, 0.2f, 0.9f, 2.0f, 4.0f};
  const float slopes[7] = {0.8f, 1.1f, 1.4f, 0.9f, 0.7f, 1.2f, 0.6f};
  const qe_ns::FilletCurve<double> curve =
      qe_ns::FilletCurve<double>::FromFloat(qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes));
  qe_ns::FilletCurve<double> same = curve;
  same.ScaleAndShift(1.0, 0.0);
  for (int i = 0; i < 40; ++i) {
    // Reads the curve as 40 consecutive doubles starting at knotX, so its fields must stay doubles
    // without gaps. Scaling by 1 and shifting by 0 has to keep them equal, with NaN matching NaN.
    const double a = (&curve.knotX[0])[i], b = (&same.knotX[0])[i];
    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i;
  }
  const double s = 2.5, t = -7.0;
  qe_ns::FilletCurve<double> scaled = curve;
  scaled.ScaleAndShift(s, t);
  // The range runs past the outer knots at -3 and 4, so both tails are tested as well. The
  // argument is scaled and shifted but the value is only scaled: x = 2 maps to -2 and v to 2.5 v.
  // Equal scaling of both leaves the slope unchanged.
  for (double x = -5.0; x <= 6.0; x += 0.37) {
    double v, slope, w, slope2;
    qe_ns::FilletCurve<double>::Evaluate(curve, x, &v, &slope);
    qe_ns::FilletCurve<double>::Evaluate(scaled, s * x + t, &w, &slope2);
    EXPECT_NEAR(w, s * v, 1e-9 * (1 + std::fabs(s * v))) << x;
    EXPECT_NEAR(slope2, slope, 1e-9) << x;
  }
}

}  // namespace
