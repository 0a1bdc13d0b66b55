/*
 * Checks model covariances, their eigen-decompositions and the simulated draws built on them.
 * Covariances are compared with a long double reference and rebuilt from their eigenpairs. Random
 * draws are checked in two ways: by replaying a second generator with the same seed, which also
 * shows how much of the stream was used, and by statistics over thousands of draws. The pieces
 * meet in SimulateResiduals, whose sample covariance must match the reflected model covariance.
 */
#include "models/ebk/fit/simulation_draws.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>
#include <gtest/gtest.h>

#include "matrix/reflection_chain.h"
#include "models/ebk/fit/model_expressions.h"
#include "platform/random_streams.h"
#include "support/ebk_subset.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EbkVariogramKind;
using qe_ns::SharedMatrix;

class ModelExpressionsTest : public qe_test::MatrixSlotTest {};

TEST_F(ModelExpressionsTest, CovarianceOfEveryKindMatchesLongDouble) {
  qe_test::SubsetPoints p = qe_test::RandomSubset(9, 4.0, 3);
  p.varianceFactors = {1.0, 2.0, 0.5, 1.0, 3.0, 1.0, 1.0, 0.25, 1.0};
  qe_test::EbkSubset subset(Slot(), p, 3);
  struct Case {
    int kind;
    float a;
    float b;
    double tolerance;
  };
  for (const Case& c : {Case{1, 1, 0, 1e-5}, Case{2, 1.4f, 0, 1e-5}, Case{3, 0, 0, 1e-5}, Case{6, 2.5f, 0, 1e-5},
                        Case{7, 2.0f, 0, 1e-4}, Case{8, 2.0f, 1.7f, 1e-4}, Case{9, 1.5f, 0, 1e-4},
                        Case{10, 1.5f, 0, 1e-4}, Case{11, 3.0f, 2.3f, 1e-4}}) {
    const auto kind = EbkVariogramKind<float>::Make(c.kind, c.a, c.b);
    const SharedMatrix g = qe_ns::BuildModelCovariance(subset.Data().coordinates,
                                                       subset.Data().GetInverseSqrtVector(), kind);
    const auto oracle = qe_test::ModelCovariance(p, c.kind, c.a, c.b, 0.0L, 1.0L);
    const auto& packed = g.Packed<float>();
    for (uint32_t i = 0; i < 9; ++i) {
      for (uint32_t j = 0; j <= i; ++j) {
        // The tolerance is relative for large entries and absolute for small ones: with 1e-5, an
        // expected value of 3 may be off by 4e-5.
        EXPECT_NEAR(packed.At(i, j), static_cast<double>(oracle[i][j]),
                    c.tolerance * (1.0 + std::fabs(static_cast<double>(oracle[i][j]))))
            << c.kind << " " << i << "," << j;
      }
    }
  }
  // Kind 2 with exponent 1, and kinds outside 1..11, are the linear model.
  const SharedMatrix lin = qe_ns::BuildModelCovariance(subset.Data().coordinates, SharedMatrix(),
                                                       EbkVariogramKind<float>::Make(1, 1, 0));
  // Comparing nodes asks for more than equal numbers: the call must hand back the very matrix that
  // lin holds.
  EXPECT_EQ(qe_ns::BuildModelCovariance(subset.Data().coordinates, SharedMatrix(),
                                        EbkVariogramKind<float>::Make(2, 1.0f, 0))
                .Node(),
            lin.Node());
  EXPECT_EQ(qe_ns::BuildModelCovariance(subset.Data().coordinates, SharedMatrix(),
                                        EbkVariogramKind<float>::Make(13, 1.0f, 0))
                .Node(),
            lin.Node());
}

