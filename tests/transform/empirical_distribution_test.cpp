// The flexible curve and the empirical marginals: the curve's shape and
// slope, its inverse table, the fit against a brute-force search over the
// same 439 candidates, the log flag's domain, and the state blocks with their
// refusals.
#include "transform/empirical_distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/hex_bytes.h"
#include "support/state_bytes.h"
#include "transform/flexible_curve.h"

namespace {

using qe_ns::EmpiricalDistribution;
using qe_ns::EmpiricalFunctionAlphaParameters;
using qe_ns::FlexibleCurveValue;
using qe_test::HexBytes;
using qe_test::ReadStateBytes;
using qe_test::StateBytes;
using qe_test::ToHex;

constexpr double kInf = std::numeric_limits<double>::infinity();
const qe_ns::CancelPointer volatile kNoCancel = nullptr;

// Parallel arrays: values ascending without duplicates, weights positive and summing to 1.
struct Sample {
  std::vector<double> values;
  std::vector<double> weights;
};

// n distinct ascending values drawn by draw, with random weights summing to 1.
template <class Draw>
Sample MakeSample(size_t n, uint32_t seed, Draw draw) {
  std::mt19937_64 rng(seed);
  Sample s;
  // A duplicate is removed right after it is drawn, so the loop runs until n distinct values
  // exist. Each round sorts again, which is fine for a few hundred values; a draw with fewer than
  // n possible results would never end.
  while (s.values.size() < n) {
    s.values.push_back(draw(rng));
    std::sort(s.values.begin(), s.values.end());
    s.values.erase(std::unique(s.values.begin(), s.values.end()), s.values.end());
  }
  // Weights start between 0.5 and 1.5, so none is zero and the largest is at most about three
  // times the smallest.
  std::uniform_real_distribution<double> u(0.5, 1.5);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    s.weights.push_back(u(rng));
    total += s.weights.back();
  }
  for (double& w : s.weights) w /= total;
  return s;
}

// Lognormal values are positive, so the same sample serves both kinds: skewed for the plain one,
// and close to normal after the log flag takes logarithms.
Sample SkewedSample(size_t n, uint32_t seed) {
  return MakeSample(n, seed, [](std::mt19937_64& rng) {
    std::lognormal_distribution<double> d(1.0, 0.6);
    return d(rng);
  });
}

// k pieces come with k + 2 knots and k coefficients, here five and three. The knot gaps 1.5, 0.75,
// 1.25 and 2.5 differ, so a mistake that cancels out on an even grid would show.
EmpiricalFunctionAlphaParameters ThreePieces(double b0, double b1, double b2) {
  EmpiricalFunctionAlphaParameters a;
  a.k = 3;
  const double knots[] = {-2.0, -0.5, 0.25, 1.5, 4.0};
  std::copy(std::begin(knots), std::end(knots), a.knots);
  a.b[0] = b0;
  a.b[1] = b1;
  a.b[2] = b2;
  return a;
}

TEST(FlexibleCurve, ZeroCoefficientsGiveTheIdentity) {
  const EmpiricalFunctionAlphaParameters a = ThreePieces(0.0, 0.0, 0.0);
  // The points lie on knots, between them and far beyond both ends, where the curve is linear.
  for (double x : {-50.0, -2.0, -0.4, 0.25, 1.0, 3.9, 80.0}) {
    double h = 0.0;
    double slope = 0.0;
    FlexibleCurveValue(a, x, &h, &slope);
    EXPECT_EQ(h, x);
    EXPECT_EQ(slope, 1.0);
  }
}

TEST(FlexibleCurve, SlopeIsTheDerivativeAndTheCurveIsSmooth) {
  for (const auto& a : {ThreePieces(0.3, -0.2, 0.5), ThreePieces(-0.9, 0.0, 0.0), ThreePieces(0.0, 0.9, -0.4)}) {
    // The range runs past the outer knots -2 and 4, so the linear ends are covered too.
    for (double x = -6.0; x <= 8.0; x += 0.0371) {
      const double step = 1e-6;
      double hp = 0.0;
      double hm = 0.0;
      double slope = 0.0;
      // Either output may be null when the caller needs only the other.
      FlexibleCurveValue(a, x + step, &hp, nullptr);
      FlexibleCurveValue(a, x - step, &hm, nullptr);
      FlexibleCurveValue(a, x, nullptr, &slope);
      EXPECT_NEAR((hp - hm) / (2 * step), slope, 1e-6) << x;
    }
    // The slope is continuous at the knots and at |u| = 1 of every piece.
    for (double x : {-2.0, -0.5, 0.25, 1.5, 4.0}) {
      double left = 0.0;
      double right = 0.0;
      // The neighbouring doubles on each side are used, so a jump in slope at the knot cannot be
      // mistaken for the curve's own change over a distance.
      FlexibleCurveValue(a, std::nextafter(x, -kInf), nullptr, &left);
      FlexibleCurveValue(a, std::nextafter(x, kInf), nullptr, &right);
      EXPECT_NEAR(left, right, 1e-12) << x;
    }
  }
}

