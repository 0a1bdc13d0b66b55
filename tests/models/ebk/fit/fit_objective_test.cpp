/*
 * Checks the likelihood that ranks candidate models for one subset of points, from a single model
 * point down to the one-dimensional search inside it. A model point turns lattice offsets into a
 * curve, transforms the data, profiles the likelihood of the result and multiplies in the curve's
 * Jacobian. Profiling splits the variance between nugget and partial sill by searching over a
 * condition number. Expected values come from repeating those steps by hand, from an independent
 * least-squares reference or from a dense scan. Likelihoods are mantissa and exponent pairs, so
 * most are compared through their logarithms.
 */
#include "models/ebk/fit/fit_objective.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/elementwise_unary.h"
#include "models/ebk/fit/model_expressions.h"
#include "support/ebk_subset.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EbkModelFit;
using qe_ns::EbkVariogramKind;
using qe_ns::MantissaExponent;
using qe_ns::SharedMatrix;

class FitObjectiveTest : public qe_test::MatrixSlotTest {};

TEST_F(FitObjectiveTest, MixedOrLargeOffsetsAreRejected) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 41);
  qe_test::EbkSubset subset(Slot(), p, 1);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0.5f);
  // The first and last sets mix signs, and the two between have magnitudes adding up to 8. The set
  // {3, 3, 1} below adds up to 7 with one sign and is accepted.
  for (const std::vector<int32_t>& o : {std::vector<int32_t>{1, 0, -1}, {4, 4, 0}, {-4, -4, 0}, {-3, 2, 0}}) {
    EbkModelFit record;
    // Starting from one rather than zero proves that the call itself wrote the zero checked below.
    MantissaExponent value = MantissaExponent::One();
    // A rejected point is not an error: the return code is still 0, and the zero likelihood with a
    // score of minus infinity keeps it from winning a comparison. The record's parameters and
    // knots stay NaN.
    ASSERT_EQ(qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), o.data(), kind, nullptr),
              0);
    EXPECT_TRUE(value.IsZero()) << o[0] << o[1] << o[2];
    EXPECT_EQ(record.score, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(record.nugget) && std::isnan(record.parameterA));
    EXPECT_TRUE(std::isnan(record.curve.knotX[0]));
  }
  EbkModelFit record;
  MantissaExponent value;
  const int32_t seven[3] = {3, 3, 1};
  ASSERT_EQ(qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), seven, kind, nullptr), 0);
  EXPECT_FALSE(value.IsZero());
}

TEST_F(FitObjectiveTest, ZeroOffsetsAreTheShiftWithJacobianOne) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 6.0, 43);
  qe_test::EbkSubset subset(Slot(), p, 1);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0.5f);
  const int32_t zero[3] = {0, 0, 0};
  EbkModelFit record;
  MantissaExponent value;
  ASSERT_EQ(qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), zero, kind, nullptr), 0);
  // With all offsets zero the curve reduces to y = x - q0, where q0 is the first quantile knot of
  // the data.
  const float q0 = qe_test::VectorValues<float>(qe_ns::SharedOps::QuantileKnots<float>(subset.Data().values))[0];
  for (float x : {-3.0f, 9.5f, 10.2f, 13.0f}) {
    float y = 0.0f;
    float s = 0.0f;
    qe_ns::FilletCurve<float>::Evaluate(record.curve, x, &y, &s);
    EXPECT_NEAR(y, x - q0, 1e-5f);
    EXPECT_EQ(s, 1.0f);
  }
  // A shift leaves the trend-free residuals: the same likelihood as no transform.
  EbkModelFit plain;
  MantissaExponent plainValue;
  // Null offsets mean no transform at all, unlike three zeros: the curve stays NaN while the
  // kind's own parameters are still recorded.
  ASSERT_EQ(qe_ns::EbkEvaluateModelPoint(plainValue, plain, subset.Data(), subset.Whitening(), nullptr, kind, nullptr),
            0);
  // The subset's trend is a constant, which absorbs the shift, and a slope of 1 leaves the
  // Jacobian at 1. Only float rounding of the shifted values separates the two logarithms.
  EXPECT_NEAR(static_cast<double>(qe_test::LogOf(value.exponent, value.mantissa)),
              static_cast<double>(qe_test::LogOf(plainValue.exponent, plainValue.mantissa)), 1e-3);
  EXPECT_TRUE(std::isnan(plain.curve.knotX[3]));
  EXPECT_EQ(plain.parameterA, 2.0f);
  EXPECT_EQ(plain.parameterB, 0.5f);
}

