/*
 * Turns a variogram kind and the coordinates into a covariance matrix G, decomposes G and projects
 * data onto its eigenvectors. BuildModelCovariance picks the family and feeds it distances or
 * squared distances from Lags; ModelEigen decomposes the result as it is, while ResidualModelEigen
 * first applies the trend reflection chain on both sides. ProjectToEigenBasis needs the same
 * whitening state as that decomposition, so that data and eigenvectors lie in the same trend-free
 * space.
 */
#include "models/ebk/fit/model_expressions.h"

#include "matrix/covariance_operations.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "matrix/reductions.h"
#include "matrix/reflection_chain.h"
#include "models/ebk/fit/shared_decompositions.h"

namespace qe_ns {
namespace {

constexpr float kSmallestNormalFloat = 1.1754944e-38f;

// The lags of the coordinates, computed on first need (both memoised).
class Lags {
 public:
  // Keeps a reference to the coordinates, so a Lags object must not outlive the handle it was
  // built from; here it lives for one BuildModelCovariance call.
  explicit Lags(const SharedMatrix& coordinates) : coordinates_(coordinates) {}
  const SharedMatrix& Squared() {
    if (squared_.Empty()) squared_ = SharedOps::PairwiseSquaredDistances<float>(coordinates_);
    return squared_;
  }
  const SharedMatrix& Distances() {
    // Taken from the squared lags, so a kind that needs both forms, such as 4, runs the pairwise
    // pass once.
    if (distances_.Empty()) distances_ = SharedOps::SqrtSymmetric<float>(Squared());
    return distances_;
  }

 private:
  const SharedMatrix& coordinates_;
  SharedMatrix squared_;
  SharedMatrix distances_;
};

SharedMatrix Linear(Lags& lags, const SharedMatrix& w) {
  return w.Empty() ? SharedOps::LinearModelSymmetric<float>(lags.Distances())
                   : SharedOps::LinearModelSymmetricWeighted<float>(lags.Distances(), w);
}
SharedMatrix Power(Lags& lags, float p, const SharedMatrix& w) {
  return w.Empty() ? SharedOps::PowerModelSymmetric<float>(lags.Squared(), p)
                   : SharedOps::PowerModelSymmetricWeighted<float>(lags.Squared(), p, w);
}
SharedMatrix ThinPlate(Lags& lags, const SharedMatrix& w) {
  return w.Empty() ? SharedOps::ThinPlateModelSymmetric<float>(lags.Squared())
                   : SharedOps::ThinPlateModelSymmetricWeighted<float>(lags.Squared(), w);
}
SharedMatrix MaternRange(Lags& lags, float a, float nu, const SharedMatrix& w) {
  return w.Empty() ? SharedOps::MaternRangeModelSymmetric<float>(lags.Distances(), a, nu)
                   : SharedOps::MaternRangeModelSymmetricWeighted<float>(lags.Distances(), a, nu, w);
}
SharedMatrix MaternScale(Lags& lags, float a, float nu, const SharedMatrix& w) {
  return w.Empty() ? SharedOps::MaternScaleModelSymmetric<float>(lags.Distances(), a, nu)
                   : SharedOps::MaternScaleModelSymmetricWeighted<float>(lags.Distances(), a, nu, w);
}
// (1 - shape) A + shape B.
SharedMatrix Mix(const SharedMatrix& a, const SharedMatrix& b, float shape) {
  // Shape 0 leaves A and shape 1 leaves B; shape 0.25 gives 0.75 A + 0.25 B.
  return SharedOps::AddSymmetric<float>(SharedOps::ScaleSymmetric<float>(a, 1.0f - shape),
                                        SharedOps::ScaleSymmetric<float>(b, shape));
}

ModelEigenResult Decompose(const SharedMatrix& g) {
  ModelEigenResult r;
  ContextSlot& slot = g.Slot();
  float squares = 0.0f;
  MatrixOperationCache::SquaredFrobeniusSymmetric<float>(squares, g, slot);
  // Written as a negation so that a NaN sum also returns the empty result instead of reaching the
  // eigen solver.
  if (!(squares > kSmallestNormalFloat)) return r;
  SharedMatrix vectors;
  SharedMatrix values;
  MatrixOperationCache::SymmetricEigen<float>(vectors, values, g, slot);
  // Clipping at 0 keeps 1 + ratio * eigenvalue at 1 or above for a non-negative ratio, so dividing
  // by it stays defined. Eigenvalues 5, 2 and -0.001 become 5, 2 and 0.
  SharedMatrix clipped = SharedOps::ScaledPositivePart<float>(values, 1.0f);
  IndexedValue<float> largest{0, 0.0f};
  MatrixOperationCache::ArgMax<float>(largest, clipped, slot);
  if (largest.value == 0.0f) return r;
  r.vectors = vectors;
  r.values = clipped;
  r.largest = largest.value;
  return r;
}

}  // namespace

SharedMatrix BuildModelCovariance(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                  const EbkVariogramKind<float>& kind) {
  Lags lags(coordinates);
  switch (kind.kind) {
    case 2:
      // An exponent of 1 is the linear model, so it is taken from the distances rather than
      // through a power of the squared lags.
      if (kind.scale == 1.0f) return Linear(lags, weights);
      return Power(lags, kind.scale, weights);
    case 3:
      return ThinPlate(lags, weights);
    case 4:
      return Mix(ThinPlate(lags, weights), Linear(lags, weights), kind.shape);
    case 5:
      return Mix(ThinPlate(lags, weights), Power(lags, kind.scale, weights), kind.shape);
    case 6:
      return weights.Empty() ? SharedOps::ExponentialModelSymmetric<float>(lags.Distances(), kind.scale)
                             : SharedOps::ExponentialModelSymmetricWeighted<float>(lags.Distances(), kind.scale,
                                                                                   weights);
    case 7:
      // Kinds 7 and 8 share one function, as do 9 to 11; a fixed third argument takes the place of
      // the shape, which kinds 7, 9 and 10 ignore.
      return MaternRange(lags, kind.scale, 1.0f, weights);
    case 8:
      return MaternRange(lags, kind.scale, kind.shape, weights);
    case 9:
      return MaternScale(lags, kind.scale, 0.5f, weights);
    case 10:
      return MaternScale(lags, kind.scale, 1.0f, weights);
    case 11:
      return MaternScale(lags, kind.scale, kind.shape, weights);
    default:
      // Kind 1 has no case of its own and ends here, as does a value outside 2 to 11.
      return Linear(lags, weights);
  }
}

ModelEigenResult ModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                            const EbkVariogramKind<float>& kind) {
  return Decompose(BuildModelCovariance(coordinates, weights, kind));
}

