/*
 * Compares the likelihoods and the trend of a fitted model with long double oracles that work from
 * the model's covariance matrix. A subset of random points supplies the data and the whitening; a
 * kind, its parameters, a nugget and a sill make the model. Likelihoods come back as
 * MantissaExponent and are compared as logarithms, since the values themselves can be extremely
 * small. The whitening code must be 0 before the residual likelihood or the trend is computed from
 * that whitening.
 */
#include "models/ebk/fit/model_likelihood.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "support/ebk_subset.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EbkVariogramKind;
using qe_ns::MantissaExponent;
using qe_ns::SharedMatrix;

class ModelLikelihoodTest : public qe_test::MatrixSlotTest {};

// The values pass through float before they are widened, so the oracle sees the same rounding as
// single precision data. Without this the input rounding would count as an error of the
// likelihood.
std::vector<long double> ValuesOf(const qe_test::SubsetPoints& p) {
  std::vector<long double> y;
  for (double v : p.values) {
    long double f = static_cast<float>(v);
    y.push_back(f);
  }
  return y;
}

struct LikelihoodCase {
  int32_t dataType;
  int32_t kind;
  float a;
  float b;
  float nugget;
  float sill;
  bool varianceFactors;
};

// The last two cases have no structured part, once through kind 0 and once through a partial sill
// of 0, so their covariance is the nugget alone.
const LikelihoodCase kCases[] = {
    {1, 6, 3.0f, 0.0f, 0.2f, 1.0f, false}, {3, 6, 2.0f, 0.0f, 0.5f, 1.0f, false},
    {3, 8, 2.5f, 1.5f, 0.1f, 1.0f, false}, {6, 10, 1.0f, 0.0f, 0.3f, 2.0f, false},
    {3, 1, 1.0f, 0.0f, 0.2f, 0.5f, false}, {3, 6, 2.0f, 0.0f, 0.4f, 1.0f, true},
    {3, 0, 0.0f, 0.0f, 0.7f, 0.0f, false}, {1, 6, 3.0f, 0.0f, 0.5f, 0.0f, false},
};

TEST_F(ModelLikelihoodTest, ResidualLikelihoodMatchesTheRestrictedOracle) {
  for (const LikelihoodCase& c : kCases) {
    qe_test::SubsetPoints p = qe_test::RandomSubset(30, c.dataType == 6 ? 2.0 : 6.0, 17);
    if (c.varianceFactors) {
      // The factors run from 0.5 to 1.95, so the points differ clearly in their noise.
      for (int i = 0; i < 30; ++i) p.varianceFactors.push_back(0.5 + 0.05 * i);
    }
    qe_test::EbkSubset subset(Slot(), p, c.dataType);
    ASSERT_EQ(subset.WhiteningCode(), 0);
    const auto kind = EbkVariogramKind<float>::Make(c.kind, c.a, c.b);
    MantissaExponent l;
    ASSERT_EQ(qe_ns::ResidualLikelihood(l, subset.Data(), subset.Whitening(), c.nugget, c.sill, kind), 0);
    // The oracle is not asked for kind 0. It gets kind 6 with range 1 and sill 0 instead, which is
    // the same pure nugget covariance.
    const int oracleKind = c.kind == 0 ? 6 : c.kind;
    const auto sigma = qe_test::ModelCovariance(p, oracleKind, c.kind == 0 ? 1.0f : c.a, c.b, c.nugget, c.kind == 0 ? 0.0f : c.sill);
    // Variance factors scale the values by 1/sqrt(v) and the design rows too.
    std::vector<long double> y = ValuesOf(p);
    auto x = subset.Design();
    for (size_t i = 0; i < y.size() && c.varianceFactors; ++i) {
      // A factor of 0.5 multiplies the value and its design row by about 1.414. Scaling just one
      // of them would change the trend being removed.
      const long double w = 1.0L / std::sqrt(static_cast<long double>(static_cast<float>(p.varianceFactors[i])));
      y[i] *= w;
      for (auto& e : x[i]) e *= w;
    }
    const long double oracle = qe_test::RestrictedLogLikelihood(sigma, x, y);
    // The tolerance applies to the logarithm and allows 1e-3 for each of the 30 points.
    EXPECT_NEAR(static_cast<double>(qe_test::LogOf(l.exponent, l.mantissa)), static_cast<double>(oracle), 1e-3 * 30)
        << c.dataType << " kind " << c.kind;
  }
}

TEST_F(ModelLikelihoodTest, ReplicatesMultiplyTheirOwnFactor) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(20, 5.0, 21);
  qe_test::EbkSubset subset(Slot(), p, 3);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0);
  MantissaExponent without;
  ASSERT_EQ(qe_ns::ResidualLikelihood(without, subset.Data(), subset.Whitening(), 0.5f, 1.0f, kind), 0);
  // The same subset is evaluated again with only the replicate fields changed, so the difference
  // of the logarithms is the factor of the replicates.
  subset.Data().replicateCount = 4;
  subset.Data().replicateSumOfSquares = 1.5f;
  MantissaExponent with;
  ASSERT_EQ(qe_ns::ResidualLikelihood(with, subset.Data(), subset.Whitening(), 0.5f, 1.0f, kind), 0);
  // Four replicates with nugget 0.5 and sum of squares 1.5 give -(4/2) ln(2π * 0.5) - 1.5 / (2 *
  // 0.5), about -3.79.
  const long double factor = -2.0L * std::log(2.0L * 3.14159265358979323846L * 0.5L) - 1.5L / (2.0L * 0.5L);
  EXPECT_NEAR(static_cast<double>(qe_test::LogOf(with.exponent, with.mantissa) -
                                  qe_test::LogOf(without.exponent, without.mantissa)),
              static_cast<double>(factor), 1e-4);
  // A pure nugget of 0 has likelihood 0, and so has a zero eigen-direction.
  MantissaExponent zero;
  ASSERT_EQ(qe_ns::ResidualLikelihood(zero, subset.Data(), subset.Whitening(), 0.0f, 0.0f, kind), 0);
  EXPECT_TRUE(zero.IsZero());
}

