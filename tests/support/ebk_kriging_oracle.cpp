#include "support/ebk_kriging_oracle.h"

#include <cmath>
#include <stdexcept>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "runtime/matern_tables.h"
#include "support/long_double_solve.h"
#include "support/matern_reference.h"

namespace qe_test {
namespace {

long double Distance(const SubsetPoints& p, size_t i, long double x, long double y) {
  const long double dx = static_cast<long double>(p.x[i]) - x;
  const long double dy = static_cast<long double>(p.y[i]) - y;
  return std::sqrt(dx * dx + dy * dy);
}

long double Factor(const SubsetPoints& p, size_t i) {
  return p.varianceFactors.empty() ? 1.0L : static_cast<long double>(p.varianceFactors[i]);
}

// The Matérn correlation with the scale that puts the level at h = a: the
// engine's single-precision table factor where it uses one (general
// smoothness of the practical range, every half-value form), else the exact
// root of the closed forms.
long double Matern(long double h, long double a, long double nu, bool halfValue) {
  if (h == 0.0L) return 1.0L;
  const bool closed = nu == 0.5L || nu == 1.5L || nu == 2.5L || nu == 3.5L;
  long double s = 0.0L;
  if (halfValue) {
    s = qe_ns::MaternScaleFactor(qe_ns::MaternScaleTables::HalfValue(), static_cast<float>(nu));
  } else if (closed) {
    s = std::exp(qe_test::MaternLogRoot(nu, 0.05L));
  } else {
    s = qe_ns::MaternScaleFactor(qe_ns::MaternScaleTables::PracticalRange(), static_cast<float>(nu));
  }
  const long double y = s * h / a;
  return std::pow(2.0L, 1.0L - nu) / boost::math::tgamma(nu) * std::pow(y, nu) * boost::math::cyl_bessel_k(nu, y);
}

long double Covariance(int32_t kind, long double h, long double a, long double b) {
  switch (kind) {
    case 7:
      return Matern(h, a, 1.0L, false);
    case 8:
      return Matern(h, a, b, false);
    case 9:
      return Matern(h, a, 0.5L, true);
    case 10:
      return Matern(h, a, 1.0L, true);
    case 11:
      return Matern(h, a, b, true);
    default:
      return KindCovariance(kind, h, a, b);
  }
}

}  // namespace

KrigedValue UniversalKriging(const SubsetPoints& points, double x0, double y0, int32_t kind, long double a,
                             long double b, long double nugget, long double partialSill, uint32_t trendTerms) {
  const size_t n = points.x.size();
  const size_t m = n + trendTerms;
  LongDoubleMatrix sys(m, std::vector<long double>(m, 0.0L));
  std::vector<long double> rhs(m, 0.0L);
  auto design = [&](long double x, long double y) {
    std::vector<long double> d = {1.0L, x, y};
    d.resize(trendTerms);
    return d;
  };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const long double h = Distance(points, i, points.x[j], points.y[j]);
      sys[i][j] = partialSill * Covariance(kind, h, a, b) + (i == j ? nugget * Factor(points, i) : 0.0L);
    }
    const std::vector<long double> d = design(points.x[i], points.y[i]);
    for (size_t k = 0; k < trendTerms; ++k) sys[i][n + k] = sys[n + k][i] = d[k];
    rhs[i] = partialSill * Covariance(kind, Distance(points, i, x0, y0), a, b);
  }
  const std::vector<long double> d0 = design(x0, y0);
  for (size_t k = 0; k < trendTerms; ++k) rhs[n + k] = d0[k];
  std::vector<long double> w;
  if (!SolveLongDouble(sys, rhs, &w)) throw std::runtime_error("singular kriging system");
  KrigedValue r{0.0L, partialSill * Covariance(kind, 0.0L, a, b)};
  for (size_t i = 0; i < n; ++i) r.value += w[i] * static_cast<long double>(points.values[i]);
  for (size_t i = 0; i < m; ++i) r.variance -= w[i] * rhs[i];
  return r;
}

KrigedValue SimpleKriging(const SubsetPoints& points, double x0, double y0, int32_t kind, long double a, long double b,
                          long double nugget, long double partialSill, long double mean) {
  const size_t n = points.x.size();
  LongDoubleMatrix sys(n, std::vector<long double>(n, 0.0L));
  std::vector<long double> rhs(n, 0.0L);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const long double h = Distance(points, i, points.x[j], points.y[j]);
      sys[i][j] = partialSill * Covariance(kind, h, a, b) + (i == j ? nugget * Factor(points, i) : 0.0L);
    }
    rhs[i] = partialSill * Covariance(kind, Distance(points, i, x0, y0), a, b);
  }
  std::vector<long double> w;
  if (!SolveLongDouble(sys, rhs, &w)) throw std::runtime_error("singular kriging system");
  KrigedValue r{mean, partialSill * Covariance(kind, 0.0L, a, b)};
  for (size_t i = 0; i < n; ++i) {
    r.value += w[i] * (static_cast<long double>(points.values[i]) - mean);
    r.variance -= w[i] * rhs[i];
  }
  return r;
}

}  // namespace qe_test
