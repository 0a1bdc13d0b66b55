/*
 * Sizes one thread's buffers in Prepare and solves normal equations in Solve without allocating
 * again. Solve copies the sums into the work state, scales them there to a unit diagonal,
 * decomposes that matrix and writes the solution into the caller's fit. Prepare must have
 * succeeded for the fit's term count, since the copy and the vectors t and u depend on it.
 */
#include "framework/polynomial_fit_status.h"

#include <cmath>
#include <limits>
#include <new>

#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"
#include "runtime/result_codes.h"

namespace qe_ns {

GPI2Status::~GPI2Status() {
  delete workspace;
  ReleaseVectors();
}

void GPI2Status::ReleaseVectors() {
  delete[] px;
  delete[] py;
  delete[] r;
  delete[] u;
  delete[] t;
  px = py = r = u = t = nullptr;
}

bool GPI2Status::Prepare(int32_t power, int32_t terms) {
  if (power == prepared_power && terms == prepared_terms && prepared_terms > 0) return true;
  // Cleared before any step that can fail, so a half-built status is never taken as prepared by
  // the next call.
  prepared_power = -1;
  prepared_terms = -1;
  if (power < 0 || terms < 1 || power == INT32_MAX) return false;
  if (workspace == nullptr) {
    workspace = JacobiWorkspace::Create();
    if (workspace == nullptr) return false;
  }
  ReleaseVectors();
  const auto powers = static_cast<uint32_t>(power) + 1;
  const auto count = static_cast<uint32_t>(terms);
  px = new (std::nothrow) double[powers];
  py = new (std::nothrow) double[powers];
  r = new (std::nothrow) double[count];
  u = new (std::nothrow) double[count];
  t = new (std::nothrow) double[count];
  if (px == nullptr || py == nullptr || r == nullptr || u == nullptr || t == nullptr) {
    ReleaseVectors();
    return false;
  }
  // The decomposition's scratch is taken here, so that a failing
  // decomposition in Solve means non-finite input or no convergence, never
  // memory.
  if (!work.Prepare(terms) || !workspace->GrowScratch(count)) return false;
  prepared_power = power;
  prepared_terms = terms;
  return true;
}

int GPI2Status::Solve(PolynomialFitState& fit, double ratio) {
  const int32_t n = fit.n;
  PolynomialFitState& scaled = work;
  if (&fit != &work) scaled.Assign(fit);
  const double w = scaled.w;

  // Unit-diagonal scaling: s_i = 1 / sqrt(a_ii / w).
  for (int32_t i = 0; i < n; ++i) {
    const double d = scaled.a[i][i] / w;
    if (d < std::numeric_limits<double>::min()) return kSourceDatasetsProblem;
    fit.s[i] = 1.0 / std::sqrt(d);
  }
  const double* s = fit.s;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < i; ++j) {
      // Reads the lower triangle and mirrors it, giving the decomposition a full symmetric matrix.
      // The diagonal was already used for s, so it can be overwritten below.
      const double value = scaled.a[i][j] * s[i] * s[j] / w;
      scaled.a[i][j] = value;
      scaled.a[j][i] = value;
    }
    scaled.a[i][i] = 1.0;
    scaled.b[i] = scaled.b[i] * s[i] / w;
  }
  // A NaN diagonal passes the less-than test above but makes s and then b NaN, so it is caught
  // here.
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(scaled.b[i])) return kSourceDatasetsProblem;
    for (int32_t j = 0; j < i; ++j) {
      if (!std::isfinite(scaled.a[i][j])) return kSourceDatasetsProblem;
    }
  }

  const auto count = static_cast<uint32_t>(n);
  if (!JacobiEigenDecompose(workspace, scaled.a, fit.lambda, fit.v, count)) {
    return workspace == nullptr ? kNotEnoughMemory : kInternalResultOutOfRange;
  }

  // With a non-negative ratio, a zero or negative smallest eigenvalue is rejected too, which keeps
  // the later division by lambda away from zero. For eigenvalues 1.5 and 0.5 and ratio 0.1, 0.15
  // is below 0.5 and the solve continues.
  double smallest = std::numeric_limits<double>::infinity();
  double largest = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    if (fit.lambda[k] < smallest) smallest = fit.lambda[k];
    if (fit.lambda[k] > largest) largest = fit.lambda[k];
  }
  // A NaN eigenvalue makes neither comparison true; the solve goes on.
  if (largest * ratio >= smallest) return kLargeConditionNumber;

  // x = V^T diag(1/lambda) V b', then c = S x.
  MatrixTimesVector(t, fit.v, scaled.b, count, count);
  for (int32_t k = 0; k < n; ++k) t[k] /= fit.lambda[k];
  MatrixTransposeTimesVector(u, fit.v, t, count, count);
  // One term with w = 2, a = 8, b = 4 gives s = 0.5, scaled b = 1, lambda = 1 and c = 0.5, which
  // is b / a.
  for (int32_t k = 0; k < n; ++k) fit.c[k] = s[k] * u[k];
  return kSuccess;
}

}  // namespace qe_ns
