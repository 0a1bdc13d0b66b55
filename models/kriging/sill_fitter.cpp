/*
 * Fits the free sills by solving small linear systems once per variogram and then trying every
 * on/off choice of the free components. FitSills wraps FitSillsUnguarded, which validates the
 * sizes, splits the components into free and fixed for each variogram and has NormalEquations fill
 * gram, rhs, residualSquares and solutions. The search then works from those tables alone and does
 * not visit the points again. scratchA_ serves both stages in turn, so they must not overlap. Free
 * components are indexed in ascending order everywhere, and the tables agree only because of that.
 */
#include "models/kriging/sill_fitter.h"

#include <bit>
#include <cmath>
#include <limits>

#include "runtime/dense_matrix.h"
#include "runtime/floating_point_reset.h"
#include "runtime/jacobi_eigen.h"

namespace qe_ns {

namespace {

// More free components than this across all variograms would make the
// subset enumeration (2^m subsets) run for ever; the input check refuses it.
constexpr uint32_t kMaxUnionFreeComponents = 16;

// A model with the template's grouping and shifts, no components, and a
// nugget that is all measurement error (w = 0 for every pair).
CombinedSillModels EmptyLike(const CombinedSillModels& model) {
  CombinedSillModels out;
  out.singleShift = model.singleShift;
  out.nVariables = model.nVariables;
  out.nGroups = model.nGroups;
  for (int v = 0; v < 4; ++v) out.groupOfVariable[v] = model.groupOfVariable[v];
  for (int g = 0; g < 6; ++g) {
    out.shift[g][0] = model.shift[g][0];
    out.shift[g][1] = model.shift[g][1];
  }
  return out;
}

}  // namespace

// bestMisfit stays NaN until a fit reaches the subset search; a later fit that fails before that
// point leaves the previous value standing.
SillFitter::SillFitter() : bestMisfit(std::numeric_limits<double>::quiet_NaN()), unionMask(0) {
  for (uint32_t k = 0; k < kMaxSillFitVariograms; ++k) {
    freeMask[k] = 0;
    finite_[k] = true;
  }
}

// The workspace is created by the first fit, reused by later ones and owned here, which is one
// reason why copying is deleted.
SillFitter::~SillFitter() { delete workspace_; }

bool SillFitter::GetWeightedMisfit(double*, const CombinedSillModels&, const double*) { return false; }

bool SillFitter::FitSills() {
  try {
    return FitSillsUnguarded();
  } catch (...) {
    // Exceptions from the virtual operations or from allocation end here; the floating-point state
    // is reset before control returns to the caller.
    ResetFloatingPointUnit();
    return false;
  }
}

// Accumulates the weighted sums of variogram k, then solves them for each subset of its free
// components. nFree must already be checked against 4, the size of basis and of the table rows.
bool SillFitter::NormalEquations(int32_t k, const CombinedSillModels& freeModel,
                                 const CombinedSillModels& fixedModel, uint32_t nFree) {
  double(&g)[4][4] = gram[k];
  double(&b)[4] = rhs[k];
  for (int a = 0; a < 4; ++a) {
    b[a] = 0.0;
    for (int c = 0; c < 4; ++c) g[a][c] = 0.0;
  }
  residualSquares[k] = 0.0;
  // The loop below reads a point before it calls NextPoint, so BeginVariogram has to leave the
  // iteration on the first point.
  if (!BeginVariogram(k)) return false;
  // One pass over the points; the products are formed in the order
  // basis[b] basis[a] w, basis[a] w r and r w r.
  do {
    double w = 0.0;
    double v = 0.0;
    double x = 0.0;
    double basis[4] = {0.0, 0.0, 0.0, 0.0};
    if (!GetCurrentPoint(&w, &v, &x, basis, freeModel, fixedModel)) return false;
    // The fixed part is taken off first, so the free sills are fitted to what remains.
    const double r = v - x;
    for (uint32_t a = 0; a < nFree; ++a) {
      // Only the lower triangle is summed; the upper one stays 0, and later readers must index
      // with the larger component first.
      for (uint32_t c = 0; c <= a; ++c) g[a][c] += basis[c] * basis[a] * w;
      b[a] += basis[a] * w * r;
    }
    residualSquares[k] += r * w * r;
  } while (NextPoint());

  bool finite = std::isfinite(residualSquares[k]);
  for (uint32_t a = 0; a < nFree; ++a) {
    finite = finite && std::isfinite(b[a]);
    for (uint32_t c = 0; c <= a; ++c) finite = finite && std::isfinite(g[a][c]);
  }
  finite_[k] = finite;

  double* hRows[4] = {scratchA_[0], scratchA_[1], scratchA_[2], scratchA_[3]};
  double* vRows[4] = {scratchB_[0], scratchB_[1], scratchB_[2], scratchB_[3]};
  // Bit a of s selects the a-th free component. For s = 5 the members are 0 and 2, the system is 2
  // by 2, and out[1] stays 0. At most 4 free components give at most 16 subsets.
  for (uint32_t s = 0; s < (1u << nFree); ++s) {
    double* out = solutions[k][s];
    for (int a = 0; a < 4; ++a) out[a] = 0.0;
    if (s == 0 || !finite) continue;
    uint32_t members[4];
    uint32_t q = 0;
    for (uint32_t a = 0; a < nFree; ++a) {
      if ((s >> a) & 1u) members[q++] = a;
    }
    double sub[4];
    for (uint32_t p = 0; p < q; ++p) {
      sub[p] = b[members[p]];
      for (uint32_t t = 0; t <= p; ++t) {
        // The lower triangle of the restriction: members ascend, so row p is
        // the later component.
        hRows[p][t] = g[members[p]][members[t]];
        hRows[t][p] = hRows[p][t];
      }
    }
    double lambda[4];
    if (!JacobiEigenDecompose(workspace_, hRows, lambda, vRows, q)) return false;
    double lambdaMin = lambda[0];
    double lambdaMax = lambda[0];
    for (uint32_t p = 1; p < q; ++p) {
      if (lambda[p] < lambdaMin) lambdaMin = lambda[p];
      if (lambda[p] > lambdaMax) lambdaMax = lambda[p];
    }
    if (lambdaMax < 0.0) lambdaMax = 0.0;
    // An ill-conditioned subset is no error: its sills stay 0.
    if (lambdaMin <= 1e-06 * lambdaMax) continue;
    double t[4];
    double beta[4];
    // Solves the system through its eigenvectors, held as the rows of vRows: project the right
    // side, divide by the eigenvalues, project back.
    MatrixTimesVector(t, vRows, sub, q, q);
    for (uint32_t p = 0; p < q; ++p) t[p] /= lambda[p];
    MatrixTransposeTimesVector(beta, vRows, t, q, q);
    for (uint32_t p = 0; p < q; ++p) out[members[p]] = beta[p];
  }
  return true;
}

bool SillFitter::FitSillsUnguarded() {
  const int32_t nV = GetnVariables();
  const int32_t nK = GetnVariograms();
  const size_t nC = templateModel.components.size();
  // The 32-component limit comes from the masks, which hold one bit per component in a uint32_t.
  if (nV < 1 || nV > kMaxSillFitVariables || nK < 0 || nK > kMaxSillFitVariograms || nC > 32) return false;
  if (workspace_ == nullptr) {
    workspace_ = JacobiWorkspace::Create();
    if (workspace_ == nullptr) return false;
  }

  int32_t first[kMaxSillFitVariograms];
  int32_t second[kMaxSillFitVariograms];
  double scale[4] = {1.0, 1.0, 1.0, 1.0};
  double inverse[4] = {1.0, 1.0, 1.0, 1.0};
  for (int32_t k = 0; k < nK; ++k) {
    first[k] = GetFirstVariable(k);
    second[k] = GetSecondVariable(k);
    if (first[k] < 0 || first[k] >= nV || second[k] < 0 || second[k] >= nV) return false;
    // Only an auto-variogram supplies a scale: a variance of 4 gives scale 2 and inverse 0.5. A
    // variable without one keeps 1.
    if (first[k] == second[k]) {
      scale[first[k]] = std::sqrt(GetVariance(k));
      inverse[first[k]] = 1.0 / scale[first[k]];
    }
  }

  unionMask = 0;
  uint32_t nFree[kMaxSillFitVariograms];
  for (int32_t k = 0; k < nK; ++k) {
    const int32_t i = first[k];
    const int32_t j = second[k];
    CombinedSillModels freeModel = EmptyLike(templateModel);
    CombinedSillModels fixedModel = EmptyLike(templateModel);
    freeMask[k] = 0;
    for (size_t c = 0; c < nC; ++c) {
      const SillModel& component = templateModel.components[c];
      // Free is decided per pair, so one component can be free in one variogram and fixed in
      // another. With components 0 and 2 free the mask is 5, and basis value 1 belongs to
      // component 2.
      if (!std::isfinite(component.sill[i][j])) {
        freeMask[k] |= 1u << c;
        freeModel.components.push_back(component);
      } else {
        fixedModel.components.push_back(component);
      }
    }
    nFree[k] = static_cast<uint32_t>(std::popcount(freeMask[k]));
    // Must come before NormalEquations, whose arrays hold four free components.
    if (nFree[k] > static_cast<uint32_t>(kMaxFreeComponentsPerVariogram)) return false;
    unionMask |= freeMask[k];
    if (!NormalEquations(k, freeModel, fixedModel, nFree[k])) return false;
  }

  uint32_t unionComponents[32];
  uint32_t m = 0;
  for (uint32_t c = 0; c < nC; ++c) {
    if ((unionMask >> c) & 1u) unionComponents[m++] = c;
  }
  if (m > kMaxUnionFreeComponents) return false;
  misfitScale = 0.0;
  for (int32_t k = 0; k < nK; ++k) misfitScale += inverse[first[k]] * inverse[second[k]] * residualSquares[k];
  // Starting at infinity lets the first finite misfit win; if there is none, bestModel stays
  // cleared and the fit still answers true.
  bestMisfit = std::numeric_limits<double>::infinity();
  bestModel.Clear();

  double* mRows[4] = {scratchA_[0], scratchA_[1], scratchA_[2], scratchA_[3]};
  // Bit e of u switches unionComponents[e] on or off in every variogram where it is free.
  for (uint32_t u = 0; u < (1u << m); ++u) {
    CombinedSillModels trial = templateModel;
    double beta[kMaxSillFitVariograms][4];
    uint32_t betaCount[kMaxSillFitVariograms] = {};
    for (uint32_t t = 0; t < m; ++t) {
      const uint32_t c = unionComponents[t];
      for (int32_t p = 0; p < nV; ++p) {
        // A pair of variables that no variogram covers keeps 0 in the matrix that gets projected.
        for (int32_t q = 0; q < nV; ++q) mRows[p][q] = 0.0;
      }
      for (int32_t k = 0; k < nK; ++k) {
        const int32_t i = first[k];
        const int32_t j = second[k];
        double value;
        if ((freeMask[k] >> c) & 1u) {
          // The active part of u among k's free components, as bits over
          // those components in ascending order.
          uint32_t subset = 0;
          // With unionComponents {0, 2, 3}, a mask of 12 and u = 5, component 0 is passed over,
          // component 2 takes rank 0 and is off, and component 3 takes rank 1 and is on, so subset
          // = 2. For c = 3 one free component lies below, and the value is solutions[k][2][1].
          uint32_t rank = 0;
          for (uint32_t e = 0; e < m; ++e) {
            const uint32_t component = unionComponents[e];
            if (((freeMask[k] >> component) & 1u) == 0) continue;
            if ((u >> e) & 1u) subset |= 1u << rank;
            ++rank;
          }
          const uint32_t below = static_cast<uint32_t>(std::popcount(freeMask[k] & ((1u << c) - 1u)));
          value = solutions[k][subset][below];
        } else {
          // Component c of the trial has not been written yet at this point, so this is still the
          // template's fixed sill.
          value = trial.components[c].sill[i][j];
        }
        mRows[i][j] = value;
        mRows[j][i] = value;
      }
      // Dividing by both standard deviations keeps a variable with large values from dominating
      // the projection; the scaling is undone right after it.
      for (int32_t p = 0; p < nV; ++p) {
        for (int32_t q = 0; q < nV; ++q) mRows[p][q] *= inverse[p] * inverse[q];
      }
      if (!ClipToPositiveSemidefinite(mRows, static_cast<uint32_t>(nV))) return false;
      for (int32_t p = 0; p < nV; ++p) {
        for (int32_t q = 0; q < nV; ++q) mRows[p][q] *= scale[p] * scale[q];
      }
      for (int32_t k = 0; k < nK; ++k) {
        // Fixed entries take part in the projection but keep their template value; only free ones
        // are taken back. Since c ascends, beta[k][r] lines up with row r of gram[k].
        if (((freeMask[k] >> c) & 1u) == 0) continue;
        const int32_t i = first[k];
        const int32_t j = second[k];
        beta[k][betaCount[k]++] = mRows[i][j];
        trial.components[c].sill[i][j] = mRows[i][j];
        trial.components[c].sill[j][i] = mRows[i][j];
      }
    }

    double misfit = 0.0;
    for (int32_t k = 0; k < nK; ++k) {
      if (!finite_[k]) {
        misfit = std::numeric_limits<double>::infinity();
        break;
      }
      const double(&g)[4][4] = gram[k];
      const double* b = beta[k];
      double quadratic = 0.0;
      double linear = 0.0;
      for (uint32_t r = 0; r < nFree[k]; ++r) {
        double offDiagonal = 0.0;
        for (uint32_t q = 0; q < r; ++q) offDiagonal += g[r][q] * b[q];
        // With g[0][0] = 2, g[1][0] = 1, g[1][1] = 3 and b = (1, 2), the rows give 2 and (6 + 2) *
        // 2 = 16, so 18, the full symmetric form from the lower triangle alone.
        quadratic += (g[r][r] * b[r] + 2.0 * offDiagonal) * b[r];
        linear += rhs[k][r] * b[r];
      }
      // This is the expanded weighted sum of squares, r w r + b'Gb - 2 b'rhs. It is needed because
      // the projection may have moved the sills away from the solved values.
      misfit += inverse[first[k]] * inverse[second[k]] * (residualSquares[k] + (quadratic - 2.0 * linear));
    }
    // Strictly below: ties keep the earlier (smaller) subset.
    if (misfit < bestMisfit) {
      bestMisfit = misfit;
      // The trial is rebuilt from the template for each u, so it can be moved from.
      bestModel = std::move(trial);
    }
  }
  return true;
}

}  // namespace qe_ns
