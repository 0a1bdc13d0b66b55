// Trend projections along directions: fitted curves against a long-double
// least-squares oracle over orders and coordinate scales, the incremental
// sums, the refusals, and independent copies.
#include "qeengine/gpi_projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "runtime/result_codes.h"
#include "support/long_double_solve.h"
#include "support/value_point_array_2d.h"

namespace {

using qe_test::ValuePoint;
using qe_test::ValuePointArray2d;

// Counts the location reads, to see which builds pass over the data.
class CountingArray : public ValuePointArray2d {
 public:
  using ValuePointArray2d::ValuePointArray2d;
  // Overrides the read the projection makes for each point's position, counts it and hands on to
  // the base class, so the coordinates stay unchanged. One full pass over n points adds n to the
  // count.
  void GetLocation(int index, double* xy) const override {
    ++reads;
    ValuePointArray2d::GetLocation(index, xy);
  }
  // Mutable because GetLocation is const yet has to count.
  mutable long reads = 0;
};

// Makes a repeatable cloud: the same seed gives the same draws whatever the scale. Positions lie
// within x in [1, 3] and y in [-2, 0] times scale, so the cloud is off the origin and centring
// matters. The value z is computed from the unscaled draws, which lets one absolute tolerance
// serve each scale.
std::vector<ValuePoint> RandomPoints(size_t n, double scale, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<ValuePoint> points;
  for (size_t i = 0; i < n; ++i) {
    // Declarators in one declaration are evaluated left to right, so x takes the first draw and y
    // the second; the noise in z takes the third.
    const double x = u(gen), y = u(gen);
    const double z = 3.0 + std::sin(2.0 * x + y) + 0.5 * x * y + 0.1 * u(gen);
    points.push_back({(x + 2.0) * scale, (y - 1.0) * scale, z});
  }
  return points;
}

// Ordinary least squares of z on the powers of the centred projection
// (t - mean t) / sd, by the normal equations in long double; returns the
// fitted values at the given positions s.
std::vector<long double> OracleFit(const std::vector<ValuePoint>& points, double a, double b, unsigned order,
                                   const std::vector<double>& at) {
  long double mean = 0.0L;
  // The casts make each product long double; without them a * p.x would be rounded to double
  // first.
  for (const ValuePoint& p : points) mean += a * static_cast<long double>(p.x) + b * static_cast<long double>(p.y);
  mean /= points.size();
  long double var = 0.0L;
  for (const ValuePoint& p : points) {
    const long double t = a * static_cast<long double>(p.x) + b * static_cast<long double>(p.y) - mean;
    var += t * t;
  }
  // Order 0 uses no power of u, so the spread is not needed. Setting it to 1 also avoids 0/0 when
  // the points coincide, which would otherwise reach the result through v * u below.
  const long double sd = order == 0 ? 1.0L : std::sqrt(var / points.size());
  const size_t m = order + 1;
  qe_test::LongDoubleMatrix h(m, std::vector<long double>(m, 0.0L));
  std::vector<long double> r(m, 0.0L);
  for (const ValuePoint& p : points) {
    const long double u = (a * static_cast<long double>(p.x) + b * static_cast<long double>(p.y) - mean) / sd;
    // The matrix needs powers up to 2 * order. For order 2, m is 3, the highest index i + j is 4,
    // and pw holds powers 0 to 5.
    std::vector<long double> pw(2 * m, 1.0L);
    for (size_t k = 1; k < 2 * m; ++k) pw[k] = pw[k - 1] * u;
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < m; ++j) h[i][j] += pw[i + j];
      r[i] += pw[i] * p.value;
    }
  }
  std::vector<long double> c;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns a vector.
  EXPECT_TRUE(qe_test::SolveLongDouble(h, r, &c));
  std::vector<long double> out;
  for (double s : at) {
    // The position must go through the same shift and scale as the fitted points, since the
    // coefficients belong to u and not to s.
    const long double u = (s - mean) / sd;
    long double v = 0.0L;
    // Horner's scheme from the highest power down. The test-then-decrement form lets the unsigned
    // k reach 0 and stop: for m = 3 it visits 2, 1, 0 and gives (c2 * u + c1) * u + c0.
    for (size_t k = m; k-- > 0;) v = v * u + c[k];
    out.push_back(v);
  }
  return out;
}

