// The Gaussian likelihood of a subset's values under one fitted model
// (nugget p0, partial sill p1, kind) and the generalised-least-squares
// coefficients of its trend, as the subset fit weights and transforms its
// simulated models.
//
// Likelihoods are MantissaExponent products over hundreds of factors,
// without the constant factor of the density's normalisation only where
// said; they start at one. ResidualLikelihood works in the trend-free space
// of the whitening state (the restricted likelihood of untransformed data),
// TransformedLikelihood in the full space (curve-transformed data with the
// trend already subtracted; the caller multiplies in the Jacobian).
//
// Codes: 73 when the covariance has no decomposition (the likelihood stays
// one, beta unchanged) or the trend system cannot be solved (beta already
// stored); 25 on cancel. An eigen-direction with a non-positive variance, or
// p0 <= 0 where the nugget divides, is likelihood 0 and code 0.
#pragma once

#include <cstdint>

#include "matrix/mantissa_exponent.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

int ResidualLikelihood(MantissaExponent& likelihood, const EBK_DataBase<float>& data,
                       const WhiteningState<float>& whitening, float p0, float p1, const EbkVariogramKind<float>& kind);

int TransformedLikelihood(MantissaExponent& likelihood, const EBK_DataBase<float>& data,
                          const EbkVariogramKind<float>& kind, float p0, float p1, CancelPointer cancel);

// beta (length p, or 1 for a constant mean) in the whitening's orthonormal
// basis: (Qᵀ Σ⁻¹ Q)⁻¹ Qᵀ Σ⁻¹ r with Σ = p0 I + p1 G conditioned to a
// condition number of at most about 4 · 10^4.
int TrendCoefficients(SharedMatrix& beta, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                      float p0, float p1, const EbkVariogramKind<float>& kind, CancelPointer cancel);

// p1/p0, or, when the condition number (p0 + p1 λmax) / (p0 + p1 s) of the
// covariance exceeds 10^4, the ratio whose condition number rises smoothly
// from 10^4 towards 4 · 10^4.
float ConditionVarianceRatio(float p0, float p1, float smallest, float largest);

// The trend at the points: a constant (constant mean: beta[0], no vector)
// or the vector X Bᵀ beta. The cached twin uses the memoised product.
struct TrendAtPointsResult {
  float constant = 0.0f;
  SharedMatrix vector;
};
TrendAtPointsResult TrendAtPointsCached(const WhiteningState<float>& whitening, const SharedMatrix& coordinates,
                                        const SharedMatrix& beta);
TrendAtPointsResult TrendAtPoints(const WhiteningState<float>& whitening, const SharedMatrix& coordinates,
                                  const SharedMatrix& beta);
// X Bᵀ: the trend design at the coordinates in the orthonormal basis.
SharedMatrix TrendDesignAtPoints(const WhiteningState<float>& whitening, const SharedMatrix& coordinates);

}  // namespace qe_ns
