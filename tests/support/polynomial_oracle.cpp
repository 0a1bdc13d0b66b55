/*
 * Fits the surface once, in the constructor, and afterwards only evaluates stored results. Row
 * turns a location into its monomial terms, and the fit, Value and Leverage all go through it, so
 * coefficients and inverse share one index order. Check ok() before using Value or Leverage, since
 * both read what the solves filled in.
 */
#include "support/polynomial_oracle.h"

#include <cmath>

#include "support/long_double_solve.h"

namespace qe_test {

TrendPoints TrendPoints::Without(size_t skip) const {
  TrendPoints out;
  for (size_t i = 0; i < x.size(); ++i) {
    if (i == skip) continue;
    out.x.push_back(x[i]);
    out.y.push_back(y[i]);
    out.z.push_back(z[i]);
    if (!w.empty()) out.w.push_back(w[i]);
  }
  return out;
}

TrendSurfaceOracle::TrendSurfaceOracle(const TrendPoints& points, int power, double cx, double cy, double unit)
    : power_(power), cx_(cx), cy_(cy), unit_(unit) {
  // Number of monomials x^i y^j with i + j up to power: power 2 gives 3 * 4 / 2 = 6.
  const size_t m = static_cast<size_t>((power + 1) * (power + 2) / 2);
  LongDoubleMatrix a(m, std::vector<long double>(m, 0.0L));
  std::vector<long double> b(m, 0.0L);
  for (size_t i = 0; i < points.size(); ++i) {
    const long double w = points.Weight(i);
    const auto row = Row(points.x[i], points.y[i]);
    for (size_t p = 0; p < m; ++p) {
      for (size_t q = 0; q < m; ++q) a[p][q] += w * row[p] * row[q];
      b[p] += w * row[p] * points.z[i];
    }
  }
  ok_ = SolveLongDouble(a, b, &coefficients_);
  inverse_.assign(m, {});
  // Solving against unit vector k yields column k of the inverse. The first failed solve clears
  // ok_ and ends the loop.
  for (size_t k = 0; k < m && ok_; ++k) {
    std::vector<long double> e(m, 0.0L);
    e[k] = 1.0L;
    ok_ = SolveLongDouble(a, e, &inverse_[k]);
  }
  // With no more points than terms there are no degrees of freedom left, so the variance stays 0
  // and the unsigned subtraction below cannot reach zero or wrap.
  if (!ok_ || points.size() <= m) return;
  long double rss = 0.0L;
  for (size_t i = 0; i < points.size(); ++i) {
    const long double e = Value(points.x[i], points.y[i]) - points.z[i];
    rss += e * e;
  }
  residual_variance_ = rss / static_cast<long double>(points.size() - m);
}

std::vector<long double> TrendSurfaceOracle::Row(long double x, long double y) const {
  const long double sx = (x - cx_) / unit_, sy = (y - cy_) / unit_;
  std::vector<long double> row;
  for (int d = 0; d <= power_; ++d) {
    // Degree by degree, the power of sx falling: degree 2 adds sx^2, sx*sy, sy^2.
    for (int j = 0; j <= d; ++j) row.push_back(std::pow(sx, d - j) * std::pow(sy, j));
  }
  return row;
}

long double TrendSurfaceOracle::Value(double x, double y) const {
  const auto row = Row(x, y);
  long double sum = 0.0L;
  for (size_t k = 0; k < row.size(); ++k) sum += row[k] * coefficients_[k];
  return sum;
}

long double TrendSurfaceOracle::Leverage(double x, double y) const {
  const auto row = Row(x, y);
  long double sum = 0.0L;
  for (size_t p = 0; p < row.size(); ++p) {
    for (size_t q = 0; q < row.size(); ++q) sum += row[p] * inverse_[p][q] * row[q];
  }
  return sum;
}

}  // namespace qe_test