TEST(FlexibleCurve, InverseTableAndItsLinearEnds) {
  qe_ns::FlexibleCurveAlphaFunction f;
  const EmpiricalFunctionAlphaParameters a = ThreePieces(0.3, -0.2, 0.5);
  ASSERT_EQ(f.SetParameters(a), 0);
  // Three pieces make four knot intervals of 32 steps each, plus the closing point: 129 entries.
  ASSERT_EQ(f.table().size(), 4u * 32 + 1);
  double h0 = 0.0;
  double h4 = 0.0;
  double s0 = 0.0;
  double s4 = 0.0;
  FlexibleCurveValue(a, -2.0, &h0, &s0);
  FlexibleCurveValue(a, 4.0, &h4, &s4);
  EXPECT_EQ(f.table().front(), h0);
  EXPECT_EQ(f.table().back(), h4);
  // The end slopes are kept beside the table because the inverse continues with them as straight
  // lines outside it.
  EXPECT_EQ(f.slopeLo(), s0);
  EXPECT_EQ(f.slopeHi(), s4);
  // Table points invert exactly; between them the error is that of linear
  // interpolation on a 1/32 grid of each knot interval.
  for (double x = -1.99; x < 4.0; x += 0.013) {
    double h = 0.0;
    FlexibleCurveValue(a, x, &h, nullptr);
    // The widest step is (4 - 1.5) / 32 = 0.078. Linear interpolation errs by at most step^2 / 8,
    // about 0.00076, times the curvature of the inverse.
    EXPECT_NEAR(f.Inverse(h), x, 2e-3) << x;
  }
  EXPECT_EQ(f.Inverse(h0), -2.0);
  // The offset is written as (h0 - 3.0) - h0 and not as -3.0, because the exact comparison needs
  // the same rounding as the function's own subtraction.
  EXPECT_EQ(f.Inverse(h0 - 3.0), -2.0 + ((h0 - 3.0) - h0) / s0);
  EXPECT_EQ(f.Inverse(h4 + 5.0), 4.0 + ((h4 + 5.0) - h4) / s4);
  EXPECT_TRUE(std::isnan(f.Inverse(std::numeric_limits<double>::quiet_NaN())));
  // An object without parameters has no table to search and answers NaN.
  EXPECT_TRUE(std::isnan(qe_ns::FlexibleCurveAlphaFunction().Inverse(1.0)));
}