TEST_F(FitObjectiveTest, TransformedPointsProfileTheTransformedData) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(25, 6.0, 45);
  qe_test::EbkSubset subset(Slot(), p, 3);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0.5f);
  const int32_t offsets[3] = {2, 3, 1};
  EbkModelFit record;
  MantissaExponent value;
  ASSERT_EQ(qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), offsets, kind, nullptr), 0);
  qe_ns::EBK_DataBase<float> t;
  // The same path taken by hand: push the data through the recorded curve, profile the result,
  // then apply the Jacobian.
  ASSERT_EQ(qe_ns::EBK_DataBase<float>::FromCurveCached(t, subset.Data(), record.curve, SharedMatrix(), 0.0f), 0);
  EbkModelFit profile;
  MantissaExponent expected;
  ASSERT_EQ(qe_ns::EbkProfileLikelihood(expected, profile, t, subset.Whitening(), kind, nullptr), 0);
  // Change of variables: the likelihood of the untransformed data is that of the transformed data
  // times the product of the curve's slopes. Without this factor, likelihoods under different
  // curves could not be compared.
  expected *= t.jacobian;
  // Equality is exact, so both routes have to do the same float operations in the same order.
  EXPECT_EQ(value.exponent, expected.exponent);
  EXPECT_EQ(value.mantissa, expected.mantissa);
  EXPECT_EQ(record.nugget, profile.nugget);
  // Mantissa 0.5 with exponent 1 is the number 1, the Jacobian of a mere shift; excluding it keeps
  // the test from passing on a trivial curve.
  EXPECT_FALSE(t.jacobian.mantissa == 0.5f && t.jacobian.exponent == 1);  // a curved transform
}

TEST_F(FitObjectiveTest, RangeCoordinateMapsToFourthRootOfPowersOfTwo) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(15, 6.0, 47);
  qe_test::EbkSubset subset(Slot(), p, 1);
  // The range is NaN here because the lattice coordinate has to supply it.
  const auto kind = EbkVariogramKind<float>::Make(6, std::numeric_limits<float>::quiet_NaN(), 0.5f);
  qe_ns::LatticeObjectiveContext context;
  // The lattice has a single axis and it is the range, so the address of one integer serves as the
  // whole lattice point.
  context.rangeAxis = 0;
  context.data = &subset.Data();
  context.whitening = &subset.Whitening();
  context.kindRecord = &kind;
  float previous = 0.0f;
  for (int32_t r : {0, 4, 8}) {
    EbkModelFit record;
    MantissaExponent value;
    ASSERT_EQ(qe_ns::EbkLatticeObjective(value, record, &r, &context, nullptr), 0);
    if (r == 0) {
      // Coordinate r gives (2^r * sqrt(0.5))^(1/4). For r = 0 that is 2^(-1/8), about 0.917; four
      // steps further it doubles to about 1.834, and at r = 8 it is about 3.668.
      EXPECT_NEAR(record.parameterA, std::pow(std::sqrt(0.5), 0.25), 1e-6);
      EXPECT_NEAR(record.parameterA, 0.917, 1e-3);
    } else {
      EXPECT_NEAR(record.parameterA, 2.0f * previous, 1e-6f);
    }
    previous = record.parameterA;
  }
}