TEST(GPIProjection, FittedCurvesMatchLeastSquaresOverOrdersAndScales) {
  for (double scale : {1e-3, 1.0, 1e5}) {
    const auto points = RandomPoints(300, scale, 11u);
    ValuePointArray2d data(points);
    GPI_Projection projection;
    projection.SetDataSource(&data);
    const double a = 0.6, b = -0.8;
    std::vector<double> at;
    // Every tenth point gives 30 positions. They are projections of data points, so the curves are
    // compared inside the fitted range and not where high orders swing widely.
    for (size_t i = 0; i < points.size(); i += 10) at.push_back(a * points[i].x + b * points[i].y);
    // One object takes the orders in rising sequence, so each build after the first can extend
    // sums left by the one before.
    for (unsigned order = 0; order <= 10; ++order) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " order " << order);
      ASSERT_EQ(projection.BuildProjection(0, a, b, order), qe_ns::kSuccess);
      const auto want = OracleFit(points, a, b, order, at);
      // The normal equations square the condition of the power basis, so
      // high orders keep fewer digits of the fitted curve.
      const double tolerance = order <= 6 ? 1e-9 : 1e-5;
      for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_NEAR(projection.Projection(0, at[i]), static_cast<double>(want[i]), tolerance) << at[i];
      }
    }
  }
}

TEST(GPIProjection, OrderZeroIsTheMeanAndOrderOneTheLineAgainstX) {
  const auto points = RandomPoints(50, 1.0, 3u);
  ValuePointArray2d data(points);
  GPI_Projection projection;
  projection.SetDataSource(&data);
  long double mean = 0.0L;
  for (const ValuePoint& p : points) mean += p.value;
  mean /= points.size();
  for (const auto& dir : {std::pair{1.0, 0.0}, std::pair{0.3, 0.7}, std::pair{-2.0, 5.0}}) {
    ASSERT_EQ(projection.BuildProjection(1, dir.first, dir.second, 0), qe_ns::kSuccess);
    // A constant curve ignores its argument, so a position far outside the data must still give
    // the mean, whatever the direction.
    EXPECT_NEAR(projection.Projection(1, 123.0), static_cast<double>(mean), 1e-14);
  }
  // Order 1 along (1, 0): the least-squares line of z against X.
  long double sx = 0, sz = 0, sxx = 0, sxz = 0;
  for (const ValuePoint& p : points) {
    sx += p.x, sz += p.value, sxx += static_cast<long double>(p.x) * p.x, sxz += static_cast<long double>(p.x) * p.value;
  }
  const long double n = points.size();
  // Closed form for a line. For points (0, 1) and (2, 5): n = 2, sx = 2, sz = 6, sxx = 4, sxz =
  // 10, so the slope is (20 - 12) / (8 - 4) = 2 and the intercept (6 - 4) / 2 = 1.
  const long double slope = (n * sxz - sx * sz) / (n * sxx - sx * sx);
  const long double intercept = (sz - slope * sx) / n;
  ASSERT_EQ(projection.BuildProjection(0, 1.0, 0.0, 1), qe_ns::kSuccess);
  for (double x : {-1.0, 0.5, 2.0, 3.5}) {
    EXPECT_NEAR(projection.Projection(0, x), static_cast<double>(intercept + slope * x), 1e-13) << x;
  }
}