namespace {

ModelEigenResult ComputeResidualModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                           const WhiteningState<float>& whitening,
                                           const EbkVariogramKind<float>& kind) {
  SharedMatrix g = BuildModelCovariance(coordinates, weights, kind);
  const uint32_t n = g.Packed<float>().Order();
  // The weights are already in G here. The chain then shrinks it from order n to n - p, so with 10
  // points and a trend of 3 terms a matrix of order 7 is decomposed.
  return Decompose(SharedOps::ApplyReflectionChainSymmetric<float>(TrendReflectionChain(n, whitening), g));
}

}  // namespace

ModelEigenResult ResidualModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                    const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind) {
  if (SharedDecompositionScope* shared = SharedDecompositionScope::For(coordinates, weights, whitening)) {
    return shared->Get(kind, [&] { return ComputeResidualModelEigen(coordinates, weights, whitening, kind); });
  }
  return ComputeResidualModelEigen(coordinates, weights, whitening, kind);
}

void PrefetchResidualModelEigen(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind) {
  if (SharedDecompositionScope* shared = SharedDecompositionScope::For(coordinates, weights, whitening)) {
    shared->Prefetch(kind, [&] { return ComputeResidualModelEigen(coordinates, weights, whitening, kind); });
  }
}

SharedMatrix TrendReflectionChain(uint32_t n, const WhiteningState<float>& whitening) {
  // With a constant trend there is no basis matrix to start from; the chain follows from n alone,
  // and the state's slot has to be passed because no operand brings one.
  if (whitening.empty != 0) return SharedOps::ReflectionChainFromSize<float>(n, *whitening.slot);
  return SharedOps::ReflectionChainFromData<float>(whitening.basis);
}

SharedMatrix ProjectToEigenBasis(const SharedMatrix& x, const SharedMatrix& y, const WhiteningState<float>& whitening,
                                 const SharedMatrix& vectors) {
  SharedMatrix r = y;
  if (!x.Empty()) {
    r = SharedOps::ApplyReflectionChainDirect<float>(TrendReflectionChain(x.Vector<float>().Size(), whitening), x);
  }
  if (vectors.Empty()) return r;
  // The 1 selects the transpose of the vectors, giving one coefficient per eigenvalue.
  return SharedOps::MultiplyMatrixVectorDirect<float>(vectors, 1, r, 1.0f);
}

}  // namespace qe_ns
