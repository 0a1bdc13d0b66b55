// The planar polynomial basis: its term order, and the fit built on it
// against a long-double least-squares oracle (values and leverage) and
// against a refit without the left-out record.
#include "framework/polynomial_basis_2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "framework/polynomial_fit.h"
#include "runtime/result_codes.h"
#include "support/long_double_solve.h"

namespace {

using qe_ns::PolynomialBasis2D;

// Planar records held in vectors, read through the calls of a record table
// and its value view.
struct PlaneRecords {
  // Parallel vectors, one entry per record. An empty w means the records are unweighted; otherwise
  // it needs as many entries as the others.
  std::vector<double> x, y, z, w;

  int64_t GetnRecords() const { return static_cast<int64_t>(x.size()); }
  bool GetCoordinates(int64_t i, double* out, unsigned /*k*/) {
    if (i < 0 || i >= GetnRecords()) return false;
    out[0] = x[static_cast<size_t>(i)];
    out[1] = y[static_cast<size_t>(i)];
    return true;
  }
  template <int id>
  bool GetField(int64_t i, double* out, unsigned = 0) const {
    // A fit that asked for any other field would fail to compile instead of silently reading
    // weights.
    static_assert(id == 2, "only the weight is read");
    if (w.empty()) return false;
    *out = w[static_cast<size_t>(i)];
    return true;
  }
  double RecordValue(int64_t i) const { return z[static_cast<size_t>(i)]; }

  // Copies the records in their order except the one at skip. An empty w stays empty, so the copy
  // remains unweighted.
  PlaneRecords Without(size_t skip) const {
    PlaneRecords out;
    for (size_t i = 0; i < x.size(); ++i) {
      if (i == skip) continue;
      out.x.push_back(x[i]);
      out.y.push_back(y[i]);
      out.z.push_back(z[i]);
      if (!w.empty()) out.w.push_back(w[i]);
    }
    return out;
  }
};

using PlaneFit = qe_ns::GPI2Fit<PolynomialBasis2D, PlaneRecords, PlaneRecords>;
// The cancel argument of InitGPI2 in its state that lets the fit run.
constexpr int32_t kDown = 0;

// Count of monomials x^a y^b with a + b <= power: 1, 3, 6, 10 for powers 0 to 3.
int32_t Terms(int32_t power) { return (power + 1) * (power + 2) / 2; }

// Bundles a fit with the status it predicts through. The constructor only hands over the records
// and the size of the basis, so the caller has to run InitGPI2 before Predict.
struct Fitted {
  Fitted(PlaneRecords& records, int32_t power) {
    fit.SetData(&records, &records, !records.w.empty());
    fit.SetPowerAndTerms(power, Terms(power));
  }
  // Returns a number whatever the outcome, so callers look at code afterwards. Each call
  // overwrites code and passes leverage to the fit as its output, so both belong to the latest
  // prediction. An excluded index of -1 uses all records.
  double Predict(double x, double y, int64_t excluded = -1) {
    const double at[2] = {x, y};
    double value = 0.0;
    code = fit.InPointFuncInternal(status, true, value, true, leverage, at, excluded);
    return value + fit.GetValueMean();
  }
  PlaneFit fit;
  qe_ns::GPI2Status status;
  int code = 0;
  double leverage = 0.0;
};

// The coordinates lie far from the origin, so raw monomials would be badly conditioned and the
// centring and scaling of the model matter. The weight is drawn last for each record, so with one
// seed the weighted and unweighted sets share only the first location and then diverge.
PlaneRecords RandomRecords(size_t n, uint32_t seed, bool weights) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> ux(1000.0, 1400.0), uy(-300.0, 100.0);
  std::uniform_real_distribution<double> noise(-1.0, 1.0), uw(0.2, 3.0);
  PlaneRecords r;
  for (size_t i = 0; i < n; ++i) {
    const double x = ux(gen), y = uy(gen);
    // Maps both coordinate ranges onto about [-2, 2]; x = 1400 gives 2 and y = -300 gives -2. The
    // cubic term in sy below keeps the lower powers from fitting the trend completely.
    const double sx = (x - 1200.0) / 100.0, sy = (y + 100.0) / 100.0;
    r.x.push_back(x);
    r.y.push_back(y);
    r.z.push_back(10.0 + 2.0 * sx - sy + 0.5 * sx * sy - 0.3 * sy * sy * sy + 0.2 * sx * sx + noise(gen));
    if (weights) r.w.push_back(uw(gen));
  }
  return r;
}

