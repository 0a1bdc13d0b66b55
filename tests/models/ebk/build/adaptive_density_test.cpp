// The adaptive reflected-kernel density: the linear-time kernel sums against
// a direct sum over the points and their images, the mass of the estimate
// with open and with finite bounds, and its edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "models/ebk/build/adaptive_density.h"
#include "models/ebk/build/reflected_kernel_smoother.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::AdaptiveDensity;
using qe_ns::DensityPoint;
using qe_ns::ReflectedKernelSmoother;
// Marks an open side: DirectSum tests each bound with isfinite, so a NaN bound adds no images
// there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The kernel is 1 at distance 0 and integrates to 4 / rate over the whole line. DirectSum
// therefore scales by rate / 4, which makes each point contribute its own weight as mass.
double Kernel(double rate, double d) {
  const double r = rate * std::fabs(d);
  return (1.0 + r) * std::exp(-r);
}

// rate / 4 x the sum of the kernel over every point and its images: about a,
// about b, or all reflections and shifts by 2 (b - a) when both are finite.
long double DirectSum(const std::vector<DensityPoint>& points, double rate, double a, double b, double x) {
  long double sum = 0.0L;
  const bool hasA = std::isfinite(a), hasB = std::isfinite(b);
  for (const DensityPoint& p : points) {
    if (hasA && hasB) {
      const double period = 2.0 * (b - a);
      // The images go on without end, so the sum is cut where rate times distance passes 80 and
      // the kernel is near 1e-33. With rate 0.7 on [0, 1] the period is 2, 80 / 1.4 rounds up to
      // 58 and reach is 60; the two extra periods cover the offset between x and the point.
      const int reach = static_cast<int>(std::ceil(80.0 / (rate * period))) + 2;
      for (int k = -reach; k <= reach; ++k) {
        sum += p.weight * Kernel(rate, x - (p.value + k * period));
        sum += p.weight * Kernel(rate, x - (2.0 * a - p.value + k * period));
      }
    } else {
      // With at most one finite bound a single reflection is complete, since there is no second
      // bound to reflect the image again.
      sum += p.weight * Kernel(rate, x - p.value);
      if (hasA) sum += p.weight * Kernel(rate, x - (2.0 * a - p.value));
      if (hasB) sum += p.weight * Kernel(rate, x - (2.0 * b - p.value));
    }
  }
  return sum * rate / 4.0L;
}

// The weights are divided by their total, so they sum to 1 up to rounding and a density built from
// them should have mass 1. The same seed repeats the same points.
std::vector<DensityPoint> RandomPoints(int n, double lo, double hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi), w(0.1, 1.0);
  std::vector<DensityPoint> points(n);
  double total = 0.0;
  // The assignment yields p itself, so its new weight joins the total at once. Braces evaluate
  // left to right, so the value is drawn before the weight.
  for (DensityPoint& p : points) total += (p = {u(rng), w(rng)}).weight;
  for (DensityPoint& p : points) p.weight /= total;
  return points;
}

TEST(ReflectedKernelSmoother, RecursionEqualsTheDirectSumWithImages) {
  const double bounds[4][2] = {{kNaN, kNaN}, {0.0, kNaN}, {kNaN, 1.0}, {0.0, 1.0}};
  for (double rate : {0.7, 6.0, 40.0}) {
    for (const auto& [a, b] : bounds) {
      ReflectedKernelSmoother smoother;
      smoother.points = RandomPoints(60, 0.0, 1.0, 5);
      // The points are put straight into the smoother, so the test orders them by value itself;
      // DirectSum does not depend on their order.
      std::sort(smoother.points.begin(), smoother.points.end(),
                [](const DensityPoint& p, const DensityPoint& q) { return p.value < q.value; });
      ASSERT_EQ(smoother.Build(rate, a, b, nullptr), 0);
      for (double x = 0.0; x <= 1.0; x += 0.0173) {
        const long double want = DirectSum(smoother.points, rate, a, b, x);
        EXPECT_NEAR(smoother.Evaluate(x), static_cast<double>(want), 1e-12 * static_cast<double>(want))
            << "rate " << rate << " a " << a << " b " << b << " x " << x;
      }
      // On a point: counted on the right, and continuous across it.
      const double on = smoother.points[30].value;
      EXPECT_NEAR(smoother.Evaluate(on), static_cast<double>(DirectSum(smoother.points, rate, a, b, on)), 1e-12);
      // One double lower, point 30 lies on the other side of x. The kernel tends to 1 from both
      // directions, so the two results must agree.
      EXPECT_NEAR(smoother.Evaluate(std::nextafter(on, 0.0)), smoother.Evaluate(on), 1e-12);
    }
  }
}

// The integral of the estimate over [lo, hi] by the trapezoid rule in
// x = centre + width sinh(u), which follows narrow and wide kernels alike.
double Integral(const AdaptiveDensity& density, double centre, double width, double lo, double hi) {
  const int steps = 400000;
  // The limits are mapped through the inverse of the substitution, u = asinh((x - centre) /
  // width).
  const double u0 = std::asinh((lo - centre) / width), u1 = std::asinh((hi - centre) / width);
  const double du = (u1 - u0) / steps;
  double sum = 0.0;
  for (int i = 0; i <= steps; ++i) {
    const double u = u0 + i * du;
    // The factor width cosh(u) is dx/du. Steps in x are about width * du near the centre and grow
    // with the distance from it.
    const double f = density.Evaluate(centre + width * std::sinh(u)) * width * std::cosh(u);
    sum += (i == 0 || i == steps) ? 0.5 * f : f;
  }
  return sum * du;
}

