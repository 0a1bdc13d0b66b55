#include "models/kriging/hermite_expansion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/dense_matrix.h"
#include "runtime/lazy_static_guard.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 1 / sqrt(2 pi), the standard normal density at 0.
constexpr double kInvSqrt2Pi = 0.3989422804014327;

// sqrt(k) and -1/sqrt(k) for k = 1 .. kHermiteTableSize - 1 (entry 0 is 0),
// the factors of the recurrence.
struct HermiteTables {
  double sqrtK[kHermiteTableSize];
  double negInvSqrtK[kHermiteTableSize];

  HermiteTables() {
    sqrtK[0] = 0.0;
    negInvSqrtK[0] = 0.0;
    for (int32_t k = 1; k < kHermiteTableSize; ++k) {
      sqrtK[k] = std::sqrt(static_cast<double>(k));
      negInvSqrtK[k] = -1.0 / sqrtK[k];
    }
  }
};

LazyStaticGuard<HermiteTables> g_tables;

const HermiteTables& Tables() { return g_tables.Get(); }

double Density(double y) { return kInvSqrt2Pi * std::exp(-y * y / 2.0); }

// H_n from H_{n-1} and H_{n-2} (n >= 2).
inline double NextHermite(const HermiteTables& t, int32_t n, double y, double h1, double h2) {
  return (y * h1 + t.sqrtK[n - 1] * h2) * t.negInvSqrtK[n];
}

std::unique_ptr<double[]> NewCoefficients(int32_t count) {
  if (count < 1 || count > kHermiteTableSize) return nullptr;
  return std::unique_ptr<double[]>(new (std::nothrow) double[static_cast<size_t>(count)]);
}

}  // namespace

double HermiteValue(int32_t n, double y) {
  if (n < 0 || n >= kHermiteTableSize) return kNaN;
  if (n == 0) return 1.0;
  const HermiteTables& t = Tables();
  double h2 = 1.0;
  double h1 = -y;
  for (int32_t k = 2; k <= n; ++k) {
    const double h = NextHermite(t, k, y, h1, h2);
    h2 = h1;
    h1 = h;
  }
  return h1;
}

std::unique_ptr<double[]> IndicatorHermiteCoefficients(int32_t count, double y) {
  std::unique_ptr<double[]> c = NewCoefficients(count);
  if (c == nullptr) return nullptr;
  const HermiteTables& t = Tables();
  c[0] = Laplace(y);
  const double g = Density(y);
  double h2 = 0.0;  // H_{n-2}
  double h1 = 1.0;  // H_{n-1}
  for (int32_t n = 1; n < count; ++n) {
    c[n] = g * h1 / t.sqrtK[n];
    const double h = n == 1 ? -y : NextHermite(t, n, y, h1, h2);
    h2 = h1;
    h1 = h;
  }
  return c;
}

std::unique_ptr<double[]> LognormalHermiteCoefficients(int32_t count, double mu, double sigma) {
  std::unique_ptr<double[]> c = NewCoefficients(count);
  if (c == nullptr) return nullptr;
  const HermiteTables& t = Tables();
  c[0] = std::exp(mu + sigma * sigma / 2.0);
  for (int32_t n = 1; n < count; ++n) c[n] = -c[n - 1] * sigma / t.sqrtK[n];
  return c;
}

