// qe_ns::GWR2: the local fit at one location. Included by gwr2_2d.cpp after
// gwr2_model_impl.h.
//
// The weighted normal equations A beta = b (A = sum W phi phi^T) are scaled
// to a unit diagonal (monomials) or by the weight sum (orthonormal basis)
// before the eigen-decomposition, so the condition number and the
// singularity test do not depend on the units of coordinates or weights.
// Every product with the inverse is formed from the eigenpairs.
#pragma once

#include <cfloat>
#include <cmath>

#include "models/deterministic/kernel_weight.h"
#include "qeengine/gwr2.h"
#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"

namespace qe_ns {

// Fits the basis to the neighbours of one location and leaves the results in s. A non-success code
// can come from any stage, so values not yet computed may be NaN or, like localValue, left from an
// earlier call.
QE_GWR2_TEMPLATE
int QE_GWR2::InPointFuncInternal(Status& s, int32_t request, const double* location, int64_t excluded,
                                 int64_t tracked) {
  if (basis == nullptr || data == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  // The error number test at the end needs the variance factor, whether or not the caller asked
  // for it.
  if (useErrorNumberLimit) request |= kRequestPredictionVariance;
  s.queryPoint[0] = location[0];
  s.queryPoint[1] = location[1];
  s.neighbours.clear();
  s.conditionNumber = kNaN;
  s.localR2 = kNaN;
  s.leverage = kNaN;
  s.predictionVarianceFactor = kNaN;
  if (neighborFinder.IsNeighborFinderStatus() && s.finderStatus == nullptr) {
    s.finderStatus = neighborFinder.CreateNeighborFinderStatus();
    if (s.finderStatus == nullptr) return kNotEnoughMemory;
  }
  const int32_t never = 0;
  if (const int code = neighborFinder.FindNeighbors(s.finderStatus, location, excluded, false, &never);
      code != kSuccess) {
    return code;
  }
  const int n = neighborFinder.GetnNeighbours(s.finderStatus);
  if (n < 0) return kNotEnoughMemory;
  const int nb = basis->GetnBasisFunctions();
  // Fewer neighbours than coefficients cannot determine the fit, for example 2 points for 3 basis
  // functions.
  if (n < nb) return kNotEnoughNeighbours;
  if (!s.Reserve(nb)) return kNotEnoughMemory;
  for (int j = 0; j < nb; ++j) {
    for (int l = 0; l < nb; ++l) {
      s.A[j][l] = 0.0;
      s.B[j][l] = 0.0;
    }
    s.b[j] = 0.0;
    s.h[j] = 0.0;
  }

  const double dmin = neighborFinder.GetNeighborFinderMinDistance(s.finderStatus);
  double h = bandwidth, c = 1.0;
  // The farthest neighbour sets the bandwidth, and the offsets are divided by the same distance.
  if (adaptiveBandwidth) {
    h = neighborFinder.GetNeighborFinderMaxDistance(s.finderStatus);
    c = 1.0 / h;
  }
  s.neighbours.resize(static_cast<size_t>(n));
  neighborFinder.SetAtStart(s.finderStatus);
  double S = 0.0;
  for (int i = 0; i < n; ++i) {
    double d = 0.0, t = 1.0, p[2] = {0.0, 0.0};
    const int64_t r = neighborFinder.NextNeighbour(s.finderStatus, &d, adaptiveBandwidth ? nullptr : &t, p);
    if (adaptiveBandwidth) {
      t = 1.0;
      p[0] *= c;
      p[1] *= c;
    }
    const double k = KernelWeight(weightFunction, dmin, d, h) * t;
    // The kernel value is stored beside the full weight because the matrix B needs it a second
    // time.
    const double W = RecordWeight(r) * k;
    s.neighbours[static_cast<size_t>(i)] = {r, k, W, p[0], p[1], 0.0};
    S += W;
  }
  // Too little total weight ends the fit before the divisions by S below.
  if (cuttingProportion >= S) {
    s.neighbours.clear();
    return kWeightParameterTooSmall;
  }

  // Neighbour coordinates are offsets from the fit location, so the query point is the origin
  // unless the recentring below moves it.
  double q0[2] = {0.0, 0.0};
  // Moves the neighbours to weighted mean 0 and unit spread, and the query point with them: cx = 2
  // and scale 4 put it at -0.5. This is skipped when the condition number limit is in use, so the
  // number tested there belongs to the system centred on the query point.
  if (!useConditionNumberLimit && nb > 1) {
    double cx = 0.0, cy = 0.0;
    for (const auto& e : s.neighbours) {
      cx += e.weight * e.x;
      cy += e.weight * e.y;
    }
    cx /= S;
    cy /= S;
    double spread = 0.0;
    for (auto& e : s.neighbours) {
      e.x -= cx;
      e.y -= cy;
      spread += e.weight * (e.x * e.x + e.y * e.y);
    }
    const double scale = std::sqrt(spread / S);
    // True when the neighbours practically coincide; with a spread of 0 the divisions below would
    // be by zero.
    if (scale * DBL_MAX <= 0.1) return kNotEnoughNeighbours;
    for (auto& e : s.neighbours) {
      e.x /= scale;
      e.y /= scale;
    }
    q0[0] = -cx / scale;
    q0[1] = -cy / scale;
  }
  const bool needQuery = (request & (kRequestLocalValue | kRequestLeverage | kRequestPredictionVariance)) != 0 ||
                         s.computeInfluence;
  if (needQuery) {
    if (!s.EnsureQueryBasis(nb)) return kNotEnoughMemory;
    basis->Evaluate(s.queryBasis, q0[0], q0[1]);
  }
  const double* const q = s.queryBasis;

  double localMean = 0.0;
  double* const phi = s.phi;
  for (const auto& e : s.neighbours) {
    const double z = modificator->GetValue(e.record) - mean;
    localMean += e.weight * z;
    basis->Evaluate(phi, e.x, e.y);
    for (int j = 0; j < nb; ++j) {
      const double a = e.weight * phi[j];
      for (int l = 0; l <= j; ++l) {
        s.A[j][l] += a * phi[l];
        // Equals the sum of w k² phi phi^T, the middle factor of the coefficient covariance when a
        // record's variance is sigma2 / w.
        s.B[j][l] += e.kernel * a * phi[l];
      }
      s.b[j] += a * z;
      // Stays zero if the tracked record is not among the neighbours, which makes its leverage 0.
      if (e.record == tracked) s.h[j] += a;
    }
  }
  localMean /= S;
  // From here on the weights add up to 1; the influence and local R² steps rely on that.
  for (auto& e : s.neighbours) e.weight /= S;

  const bool monomial = basis->IsMonomial() != 0;
  for (int j = 0; j < nb; ++j) {
    const double dj = monomial ? s.A[j][j] / S : 1.0 / S;
    if (dj < DBL_MIN) return kNotEnoughNeighbours;
    // A diagonal term of 4 gives D = 0.5, and 0.5 * 4 * 0.5 = 1 on the scaled diagonal. The same
    // factors must be applied again to every result to return to the unscaled basis.
    s.D[j] = 1.0 / std::sqrt(dj);
  }
  const double S2 = S * S;
  for (int j = 0; j < nb; ++j) {
    for (int l = 0; l <= j; ++l) {
      s.A[j][l] = s.D[j] * (s.A[j][l] / S) * s.D[l];
      s.A[l][j] = s.A[j][l];
      // B is divided by S squared because the inverse of A / S is applied on both sides, so S
      // cancels in the covariance.
      s.B[j][l] = s.D[j] * (s.B[j][l] / S2) * s.D[l];
      s.B[l][j] = s.B[j][l];
    }
    s.b[j] = s.D[j] * s.b[j] / S;
    s.h[j] = s.D[j] * s.h[j] / S;
  }
  if (s.eigenWorkspace == nullptr) {
    s.eigenWorkspace = JacobiWorkspace::Create();
    if (s.eigenWorkspace == nullptr) return kNotEnoughMemory;
  }
  const auto unb = static_cast<uint32_t>(nb);
  if (!JacobiEigenDecompose(s.eigenWorkspace, s.A, s.eigenvalues, s.eigenvectors, unb)) {
    // A system the decomposition refuses (non-finite entries) has no
    // usable condition.
    return kLargeConditionNumber;
  }
  double lmax = 0.0, lmin = std::numeric_limits<double>::infinity();
  for (int j = 0; j < nb; ++j) {
    const double l = s.eigenvalues[j];
    if (std::isnan(l)) continue;
    if (l > lmax) lmax = l;
    if (l < lmin) lmin = l;
  }
  if (singularityRatio * lmax >= lmin) return kLargeConditionNumber;
  // The square root makes this the condition number of the weighted design matrix, not of its
  // normal equations: eigenvalues 9 and 0.25 give 6. It is stored before the limit test so that a
  // rejected fit can still report it.
  s.conditionNumber = std::sqrt(lmax / lmin);
  if (useConditionNumberLimit && s.conditionNumber > conditionNumberLimit) return kLargeConditionNumber;

  // y = A'^-1 x from the eigenpairs (eigenvectors are rows).
  auto solve = [&](double* y, const double* x) {
    // y is cleared before x is read, so the two must be different arrays.
    for (int j = 0; j < nb; ++j) y[j] = 0.0;
    for (int k = 0; k < nb; ++k) {
      const double* e = s.eigenvectors[k];
      double dot = 0.0;
      for (int j = 0; j < nb; ++j) dot += e[j] * x[j];
      dot /= s.eigenvalues[k];
      for (int j = 0; j < nb; ++j) y[j] += e[j] * dot;
    }
  };

  if (s.computeInfluence) {
    for (int j = 0; j < nb; ++j) s.work0[j] = s.D[j] * q[j];
    solve(s.work1, s.work0);
    for (auto& e : s.neighbours) {
      basis->Evaluate(phi, e.x, e.y);
      double sum = 0.0;
      for (int j = 0; j < nb; ++j) sum += phi[j] * s.D[j] * s.work1[j];
      // The factor by which this neighbour's mean-reduced value enters the local value.
      e.influence = e.weight * sum;
    }
  }
  if ((request & (kRequestCoefficients | kRequestLocalR2 | kRequestLocalValue)) != 0) {
    solve(s.work0, s.b);
    for (int j = 0; j < nb; ++j) s.coefficients[j] = s.D[j] * s.work0[j];
  }
  if ((request & kRequestLocalValue) != 0) {
    double v = 0.0;
    for (int j = 0; j < nb; ++j) v += s.coefficients[j] * q[j];
    s.localValue = v;
  }
  const bool covariance = (request & (kRequestCovariance | kRequestPredictionVariance)) != 0;
  if (covariance) {
    for (int k = 0; k < nb; ++k) {
      for (int j = 0; j < nb; ++j) s.W[k][j] = s.eigenvectors[k][j] / s.eigenvalues[k];
    }
    // M is the inverse of the scaled matrix. The covariance is later formed as M B M, with P
    // holding B M.
    MatrixTransposeMultiply(s.M, s.W, s.eigenvectors, unb, unb, unb);
    MatrixMultiply(s.P, s.B, s.M, unb, unb, unb);
  }
  if ((request & kRequestLocalR2) != 0) {
    double sse = 0.0, sst = 0.0;
    for (const auto& e : s.neighbours) {
      basis->Evaluate(phi, e.x, e.y);
      double f = 0.0;
      for (int j = 0; j < nb; ++j) f += s.coefficients[j] * phi[j];
      const double z = modificator->GetValue(e.record) - mean;
      sse += e.weight * (z - f) * (z - f);
      sst += e.weight * (z - localMean) * (z - localMean);
    }
    // Never negative: a fit no better than the local mean gives 0, as does a neighbourhood with
    // equal values. sse = 1 and sst = 4 give 0.75.
    s.localR2 = sst > sse ? 1.0 - sse / sst : 0.0;
  }
  if (covariance) {
    double** const C = s.coefficientCovariance;
    MatrixMultiply(C, s.M, s.P, unb, unb, unb);
    for (int j = 0; j < nb; ++j) {
      // Rounding can push a tiny variance below zero.
      if (C[j][j] < 0.0) C[j][j] = 0.0;
    }
    for (int j = 0; j < nb; ++j) {
      for (int l = 0; l <= j; ++l) {
        C[j][l] = C[j][l] * s.D[j] * s.D[l];
        C[l][j] = C[j][l];
      }
    }
  }
  if ((request & kRequestLeverage) != 0) {
    solve(s.work0, s.h);
    double v = 0.0;
    for (int j = 0; j < nb; ++j) v += s.D[j] * s.work0[j] * q[j];
    s.leverage = v;
  }
  if ((request & kRequestPredictionVariance) != 0) {
    double** const K = s.coefficientCovariance;
    double v = 0.0;
    for (int j = 0; j < nb; ++j) {
      double inner = K[j][j] * q[j];
      double off = 0.0;
      for (int l = 0; l < j; ++l) off += K[j][l] * q[l];
      // Uses the lower triangle and doubles the off-diagonal part. Diagonal 2 and 3, off-diagonal
      // 1 and q = (1, 2) give 2 + 2 * (6 + 2) = 18.
      v += q[j] * (inner + 2.0 * off);
    }
    const bool negative = v < 0.0;
    if (negative) v = 0.0;
    s.predictionVarianceFactor = v;
    // The factor is a variance and the limit applies to its root, hence the square: a limit of 2
    // rejects factors above 4.
    if (!negative && useErrorNumberLimit && v > errorNumberLimit * errorNumberLimit) return kErrorNumberExceeded;
  }
  return kSuccess;
}

}  // namespace qe_ns