TEST_F(ModelLikelihoodTest, TransformedLikelihoodMatchesTheFullOracle) {
  for (const LikelihoodCase& c : kCases) {
    SCOPED_TRACE(c.kind);
    if (c.varianceFactors || c.kind == 1) continue;  // the full space needs a covariance
    const qe_test::SubsetPoints p = qe_test::RandomSubset(25, c.dataType == 6 ? 2.0 : 6.0, 23);
    qe_test::EbkSubset subset(Slot(), p, c.dataType);
    // Centred values, as the fit hands over after removing the trend.
    std::vector<float> centred;
    // Taking off a constant of 11 stands in for the removal of the trend. This likelihood
    // estimates no trend of its own, so the oracle must receive the same centred floats.
    for (double v : p.values) centred.push_back(static_cast<float>(v - 11.0));
    subset.Data().values = Vector<float>(centred);
    const auto kind = EbkVariogramKind<float>::Make(c.kind, c.a, c.b);
    MantissaExponent l;
    ASSERT_EQ(qe_ns::TransformedLikelihood(l, subset.Data(), kind, c.nugget, c.sill, nullptr), 0);
    const int oracleKind = c.kind == 0 ? 6 : c.kind;
    const auto sigma = qe_test::ModelCovariance(p, oracleKind, c.kind == 0 ? 1.0f : c.a, c.b, c.nugget, c.kind == 0 ? 0.0f : c.sill);
    std::vector<long double> y(centred.begin(), centred.end());
    EXPECT_NEAR(static_cast<double>(qe_test::LogOf(l.exponent, l.mantissa)),
                static_cast<double>(qe_test::GaussianLogLikelihood(sigma, y)), 1e-3 * 25)
        << "kind " << c.kind;
  }
}

TEST_F(ModelLikelihoodTest, TrendCoefficientsGiveTheGlsTrend) {
  for (int32_t dataType : {1, 3, 6}) {
    const qe_test::SubsetPoints p = qe_test::RandomSubset(40, dataType == 6 ? 2.0 : 6.0, 29);
    qe_test::EbkSubset subset(Slot(), p, dataType);
    ASSERT_EQ(subset.WhiteningCode(), 0);
    // With sill 0 the covariance is a multiple of the identity, and the generalised least squares
    // trend becomes the ordinary one.
    for (float sill : {1.0f, 0.0f}) {
      const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0);
      SharedMatrix beta;
      ASSERT_EQ(qe_ns::TrendCoefficients(beta, subset.Data(), subset.Whitening(), 0.3f, sill, kind, nullptr), 0);
      const auto trend = qe_ns::TrendAtPoints(subset.Whitening(), subset.Data().coordinates, beta);
      const auto cached = qe_ns::TrendAtPointsCached(subset.Whitening(), subset.Data().coordinates, beta);
      const auto sigma = qe_test::ModelCovariance(p, 6, 2.0L, 0.0L, 0.3L, sill);
      const std::vector<long double> oracle = qe_test::GlsTrend(sigma, subset.Design(), ValuesOf(p));
      for (size_t i = 0; i < oracle.size(); ++i) {
        // Data type 1 has a constant trend, returned as a single number with an empty vector. The
        // other types return one trend value per point.
        const double t = dataType == 1 ? trend.constant : trend.vector.Vector<float>()[i];
        EXPECT_NEAR(t, static_cast<double>(oracle[i]), 2e-3) << dataType << " sill " << sill << " point " << i;
        if (dataType != 1) {
          // The cached evaluation must equal the direct one bit for bit, so callers can use
          // either.
          EXPECT_EQ(t, cached.vector.Vector<float>()[i]);
        }
      }
      if (dataType == 1) {
        EXPECT_TRUE(trend.vector.Empty());
      }
    }
  }
}

TEST(ConditionVarianceRatioTest, RaisesTheNuggetOfIllConditionedModels) {
  // The plain ratio p1/p0 would be 1e8. Raising the nugget brings it down to about 39991, and the
  // tolerance of 2 leaves room for float arithmetic.
  EXPECT_NEAR(qe_ns::ConditionVarianceRatio(1e-8f, 1.0f, 0.0f, 1.0f), 39991.0f, 2.0f);
  // A condition number of 10^4 or less keeps p1/p0 exactly.
  EXPECT_EQ(qe_ns::ConditionVarianceRatio(0.5f, 2.0f, 0.0f, 100.0f), 4.0f);
  EXPECT_EQ(qe_ns::ConditionVarianceRatio(1.0f, 1.0f, 0.0f, 9000.0f), 1.0f);
}

}  // namespace