TEST_F(ModelExpressionsTest, EigenDecompositionRebuildsTheCovarianceAndIsMemoised) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(12, 4.0, 4);
  qe_test::EbkSubset subset(Slot(), p, 3);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0);
  const qe_ns::ModelEigenResult e = qe_ns::ModelEigen(subset.Data().coordinates, SharedMatrix(), kind);
  ASSERT_TRUE(e.Found());
  const auto& v = e.vectors.Matrix<float>();
  const auto& l = e.values.Vector<float>();
  const auto oracle = qe_test::ModelCovariance(p, 6, 2.0L, 0.0L, 0.0L, 1.0L);
  for (uint32_t i = 0; i < 12; ++i) {
    for (uint32_t j = 0; j < 12; ++j) {
      double s = 0.0;
      // Eigenvectors are the columns of v, so entry (i, j) is the sum of v[i][k] * l[k] * v[j][k],
      // added up in double to keep the test's own rounding small.
      for (uint32_t k = 0; k < 12; ++k) s += double{v[i][k]} * l[k] * v[j][k];
      EXPECT_NEAR(s, static_cast<double>(oracle[i][j]), 2e-5);
    }
  }
  EXPECT_EQ(e.largest, *std::max_element(l.Data(), l.Data() + l.Size()));
  const qe_ns::ModelEigenResult again = qe_ns::ModelEigen(subset.Data().coordinates, SharedMatrix(), kind);
  EXPECT_EQ(again.vectors.Node(), e.vectors.Node());
  const qe_ns::ModelEigenResult residual =
      qe_ns::ResidualModelEigen(subset.Data().coordinates, SharedMatrix(), subset.Whitening(), kind);
  // With data type 3 the trend takes up three dimensions, which leaves 9 eigenvalues for the 12
  // points.
  EXPECT_EQ(residual.values.Vector<float>().Size(), 12u - 3u);
}

TEST_F(ModelExpressionsTest, VanishingCovarianceHasNoDecompositionAndSimulatorsGive73) {
  qe_test::SubsetPoints p = qe_test::RandomSubset(6, 4.0, 5);
  p.varianceFactors.assign(6, 1e40);  // weights 1e-20: squared norm below the smallest normal float
  qe_test::EbkSubset subset(Slot(), p, 1);
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0);
  EXPECT_FALSE(qe_ns::ModelEigen(subset.Data().coordinates, subset.Data().GetInverseSqrtVector(), kind).Found());
  IntelMKLRandomGenerator stream(7, nullptr);
  qe_ns::SimulatedValues out;
  const qe_ns::FilletCurve<float> curve;
  EXPECT_EQ(qe_ns::SimulateTransformedValues(out, subset.Data(), 1.0f, 1.0f, 0.0f, SharedMatrix(), 1, curve, kind,
                                             stream, Slot()),
            73);
}

// Generator a goes through ChiSquareDraw while b, with the same seed, makes the expected raw draw.
// The uniform bits taken from both afterwards show whether the two streams have moved on by the
// same amount.
TEST(ChiSquareDrawTest, ConsumesOneDrawOfItsKindAndNoneForZero) {
  for (uint64_t k : {0u, 1u, 2u, 3u, 8u}) {
    IntelMKLRandomGenerator a(99, nullptr);
    IntelMKLRandomGenerator b(99, nullptr);
    const float x = qe_ns::ChiSquareDraw(a, k);
    float expected = 0.0f;
    if (k == 1) {
      float z = 0.0f;
      ASSERT_EQ(b.vsRngGaussian(1, &z), 0);
      expected = z * z;
    } else if (k == 2) {
      // Chi-square with two degrees of freedom is an exponential with mean 2, hence the scale.
      ASSERT_EQ(qe_platform::vsRngExponential(qe_platform::kMethodExponentialInverseCdfAccurate, b.Stream(), 1,
                                              &expected, 0.0f, 2.0f),
                0);
    } else if (k >= 3) {
      unsigned u = 0;
      ASSERT_EQ(b.viRngUniformBits32(1, &u), 0);
      // The half added to the low 23 bits keeps p strictly between 0 and 1, where the inverse is
      // finite: bits of 0 give about 6e-8, and the largest value, 8388607, gives 1 - 2^-24, which
      // a float still holds.
      const float p = (static_cast<float>(u & 0x7FFFFFu) + 0.5f) / 8388608.0f;
      expected = 2.0f * boost::math::gamma_p_inv(static_cast<float>(k) * 0.5f, p);
    }
    EXPECT_EQ(x, expected) << k;
    unsigned na = 0;
    unsigned nb = 0;
    a.viRngUniformBits32(1, &na);
    b.viRngUniformBits32(1, &nb);
    EXPECT_EQ(na, nb) << k;
  }
}

TEST(ChiSquareDrawTest, PassesKolmogorovSmirnov) {
  for (uint64_t k : {1u, 2u, 3u, 7u}) {
    IntelMKLRandomGenerator stream(static_cast<unsigned>(k) + 10, nullptr);
    const int n = 4000;
    std::vector<double> x(n);
    for (double& v : x) v = qe_ns::ChiSquareDraw(stream, k);
    std::sort(x.begin(), x.end());
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      const double f = boost::math::gamma_p(static_cast<double>(k) / 2.0, x[i] / 2.0);
      d = std::max({d, std::fabs(f - static_cast<double>(i) / n), std::fabs(f - static_cast<double>(i + 1) / n)});
    }
    // For 4000 draws the limit is about 0.026. The fixed seeds make the outcome repeatable.
    EXPECT_LT(d, 1.63 / std::sqrt(static_cast<double>(n))) << k;  // the 1 % critical value
  }
}

