/*
 * Scores a covariance model p0 I + p1 G against a subset's values and solves for the trend under
 * it. Both likelihoods rotate the values into the eigenbasis of G, where each direction is
 * independent with variance lambda p1 + p0, and multiply one normal density per direction; when p1
 * contributes nothing they skip the decomposition and work with p0 alone. TrendCoefficients uses
 * an eigenbasis too, to whiten design and values before a small symmetric solve. Its beta is what
 * the trend functions at the end expect, together with the same whitening state.
 */
#include "models/ebk/fit/model_likelihood.h"

#include <cmath>
#include <limits>

#include "matrix/dense_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "matrix/reductions.h"
#include "matrix/reflection_chain.h"
#include "models/ebk/fit/model_expressions.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kTwoPiF = 6.2831855f;
// 1 / sqrt(2 pi); divided by sqrt(p0) it normalises the density of one value with variance p0.
constexpr double kInverseRootTwoPi = 0.3989422804014327;

// True when the covariance reduces to p0 I, so that no eigen-decomposition is needed.
bool IsPureNugget(const EbkVariogramKind<float>& kind, float p1) { return kind.kind == 0 || p1 <= 0.0f; }

// The replicate factor (2 pi p0)^(-k/2) exp(-S / (2 p0)); false (likelihood
// 0) when p0 is not positive.
bool MultiplyReplicates(MantissaExponent& l, uint64_t k, float sum, float p0) {
  // Without replicates p0 is not looked at, so a zero nugget stays possible as long as the
  // eigen-directions have positive variance.
  if (k == 0) return true;
  if (p0 <= 0.0f) return false;
  // For k = 2, S = 4 and p0 = 2 this gives exp(-1), and the power below gives 1 / (4 pi).
  l *= MantissaExponent::Exp(-0.5f * sum / p0);
  l *= MantissaExponent::Power(MantissaExponent::FromDouble(kInverseRootTwoPi / std::sqrt(p0)),
                               static_cast<int64_t>(k));
  return true;
}

}  // namespace

int ResidualLikelihood(MantissaExponent& likelihood, const EBK_DataBase<float>& data,
                       const WhiteningState<float>& whitening, float p0, float p1, const EbkVariogramKind<float>& kind) {
  likelihood = MantissaExponent::One();
  const uint64_t k = data.replicateCount;
  const float s = data.replicateSumOfSquares;
  if (!IsPureNugget(kind, p1)) {
    const ModelEigenResult eigen = ResidualModelEigen(data.coordinates, data.GetInverseSqrtVector(), whitening, kind);
    if (!eigen.Found()) return kSubsetSemivariogramFailed;
    // The values are rotated into the trend-free eigenbasis, so entry i belongs to eigenvalue i in
    // the loop below.
    const SharedMatrix t = ProjectToEigenBasis(data.ScaledValues(), data.residuals, whitening, eigen.vectors);
    const SharedMatrix q = SharedOps::Square<float>(t);
    const AlignedVector<float>& qv = q.Vector<float>();
    const AlignedVector<float>& lambda = eigen.values.Vector<float>();
    // Collects the product of 2 pi d, so that one square root after the loop replaces one per
    // direction. A plain float could overflow over hundreds of factors.
    MantissaExponent p = MantissaExponent::One();
    for (uint32_t i = 0; i < lambda.Size(); ++i) {
      // With lambda = 2, p1 = 3 and p0 = 1 the variance is 7. A slightly negative eigenvalue from
      // rounding can push d to zero or below when the nugget is small, and no density exists then.
      const float d = lambda[i] * p1 + p0;
      if (d <= 0.0f) {
        likelihood = MantissaExponent::Zero();
        return kSuccess;
      }
      likelihood *= MantissaExponent::Exp(-0.5f * qv[i] / d);
      p *= MantissaExponent::FromDouble(kTwoPi * d);
    }
    likelihood /= MantissaExponent::Sqrt(p);
    // Replicates depend on the nugget alone, so they enter as a separate factor after the
    // directions.
    if (!MultiplyReplicates(likelihood, k, s, p0)) likelihood = MantissaExponent::Zero();
    return kSuccess;
  }
  if (p0 <= 0.0f) {
    likelihood = MantissaExponent::Zero();
    return kSuccess;
  }
  SharedMatrix r = data.ScaledValues();
  // Without scaled values the stored residuals are used as they are; otherwise the reflections of
  // the whitening are applied to the scaled values first.
  if (r.Empty()) {
    r = data.residuals;
  } else {
    r = SharedOps::ApplyReflectionChain<float>(TrendReflectionChain(r.Vector<float>().Size(), whitening), r);
  }
  const SharedMatrix q = SharedOps::Square<float>(r);
  const AlignedVector<float>& qv = q.Vector<float>();
  const float factor = -0.5f / p0;
  for (uint32_t i = 0; i < qv.Size(); ++i) likelihood *= MantissaExponent::Exp(qv[i] * factor);
  if (k != 0) likelihood *= MantissaExponent::Exp(s * factor);
  // One normalising factor for each entry and each replicate: 10 entries with k = 3 give the power
  // 13. The sum is widened to 64 bits before it is formed.
  likelihood *= MantissaExponent::Power(MantissaExponent::FromDouble(kInverseRootTwoPi / std::sqrt(p0)),
                                        static_cast<int64_t>(uint64_t{qv.Size()} + k));
  return kSuccess;
}