// The fit's choice, found again by scoring every candidate with the curve's
// own evaluation: same knots, same coefficients, same standardisation, bit
// for bit.
TEST(EmpiricalFit, MatchesABruteForceSearch) {
  for (bool logFlag : {false, true}) {
    const Sample s = SkewedSample(300, logFlag ? 11u : 12u);
    EmpiricalDistribution g(logFlag);
    ASSERT_EQ(g.FitFromData(300, s.values.data(), s.weights.data(), kNoCancel), 0);
    const EmpiricalFunctionAlphaParameters& fitted = g.parameters().alpha;
    EXPECT_EQ(fitted.k, 3u);
    EXPECT_EQ(g.ExtraParameterCount(), 3);
    EXPECT_EQ(g.Kind(), logFlag ? 4 : 3);

    std::vector<double> x;
    // With the log flag the curve is fitted to log(v). The logarithm keeps the order, so x stays
    // ascending and its ends are the extremes.
    for (double v : s.values) x.push_back(logFlag ? std::log(v) : v);
    EXPECT_EQ(fitted.knots[0], x.front());
    EXPECT_EQ(fitted.knots[4], x.back());
    EXPECT_EQ(fitted.knots[2], x[149]);  // floor(299 / 2)

    // Knots and k are taken over from the fit and only b is replaced. The inner knots 1 and 3 are
    // therefore an input of this search, not something it checks.
    EmpiricalFunctionAlphaParameters a = fitted;
    double best = -kInf;
    double bestB[3] = {0, 0, 0};
    double bestMean = 0.0;
    double bestVariance = 0.0;
    int candidates = 0;
    // The three coefficients of a candidate share one sign and their sizes add up to |e| / 10. A
    // level n has (n + 1)(n + 2) / 2 splits: 3 for n = 1, 55 for n = 9, 219 over all nine. Both
    // signs and the single zero candidate give 2 * 219 + 1 = 439.
    for (int e = -9; e <= 9; ++e) {
      const int sign = e < 0 ? -1 : 1;
      for (int m0 = 0; m0 <= std::abs(e); ++m0) {
        for (int m1 = 0; m1 <= std::abs(e) - m0; ++m1) {
          // The integer product comes first and is scaled once, since the result is compared bit
          // for bit: 0.1 * 3 is not the double 0.3. It also keeps a zero coefficient from becoming
          // -0.0.
          a.b[0] = 0.1 * (sign * m0);
          a.b[1] = 0.1 * (sign * m1);
          a.b[2] = 0.1 * (sign * (std::abs(e) - m0 - m1));
          ++candidates;
          std::vector<double> h(x.size());
          double logSlope = 0.0;
          bool admissible = true;
          for (size_t i = 0; i < x.size(); ++i) {
            double slope = 0.0;
            FlexibleCurveValue(a, x[i], &h[i], &slope);
            // The curve must rise at every data point. For a slope of 0 or less the logarithm
            // below is -infinity or NaN, which does no harm because the candidate is skipped
            // before scoring.
            if (slope <= 0.0) admissible = false;
            logSlope += s.weights[i] * std::log(slope);
          }
          if (!admissible) continue;
          double mean = 0.0;
          // Mean and variance take two passes in data order; a one-pass formula would round
          // differently and break the exact comparisons of c1 and c2.
          for (size_t i = 0; i < x.size(); ++i) mean += s.weights[i] * h[i];
          double variance = 0.0;
          for (size_t i = 0; i < x.size(); ++i) variance += s.weights[i] * (h[i] - mean) * (h[i] - mean);
          // This is the normal log-likelihood per unit of weight with the best mean and variance
          // put in: the squared deviations over twice the variance then sum to 1/2, and the
          // constant log(2 pi) / 2 is dropped as it is the same for all candidates.
          const double score = logSlope - (std::log(variance) + 1.0) / 2.0;
          // The comparison is strict, so the first of equal scores wins and the loop order, from e
          // = -9 up, is part of the expected result.
          if (score > best) {
            best = score;
            std::copy(a.b, a.b + 3, bestB);
            bestMean = mean;
            bestVariance = variance;
          }
        }
      }
    }
    EXPECT_EQ(candidates, 439);
    EXPECT_EQ(fitted.b[0], bestB[0]);
    EXPECT_EQ(fitted.b[1], bestB[1]);
    EXPECT_EQ(fitted.b[2], bestB[2]);
    EXPECT_EQ(g.parameters().c1, bestMean);
    // c2 is the reciprocal of the standard deviation, not the variance.
    EXPECT_EQ(g.parameters().c2, 1.0 / std::sqrt(bestVariance));
    // A skewed sample bends the curve.
    EXPECT_FALSE(bestB[0] == 0.0 && bestB[1] == 0.0 && bestB[2] == 0.0);
  }
}

TEST(EmpiricalFit, DistributionQuantileAndDensityAgree) {
  for (bool logFlag : {false, true}) {
    const Sample s = SkewedSample(500, 21);
    EmpiricalDistribution g(logFlag);
    ASSERT_EQ(g.FitFromData(500, s.values.data(), s.weights.data(), kNoCancel), 0);
    for (double p : {0.001, 0.02, 0.2, 0.5, 0.8, 0.99, 0.9995}) {
      const double x = g.Quantile(p);
      // The quantile goes through the interpolated inverse table, so the round trip is not exact.
      // The bound shrinks with the nearer tail: at p = 0.001 it is 2e-6 + 1e-7.
      EXPECT_NEAR(g.Cdf(x), p, 2e-3 * std::min(p, 1 - p) + 1e-7) << p;
    }
    // The density is the derivative of the distribution function and
    // integrates to 1.
    double integral = 0.0;
    // The log kind has no mass at or below 0, so its integration starts just above; the plain kind
    // needs room on the negative side.
    const double lo = logFlag ? 1e-3 : -40.0;
    const double hi = 200.0;
    const int steps = 400000;
    const double dx = (hi - lo) / steps;
    for (int i = 0; i < steps; ++i) integral += g.Density(lo + (i + 0.5) * dx) * dx;
    // The midpoint sum covers only lo to hi, so the mass outside is added from the distribution
    // function.
    EXPECT_NEAR(integral + g.Cdf(lo) + (1 - g.Cdf(hi)), 1.0, 1e-4);
    for (double x : {0.7, 2.0, 3.3, 9.0}) {
      const double step = 1e-5;
      EXPECT_NEAR((g.Cdf(x + step) - g.Cdf(x - step)) / (2 * step), g.Density(x), 1e-6 * (1 + g.Density(x))) << x;
    }
  }
}

