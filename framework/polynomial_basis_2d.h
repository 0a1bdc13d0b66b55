// PolynomialBasis2D: the row operations of a polynomial fit in two
// coordinates, every monomial of total degree up to the status's power p.
//
// With x = (X - cx) s and y = (Y - cy) s the terms are listed by total degree
// d = 0..p and within a degree by increasing power of y:
//   1, x, y, x^2, x y, y^2, x^3, x^2 y, ...
// so term d (d + 1) / 2 + j is x^(d - j) y^j. This is also the order of the
// coefficients the global polynomial model reports.
//
// Every operation builds the row in the status (prepared for the fit's power
// and term count) from powers formed by multiplication only, and reads or
// writes only the fit state and status it is given. Summation orders are
// fixed (left to right over the terms) so that results do not depend on the
// caller.
#pragma once

#include <cstdint>

#include "framework/polynomial_fit_state.h"
#include "framework/polynomial_fit_status.h"
#include "runtime/dense_matrix.h"

namespace qe_ns {

struct PolynomialBasis2D {
  static constexpr int kDimensions = 2;

  // The powers px, py of the scaled offsets up to the status's power, then
  // the row r of (p + 1)(p + 2) / 2 monomials.
  static void FillRow(GPI2Status& status, const double* location, const double* centre, double scale) {
    const int32_t power = status.prepared_power;
    const double dx = (location[0] - centre[0]) * scale;
    const double dy = (location[1] - centre[1]) * scale;
    double* px = status.px;
    double* py = status.py;
    px[0] = 1.0;
    py[0] = 1.0;
    for (int32_t k = 1; k <= power; ++k) {
      px[k] = px[k - 1] * dx;
      py[k] = py[k - 1] * dy;
    }
    double* r = status.r;
    int32_t i = 0;
    for (int32_t d = 0; d <= power; ++d) {
      for (int32_t j = 0; j <= d; ++j) r[i++] = py[j] * px[d - j];
    }
  }

  // Adds one observation of weight w and centred value v; a negative w takes
  // it back out. Only the lower triangle is accumulated.
  static void AccumulateRow(GPI2Status& status, PolynomialFitState& fit, const double* location,
                            const double* centre, double w, double v, double scale) {
    const int32_t n = fit.n;
    FillRow(status, location, centre, scale);
    const double* r = status.r;
    fit.w += w;
    for (int32_t i = 0; i < n; ++i) {
      const double t = r[i] * w;
      double* row = fit.a[i];
      for (int32_t j = 0; j <= i; ++j) row[j] += r[j] * t;
      fit.b[i] += t * v;
    }
  }

  // The centred value sum_k c_k r_k.
  static double Evaluate(GPI2Status& status, const PolynomialFitState& fit, const double* location,
                         const double* centre, double scale) {
    const int32_t n = fit.n;
    FillRow(status, location, centre, scale);
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) sum += status.r[k] * fit.c[k];
    return sum;
  }

  // r^T A^-1 r through the eigen-decomposition of the scaled normal matrix,
  // over the weight total: the leverage of the location. Never negative (a
  // sum that is not positive, or NaN, gives 0).
  static double VarianceFactor(GPI2Status& status, const PolynomialFitState& fit, const double* location,
                               const double* centre, double scale) {
    const int32_t n = fit.n;
    FillRow(status, location, centre, scale);
    for (int32_t k = 0; k < n; ++k) status.u[k] = status.r[k] * fit.s[k];
    const auto count = static_cast<uint32_t>(n);
    MatrixTimesVector(status.t, fit.v, status.u, count, count);
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) sum += status.t[k] * status.t[k] / fit.lambda[k];
    const double q = sum / fit.w;
    return q > 0.0 ? q : 0.0;
  }

  // Squared distance of a location from the centre.
  static double SquaredDistance(const double* location, const double* centre) {
    const double dx = location[0] - centre[0];
    const double dy = location[1] - centre[1];
    return dx * dx + dy * dy;
  }
};

}  // namespace qe_ns