// Monomials of (x - 1200, y + 100) / 100 up to total degree p: another basis
// of the same space, so values and leverages must agree with the model's.
std::vector<long double> OracleRow(long double x, long double y, int power) {
  const long double sx = (x - 1200.0L) / 100.0L, sy = (y + 100.0L) / 100.0L;
  std::vector<long double> row;
  for (int d = 0; d <= power; ++d) {
    // Same order as the model's terms. For x = 1400, y = 0 and power 2, sx = 2 and sy = 1, which
    // gives the row 1, 2, 1, 4, 2, 1.
    for (int j = 0; j <= d; ++j) row.push_back(std::pow(sx, d - j) * std::pow(sy, j));
  }
  return row;
}

// Weighted least squares by the normal equations in long double: the
// coefficients, and the inverse normal matrix for leverages r^T A^-1 r.
struct Oracle {
  Oracle(const PlaneRecords& r, int power) : power(power) {
    const size_t m = static_cast<size_t>(Terms(power));
    qe_test::LongDoubleMatrix a(m, std::vector<long double>(m, 0.0L));
    std::vector<long double> b(m, 0.0L);
    for (size_t i = 0; i < r.x.size(); ++i) {
      const long double w = r.w.empty() ? 1.0L : r.w[i];
      const auto row = OracleRow(r.x[i], r.y[i], power);
      for (size_t p = 0; p < m; ++p) {
        // Adds this record's share to A = sum of w r r^T, and the next statement its share to b =
        // sum of w r z.
        for (size_t q = 0; q < m; ++q) a[p][q] += w * row[p] * row[q];
        b[p] += w * row[p] * r.z[i];
      }
    }
    // The ASSERT macros return from the function and cannot be used in a constructor, so a
    // singular system is only recorded as a failure here. The matrix a is needed again for the
    // inverse below, so the solver must leave it as it is.
    EXPECT_TRUE(qe_test::SolveLongDouble(a, b, &c));
    inverse.assign(m, {});
    for (size_t k = 0; k < m; ++k) {
      // Solving against the k-th unit vector yields column k of the inverse. It is stored as
      // inverse[k], which makes no difference to Leverage because the matrix is symmetric.
      std::vector<long double> e(m, 0.0L);
      e[k] = 1.0L;
      EXPECT_TRUE(qe_test::SolveLongDouble(a, e, &inverse[k]));
    }
  }
  // The oracle is fitted to the values as they are, so no mean is added back, unlike in
  // Fitted::Predict.
  long double Value(double x, double y) const {
    const auto row = OracleRow(x, y, power);
    long double sum = 0.0L;
    for (size_t k = 0; k < row.size(); ++k) sum += row[k] * c[k];
    return sum;
  }
  long double Leverage(double x, double y) const {
    const auto row = OracleRow(x, y, power);
    long double sum = 0.0L;
    for (size_t p = 0; p < row.size(); ++p) {
      for (size_t q = 0; q < row.size(); ++q) sum += row[p] * inverse[p][q] * row[q];
    }
    return sum;
  }
  int power;
  std::vector<long double> c;
  std::vector<std::vector<long double>> inverse;
};