TEST(GPIProjection, HigherOrdersAddOnlyTheNewDegreesInOnePass) {
  const auto points = RandomPoints(40, 1.0, 5u);
  CountingArray data(points);
  GPI_Projection projection;
  projection.SetDataSource(&data);
  ASSERT_EQ(projection.BuildProjection(0, 1.0, 1.0, 2), qe_ns::kSuccess);
  const long first = data.reads;  // centroid and sums: two passes
  EXPECT_EQ(first, 2 * 40);
  ASSERT_EQ(projection.BuildProjection(0, 1.0, 1.0, 3), qe_ns::kSuccess);
  EXPECT_EQ(data.reads, first + 40);
  // Saved now because the order 1 build further down replaces the curve on axis 0.
  const double cubic = projection.Projection(0, 2.0);
  ASSERT_EQ(projection.BuildProjection(1, 0.0, 1.0, 2), qe_ns::kSuccess);
  ASSERT_EQ(projection.BuildProjection(0, 1.0, -1.0, 1), qe_ns::kSuccess);
  EXPECT_EQ(data.reads, first + 40);  // lower orders and other directions reuse the sums

  // Sums built 2 then 3 equal sums built at 3 at once.
  GPI_Projection direct;
  direct.SetDataSource(&data);
  ASSERT_EQ(direct.BuildProjection(0, 1.0, 1.0, 3), qe_ns::kSuccess);
  EXPECT_NEAR(direct.Projection(0, 2.0), cubic, 1e-12 * std::fabs(cubic));
}

TEST(GPIProjection, ScaledDirectionsGiveTheSameCurveAndOrderPlusOnePointsInterpolate) {
  // Four distinct x values and the four coefficients of a cubic leave no residual, so the curve
  // must pass through each point.
  const std::vector<ValuePoint> points = {{0.0, 0.0, 1.0}, {1.0, 5.0, -2.0}, {2.5, -1.0, 4.0}, {4.0, 2.0, 0.5}};
  ValuePointArray2d data(points);
  GPI_Projection one, two;
  one.SetDataSource(&data);
  two.SetDataSource(&data);
  ASSERT_EQ(one.BuildProjection(0, 1.0, 0.0, 3), qe_ns::kSuccess);
  ASSERT_EQ(two.BuildProjection(0, 2.0, 0.0, 3), qe_ns::kSuccess);
  for (const ValuePoint& p : points) {
    EXPECT_NEAR(one.Projection(0, p.x), p.value, 1e-12);
    // Doubling the direction doubles the position: the point at x = 2.5 is found at 5.0 on the
    // second curve.
    EXPECT_NEAR(two.Projection(0, 2.0 * p.x), p.value, 1e-12);
  }
  EXPECT_NEAR(one.Projection(0, 3.3), two.Projection(0, 6.6), 1e-12);
}

