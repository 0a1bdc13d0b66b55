/*
 * Builds float subsets for the fit and computes, in long double, the quantities a fit can be
 * compared with. KindCovariance feeds ModelCovariance, whose matrix goes into the likelihoods and
 * the trend estimate. The restricted likelihood projects the trend out and then calls the Gaussian
 * one on the smaller system. Coordinates are rounded to float before they enter a design or a lag,
 * so both sides start from the same points. Matrices that cannot be factorised or solved raise
 * std::invalid_argument.
 */
#include "support/ebk_subset.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "models/ebk/fit/data_grid_adapter.h"
#include "support/long_double_solve.h"
#include "support/matern_reference.h"
#include "support/matrix_values.h"

namespace qe_test {
namespace {

// Cholesky factor L of a positive definite matrix; false when not.
bool Cholesky(const LongDoubleMatrix& a, LongDoubleMatrix* l) {
  // Works row by row, because entry (i, j) needs the finished entries to its left in rows i and j.
  // Only the lower triangle of the input is read. The matrix {{4, 2}, {2, 5}} gives rows {2, 0}
  // and {1, 2}.
  const size_t n = a.size();
  l->assign(n, std::vector<long double>(n, 0.0L));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      long double s = a[i][j];
      for (size_t k = 0; k < j; ++k) s -= (*l)[i][k] * (*l)[j][k];
      if (i == j) {
        // The negated comparison also rejects a NaN pivot, which s <= 0 would let through.
        if (!(s > 0.0L)) return false;
        (*l)[i][i] = std::sqrt(s);
      } else {
        (*l)[i][j] = s / (*l)[j][j];
      }
    }
  }
  return true;
}

// The correlation is 2^(1-nu) / Γ(nu) · y^nu · K_nu(y) with y = s x, where s makes it equal to
// level at x = 1. For nu = 0.5 it reduces to exp(-y), so level 0.5 gives s = ln 2 and a value of
// 0.25 at x = 2.
long double MaternCorrelation(long double x, long double nu, long double level) {
  // At 0 the Bessel factor is infinite while the power is 0, so the limit 1 is returned directly.
  if (x == 0.0L) return 1.0L;
  // The scale that puts the level at x = 1.
  const long double s = std::exp(MaternLogRoot(nu, level));
  const long double y = s * x;
  return std::pow(2.0L, 1.0L - nu) / boost::math::tgamma(nu) * std::pow(y, nu) * boost::math::cyl_bessel_k(nu, y);
}

}  // namespace

// Kinds 1 to 5 start from 0 at lag 0 (the power kinds for positive a), while the correlation kinds
// from 6 on start from 1. In kinds 4 and 5, b blends a thin-plate term with a linear or power
// term: b = 0 leaves only the thin plate, b = 1 only the other. From kind 6 on, a is a length that
// divides h.
long double KindCovariance(int32_t kind, long double h, long double a, long double b) {
  // The logarithm of 0 is minus infinity and its product with 0 would be NaN, so the limit 0 is
  // set by hand.
  const long double thinPlate = h == 0.0L ? 0.0L : h * h * std::log(h);
  switch (kind) {
    case 4:
      return (1.0L - b) * thinPlate - b * h;
    case 5:
      return (1.0L - b) * thinPlate - b * std::pow(h, a);
    case 1:
      return -h;
    case 2:
      return -std::pow(h, a);
    case 3:
      return h == 0.0L ? 0.0L : h * h * std::log(h);
    case 6:
      // At h = a this is exp(-3), about 0.0498, close to but not the same as the exact 0.05 that
      // kinds 7 and 8 reach there.
      return std::exp(-3.0L * h / a);
    case 7:
      return MaternCorrelation(h / a, 1.0L, 0.05L);
    case 8:
      return MaternCorrelation(h / a, b, 0.05L);
    case 9:
      // From here on the level is 0.5, so a is the distance at which the correlation has fallen to
      // one half.
      return MaternCorrelation(h / a, 0.5L, 0.5L);
    case 10:
      return MaternCorrelation(h / a, 1.0L, 0.5L);
    case 11:
      return MaternCorrelation(h / a, b, 0.5L);
    default:
      // An unsupported kind throws, so it cannot pass for a covariance of 0.
      throw std::invalid_argument("no long-double covariance for this kind");
  }
}

// Each point takes x, y and then noise from one generator, so reordering the draws changes the
// data of every seed. Positions are divided by extent before the sine and cosine, whose arguments
// stay within ±1.5 and ±1, so the smooth field has the same shape at any extent.
SubsetPoints RandomSubset(uint32_t n, double extent, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5 * extent, 0.5 * extent);
  std::normal_distribution<double> noise(0.0, 0.3);
  SubsetPoints p;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = u(rng);
    const double y = u(rng);
    p.x.push_back(x);
    p.y.push_back(y);
    p.values.push_back(10.0 + std::sin(x / extent * 3.0) + std::cos(y / extent * 2.0) + noise(rng));
  }
  return p;
}