TEST(AdaptiveDensity, IntegratesToTheWeightWithOpenBounds) {
  std::vector<DensityPoint> points = RandomPoints(300, 2.0, 5.0, 7);
  // These 100 extra values carry no weight, so the expected mass stays 1.
  for (int i = 0; i < 100; ++i) points.push_back({3.0 + 0.001 * i, 0.0});  // zero weights reach no smoother
  AdaptiveDensity density;
  ASSERT_EQ(density.Build(points, 100.0, kNaN, kNaN, 1.0, 0.025, nullptr), 0);
  // More than one smoother is required, so the mass check below covers an estimate put together
  // from several.
  EXPECT_GT(density.SmootherCount(), 1u);
  EXPECT_LT(density.Low(), density.High());
  EXPECT_GE(density.Low(), 2.0);
  EXPECT_LE(density.High(), 5.0);
  const double range = density.High() - density.Low();
  // The limits stand in for infinity. Here asinh(1e7) is about 16.8, so the steps are near 4e-8 of
  // the range at the centre and 0.4 of it at the ends, where only the tails remain.
  EXPECT_NEAR(Integral(density, 3.5, range / 2000.0, 3.5 - 5000 * range, 3.5 + 5000 * range), 1.0, 1e-6);
}

TEST(AdaptiveDensity, KeepsItsMassInsideFiniteBounds) {
  // The points fill the whole interval, then crowd against the lower and the upper bound, where a
  // kernel without images would lose the most mass.
  for (const auto& [lo, hi] : {std::pair<double, double>{0.0, 1.0}, {0.0, 0.2}, {0.9, 1.0}}) {
    AdaptiveDensity density;
    ASSERT_EQ(density.Build(RandomPoints(200, lo, hi, 11), 100.0, 0.0, 1.0, 1.0, 0.025, nullptr), 0);
    // With finite bounds the limits are the bounds themselves, exactly, even when the data cover
    // only [0, 0.2].
    EXPECT_EQ(density.Low(), 0.0);
    EXPECT_EQ(density.High(), 1.0);
    EXPECT_NEAR(Integral(density, 0.5, 0.5, 0.0, 1.0), 1.0, 1e-6) << lo << " " << hi;
  }
}

TEST(AdaptiveDensity, OneValueIsFlatWithOpenBoundsAndSmoothedWithinFiniteOnes) {
  const std::vector<DensityPoint> points = {{0.3, 0.25}, {0.3, 0.5}, {0.3, 0.25}};
  AdaptiveDensity open;
  ASSERT_EQ(open.Build(points, 100.0, kNaN, kNaN, 1.0, 0.025, nullptr), 0);
  ASSERT_EQ(open.Points().size(), 1u);
  // The three equal values merge into one point; 0.25 + 0.5 + 0.25 is exact in binary, so the
  // comparison needs no tolerance.
  EXPECT_EQ(open.Points()[0].weight, 1.0);
  EXPECT_EQ(open.Low(), 0.3);
  EXPECT_EQ(open.High(), 0.3);
  EXPECT_EQ(open.SmootherCount(), 0u);
  // Without a smoother the result is the constant 1 at every x tried, so it does not integrate to
  // 1 over an open line.
  for (double x : {-10.0, 0.3, 2.0}) EXPECT_EQ(open.Evaluate(x), 1.0);
  AdaptiveDensity bounded;
  ASSERT_EQ(bounded.Build(points, 100.0, 0.0, 1.0, 1.0, 0.025, nullptr), 0);
  EXPECT_GT(bounded.SmootherCount(), 0u);
  EXPECT_GT(bounded.Evaluate(0.3), bounded.Evaluate(0.9));
  EXPECT_NEAR(Integral(bounded, 0.5, 0.5, 0.0, 1.0), 1.0, 1e-6);
}

TEST(AdaptiveDensity, RefusalsAndEmptyInput) {
  AdaptiveDensity density;
  // Empty input is a success, not an error: Low is NaN and the density is the constant 1.
  EXPECT_EQ(density.Build({}, 100.0, kNaN, kNaN, 1.0, 0.025, nullptr), 0);
  EXPECT_TRUE(std::isnan(density.Low()));
  EXPECT_EQ(density.Evaluate(1.0), 1.0);
  // Reversed bounds: a negative width leaves a single grid rate.
  EXPECT_EQ(density.Build(RandomPoints(10, 0.0, 1.0, 1), 100.0, 1.0, 0.0, 1.0, 0.025, nullptr),
            qe_ns::kUnspecifiedError);
  // The flag is passed by address and is already raised when Build starts; the other calls pass
  // nullptr and have no flag to watch.
  const volatile int32_t raised = 1;
  EXPECT_EQ(density.Build(RandomPoints(10, 0.0, 1.0, 1), 100.0, kNaN, kNaN, 1.0, 0.025, &raised), qe_ns::kCancelled);
}

}  // namespace