int TransformedLikelihood(MantissaExponent& likelihood, const EBK_DataBase<float>& data,
                          const EbkVariogramKind<float>& kind, float p0, float p1, CancelPointer cancel) {
  likelihood = MantissaExponent::One();
  const uint64_t k = data.replicateCount;
  const float s = data.replicateSumOfSquares;
  if (!IsPureNugget(kind, p1)) {
    const ModelEigenResult eigen = ModelEigen(data.coordinates, data.GetInverseSqrtVector(), kind);
    if (!eigen.Found()) return kSubsetSemivariogramFailed;
    // The checks follow the two matrix steps; a cancel at either leaves the likelihood at one,
    // since no factor has been multiplied in yet.
    if (IsFlagRaised(cancel)) return kCancelled;
    const SharedMatrix t = SharedOps::MultiplyMatrixVectorDirect<float>(eigen.vectors, 1, data.ScaledValues(), 1.0f);
    if (IsFlagRaised(cancel)) return kCancelled;
    const AlignedVector<float>& tv = t.Vector<float>();
    const AlignedVector<float>& lambda = eigen.values.Vector<float>();
    MantissaExponent p = MantissaExponent::One();
    for (uint32_t i = 0; i < lambda.Size(); ++i) {
      const float d = lambda[i] * p1 + p0;
      if (d <= 0.0f) {
        likelihood = MantissaExponent::Zero();
        return kSuccess;
      }
      likelihood *= MantissaExponent::Exp(-0.5f * tv[i] * tv[i] / d);
      p *= MantissaExponent::FromFloat(d * kTwoPiF);
    }
    likelihood /= MantissaExponent::Sqrt(p);
    if (!MultiplyReplicates(likelihood, k, s, p0)) likelihood = MantissaExponent::Zero();
    return kSuccess;
  }
  if (p0 <= 0.0f) {
    likelihood = MantissaExponent::Zero();
    return kSuccess;
  }
  // The values as they are: no variance factors, no reflection.
  const SharedMatrix q = SharedOps::SquareDirect<float>(data.values);
  const AlignedVector<float>& qv = q.Vector<float>();
  const float factor = -0.5f / p0;
  for (uint32_t i = 0; i < qv.Size(); ++i) likelihood *= MantissaExponent::Exp(qv[i] * factor);
  if (k != 0) likelihood *= MantissaExponent::Exp(s * factor);
  likelihood *= MantissaExponent::Power(MantissaExponent::FromDouble(kInverseRootTwoPi / std::sqrt(p0)),
                                        static_cast<int64_t>(uint64_t{qv.Size()} + k));
  return kSuccess;
}

float ConditionVarianceRatio(float p0, float p1, float smallest, float largest) {
  const float inf = std::numeric_limits<float>::infinity();
  const float r = p1 > 0.0f ? p0 / p1 : inf;
  // The condition number with numerator and denominator divided by p1, or by p0 in the second
  // form. That form keeps an infinite r (p1 not positive) from giving infinity over infinity: it
  // yields 1.
  const float c = largest > r ? (largest + r) / (smallest + r) : (largest / r + 1.0f) / (smallest / r + 1.0f);
  if (1.0f / c >= 0.0001f) return p1 / p0;
  // One Newton step for sqrt(1/c) starting from 0.01. It is exact at c = 10^4, so the two branches
  // join there, and it falls only to 0.005 as c grows without bound, which caps u at 40000.
  const float t = ((1.0f / c) / 0.01f + 0.01f) * 0.5f;
  const float u = 1.0f / (t * t);
  float conditioned = inf;
  if (u > 1.0f) {
    // Solves (largest + r) / (smallest + r) = u for r. With p0 = 0, p1 = 1, smallest = 0 and
    // largest = 4, u is 40000, r becomes 4 / 39999 and the returned ratio is about 10000.
    const float top = largest - u * smallest;
    conditioned = (top > 0.0f ? top : 0.0f) / (u - 1.0f);
  }
  return 1.0f / conditioned;
}