// The data must be filled before the whitening runs, since that reads the coordinates and the
// inverse square roots from it. A whitening failure does not throw; it is kept for
// WhiteningCode().
EbkSubset::EbkSubset(qe_ns::ContextSlot& slot, const SubsetPoints& points, int32_t dataType)
    : points_(points), whitening_(slot, qe_ns::DataGridAdapterFor<float>(dataType, 2)) {
  const uint32_t n = static_cast<uint32_t>(points.x.size());
  std::vector<float> xy;
  for (uint32_t i = 0; i < n; ++i) {
    xy.push_back(static_cast<float>(points.x[i]));
    xy.push_back(static_cast<float>(points.y[i]));
  }
  data_.coordinates = MakeMatrix<float>(slot, n, 2, xy);
  data_.values = MakeVector<float>(slot, std::vector<float>(points.values.begin(), points.values.end()));
  // Without factors the vector keeps its default state, which stands for an unweighted subset.
  if (!points.varianceFactors.empty()) {
    data_.varianceFactors = MakeVector<float>(
        slot, std::vector<float>(points.varianceFactors.begin(), points.varianceFactors.end()));
  }
  whiteningCode_ = qe_ns::WhitenByEigen<float>(whitening_, data_.coordinates, data_.GetInverseSqrtVector(), 1000.0f);
}

LongDoubleMatrix EbkSubset::Design() const {
  const uint32_t k = whitening_.adapter->TermCount();
  LongDoubleMatrix x(points_.x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The fit's centre is 0 and its scale 1: the raw float coordinates.
    const long double px = static_cast<float>(points_.x[i]);
    // The cast to float comes first so that the rounding of the fit's input is reproduced; the
    // products below are then formed in long double.
    const long double py = static_cast<float>(points_.y[i]);
    std::vector<long double> row = {1.0L, px, py, px * px, px * py, py * py};
    // The full quadratic row is cut to the adapter's term count: 1 leaves the constant, 3 leaves
    // 1, x, y.
    row.resize(k);
    x[i] = row;
  }
  return x;
}

LongDoubleMatrix ModelCovariance(const SubsetPoints& points, int32_t kind, long double a, long double b,
                                 long double nugget, long double partialSill) {
  const size_t n = points.x.size();
  LongDoubleMatrix s(n, std::vector<long double>(n, 0.0L));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // Both coordinates are rounded to float, but the subtraction is done in long double, so the
      // lag adds no float rounding of its own.
      const long double dx = static_cast<float>(points.x[i]) - static_cast<long double>(static_cast<float>(points.x[j]));
      const long double dy = static_cast<float>(points.y[i]) - static_cast<long double>(static_cast<float>(points.y[j]));
      long double g = partialSill * KindCovariance(kind, std::sqrt(dx * dx + dy * dy), a, b);
      if (!points.varianceFactors.empty()) {
        // Only the structured part is weighted; the nugget is added afterwards unscaled. Factors 4
        // and 9 divide the covariance of their pair by 6.
        g /= std::sqrt(static_cast<long double>(points.varianceFactors[i]) * points.varianceFactors[j]);
      }
      s[i][j] = g + (i == j ? nugget : 0.0L);
    }
  }
  return s;
}

// Forward substitution solves L z = y, so the quadratic form is the sum of z² and no inverse is
// needed. The log determinant is twice the sum of the logs of the diagonal of L. For Σ = {{4}} and
// y = {2}, z is 1 and the result is -(ln 2π + ln 4 + 1) / 2, about -2.112.
long double GaussianLogLikelihood(const LongDoubleMatrix& sigma, const std::vector<long double>& y) {
  LongDoubleMatrix l;
  if (!Cholesky(sigma, &l)) throw std::invalid_argument("covariance not positive definite");
  const size_t n = y.size();
  std::vector<long double> z(n);
  long double logDet = 0.0L;
  long double q = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    long double s = y[i];
    for (size_t k = 0; k < i; ++k) s -= l[i][k] * z[k];
    z[i] = s / l[i][i];
    q += z[i] * z[i];
    logDet += 2.0L * std::log(l[i][i]);
  }
  const long double twoPi = 6.283185307179586476925286766559L;
  return -0.5L * (static_cast<long double>(n) * std::log(twoPi) + logDet + q);
}