TEST(GPIProjection, RefusalsAndTheirCodes) {
  GPI_Projection projection;
  EXPECT_EQ(projection.GetMaxOrder(), -1);
  EXPECT_EQ(projection.BuildProjection(0, 1.0, 0.0, 1), qe_ns::kSourceDatasetsProblem);

  ValuePointArray2d single({{1.0, 2.0, 3.0}});
  projection.SetDataSource(&single);
  // One point fixes only a constant, so order 1 is refused below.
  EXPECT_EQ(projection.GetMaxOrder(), 0);
  EXPECT_EQ(projection.BuildProjection(0, 1.0, 0.0, 1), qe_ns::kSourceDatasetsProblem);

  const auto points = RandomPoints(30, 1.0, 9u);
  ValuePointArray2d data(points);
  projection.SetDataSource(&data);
  EXPECT_EQ(projection.BuildProjection(0, 1.0, 0.0, 11), qe_ns::kInputValueOutOfRange);
  EXPECT_EQ(projection.BuildProjection(2, 1.0, 0.0, 1), qe_ns::kInputValueOutOfRange);
  // Tiny but not zero, so it is refused, unlike the zero direction below.
  EXPECT_EQ(projection.BuildProjection(0, 1e-39, 0.0, 1), qe_ns::kInternalResultOutOfRange);
  EXPECT_TRUE(std::isnan(projection.Projection(0, 1.0)));
  // The zero direction succeeds and leaves the axis without a curve.
  EXPECT_EQ(projection.BuildProjection(0, 0.0, 0.0, 1), qe_ns::kSuccess);
  EXPECT_TRUE(std::isnan(projection.Projection(0, 1.0)));

  // All points on one vertical line: along x they project to one position.
  std::vector<ValuePoint> line;
  for (int i = 0; i < 10; ++i) line.push_back({5.0, static_cast<double>(i), static_cast<double>(i)});
  ValuePointArray2d column(line);
  projection.SetDataSource(&column);
  // Every position is 5, so the spread is zero and no slope can be determined.
  EXPECT_EQ(projection.BuildProjection(0, 1.0, 0.0, 1), qe_ns::kUnusableInput);
  EXPECT_TRUE(std::isnan(projection.Projection(0, 5.0)));
  // The same points along y have position i and value i, so the fitted line is the identity and
  // gives 4 at 4.
  EXPECT_EQ(projection.BuildProjection(0, 0.0, 1.0, 1), qe_ns::kSuccess);
  EXPECT_NEAR(projection.Projection(0, 4.0), 4.0, 1e-13);
}

TEST(GPIProjection, TinyCoordinatesStillSolve) {
  // Powers of 1e-8 offsets fall below the pivot threshold unless the
  // projected coordinate is first scaled by its spread.
  const auto points = RandomPoints(60, 1e-8, 21u);
  ValuePointArray2d data(points);
  GPI_Projection projection;
  projection.SetDataSource(&data);
  ASSERT_EQ(projection.BuildProjection(0, 1.0, 0.0, 3), qe_ns::kSuccess);
  std::vector<double> at = {points[0].x, points[7].x};
  const auto want = OracleFit(points, 1.0, 0.0, 3, at);
  // The values do not shrink with the coordinates, so an absolute 1e-9 is still a strict bound
  // here.
  for (size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(projection.Projection(0, at[i]), static_cast<double>(want[i]), 1e-9);
}

TEST(GPIProjection, CopiesAreIndependent) {
  const auto points = RandomPoints(40, 1.0, 13u);
  ValuePointArray2d data(points);
  // Held by pointer so that it can be destroyed before the copies are read; a copy that leaned on
  // its storage would then show up.
  auto original = std::make_unique<GPI_Projection>();
  original->SetDataSource(&data);
  ASSERT_EQ(original->BuildProjection(0, 1.0, 2.0, 4), qe_ns::kSuccess);
  ASSERT_EQ(original->BuildProjection(1, -2.0, 1.0, 2), qe_ns::kSuccess);
  const double v0 = original->Projection(0, 1.5), v1 = original->Projection(1, -0.5);
  GPI_Projection copy(*original);
  GPI_Projection assigned;
  assigned = *original;
  original.reset();
  // Exact equality is meant: a copy evaluates the same coefficients, with no refit to bring in
  // rounding.
  EXPECT_EQ(copy.Projection(0, 1.5), v0);
  EXPECT_EQ(copy.Projection(1, -0.5), v1);
  EXPECT_EQ(assigned.Projection(0, 1.5), v0);
  // The copy's sums serve a new build of its own.
  ASSERT_EQ(copy.BuildProjection(0, 1.0, 2.0, 3), qe_ns::kSuccess);
  // The order 3 curve now in copy differs from the order 4 one, so shared state would change this
  // value.
  EXPECT_EQ(assigned.Projection(0, 1.5), v0);
  // Assigns over an object that already holds curves, unlike the first assignment into a fresh
  // one.
  assigned = copy;
  EXPECT_EQ(assigned.Projection(0, 1.5), copy.Projection(0, 1.5));
}

}  // namespace
