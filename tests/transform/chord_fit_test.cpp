#include "transform/chord_fit.h"

#include <cmath>
#include <limits>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

namespace {

using qe_ns::ChordFitTest;
using qe_ns::kStandardNormalKernel;

double Phi(double y) { return boost::math::cdf(boost::math::normal(), y); }

// The largest deviation of F from its chord on [a, b], by dense sampling.
template <class F>
double SampledChordDeviation(F&& f, double a, double b) {
  double worst = 0;
  const double pa = f(a);
  const double pb = f(b);
  for (int i = 0; i <= 20000; ++i) {
    const double y = a + (b - a) * i / 20000;
    worst = std::fmax(worst, std::fabs(f(y) - (pa + (y - a) * (pb - pa) / (b - a))));
  }
  return worst;
}

TEST(KernelMixture, DistributionFunctionAndDerivatives) {
  const GaussianKernels kernels[] = {{0.25, -1.0, 0.5}, {0.75, 2.0, 1.5}, {0.0, 0.0, 1.0}, {-1.0, 5.0, 1.0}};
  const double y = 0.7;
  const double expected = 0.25 * Phi((y + 1) / 0.5) + 0.75 * Phi((y - 2) / 1.5);
  EXPECT_NEAR(qe_ns::KernelMixtureCdf(kernels, 4, y), expected, 1e-15) << "kernels without weight do not count";
  double c[7];
  qe_ns::KernelCdfDerivatives(kernels, 4, y, c);
  EXPECT_NEAR(c[0], expected, 1e-15);
  // Orders 1 .. 6 against central differences of the order below.
  const double h = 1e-4;
  for (int k = 1; k < 7; ++k) {
    double lo[7], hi[7];
    qe_ns::KernelCdfDerivatives(kernels, 4, y - h, lo);
    qe_ns::KernelCdfDerivatives(kernels, 4, y + h, hi);
    const double numeric = (hi[k - 1] - lo[k - 1]) / (2 * h);
    EXPECT_NEAR(c[k], numeric, 1e-6 * std::fmax(1.0, std::fabs(numeric))) << "order " << k;
  }
  // Far in the tail the derivatives are 0, not 0 * infinity.
  qe_ns::KernelCdfDerivatives(&kStandardNormalKernel, 1, -3e38, c);
  for (double v : c) EXPECT_EQ(v, 0.0);
}

// Chords through the curve: accepted exactly when the true deviation is
// within 5e-5 (up to the Taylor model's error near the threshold). The model
// is local: the callers only test intervals over which the probability rises
// by at most about 0.01, as here.
TEST(ChordFitTest, AcceptsOnlyChordsCloseToTheCurve) {
  const GaussianKernels bimodal[] = {{0.4, -2.0, 0.3}, {0.6, 2.0, 0.5}};
  const struct {
    const GaussianKernels* kernels;
    size_t count;
    double a;
    double b;
  } cases[] = {
      {&kStandardNormalKernel, 1, -0.674, 0.674}, {&kStandardNormalKernel, 1, -0.05, 0.05},
      {&kStandardNormalKernel, 1, 0.3, 0.31},     {&kStandardNormalKernel, 1, 1.0, 1.2},
      {&kStandardNormalKernel, 1, -3.0, -1.0},    {&kStandardNormalKernel, 1, 2.0, 2.05},
      {&kStandardNormalKernel, 1, -0.2, 0.2},     {&kStandardNormalKernel, 1, 0.5, 0.6},
      {&kStandardNormalKernel, 1, -4.0, -3.5},    {&kStandardNormalKernel, 1, 5.0, 7.0},
      {bimodal, 2, -2.0, -1.99},                  {bimodal, 2, -2.6, -2.5},
      {bimodal, 2, -1.2, -1.0},                   {bimodal, 2, -0.3, 0.3},
      {bimodal, 2, 0.9, 1.0},                     {bimodal, 2, 2.0, 2.02},
  };
  for (const auto& c : cases) {
    auto F = [&](double y) { return qe_ns::KernelMixtureCdf(c.kernels, c.count, y); };
    bool accepted = false;
    ASSERT_EQ(ChordFitTest(c.kernels, c.count, c.a, F(c.a), c.b, F(c.b), accepted), 0);
    const double deviation = SampledChordDeviation(F, c.a, c.b);
    if (deviation > 6e-5) {
      EXPECT_FALSE(accepted) << c.a << " " << c.b << " deviation " << deviation;
    } else if (deviation < 4e-5) {
      EXPECT_TRUE(accepted) << c.a << " " << c.b << " deviation " << deviation;
    }
  }
}

}  // namespace