long double RestrictedLogLikelihood(const LongDoubleMatrix& sigma, const LongDoubleMatrix& x,
                                    const std::vector<long double>& y) {
  const size_t n = y.size();
  const size_t p = x[0].size();
  // An orthonormal basis: the columns of X, then the unit vectors, by
  // modified Gram-Schmidt; the vectors after the first p span the complement.
  std::vector<std::vector<long double>> basis;
  auto add = [&](std::vector<long double> v) {
    // Each projection is taken from the vector as already reduced by the earlier ones, which loses
    // less orthogonality to rounding than projecting the original.
    for (const auto& b : basis) {
      long double d = 0.0L;
      for (size_t i = 0; i < n; ++i) d += b[i] * v[i];
      for (size_t i = 0; i < n; ++i) v[i] -= d * b[i];
    }
    long double norm = 0.0L;
    for (long double e : v) norm += e * e;
    norm = std::sqrt(norm);
    // A remainder this short means the vector depends on the basis so far. Normalising it would
    // only magnify rounding noise, so it is dropped.
    if (norm < 1e-9L) return;
    for (long double& e : v) e /= norm;
    basis.push_back(v);
  };
  for (size_t j = 0; j < p; ++j) {
    std::vector<long double> c(n);
    for (size_t i = 0; i < n; ++i) c[i] = x[i][j];
    add(c);
  }
  // A dropped trend column leaves fewer than p vectors, which also happens when there are fewer
  // points than terms. The split at index p below relies on this check.
  if (basis.size() != p) throw std::invalid_argument("degenerate trend design");
  // Unit vectors are tried until n vectors exist. With n = 3 and a constant trend, the first two
  // complete the basis and the third is not tried.
  for (size_t e = 0; e < n && basis.size() < n; ++e) {
    std::vector<long double> u(n, 0.0L);
    u[e] = 1.0L;
    add(u);
  }
  // With B holding the last n - p basis vectors, this forms Bᵀ Σ B and Bᵀ y. The columns of X are
  // orthogonal to B, so adding a trend to y leaves the result unchanged up to rounding.
  const size_t m = n - p;
  LongDoubleMatrix reduced(m, std::vector<long double>(m, 0.0L));
  std::vector<long double> yr(m, 0.0L);
  for (size_t a = 0; a < m; ++a) {
    const auto& ua = basis[p + a];
    for (size_t i = 0; i < n; ++i) yr[a] += ua[i] * y[i];
    for (size_t b = 0; b < m; ++b) {
      const auto& ub = basis[p + b];
      long double s = 0.0L;
      for (size_t i = 0; i < n; ++i) {
        long double r = 0.0L;
        for (size_t j = 0; j < n; ++j) r += sigma[i][j] * ub[j];
        s += ua[i] * r;
      }
      reduced[a][b] = s;
    }
  }
  return GaussianLogLikelihood(reduced, yr);
}

std::vector<long double> GlsTrend(const LongDoubleMatrix& sigma, const LongDoubleMatrix& x,
                                  const std::vector<long double>& y) {
  const size_t n = y.size();
  const size_t p = x[0].size();
  // Σ⁻¹ X and Σ⁻¹ y column by column.
  LongDoubleMatrix sx(n, std::vector<long double>(p));
  for (size_t j = 0; j < p; ++j) {
    std::vector<long double> c(n), r;
    for (size_t i = 0; i < n; ++i) c[i] = x[i][j];
    if (!SolveLongDouble(sigma, c, &r)) throw std::invalid_argument("singular covariance");
    for (size_t i = 0; i < n; ++i) sx[i][j] = r[i];
  }
  LongDoubleMatrix a(p, std::vector<long double>(p, 0.0L));
  std::vector<long double> rhs(p, 0.0L);
  for (size_t j = 0; j < p; ++j) {
    for (size_t k = 0; k < p; ++k) {
      for (size_t i = 0; i < n; ++i) a[j][k] += x[i][j] * sx[i][k];
    }
    // Σ is symmetric, so (Σ⁻¹ X)ᵀ y equals Xᵀ Σ⁻¹ y and no further solve is needed.
    for (size_t i = 0; i < n; ++i) rhs[j] += sx[i][j] * y[i];
  }
  std::vector<long double> beta;
  if (!SolveLongDouble(a, rhs, &beta)) throw std::invalid_argument("singular trend system");
  std::vector<long double> t(n, 0.0L);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < p; ++j) t[i] += x[i][j] * beta[j];
  }
  return t;
}

// The logs are added instead of forming mantissa · 2^exponent, which could overflow. Exponent 3
// with mantissa 0.5 gives ln 4. The mantissa must be positive.
long double LogOf(int32_t exponent, float mantissa) {
  return std::log(static_cast<long double>(mantissa)) + exponent * 0.693147180559945309417232121458L;
}

}  // namespace qe_test
