// PolynomialBasis1D: the row operations of a polynomial fit in one
// coordinate, with the basis 1, u, u^2, ..., u^(n-1) for u = (x - cx) * s.
//
// Every operation builds the row in the status's r (prepared for the fit's
// term count) and reads or writes only the fit state and status it is given.
// Summation orders are fixed (left to right over the terms) so that results
// do not depend on the caller.
#pragma once

#include <cstdint>

#include "framework/polynomial_fit_state.h"
#include "framework/polynomial_fit_status.h"
#include "runtime/dense_matrix.h"

namespace qe_ns {

struct PolynomialBasis1D {
  static constexpr int kDimensions = 1;

  // r_0 = 1, r_k = r_(k-1) * u.
  static void FillRow(GPI2Status& status, int32_t n, const double* location, const double* centre, double scale) {
    const double u = (location[0] - centre[0]) * scale;
    double* r = status.r;
    r[0] = 1.0;
    for (int32_t k = 1; k < n; ++k) r[k] = r[k - 1] * u;
  }

  // Adds one observation of weight w and centred value v; a negative w takes
  // it back out.
  static void AccumulateRow(GPI2Status& status, PolynomialFitState& fit, const double* location,
                            const double* centre, double w, double v, double scale) {
    const int32_t n = fit.n;
    FillRow(status, n, location, centre, scale);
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
    FillRow(status, n, location, centre, scale);
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) sum += fit.c[k] * status.r[k];
    return sum;
  }

  // Evaluate without a status: the same products and sums in the same
  // order, for the fit's own passes over arrays.
  static double EvaluateAt(const PolynomialFitState& fit, double x, const double* centre, double scale) {
    const int32_t n = fit.n;
    const double u = (x - centre[0]) * scale;
    double r = 1.0;
    double sum = 0.0;
    sum += fit.c[0] * r;
    for (int32_t k = 1; k < n; ++k) {
      r = r * u;
      sum += fit.c[k] * r;
    }
    return sum;
  }

  // r^T A^-1 r, the leverage of the location under the accumulated weights;
  // never negative (a sum that is not positive, or NaN, gives 0).
  static double VarianceFactor(GPI2Status& status, const PolynomialFitState& fit, const double* location,
                               const double* centre, double scale) {
    const int32_t n = fit.n;
    FillRow(status, n, location, centre, scale);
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
    const double d = location[0] - centre[0];
    return d * d;
  }
};

}  // namespace qe_ns
