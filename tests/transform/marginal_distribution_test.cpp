// The moment-set marginals of the multi-skew fit against Boost.Math's
// distributions, their parameter rules and refusals, the factory, and their
// state blocks.
#include "transform/marginal_distribution.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/hex_bytes.h"
#include "support/state_bytes.h"
#include "transform/parametric_marginals.h"

namespace {

using qe_ns::CreateMarginalDistribution;
using qe_ns::MarginalDistribution;
using qe_test::HexBytes;
using qe_test::ReadStateBytes;
using qe_test::StateBytes;
using qe_test::ToHex;

// Also passed as the third moment argument for the kinds that do not use it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const qe_ns::CancelPointer volatile kNoCancel = nullptr;

const std::vector<double> kProbabilities = {1e-9, 1e-6, 0.001, 0.025, 0.3, 0.5, 0.7, 0.975, 0.999, 1 - 1e-6};

// The tolerance scales with the expected value, so an expected 0 demands an exact 0. A NaN result
// fails too, because the comparison is then false.
void ExpectRelative(double actual, double expected, double tolerance, const char* what, double at) {
  EXPECT_LE(std::fabs(actual - expected), tolerance * std::fabs(expected)) << what << " at " << at;
}

// Densities relative 1e-12; distribution functions 1e-12 absolute and, with
// tailRelative, the lower tail relative (the erf-based normal distribution
// function of the normal and log-normal kinds keeps only absolute precision
// there).
template <class Dist>
void ExpectMatchesBoost(const MarginalDistribution& g, const Dist& reference, double location, double scale,
                        const std::vector<double>& points, bool tailRelative) {
  // Points are in units of scale around location; callers that already hold absolute x values pass
  // 0 and 1.
  for (double z : points) {
    const double x = location + scale * z;
    const double density = boost::math::pdf(reference, x);
    ExpectRelative(g.Density(x), density, 1e-12, "density", x);
    ExpectRelative(g.LogDensity(x), std::log(density), 1e-12, "log-density", x);
    const double p = boost::math::cdf(reference, x);
    EXPECT_NEAR(g.Cdf(x), p, 1e-12) << "cdf at " << x;
    // Only the lower half needs the relative check: above 0.5 the absolute bound is already nearly
    // a relative one, while a tail probability of 1e-20 would pass it even if computed as 0.
    if (tailRelative && p < 0.5) ExpectRelative(g.Cdf(x), p, 1e-10, "lower tail", x);
  }
}

const std::vector<double> kStandardPoints = {-30, -8, -3, -1.5, -0.2, 0.0, 0.4, 1, 2.5, 6, 25};

// Each kind accepts exactly one of the two ways of setting its parameters and answers 67 to the
// other. The refused way is called first, so the test also shows that a refusal does not keep the
// accepted one from succeeding on the same object.
TEST(MarginalFactory, KindsAndTheirWays) {
  struct Case {
    int32_t kind;
    int32_t extra;
    bool third;
    bool setFromMoments;
  };
  const Case cases[] = {{0, 1, true, true},   {1, 0, false, true},  {2, 0, false, true},
                        {3, 0, false, false}, {4, 0, false, false}, {256, 0, false, true}};
  for (const Case& c : cases) {
    std::unique_ptr<MarginalDistribution> g = CreateMarginalDistribution(c.kind);
    ASSERT_NE(g, nullptr) << c.kind;
    EXPECT_EQ(g->Kind(), c.kind);
    EXPECT_EQ(g->ExtraParameterCount(), c.extra) << c.kind;
    EXPECT_EQ(g->UsesThirdParameter(), c.third) << c.kind;
    const double values[] = {1.0, 2.0, 4.0};
    const double weights[] = {0.25, 0.5, 0.25};
    if (c.setFromMoments) {
      EXPECT_EQ(g->FitFromData(3, values, weights, kNoCancel), 67) << c.kind;
      EXPECT_EQ(g->SetFromMoments(2.0, 1.0, 5.0), 0) << c.kind;
    } else {
      EXPECT_EQ(g->SetFromMoments(2.0, 1.0, 5.0), 67) << c.kind;
      EXPECT_EQ(g->FitFromData(3, values, weights, kNoCancel), 0) << c.kind;
    }
    // A copy evaluates like its source.
    std::unique_ptr<MarginalDistribution> copy = g->Clone();
    EXPECT_EQ(copy->Kind(), c.kind);
    // Compared exactly, not within a tolerance, because a copy with the same parameters has to
    // repeat the same arithmetic.
    EXPECT_EQ(copy->Cdf(2.5), g->Cdf(2.5));
    EXPECT_EQ(copy->Quantile(0.3), g->Quantile(0.3));
  }
  for (int32_t kind : {-1, 5, 255, 257, 64}) EXPECT_EQ(CreateMarginalDistribution(kind), nullptr) << kind;
}

TEST(StudentTMarginal, MatchesBoost) {
  const double m = 10.0;
  const double s = 3.0;
  for (double nu : {3.0, 4.5, 18.0, 258.0}) {
    qe_ns::StudentTDistribution g;
    ASSERT_EQ(g.SetFromMoments(m, s, nu), 0);
    // A Student t has variance nu / (nu - 2), so the scale must shrink to give standard deviation
    // s. For nu = 3 and s = 3, a = 3 / sqrt(3) = 1.732, and 3 * a^2 = 9 = s^2.
    const double a = std::sqrt((nu - 2.0) / nu) * s;
    EXPECT_DOUBLE_EQ(g.scale(), a);
    const boost::math::students_t_distribution<double> t(nu);
    // The scale makes the variance s^2.
    EXPECT_NEAR(boost::math::variance(t) * a * a, s * s, 1e-12 * s * s);
    for (double z : kStandardPoints) {
      const double x = m + a * z;
      // Boost's t is the standard one, so its density is divided by a for the change of variable;
      // distribution function values need no such factor.
      ExpectRelative(g.Density(x), boost::math::pdf(t, z) / a, 1e-12, "density", x);
      const double p = boost::math::cdf(t, z);
      EXPECT_NEAR(g.Cdf(x), p, 1e-12) << x;
      if (p < 0.5) ExpectRelative(g.Cdf(x), p, 1e-10, "lower tail", x);
    }
    for (double p : kProbabilities) {
      // The mean is subtracted first so that the tolerance is relative to the offset from the
      // centre and not hidden by m = 10.
      ExpectRelative(g.Quantile(p) - m, a * boost::math::quantile(t, p), 1e-10, "quantile", p);
    }
    EXPECT_EQ(g.Quantile(0.5), m);
    EXPECT_EQ(g.Quantile(0.0), -kInf);
    EXPECT_EQ(g.Quantile(1.0), kInf);
    EXPECT_TRUE(std::isnan(g.Quantile(1.5)));
  }
}

TEST(StudentTMarginal, DegreesOfFreedomFromThree) {
  qe_ns::StudentTDistribution g;
  // Just under the limit the call gives 47 and nu reads as NaN; exactly 3 is accepted below.
  EXPECT_EQ(g.SetFromMoments(0.0, 1.0, 2.999), 47);
  EXPECT_TRUE(std::isnan(g.nu()));
  ASSERT_EQ(g.SetFromMoments(1.0, 6.0, 3.0), 0);
  EXPECT_DOUBLE_EQ(g.scale(), 6.0 / std::sqrt(3.0));
  // A NaN nu is not refused here.
  EXPECT_EQ(g.SetFromMoments(1.0, 6.0, kNaN), 0);
}

TEST(LogNormalMarginal, MatchesBoostAndTheMoments) {
  // The pairs cover a moderate spread, a standard deviation 30 times the mean, and one a
  // thousandth of it.
  for (const auto& [m, s] : {std::pair{5.0, 2.0}, std::pair{0.01, 0.3}, std::pair{1e4, 10.0}}) {
    qe_ns::LogNormalDistribution g;
    ASSERT_EQ(g.SetFromMoments(m, s, kNaN), 0);
    // The reference is built from the parameters under test, so agreement with it alone would not
    // show that they are right. The mean and standard deviation checks below tie them back to m
    // and s.
    const boost::math::lognormal_distribution<double> reference(g.mu(), g.sigma());
    EXPECT_NEAR(boost::math::mean(reference), m, 1e-12 * m);
    EXPECT_NEAR(boost::math::standard_deviation(reference), s, 1e-10 * s);
    std::vector<double> points;
    for (double z : kStandardPoints) {
      // Drops -30 and 25 from the standard points. The rest are turned into positive x values
      // here, hence location 0 and scale 1 in the comparison.
      if (std::fabs(z) <= 8) points.push_back(std::exp(g.mu() + g.sigma() * z));
    }
    ExpectMatchesBoost(g, reference, 0.0, 1.0, points, false);
    for (double p : kProbabilities) {
      // Through the library's normal quantile (accurate to about 1.5e-8).
      EXPECT_EQ(g.Quantile(p), std::exp(g.mu() + g.sigma() * Laplace_1(p)));
      // An error e in the normal quantile becomes a relative error of about sigma * e after the
      // exponential, so the tolerance grows with sigma.
      ExpectRelative(g.Quantile(p), boost::math::quantile(reference, p), 5e-8 * (1 + g.sigma()), "quantile", p);
    }
    EXPECT_EQ(g.Cdf(0.0), 0.0);
    EXPECT_EQ(g.Cdf(-1.0), 0.0);
    EXPECT_EQ(g.LogDensity(-1.0), -kInf);
  }
}

// Shapes from 0.25 to 100. (The log-density is the sum of terms of the size
// of k ln k, so for much larger shapes it keeps only absolute precision.)
TEST(GammaMarginal, MatchesBoostAndTheMoments) {
  // The shapes (m / s)^2 are 2.25, 0.25 and 100, with theta s^2 / m of 4/3, 4 and 0.2.
  for (const auto& [m, s] : {std::pair{3.0, 2.0}, std::pair{1.0, 2.0}, std::pair{20.0, 2.0}}) {
    qe_ns::GammaDistribution g;
    ASSERT_EQ(g.SetFromMoments(m, s, kNaN), 0);
    EXPECT_DOUBLE_EQ(g.shape(), (m / s) * (m / s));
    EXPECT_DOUBLE_EQ(g.theta(), s * s / m);
    const boost::math::gamma_distribution<double> reference(g.shape(), g.theta());
    std::vector<double> points;
    // Taking the points from the reference's quantiles keeps them in the positive support and
    // spreads them over both tails for every shape.
    for (double p : kProbabilities) points.push_back(boost::math::quantile(reference, p));
    ExpectMatchesBoost(g, reference, 0.0, 1.0, points, true);
    for (double p : kProbabilities) {
      ExpectRelative(g.Quantile(p), boost::math::quantile(reference, p), 1e-10, "quantile", p);
    }
    EXPECT_EQ(g.Cdf(0.0), 0.0);
    EXPECT_EQ(g.LogDensity(-2.0), -kInf);
  }
}

TEST(GammaMarginal, ShapeFromOneTenth) {
  qe_ns::GammaDistribution g;
  // Mean 1, sd 4: shape 0.0625.
  EXPECT_EQ(g.SetFromMoments(1.0, 4.0, kNaN), 47);
  // The refused call still leaves theta set, 4^2 / 1 = 16, while the shape reads as NaN.
  EXPECT_DOUBLE_EQ(g.theta(), 16.0);
  EXPECT_TRUE(std::isnan(g.shape()));
  // A standard deviation of sqrt(10) gives shape 1 / 10, the limit itself up to rounding, which is
  // accepted.
  EXPECT_EQ(g.SetFromMoments(1.0, std::sqrt(10.0), kNaN), 0);
}

TEST(NormalMarginal, MatchesBoost) {
  qe_ns::NormalDistribution g;
  ASSERT_EQ(g.SetFromMoments(-4.0, 0.5, kNaN), 0);
  const boost::math::normal_distribution<double> reference(-4.0, 0.5);
  std::vector<double> points;
  for (double z : kStandardPoints) {
    // These stay in standard units, since the helper applies -4 + 0.5 * z itself; the log-normal
    // test passes finished x values instead.
    if (std::fabs(z) <= 8) points.push_back(z);
  }
  ExpectMatchesBoost(g, reference, -4.0, 0.5, points, false);
  for (double p : kProbabilities) {
    EXPECT_EQ(g.Quantile(p), -4.0 + 0.5 * Laplace_1(p));
    // The normal quantile's error of about 1.5e-8 is multiplied by the standard deviation 0.5.
    EXPECT_NEAR(g.Quantile(p), boost::math::quantile(reference, p), 0.5 * 1.5e-8);
  }
}

TEST(ParametricMarginalStream, GoldenBytesAndRoundTrips) {
  qe_ns::NormalDistribution normal;
  ASSERT_EQ(normal.SetFromMoments(1.0, 2.0, kNaN), 0);
  // The layout is a 4-byte version followed by 8-byte doubles, both little-endian, here 4 + 4 * 8
  // = 36 bytes. Changing a field's order, width or rounding breaks this comparison.
  EXPECT_EQ(ToHex(StateBytes(normal)), ToHex(HexBytes("04 00 00 00"                  // version 4
                                                      "00 00 00 00 00 00 F0 3F"      // mean 1
                                                      "00 00 00 00 00 00 00 40"      // sd 2
                                                      "00 00 00 00 00 00 E0 3F"      // 1 / sd
                                                      "52 7C AF 63 1A CB F9 BF")));  // -ln sqrt(2 pi) - ln 2
  // A fresh object writes its NaN fields with the stream's NaN pattern.
  qe_ns::LogNormalDistribution fresh;
  // Compared as bytes because NaN is unequal to itself, and because the exact pattern matters:
  // read as a little-endian number it is 0x7FF0000000000001.
  EXPECT_EQ(ToHex(StateBytes(fresh)), ToHex(HexBytes("06 00 00 00"
                                                     "01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F"
                                                     "01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F"
                                                     "01 00 00 00 00 00 F0 7F")));

  struct Case {
    int32_t kind;
    int32_t version;
    size_t doubles;
  };
  // Kinds 3 and 4 are not in this table; they refuse SetFromMoments with 67, which the loop relies
  // on. The sizes come to 60, 44, 44 and 36 bytes.
  for (const Case& c : {Case{0, 2, 7}, Case{1, 6, 5}, Case{2, 4, 5}, Case{256, 4, 4}}) {
    std::unique_ptr<MarginalDistribution> g = CreateMarginalDistribution(c.kind);
    ASSERT_EQ(g->SetFromMoments(3.0, 1.5, 7.0), 0);
    const std::vector<uint8_t> bytes = StateBytes(*g);
    ASSERT_EQ(bytes.size(), 4 + 8 * c.doubles) << c.kind;
    // Looks at the low byte only, which holds the whole version number while it is below 256.
    EXPECT_EQ(bytes[0], c.version);
    std::unique_ptr<MarginalDistribution> back = CreateMarginalDistribution(c.kind);
    ASSERT_EQ(ReadStateBytes(*back, bytes), 0) << c.kind;
    for (double x : {0.5, 2.0, 3.0, 7.5}) {
      // Exact equality is expected because the doubles travel as their full bit patterns, so
      // nothing is rounded on the way.
      EXPECT_EQ(back->LogDensity(x), g->LogDensity(x));
      EXPECT_EQ(back->Cdf(x), g->Cdf(x));
    }
    EXPECT_EQ(back->Quantile(0.9), g->Quantile(0.9));
    // A wrong version and every truncation are refused.
    std::vector<uint8_t> wrong = bytes;
    // Flipping the lowest bit turns version 2 into 3, 4 into 5 and 6 into 7, with the length and
    // the fields left intact, so the version is the only possible ground for the 29.
    wrong[0] ^= 1;
    EXPECT_EQ(ReadStateBytes(*back, wrong), 29);
    // Cuts run from the empty block to one byte short of complete, so they fall inside the
    // version, between fields and inside a double.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_EQ(ReadStateBytes(*back, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), 29) << cut;
    }
  }
}

}  // namespace
