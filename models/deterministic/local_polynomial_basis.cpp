/*
 * Evaluates two families of 2D polynomials: plain monomials, and combinations of them that are
 * orthonormal under a tapered kernel on a disc. The monomial basis needs no preparation, while the
 * orthonormal one must have Build succeed before Evaluate gives the full basis. Build tabulates
 * disc moments, solves one Gram system per basis function and stores its coefficients as a row;
 * Evaluate then sums those rows over the monomials.
 */
#include "models/deterministic/local_polynomial_basis.h"

#include <cmath>
#include <new>

#include "models/deterministic/kernel_weight.h"
#include "models/deterministic/sparse_symmetric_solver.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Degree 2 gives 3 * 4 / 2 = 6 terms; a negative degree gives an empty basis.
int CountOf(int degree) { return degree < 0 ? 0 : (degree + 1) * (degree + 2) / 2; }

}  // namespace

MonomialBasis2D::MonomialBasis2D(int degree) : degree_(degree), count_(CountOf(degree)) {}

void MonomialBasis2D::Evaluate(double* out, double x, double y) const {
  // Powers by repeated multiplication; term y^j x^(d-j).
  double px[64], py[64];
  const int n = degree_ < 63 ? degree_ : 63;
  px[0] = 1.0;
  py[0] = 1.0;
  for (int k = 1; k <= n; ++k) {
    px[k] = px[k - 1] * x;
    py[k] = py[k - 1] * y;
  }
  int m = 0;
  for (int d = 0; d <= n; ++d) {
    // Terms go by rising total degree, so degree 2 writes 1, x, y, x^2, xy, y^2.
    // OrthonormalBasis2D lists its exponents in the same order.
    for (int j = 0; j <= d; ++j) out[m++] = py[j] * px[d - j];
  }
}

std::unique_ptr<LocalPolynomialBasis2D> MonomialBasis2D::Clone() const {
  // A failed allocation yields a null pointer, so callers must test the result.
  return std::unique_ptr<LocalPolynomialBasis2D>(new (std::nothrow) MonomialBasis2D(*this));
}

OrthonormalBasis2D::OrthonormalBasis2D(double r0, double r1, eWeightFunctionID kernel, double bandwidth)
    : r0_(r0), r1_(r1), kernel_(kernel), bandwidth_(bandwidth) {}

bool OrthonormalBasis2D::Build(int degree) {
  try {
    exponents_.clear();
    for (int k = 0; k <= degree; ++k) {
      for (int j = 0; j <= k; ++j) exponents_.emplace_back(k - j, j);
    }
    rows_.clear();
    degree_ = degree;
    count_ = static_cast<int>(exponents_.size());
    // Rows start empty and are filled one by one, so a Build that fails midway leaves the later
    // ones empty, which Evaluate skips.
    rows_.resize(static_cast<size_t>(count_));
    // The disc moments M[a][b] of x^a y^b, each integrated once.
    const int side = 2 * (degree < 0 ? 0 : degree) + 1;
    // Products of two basis monomials reach exponent 2 * degree, so degree 2 needs a 5 by 5 table.
    std::vector<double> moments(static_cast<size_t>(side) * static_cast<size_t>(side));
    auto M = [&](int a, int b) -> double& { return moments[static_cast<size_t>(a) * side + static_cast<size_t>(b)]; };
    for (int a = 0; a < side; ++a) {
      for (int b = 0; b <= a; ++b) {
        M(a, b) = KernelDiscMoment(a, b, kernel_, r1_, bandwidth_, r0_);
        // Disc, kernel and taper depend on the radius alone, so swapping x and y leaves the moment
        // unchanged and one integration serves both entries.
        M(b, a) = M(a, b);
      }
    }
    SparseRowList gram;
    std::vector<int32_t> columns;
    std::vector<double> values, rhs, work;
    for (int i = 0; i < count_; ++i) {
      // The Gram matrix of the monomials 0..i; odd moments are exact zeros
      // and are left out, the diagonal is always stored.
      gram.Clear();
      // Only the lower triangle is stored, each row with rising columns and its diagonal last.
      for (int a = 0; a <= i; ++a) {
        columns.clear();
        values.clear();
        const auto [pa, qa] = exponents_[static_cast<size_t>(a)];
        for (int b = 0; b < a; ++b) {
          const auto [pb, qb] = exponents_[static_cast<size_t>(b)];
          const double v = M(pa + pb, qa + qb);
          if (v != 0.0) {
            columns.push_back(b);
            values.push_back(v);
          }
        }
        columns.push_back(a);
        values.push_back(M(2 * pa, 2 * qa));
        gram.AppendRow(columns.data(), values.data(), static_cast<int32_t>(columns.size()));
      }
      const int n = i + 1;
      rhs.assign(static_cast<size_t>(n), 0.0);
      // Solving against the last unit vector gives a polynomial whose inner product with each
      // monomial before i is 0. Earlier basis functions use just those monomials, so it is
      // orthogonal to them too.
      rhs[static_cast<size_t>(i)] = 1.0;
      work.assign(4 * static_cast<size_t>(n), 0.0);
      std::vector<double> c(static_cast<size_t>(n));
      if (SparseSymmetricSolve(c.data(), gram, rhs.data(), work.data(), n, 3 * n, 1e-14) != kSuccess) return false;
      // The squared norm is c^T M c; each off-diagonal pair is visited once and therefore counted
      // twice.
      double norm2 = 0.0;
      for (int a = 0; a <= i; ++a) {
        const auto [pa, qa] = exponents_[static_cast<size_t>(a)];
        double term = c[static_cast<size_t>(a)] * c[static_cast<size_t>(a)] * M(2 * pa, 2 * qa);
        for (int b = 0; b < a; ++b) {
          const auto [pb, qb] = exponents_[static_cast<size_t>(b)];
          term += 2.0 * c[static_cast<size_t>(a)] * c[static_cast<size_t>(b)] * M(pa + pb, qa + qb);
        }
        norm2 += term;
      }
      // Dividing by the norm makes the weighted mean of the squared polynomial over the disc 1.
      const double scale = 1.0 / std::sqrt(norm2);
      for (double& v : c) v *= scale;
      rows_[static_cast<size_t>(i)] = std::move(c);
    }
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

void OrthonormalBasis2D::Evaluate(double* out, double x, double y) const {
  for (int r = 0; r < count_; ++r) out[r] = 0.0;
  for (int m = 0; m < count_; ++m) {
    const auto [a, b] = exponents_[static_cast<size_t>(m)];
    double monomial = 1.0;
    for (int k = 0; k < a; ++k) monomial *= x;
    for (int k = 0; k < b; ++k) monomial *= y;
    // Row r holds r + 1 coefficients, so monomial m contributes to rows m and up; starting lower
    // would read past a row's end.
    for (int r = m; r < count_; ++r) {
      const std::vector<double>& row = rows_[static_cast<size_t>(r)];
      if (row.empty()) continue;
      out[r] += row[static_cast<size_t>(m)] * monomial;
    }
  }
}

std::unique_ptr<LocalPolynomialBasis2D> OrthonormalBasis2D::Clone() const {
  // Copying the exponent and row vectors can throw as well as the allocation itself, so both
  // failures end as a null pointer.
  try {
    return std::unique_ptr<LocalPolynomialBasis2D>(new OrthonormalBasis2D(*this));
  } catch (...) {
    ResetFloatingPointUnit();
    return nullptr;
  }
}

}  // namespace qe_ns