TEST_F(FitObjectiveTest, NuggetOnlyKindIsTheMeanSquare) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(18, 6.0, 49);
  qe_test::EbkSubset subset(Slot(), p, 3);
  EbkModelFit record;
  MantissaExponent value;
  // Kind 0 has no spatial part, so there is no variance to split and the partial sill is left NaN.
  ASSERT_EQ(qe_ns::EbkProfileLikelihood(value, record, subset.Data(), subset.Whitening(),
                                        EbkVariogramKind<float>::Make(0, 0, 0), nullptr),
            0);
  EXPECT_TRUE(std::isnan(record.partialSill));
  // v = mean square of the trend-free residuals: the OLS residual sum of squares / (n - p).
  const auto sigma = qe_test::ModelCovariance(p, 6, 1.0L, 0.0L, 1.0L, 0.0L);
  // Rounded to float first, because the subset under test holds float values and the reference
  // must start from the same numbers.
  std::vector<long double> y;
  for (double v : p.values) y.push_back(static_cast<float>(v));
  const auto fitted = qe_test::GlsTrend(sigma, subset.Design(), y);
  long double rss = 0.0L;
  for (size_t i = 0; i < y.size(); ++i) rss += (y[i] - fitted[i]) * (y[i] - fitted[i]);
  // 18 points less 3 trend coefficients leave 15 degrees of freedom.
  const long double v = rss / 15.0L;
  EXPECT_NEAR(record.nugget, static_cast<double>(v), 1e-4 * static_cast<double>(v));
  // With v at its optimum the exponential term of the Gaussian likelihood is a constant and is
  // dropped, as are the powers of 2 pi. What remains is v^(-15/2), whose logarithm is -7.5 log v.
  EXPECT_NEAR(static_cast<double>(qe_test::LogOf(value.exponent, value.mantissa)),
              static_cast<double>(-7.5L * std::log(v)), 1e-3);
}

TEST_F(FitObjectiveTest, VanishingResidualsGive73NotAnException) {
  qe_test::SubsetPoints p = qe_test::RandomSubset(12, 6.0, 51);
  // All-zero values leave zero residuals, so the profiled variance would be 0 and its negative
  // power infinite. Both the nugget-only and the spatial path must report this as 73.
  for (double& v : p.values) v = 0.0;
  qe_test::EbkSubset subset(Slot(), p, 1);
  for (int32_t kind : {0, 6}) {
    EbkModelFit record;
    MantissaExponent value;
    EXPECT_EQ(qe_ns::EbkProfileLikelihood(value, record, subset.Data(), subset.Whitening(),
                                          EbkVariogramKind<float>::Make(kind, 2.0f, 0), nullptr),
              73)
        << kind;
  }
}

// The concentrated likelihood on a dense grid of condition numbers.
MantissaExponent DenseBest(const qe_ns::LikelihoodContext& c, float w) {
  // Zero is below any positive likelihood, so the first usable candidate replaces it.
  MantissaExponent best = MantissaExponent::Zero();
  const int steps = 200000;
  for (int i = 0; i <= steps; ++i) {
    // Condition numbers run from 1 to 10000 in equal steps of the logarithm.
    const double rho = std::exp(std::log(1e4) * i / steps);
    // t is the nugget-to-sill ratio. With eigenvalues from 0 to w the condition number is (w + t)
    // / t, which gives t = w / (rho - 1); rho = 1 is the pure nugget, where t is infinite.
    const float t = rho > 1.0 ? static_cast<float>(w / (rho - 1.0)) : std::numeric_limits<float>::infinity();
    // The pair is scaled so that the larger member is 1 and infinity never enters the products.
    // For w = 2, rho = 5 gives t = 0.5 and (0.5, 1), while rho = 1.5 gives t = 4 and (1, 0.25).
    float a = t < 1.0f ? t : 1.0f;
    float b = t < 1.0f ? 1.0f : 1.0f / t;
    MantissaExponent l;
    qe_ns::ConcentratedLikelihood(c, l, a, b);
    if (MantissaExponent::Less(best, l)) best = l;
  }
  return best;
}

