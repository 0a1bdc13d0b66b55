/*
 * Simulates data by giving independent normals the fitted model's covariance. Each simulator
 * scales the normals by the nugget alone or colours them through an eigendecomposition, then draws
 * the replicates' sum of squares from the same stream. The transformed variant also adds the trend
 * and returns to the data scale.
 */
#include "models/ebk/fit/simulation_draws.h"

#include <cmath>

#include <boost/math/special_functions/gamma.hpp>

#include "matrix/dense_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "models/ebk/fit/model_expressions.h"
#include "platform/random_streams.h"
#include "runtime/bad_allocation.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The covariance is then nugget times the identity, so no decomposition is needed.
bool IsPureNugget(const EbkVariogramKind<float>& kind, float partialSill) {
  return kind.kind == 0 || partialSill <= 0.0f;
}

// z_i *= s_i in place, then V z into a new vector.
SharedMatrix Correlate(const ModelEigenResult& eigen, float nugget, float partialSill, SharedMatrix z) {
  // s_i = sqrt(partialSill * value_i + nugget): a nugget of 1, a partial sill of 4 and an
  // eigenvalue of 2 give sqrt(9) = 3. Since V has orthonormal columns, V diag(s) z has the
  // covariance nugget I + partialSill V diag(values) V'.
  const SharedMatrix s = SharedOps::Sqrt<float>(
      SharedOps::AddScalar<float>(SharedOps::Scale<float>(eigen.values, partialSill), nugget));
  AlignedVector<float>& zv = z.Vector<float>();
  const AlignedVector<float>& sv = s.Vector<float>();
  for (uint32_t i = 0; i < zv.Size(); ++i) zv[i] *= sv[i];
  return SharedOps::MultiplyMatrixVectorDirect<float>(eigen.vectors, 0, z, 1.0f);
}

void ScaleInPlace(SharedMatrix& z, float factor) {
  AlignedVector<float>& v = z.Vector<float>();
  for (uint32_t i = 0; i < v.Size(); ++i) v[i] *= factor;
}

}  // namespace

// With n = 0 the vector is empty and the stream does not advance.
SharedMatrix DrawStandardNormals(uint32_t n, IntelMKLRandomGenerator& stream, ContextSlot& slot) {
  SharedMatrix z;
  z.CreateVectorNode<float>(slot);
  AlignedVector<float>& v = z.Vector<float>();
  v.Resize(n);
  if (n != 0 && stream.vsRngGaussian(n, v.Data()) != kSuccess) throw BadAllocation();
  return z;
}

float ChiSquareDraw(IntelMKLRandomGenerator& stream, uint64_t k) {
  if (k == 0) return 0.0f;
  if (k == 1) {
    float z = 0.0f;
    if (stream.vsRngGaussian(1, &z) != kSuccess) throw BadAllocation();
    return z * z;
  }
  if (k == 2) {
    float e = 0.0f;
    if (qe_platform::vsRngExponential(qe_platform::kMethodExponentialInverseCdfAccurate, stream.Stream(), 1, &e,
                                      0.0f, 2.0f) != qe_platform::kStreamOk) {
      throw BadAllocation();
    }
    return e;
  }
  // Only the low 23 bits count: 0 gives p = 2^-24 and 0x7FFFFF gives 1 - 2^-24. At p = 1 the
  // quantile would be infinite.
  unsigned u = 0;
  if (stream.viRngUniformBits32(1, &u) != kSuccess) throw BadAllocation();
  // A midpoint of a 2^23 grid: strictly inside (0, 1), exact in float.
  const float p = (static_cast<float>(u & 0x7FFFFFu) + 0.5f) * 0x1p-23f;
  const float a = static_cast<float>(k) * 0.5f;
  // A chi-square value is twice a gamma value of shape k/2: k = 4 and p = 0.5 give 2 * 1.678 =
  // 3.357, the median.
  return 2.0f * boost::math::gamma_p_inv(a, p);
}

int SimulateResiduals(SimulatedValues& out, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                      float nugget, float partialSill, const EbkVariogramKind<float>& kind,
                      IntelMKLRandomGenerator& stream, ContextSlot& slot) {
  // One value per dimension left after the trend: 100 points and rank 3 give 97. The subtraction
  // is unsigned, so rank must not exceed the point count.
  const uint32_t m = data.PointCount() - whitening.rank;
  if (IsPureNugget(kind, partialSill)) {
    out.vector = DrawStandardNormals(m, stream, slot);
    ScaleInPlace(out.vector, std::sqrt(nugget));
  } else {
    // Passes the data's own objects, because a shared decomposition scope recognises its operands
    // by identity.
    const ModelEigenResult eigen = ResidualModelEigen(data.coordinates, data.GetInverseSqrtVector(), whitening, kind);
    if (!eigen.Found()) return kSubsetSemivariogramFailed;
    out.vector = Correlate(eigen, nugget, partialSill, DrawStandardNormals(m, stream, slot));
  }
  // Must stay after the normal draw; swapping them would change every simulated value for a given
  // seed. Without replicates this is 0 and draws nothing.
  out.replicateSumOfSquares = nugget * ChiSquareDraw(stream, data.replicateCount);
  return kSuccess;
}

int SimulateTransformedValues(SimulatedValues& out, const EBK_DataBase<float>& data, float nugget, float partialSill,
                              float trendConstant, const SharedMatrix& trendVector, int32_t /*transformMode*/,
                              const FilletCurve<float>& curve, const EbkVariogramKind<float>& kind,
                              IntelMKLRandomGenerator& stream, ContextSlot& slot) {
  const uint32_t n = data.PointCount();
  SharedMatrix y;
  if (IsPureNugget(kind, partialSill)) {
    y = DrawStandardNormals(n, stream, slot);
    ScaleInPlace(y, std::sqrt(nugget));
  } else {
    const ModelEigenResult eigen = ModelEigen(data.coordinates, data.GetInverseSqrtVector(), kind);
    if (!eigen.Found()) return kSubsetSemivariogramFailed;
    y = Correlate(eigen, nugget, partialSill, DrawStandardNormals(n, stream, slot));
  }
  AlignedVector<float>& v = y.Vector<float>();
  // The trend lives on the curve's normal scale, so both parts are added before the inversion
  // below.
  if (trendConstant != 0.0f) {
    for (uint32_t i = 0; i < v.Size(); ++i) v[i] += trendConstant;
  }
  if (!trendVector.Empty()) {
    const AlignedVector<float>& t = trendVector.Vector<float>();
    for (uint32_t i = 0; i < v.Size(); ++i) v[i] += t[i];
  }
  // From here on the values are on the data scale, or its logarithm if the curve was fitted to
  // that.
  for (uint32_t i = 0; i < v.Size(); ++i) v[i] = FilletCurve<float>::Invert(curve, v[i]);
  out.vector = y;
  out.replicateSumOfSquares = nugget * ChiSquareDraw(stream, data.replicateCount);
  return kSuccess;
}

}  // namespace qe_ns