std::unique_ptr<double[]> TabulatedHermiteCoefficients(int32_t count, const double* intercepts,
                                                       const double* slopes, const double* breakpoints,
                                                       int32_t pieceCount) {
  if (pieceCount < 1 || intercepts == nullptr || slopes == nullptr) return nullptr;
  if (pieceCount > 1 && breakpoints == nullptr) return nullptr;
  std::unique_ptr<double[]> c = NewCoefficients(count);
  if (c == nullptr) return nullptr;
  const HermiteTables& t = Tables();
  const double* a = intercepts;
  const double* b = slopes;
  const double* s = breakpoints;
  const size_t nb = static_cast<size_t>(pieceCount - 1);

  // The exact mean, by breakpoints.
  c[0] = a[pieceCount - 1];
  for (size_t k = 0; k < nb; ++k) {
    c[0] += (a[k] - a[k + 1]) * Laplace(s[k]) + (b[k + 1] - b[k]) * Density(s[k]);
  }
  if (count == 1) return c;

  // Per breakpoint: the density and H_{m-1}, H_{m-2} at it. An end where the
  // density vanishes (an infinite breakpoint, or one far out) contributes 0,
  // the limit of every H g term there.
  std::unique_ptr<double[]> work(nb == 0 ? nullptr : new (std::nothrow) double[3 * nb]);
  if (nb != 0 && work == nullptr) return nullptr;
  double* g = work.get();
  double* h1 = g + nb;  // H_{m-1}(s_k)
  double* h2 = h1 + nb;  // H_{m-2}(s_k)
  for (size_t k = 0; k < nb; ++k) {
    g[k] = Density(s[k]);
    h1[k] = 1.0;
    h2[k] = 0.0;
  }

  // Values at the end of a piece: [H_{m-1} g], [y H_{m-1} g] and, for the
  // slope part, the integral of H_{m-1} g up to the end ([H_{m-2} g] /
  // sqrt(m - 1), or Phi for m = 1). Index -1 is -infinity, nb is +infinity.
  struct End {
    double hg;
    double yhg;
    double lower;
  };
  for (int32_t m = 1; m < count; ++m) {
    auto at = [&](ptrdiff_t k) -> End {
      if (k < 0) return {0.0, 0.0, 0.0};
      if (static_cast<size_t>(k) >= nb) return {0.0, 0.0, m == 1 ? 1.0 : 0.0};
      const size_t i = static_cast<size_t>(k);
      if (m == 1) {
        const double phi = Laplace(s[i]);
        if (g[i] == 0.0) return {0.0, 0.0, phi};
        return {g[i], s[i] * g[i], phi};
      }
      if (g[i] == 0.0) return {0.0, 0.0, 0.0};
      const double hg = h1[i] * g[i];
      return {hg, s[i] * hg, h2[i] * g[i] / t.sqrtK[m - 1]};
    };
    // Summed piece by piece: the constant part a_j [H_{m-1} g] / sqrt(m), the
    // slope part b_j ([y H_{m-1} g] - integral of H_{m-1} g) / sqrt(m).
    double sum = 0.0;
    End lo = at(-1);
    for (int32_t j = 0; j < pieceCount; ++j) {
      const End hi = at(j);
      const double constantPart = a[j] * (hi.hg - lo.hg) / t.sqrtK[m];
      const double slopePart = b[j] * ((hi.yhg - lo.yhg) - (hi.lower - lo.lower)) / t.sqrtK[m];
      sum += constantPart + slopePart;
      lo = hi;
    }
    c[m] = sum;
    // Move every breakpoint to the next order.
    for (size_t k = 0; k < nb; ++k) {
      const double next = m == 1 ? -s[k] : NextHermite(t, m, s[k], h1[k], h2[k]);
      h2[k] = h1[k];
      h1[k] = next;
    }
  }
  return c;
}

double HermiteExplainedVarianceBound(const double* const* m, const double* w, int32_t n) {
  double u = 0.0;
  double v = 1.0;
  for (int32_t k = 1; k < n; ++k) {
    double mx = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    for (int32_t j = 0; j < k; ++j) {
      const double e = std::fabs(m[k][j]);
      mx = std::max(mx, e);
      s1 += e;
      s2 += m[k][j] * m[k][j];
    }
    const double d = v - u;
    const double den = 1.0 - (d * s2 + u * s1 * s1);
    if (!(den > FLT_MIN)) {
      u = kNaN;
      v = kNaN;
      break;
    }
    const double t = d * mx + u * s1;
    const double e = t / den;
    const double nextU = std::max(u + e * t, e);
    const double nextV = std::max(v + e * t, 1.0 / den);
    u = nextU;
    v = nextV;
  }
  if (!std::isfinite(u) || !std::isfinite(v)) return 1.0;
  double sumSquares = 0.0;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    sumSquares += w[i] * w[i];
    sum += w[i];
  }
  const double bound = (v - u) * sumSquares + u * sum * sum;
  // A NaN from non-finite w is no bound at all.
  return bound < 1.0 ? bound : 1.0;
}

int HermiteTermCount(int32_t* termCount, const double* const* a, const double* b, const double* const* r,
                     const double* rVector, int32_t n, const double* c, int32_t count, double residual,
                     double tolerance) {
  *termCount = count;
  if (n <= 0) {
    *termCount = 1;
    return kSuccess;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      // Written so that a NaN correlation is refused as well.
      if (!(std::fabs(a[i][j]) < 1.0) || !(std::fabs(r[i][j]) < 1.0)) return kUnspecifiedError;
    }
  }
  const uint32_t un = static_cast<uint32_t>(n);
  double** m = AllocRowMatrix(un, un);
  std::unique_ptr<double[]> w(new (std::nothrow) double[un]);
  if (m == nullptr || w == nullptr) {
    FreeRowMatrix(m);
    return kNotEnoughMemory;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < n; ++j) m[i][j] = a[i][j];
    w[i] = std::fabs(b[i]);
  }
  const double threshold = residual * tolerance;
  double v = residual;
  for (int32_t order = 1; order + 1 < count; ++order) {
    if (HermiteExplainedVarianceBound(m, w.get(), n) * v < threshold) {
      *termCount = order + 1;
      break;
    }
    v -= c[order] * c[order];
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        if (i != j) m[i][j] *= r[i][j];
      }
      w[i] *= std::fabs(rVector[i]);
    }
  }
  FreeRowMatrix(m);
  return kSuccess;
}

}  // namespace qe_ns