TEST_F(FitObjectiveTest, ConditionNumberSearchFindsTheDenseScanOptimum) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    const qe_test::SubsetPoints p = qe_test::RandomSubset(30, 6.0, 60 + seed);
    qe_test::EbkSubset subset(Slot(), p, 1);
    const auto kind = EbkVariogramKind<float>::Make(6, 1.5f + seed, 0);
    const auto eigen = qe_ns::ResidualModelEigen(subset.Data().coordinates, SharedMatrix(), subset.Whitening(), kind);
    ASSERT_TRUE(eigen.Found());
    // The likelihood needs the data only as squared coordinates in the eigenvector basis, so they
    // are projected once and squared before the search.
    const SharedMatrix r =
        qe_ns::ProjectToEigenBasis(subset.Data().values, SharedMatrix(), subset.Whitening(), eigen.vectors);
    const SharedMatrix squares = qe_ns::SharedOps::Square<float>(r);
    MantissaExponent value;
    float nugget = 0.0f;
    float sill = 0.0f;
    ASSERT_EQ(qe_ns::ConditionNumberSearch(value, nugget, sill, eigen.values, squares, eigen.largest, 0, 0.0f,
                                           nullptr),
              0);
    // The context is filled by hand so that the scan evaluates the same eigenvalues and squares as
    // the search. The total equals the count, and its inverse must be kept in step with it.
    qe_ns::LikelihoodContext c;
    c.count = eigen.values.Vector<float>().Size();
    c.eigenvalues = eigen.values;
    c.squares = squares;
    c.largest = eigen.largest;
    c.total = c.count;
    c.inverseTotal = 1.0f / static_cast<float>(c.total);
    const MantissaExponent dense = DenseBest(c, eigen.largest);
    // The refined search is at least as good as the scan, up to float noise.
    EXPECT_GE(static_cast<double>(qe_test::LogOf(value.exponent, value.mantissa)),
              static_cast<double>(qe_test::LogOf(dense.exponent, dense.mantissa)) - 1e-4)
        << seed;
    EXPECT_GT(nugget, 0.0f);
  }
}

TEST_F(FitObjectiveTest, ConditionNumberSearchOnAFlatLikelihoodAndCancel) {
  // Equal eigenvalues: every split has the same likelihood up to float
  // rounding; the one kept is no better than the first candidate beyond it.
  const SharedMatrix lambda = Vector<float>({2.0f, 2.0f, 2.0f, 2.0f});
  const SharedMatrix squares = Vector<float>({1.0f, 0.5f, 2.0f, 0.25f});
  MantissaExponent value;
  float nugget = 0.0f;
  float sill = 0.0f;
  ASSERT_EQ(qe_ns::ConditionNumberSearch(value, nugget, sill, lambda, squares, 2.0f, 0, 0.0f, nullptr), 0);
  qe_ns::LikelihoodContext c;
  c.count = 4;
  c.eigenvalues = lambda;
  c.squares = squares;
  c.largest = 2.0f;
  c.total = 4;
  c.inverseTotal = 0.25f;
  // The candidate at condition number 10000: t = 2 / (10000 - 1), which is below 1, so the sill
  // weight is 1.
  float a = 2.0f / 9999.0f;
  float b = 1.0f;
  MantissaExponent first;
  qe_ns::ConcentratedLikelihood(c, first, a, b);
  EXPECT_NEAR(static_cast<double>(qe_test::LogOf(value.exponent, value.mantissa)),
              static_cast<double>(qe_test::LogOf(first.exponent, first.mantissa)), 1e-5);
  int32_t flag = 1;
  // A non-zero cancel flag ends the search with 25 and overwrites the nugget and sill left by the
  // successful call above with NaN.
  ASSERT_EQ(qe_ns::ConditionNumberSearch(value, nugget, sill, lambda, squares, 2.0f, 0, 0.0f, &flag), 25);
  EXPECT_TRUE(std::isnan(nugget) && std::isnan(sill));
}

TEST_F(FitObjectiveTest, FractionsAtTheEndsPassUnchanged) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(10, 6.0, 53);
  qe_test::EbkSubset subset(Slot(), p, 3);
  for (float t : {0.0f, 1.0f}) {
    // The fraction is both input and output, so a copy is passed and t stays available for the
    // comparison.
    float f = t;
    ASSERT_EQ(qe_ns::TraceBalancedFraction(f, subset.Data().coordinates, SharedMatrix(), subset.Whitening(), 1.0f), 0);
    EXPECT_EQ(f, t);
  }
  float half = 0.5f;
  ASSERT_EQ(qe_ns::TraceBalancedFraction(half, subset.Data().coordinates, SharedMatrix(), subset.Whitening(), 1.2f), 0);
  EXPECT_GT(half, 0.0f);
  EXPECT_LT(half, 1.0f);
  // These entries are exactly one; inserting or removing table entries ahead of them would shift
  // the positions and show up here.
  EXPECT_EQ(qe_ns::PowerExponentTable[12], 1.0);
  EXPECT_EQ(qe_ns::ShapeTable[6], 1.0f);
}

}  // namespace