TEST(PolynomialBasis2D, TermsByDegreeThenRisingPowerOfY) {
  qe_ns::GPI2Status status;
  ASSERT_TRUE(status.Prepare(2, 6));
  const double centre[2] = {10.0, -4.0};
  const double s = 0.5;
  const double at_centre[2] = {10.0, -4.0};
  PolynomialBasis2D::FillRow(status, at_centre, centre, s);
  const double want_centre[6] = {1, 0, 0, 0, 0, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(status.r[k], want_centre[k]) << k;
  // Dividing by s undoes the scaling, so the basis sees the point (1, 2) and the row is 1, x, y,
  // x^2, xy, y^2. With s a power of two and small whole numbers the arithmetic is exact, which
  // allows the comparison by equality.
  const double off[2] = {10.0 + 1.0 / s, -4.0 + 2.0 / s};
  PolynomialBasis2D::FillRow(status, off, centre, s);
  const double want_off[6] = {1, 1, 2, 1, 2, 4};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(status.r[k], want_off[k]) << k;

  // Power 0: the constant alone, anywhere.
  ASSERT_TRUE(status.Prepare(0, 1));
  const double far[2] = {1e9, -1e9};
  PolynomialBasis2D::FillRow(status, far, centre, s);
  EXPECT_EQ(status.r[0], 1.0);

  // Power 3: term d (d + 1) / 2 + j is x^(d - j) y^j.
  ASSERT_TRUE(status.Prepare(3, 10));
  // The scaled point is (3, 5). Term 7, for instance, has d = 3 and j = 1 and must be 3^2 * 5 =
  // 45.
  const double xy[2] = {10.0 + 3.0 / s, -4.0 + 5.0 / s};
  PolynomialBasis2D::FillRow(status, xy, centre, s);
  for (int d = 0; d <= 3; ++d) {
    for (int j = 0; j <= d; ++j) {
      EXPECT_EQ(status.r[d * (d + 1) / 2 + j], std::pow(3.0, d - j) * std::pow(5.0, j)) << d << "," << j;
    }
  }
}

TEST(PolynomialBasis2D, FitMatchesLongDoubleLeastSquaresInValueAndLeverage) {
  for (bool weights : {false, true}) {
    for (int power = 0; power <= 3; ++power) {
      SCOPED_TRACE(testing::Message() << "power " << power << " weights " << weights);
      PlaneRecords records = RandomRecords(80, 31u + static_cast<uint32_t>(power), weights);
      Fitted f(records, power);
      ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
      const Oracle oracle(records, power);
      // Takes in a corner of the data range, its middle, points on and inside its border, and the
      // location of a record.
      const double points[][2] = {{1000.0, -300.0}, {1200.0, -100.0}, {1333.3, 50.0}, {1100.0, 100.0},
                                  {records.x[5], records.y[5]}};
      for (const auto& p : points) {
        const double want = static_cast<double>(oracle.Value(p[0], p[1]));
        EXPECT_NEAR(f.Predict(p[0], p[1]), want, 1e-11 * (1.0 + std::fabs(want))) << p[0] << " " << p[1];
        ASSERT_EQ(f.code, qe_ns::kSuccess);
        const double lev = static_cast<double>(oracle.Leverage(p[0], p[1]));
        // The leverage was set by the Predict call above. The tolerance is purely relative, which
        // works because the leverage is positive: with power 0 and no weights it is 1/80.
        EXPECT_NEAR(f.leverage, lev, 1e-11 * lev) << p[0] << " " << p[1];
      }
    }
  }
}

TEST(PolynomialBasis2D, LeaveOneOutEqualsRefitWithoutTheRecord) {
  for (bool weights : {false, true}) {
    for (int power : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "power " << power << " weights " << weights);
      PlaneRecords records = RandomRecords(40, 7u + static_cast<uint32_t>(power), weights);
      // One fit serves every left-out record, so this also requires that leaving one out does not
      // alter the fit for later predictions.
      Fitted all(records, power);
      ASSERT_EQ(all.fit.InitGPI2(kDown), qe_ns::kSuccess);
      for (size_t skip = 0; skip < records.x.size(); skip += 7) {
        PlaneRecords rest = records.Without(skip);
        const Oracle refit(rest, power);
        // Predicts at the location of the removed record and at a fixed point elsewhere, since the
        // removal has to change the whole surface and not only its value at that record.
        for (bool at_record : {true, false}) {
          const double x = at_record ? records.x[skip] : 1250.0;
          const double y = at_record ? records.y[skip] : -20.0;
          const double left_out = all.Predict(x, y, static_cast<int64_t>(skip));
          ASSERT_EQ(all.code, qe_ns::kSuccess);
          const double want = static_cast<double>(refit.Value(x, y));
          EXPECT_NEAR(left_out, want, 1e-11 * (1.0 + std::fabs(want)));
          const double lev = static_cast<double>(refit.Leverage(x, y));
          EXPECT_NEAR(all.leverage, lev, 1e-11 * lev);
        }
      }
    }
  }
}

TEST(PolynomialBasis2D, VarianceFactorIsNeverNegative) {
  PlaneRecords records = RandomRecords(30, 99u, false);
  Fitted f(records, 2);
  ASSERT_EQ(f.fit.InitGPI2(kDown), qe_ns::kSuccess);
  std::mt19937_64 gen(5);
  // Targets reach thousands of times the extent of the data. The leverage is a quadratic form in a
  // positive definite matrix and cannot be negative in exact arithmetic, but a sum of huge terms
  // of mixed sign could round below zero out there.
  std::uniform_real_distribution<double> ux(-1e6, 1e6);
  for (int i = 0; i < 200; ++i) {
    f.Predict(ux(gen), ux(gen));
    EXPECT_GE(f.leverage, 0.0);
  }
}

}  // namespace