TEST_F(ModelExpressionsTest, SimulatedResidualsHaveTheModelCovariance) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(7, 3.0, 6);
  qe_test::EbkSubset subset(Slot(), p, 3);
  ASSERT_EQ(subset.WhiteningCode(), 0);
  const float c0 = 0.3f;
  const float c = 1.2f;
  const auto kind = EbkVariogramKind<float>::Make(6, 2.0f, 0);
  // G' of the trend-free coordinates, as the simulator's decomposition sees it.
  const SharedMatrix g = qe_ns::BuildModelCovariance(subset.Data().coordinates, SharedMatrix(), kind);
  // The chain acts on both sides of the covariance. The leading 4 by 4 block of the result, 7
  // points less 3 trend dimensions, is what the residuals are compared with.
  const SharedMatrix gp =
      qe_ns::SharedOps::ApplyReflectionChainSymmetric<float>(qe_ns::TrendReflectionChain(7, subset.Whitening()), g);
  const uint32_t m = 4;
  IntelMKLRandomGenerator stream(1234, nullptr);
  const int draws = 10000;
  std::vector<double> sum(m * m, 0.0);
  for (int t = 0; t < draws; ++t) {
    qe_ns::SimulatedValues out;
    ASSERT_EQ(qe_ns::SimulateResiduals(out, subset.Data(), subset.Whitening(), c0, c, kind, stream, Slot()), 0);
    const std::vector<float> r = qe_test::VectorValues<float>(out.vector);
    ASSERT_EQ(r.size(), m);
    for (uint32_t i = 0; i < m; ++i) {
      // The residuals have mean zero under the model, so the averaged products estimate the
      // covariance with no mean to subtract.
      for (uint32_t j = 0; j < m; ++j) sum[i * m + j] += double{r[i]} * r[j];
    }
    EXPECT_EQ(out.replicateSumOfSquares, 0.0f);
  }
  const auto& gpv = gp.Packed<float>();
  for (uint32_t i = 0; i < m; ++i) {
    for (uint32_t j = 0; j < m; ++j) {
      const double model = (i == j ? c0 : 0.0) + c * gpv.At(i, j);
      const double sii = c0 + c * gpv.At(i, i);
      const double sjj = c0 + c * gpv.At(j, j);
      // For normal values with mean zero, r[i] * r[j] has variance sii * sjj + model * model. On
      // the diagonal, a variance of 1.5 gives √(4.5 / 10000), about 0.021, so the test allows
      // about 0.11.
      const double se = std::sqrt((sii * sjj + model * model) / draws);
      EXPECT_NEAR(sum[i * m + j] / draws, model, 5.0 * se) << i << "," << j;
    }
  }
}

TEST_F(ModelExpressionsTest, PureNuggetDrawsIndependentValuesAndReplicates) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(5, 3.0, 8);
  qe_test::EbkSubset subset(Slot(), p, 1);
  // A replicate count of 3, set by hand, makes the simulator draw a sum of squares as well.
  subset.Data().replicateCount = 3;
  IntelMKLRandomGenerator a(5, nullptr);
  IntelMKLRandomGenerator b(5, nullptr);
  qe_ns::SimulatedValues out;
  ASSERT_EQ(qe_ns::SimulateResiduals(out, subset.Data(), subset.Whitening(), 4.0f, 0.0f,
                                     EbkVariogramKind<float>::Make(6, 2.0f, 0), a, Slot()),
            0);
  std::vector<float> z(4);
  // Generator b repeats the simulator's draws in the same order, first the four normals and then
  // the chi-square below; in another order the values would differ.
  b.vsRngGaussian(4, z.data());
  const std::vector<float> r = qe_test::VectorValues<float>(out.vector);
  ASSERT_EQ(r.size(), 4u);  // n - 1 for the constant mean
  // A nugget of 4 means a standard deviation of 2, and doubling a float is exact, so equality can
  // be asked for.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], z[i] * 2.0f);
  EXPECT_EQ(out.replicateSumOfSquares, 4.0f * qe_ns::ChiSquareDraw(b, 3));
}

}  // namespace