TEST(EmpiricalFit, LogFlagDomain) {
  const Sample s = SkewedSample(50, 31);
  EmpiricalDistribution g(true);
  ASSERT_EQ(g.FitFromData(50, s.values.data(), s.weights.data(), kNoCancel), 0);
  // Values outside the logarithm's domain are answered as having probability 0, not as errors or
  // NaN.
  EXPECT_EQ(g.Cdf(0.0), 0.0);
  EXPECT_EQ(g.Cdf(-3.0), 0.0);
  EXPECT_EQ(g.LogDensity(0.0), -kInf);
  EXPECT_GT(g.Quantile(1e-6), 0.0);

  std::vector<double> withZero = s.values;
  // The smallest value is replaced, so the data stay in ascending order and only the domain check
  // can fail.
  withZero[0] = 0.0;
  EmpiricalDistribution h(true);
  EXPECT_EQ(h.FitFromData(50, withZero.data(), s.weights.data(), kNoCancel), 72);
  withZero[0] = 1e-39;  // below the smallest normal float
  EXPECT_EQ(h.FitFromData(50, withZero.data(), s.weights.data(), kNoCancel), 72);
  // The plain kind takes them.
  EmpiricalDistribution plain(false);
  // withZero still holds 1e-39 in front; without a logarithm such a value is ordinary data.
  EXPECT_EQ(plain.FitFromData(50, withZero.data(), s.weights.data(), kNoCancel), 0);
  EXPECT_GT(plain.Cdf(0.5), 0.0);
}

TEST(EmpiricalFit, NearlyEqualKnotsAreSpread) {
  // Three quarters of the values within 1e-3 of each other, one far away.
  std::vector<double> values;
  // The middle order statistic here is 49 * 1e-5 = 4.9e-4, so unspread knots would lie far closer
  // together than the required gap of 100 / 16 = 6.25.
  for (int i = 0; i < 99; ++i) values.push_back(1e-5 * i);
  values.push_back(100.0);
  const std::vector<double> weights(values.size(), 1.0 / values.size());
  EmpiricalDistribution g(false);
  ASSERT_EQ(g.FitFromData(static_cast<uint32_t>(values.size()), values.data(), weights.data(), kNoCancel), 0);
  const double* a = g.parameters().alpha.knots;
  const double span = a[4] - a[0];
  for (int j = 0; j < 4; ++j) EXPECT_GE(a[j + 1] - a[j], span / 16 * (1 - 1e-12)) << j;
  // Spreading may move the inner knots only; the outer two remain the smallest and largest value.
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[4], 100.0);
}

TEST(EmpiricalFit, DegenerateDataAndCancellation) {
  // One value: no candidate has a positive variance; the fit succeeds but
  // the distribution evaluates to nothing usable.
  const double one[] = {2.0};
  const double all[] = {1.0};
  EmpiricalDistribution g(false);
  ASSERT_EQ(g.FitFromData(1, one, all, kNoCancel), 0);
  EXPECT_FALSE(std::isfinite(g.LogDensity(2.0)));
  // A count of 0 is refused even though the pointers are valid.
  EXPECT_EQ(g.FitFromData(0, one, all, kNoCancel), 47);

  const Sample s = SkewedSample(40, 41);
  // Cancellation is signalled by a pointer to a non-zero int, and the fit then returns 25.
  const int32_t raised = 1;
  const qe_ns::CancelPointer volatile cancel = &raised;
  EXPECT_EQ(g.FitFromData(40, s.values.data(), s.weights.data(), cancel), 25);
}

