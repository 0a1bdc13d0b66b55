// One semivariogram model (kind record, nugget, partial sill) as matrices
// over the points of a subset: its covariance expression G, G's
// eigen-decomposition in the full space or in the trend-free space of the
// whitening state, and the projection of data onto those eigenvectors.
//
// Kinds 1-5 give generalised covariances (negated semivariograms, meaningful
// with the trend removed), kinds 6-11 correlations; with weights w entry
// (i, j) is multiplied by w_i w_j. The nugget and partial sill are not in G:
// they enter as nugget I + partialSill G. Everything is single precision and
// memoised in the operands' slot, so one parameter set is decomposed once.
// Failures are the exceptions of the operations called.
#pragma once

#include <cstdint>

#include "matrix/shared_matrix.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"

namespace qe_ns {

// V (by columns), the eigenvalues clipped below at 0, and the largest; no
// decomposition (a vanishing matrix or no positive eigenvalue) is empty
// handles and largest 0.
struct ModelEigenResult {
  SharedMatrix vectors;
  SharedMatrix values;
  float largest = 0.0f;

  bool Found() const { return largest != 0.0f; }
};

// The packed covariance of the kind at the coordinates (weights optional).
SharedMatrix BuildModelCovariance(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                  const EbkVariogramKind<float>& kind);
ModelEigenResult ModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                            const EbkVariogramKind<float>& kind);
// The same after the trend reflection chain on both sides: the covariance of
// the n - p trend-free coordinates. Read from (or published to) the
// thread's shared decompositions when they cover these operands.
ModelEigenResult ResidualModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                    const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind);
// With the thread's shared decompositions covering these operands
// (shared_decompositions.h): computes and publishes the decomposition
// ResidualModelEigen would give, unless another thread has it or computes
// it. Otherwise nothing.
void PrefetchResidualModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind);
// The chain that maps n values to the n - p trend-free ones.
SharedMatrix TrendReflectionChain(uint32_t n, const WhiteningState<float>& whitening);
// Vᵀ r with r the trend-free image of x (when given) or y as it is; r itself
// without V.
SharedMatrix ProjectToEigenBasis(const SharedMatrix& x, const SharedMatrix& y, const WhiteningState<float>& whitening,
                                 const SharedMatrix& vectors);

}  // namespace qe_ns