int TrendCoefficients(SharedMatrix& beta, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                      float p0, float p1, const EbkVariogramKind<float>& kind, CancelPointer cancel) {
  if (IsPureNugget(kind, p1)) {
    if (whitening.empty != 0) {
      beta = SharedOps::MeanDirect<float>(data.values);
    } else {
      beta = SharedOps::MultiplyMatrixVectorDirect<float>(whitening.basis, 1, data.ScaledValues(), 1.0f);
    }
    return kSuccess;
  }
  const ModelEigenResult eigen = ModelEigen(data.coordinates, data.GetInverseSqrtVector(), kind);
  if (!eigen.Found()) return kSubsetSemivariogramFailed;
  if (IsFlagRaised(cancel)) return kCancelled;
  // The trend design seen in the eigenbasis, one row per coefficient. A constant mean has a design
  // of ones, whose product with the eigenvectors is their column sums.
  const SharedMatrix h =
      whitening.empty != 0
          ? SharedOps::VectorAsRowMatrix<float>(SharedOps::ColumnSums<float>(eigen.vectors))
          : SharedOps::MultiplyMatrices<float>(whitening.basis, 1, eigen.vectors, 0, 1.0f);
  const SharedMatrix t = SharedOps::MultiplyMatrixVectorDirect<float>(eigen.vectors, 1, data.ScaledValues(), 1.0f);
  if (IsFlagRaised(cancel)) return kCancelled;
  // Only the ratio p1/p0 is needed, because a common scale of the covariance multiplies a and b
  // alike and cancels in the solve. Zero stands in for the smallest eigenvalue, so the bound does
  // not rely on the computed one.
  const float ratio = ConditionVarianceRatio(p0, p1, 0.0f, eigen.largest);
  const SharedMatrix d = SharedOps::InverseSqrtLinearDirect<float>(eigen.values, ratio);
  const SharedMatrix hs = SharedOps::ScaleColumnsDirect<float>(h, d);
  const SharedMatrix u = SharedOps::MultiplyElementsDirect<float>(d, t);
  // Design and values have both been scaled by the inverse root variances, so a and b are the
  // weighted normal equations.
  const SharedMatrix a = SharedOps::RowGramMatrixDirect<float>(hs);
  const SharedMatrix b = SharedOps::MultiplyMatrixVectorDirect<float>(hs, 0, u, 1.0f);
  uint8_t ok = 0;
  SharedOps::SolveSymmetricPositive<float>(beta, ok, a, b, 100000.0f);
  return ok != 0 ? kSuccess : kSubsetSemivariogramFailed;
}

SharedMatrix TrendDesignAtPoints(const WhiteningState<float>& whitening, const SharedMatrix& coordinates) {
  // The centre and scale of the whitening must be applied here too, or the design would not match
  // the basis in which beta was solved.
  const SharedMatrix x = whitening.adapter->Design(coordinates, whitening.centre, whitening.scale);
  return SharedOps::MultiplyMatrices<float>(x, 0, whitening.W, 1, 1.0f);
}

TrendAtPointsResult TrendAtPointsCached(const WhiteningState<float>& whitening, const SharedMatrix& coordinates,
                                        const SharedMatrix& beta) {
  TrendAtPointsResult r;
  // Returns before any design is built, so the adapter is not touched for a constant mean.
  if (whitening.empty != 0) {
    r.constant = beta.Vector<float>()[0];
    return r;
  }
  r.vector = SharedOps::MultiplyMatrixVector<float>(TrendDesignAtPoints(whitening, coordinates), 0, beta, 1.0f);
  return r;
}

TrendAtPointsResult TrendAtPoints(const WhiteningState<float>& whitening, const SharedMatrix& coordinates,
                                  const SharedMatrix& beta) {
  TrendAtPointsResult r;
  if (whitening.empty != 0) {
    r.constant = beta.Vector<float>()[0];
    return r;
  }
  // Differs from the cached twin only in this last product; both build the design the same way.
  r.vector = SharedOps::MultiplyMatrixVectorDirect<float>(TrendDesignAtPoints(whitening, coordinates), 0, beta, 1.0f);
  return r;
}

}  // namespace qe_ns