// An object never fitted: k = 0, two NaN knots, no arrays.
constexpr const char* kUnfittedHex =
    "02 00 00 00"                                                  // version 2
    "45 6D 70 69 72 69 63 61 6C 44 69 73 74 72 69 62 75 74 69 6F"  // "EmpiricalDistributio
    "6E 00 00"                                                     // n", the empty tag
    "01 00 00 00"                                                  // parameters: version 1,
    "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 50 61 72"  //   "EmpiricalFunctionPar
    "61 6D 65 74 65 72 73 00"                                      //   ameters"
    "01 00 00 00"                                                  //   alpha: version 1,
    "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 41 6C 70"  //     "EmpiricalFunctionAlp
    "68 61 50 61 72 61 6D 65 74 65 72 73 00"                       //     haParameters"
    "00 00 00 00 01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F"  //     k 0, knots NaN NaN
    "01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F 00 00 00 00"  //   c1, c2 NaN, log flag 0
    "01 00 00 00"                                                  // curve: version 1,
    "46 6C 65 78 69 62 6C 65 43 75 72 76 65 46 75 6E 63 74 69 6F"  //   "FlexibleCurveFunctio
    "6E 00"                                                        //   n"
    "01 00 00 00"                                                  //   its parameters
    "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 50 61 72"
    "61 6D 65 74 65 72 73 00 01 00 00 00"
    "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 41 6C 70"
    "68 61 50 61 72 61 6D 65 74 65 72 73 00"
    "00 00 00 00 01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F"
    "01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F 00 00 00 00"
    "01 00 00 00"                                                  //   table: version 1,
    "46 6C 65 78 69 62 6C 65 43 75 72 76 65 41 6C 70 68 61 46 75"  //     "FlexibleCurveAlphaFu
    "6E 63 74 69 6F 6E 00"                                         //     nction"
    "01 00 00 00"                                                  //     its alpha
    "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 41 6C 70"
    "68 61 50 61 72 61 6D 65 74 65 72 73 00"
    "00 00 00 00 01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F"
    "00 00 00 00 00"                                    //     nodes: count 0, absent
    "00 00 00 00 00"                                    //     table: count 0, absent
    "01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F";  //     slopeLo, slopeHi NaN

TEST(EmpiricalStream, GoldenBytesOfAnUnfittedObject) {
  EmpiricalDistribution g(false);
  const std::vector<uint8_t> bytes = StateBytes(g);
  // Both sides are turned into hex text, which makes the spacing of the constant irrelevant and a
  // mismatch readable.
  EXPECT_EQ(ToHex(bytes), ToHex(HexBytes(kUnfittedHex)));
  EmpiricalDistribution back(false);
  // The unfitted state is a valid stream: reading it back succeeds.
  EXPECT_EQ(ReadStateBytes(back, bytes), 0);
  // The log kind has its own tag.
  EmpiricalDistribution logKind(true);
  EXPECT_EQ(ReadStateBytes(logKind, bytes), 29);
}

// Only the used part of the record is written. With k = 1 that is three knots and one coefficient,
// although the arrays have room for five and three.
TEST(EmpiricalStream, GoldenBytesOfTheShapeRecord) {
  EmpiricalFunctionAlphaParameters a;
  a.k = 1;
  a.knots[0] = 0.0;
  a.knots[1] = 1.0;
  a.knots[2] = 3.0;
  a.b[0] = 0.5;
  EXPECT_EQ(ToHex(StateBytes(a)), ToHex(HexBytes("01 00 00 00"
                                                 "45 6D 70 69 72 69 63 61 6C 46 75 6E 63 74 69 6F 6E 41 6C 70"
                                                 "68 61 50 61 72 61 6D 65 74 65 72 73 00"
                                                 "01 00 00 00"                                      // k 1
                                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"  // 0, 1,
                                                 "00 00 00 00 00 00 08 40"                          // 3
                                                 "00 00 00 00 00 00 E0 3F")));                      // b 0.5
}

TEST(EmpiricalStream, FittedRoundTripAndRefusals) {
  for (bool logFlag : {false, true}) {
    const Sample s = SkewedSample(120, 51);
    EmpiricalDistribution g(logFlag);
    ASSERT_EQ(g.FitFromData(120, s.values.data(), s.weights.data(), kNoCancel), 0);
    const std::vector<uint8_t> bytes = StateBytes(g);
    EmpiricalDistribution back(logFlag);
    ASSERT_EQ(ReadStateBytes(back, bytes), 0);
    // Writing the restored object again must give the same bytes, which also covers fields the
    // evaluations below do not reach.
    EXPECT_EQ(StateBytes(back), bytes);
    // Exact equality is right here since doubles are stored by their bits, and both objects then
    // run the same calculation.
    for (double p : {0.01, 0.4, 0.97}) EXPECT_EQ(back.Quantile(p), g.Quantile(p));
    for (double x : {0.5, 2.0, 6.0}) {
      EXPECT_EQ(back.LogDensity(x), g.LogDensity(x));
      EXPECT_EQ(back.Cdf(x), g.Cdf(x));
    }
    EmpiricalDistribution other(!logFlag);
    EXPECT_EQ(ReadStateBytes(other, bytes), 29);
    // Every truncation is refused.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      EmpiricalDistribution target(logFlag);
      EXPECT_EQ(ReadStateBytes(target, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), 29) << cut;
    }
  }
}

// Offsets of the fields that the refusal tests alter, found by their tags.
size_t Find(const std::vector<uint8_t>& bytes, const char* text, size_t from = 0) {
  // The needle includes the terminating zero, so a tag does not match as the beginning of a longer
  // one. Without a match the result is bytes.size(), which must not be used as an index.
  const std::string needle(text, std::strlen(text) + 1);
  auto it = std::search(bytes.begin() + from, bytes.end(), needle.begin(), needle.end());
  return static_cast<size_t>(it - bytes.begin());
}

TEST(EmpiricalStream, PieceCountsAndTableSizesAreChecked) {
  const Sample s = SkewedSample(60, 61);
  EmpiricalDistribution g(false);
  ASSERT_EQ(g.FitFromData(60, s.values.data(), s.weights.data(), kNoCancel), 0);
  const std::vector<uint8_t> bytes = StateBytes(g);
  const size_t alphaTag = Find(bytes, "EmpiricalFunctionAlphaParameters");
  // Skips the tag and its terminating zero to reach k, a little-endian 32-bit number whose low
  // byte is checked and altered.
  const size_t kAt = alphaTag + std::strlen("EmpiricalFunctionAlphaParameters") + 1;
  ASSERT_EQ(bytes[kAt], 3);
  {
    std::vector<uint8_t> more = bytes;
    more[kAt] = 4;  // the records hold at most three pieces
    EmpiricalDistribution target(false);
    EXPECT_EQ(ReadStateBytes(target, more), 29);
  }
  const size_t tableTag = Find(bytes, "FlexibleCurveAlphaFunction");
  // The shape record's tag occurs three times in the stream: in the parameters, in the curve's
  // copy of them and in the table. Searching from the table's tag picks the third.
  const size_t innerAlpha = Find(bytes, "EmpiricalFunctionAlphaParameters", tableTag);
  // After the tag come k (4 bytes), five knots (40) and three coefficients (24), so the node array
  // starts 68 bytes further on.
  const size_t nodesAt = innerAlpha + std::strlen("EmpiricalFunctionAlphaParameters") + 1 + 4 + 5 * 8 + 3 * 8;
  ASSERT_EQ(bytes[nodesAt], 5);  // node count k + 2
  // An array starts with a 4-byte count and one byte telling whether its data follow.
  ASSERT_EQ(bytes[nodesAt + 4], 1);
  // The node array takes 5 bytes of header and five doubles, 45 bytes in all.
  const size_t tableAt = nodesAt + 5 + 5 * 8;
  ASSERT_EQ(bytes[tableAt], 129);  // (k + 1) * 32 + 1
  {
    std::vector<uint8_t> fewer = bytes;
    // Four nodes contradict k = 3, which needs five.
    fewer[nodesAt] = 4;
    EmpiricalDistribution target(false);
    EXPECT_EQ(ReadStateBytes(target, fewer), 29);
  }
  {
    std::vector<uint8_t> huge = bytes;
    // This is the count's highest byte: 129 becomes 0x40000081, over a thousand million entries.
    huge[tableAt + 3] = 0x40;  // a count far beyond the stream
    EmpiricalDistribution target(false);
    EXPECT_EQ(ReadStateBytes(target, huge), 29);
  }
  {
    // The node array without its table.
    std::vector<uint8_t> lone(bytes.begin(), bytes.begin() + tableAt);
    // An absent array in the stream's own form: a count of 0 and a presence byte of 0.
    const uint8_t absent[] = {0, 0, 0, 0, 0};
    lone.insert(lone.end(), absent, absent + 5);
    // The last 16 bytes are slopeLo and slopeHi. With them back in place the stream is complete in
    // form, and the missing table is the only reason left to refuse it.
    lone.insert(lone.end(), bytes.end() - 16, bytes.end());
    EmpiricalDistribution target(false);
    EXPECT_EQ(ReadStateBytes(target, lone), 29);
  }
}

}  // namespace
