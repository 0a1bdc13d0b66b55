/*
 * Evaluates and inverts a curve of six circular arcs or straight pieces joining seven knots,
 * continued by straight lines beyond both ends, and applies it to whole vectors. FromKnotSlopes
 * derives the pieces from the slopes wanted at the knots; Evaluate and Invert pick a piece by
 * counting the knots below the argument. The vector transform can also subtract a shift and a
 * second vector and collect the product of the slopes. It runs either into a new node or through a
 * memo table whose key holds the whole curve. QuantileKnots is separate and picks five spread-out
 * values from data.
 */
#include "matrix/fillet_curve.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "matrix/memo_forms.h"
#include "runtime/crc32c.h"
#include "runtime/numeric_routines.h"
#include "runtime/order_statistics.h"

namespace qe_ns {
namespace {

struct QuantileKnotsTag;
struct TransformJacobianTag;
struct TransformJacobianWithInputTag;

// The float forms take their trigonometry and roots in double and round once.
template <class T>
T Sqrt(T v) { return static_cast<T>(std::sqrt(static_cast<double>(v))); }
float AtanF(float v) { return static_cast<float>(std::atan(static_cast<double>(v))); }
float SinF(float v) { return static_cast<float>(std::sin(static_cast<double>(v))); }
float CosF(float v) { return static_cast<float>(std::cos(static_cast<double>(v))); }

// The number of the first `count` values strictly less than v; NaN gives 0.
int CountBelow(const float* values, int count, float v) {
  return static_cast<int>(LowerBoundF(values, values + count, v) - values);
}
// Needs ascending values. A NaN v makes every comparison false, so the search stops at the first
// position.
int CountBelow(const double* values, int count, double v) {
  return static_cast<int>(std::lower_bound(values, values + count, v) - values);
}

// One memo entry holds both outputs, so a hit returns the vector together with the slope product
// found in the same pass.
struct TransformResult {
  SharedMatrix value;
  MantissaExponent product;
};

// The transform's key: hashed over the operands, the shift and the curve's
// 14-word hash, but equal only when the whole curve is.
template <size_t kOperands>
struct TransformKey {
  OperandField x{};
  FloatField shift{};
  OperandField second{};  // unused (0) without a second input
  FilletCurve<float> curve;

  // The curve's hash is wrapped as an integer field so that MakeKey can combine it with the other
  // fields. The two-operand form also mixes in the identity of the second input; the one-operand
  // form leaves it out since it is 0 in all such keys.
  uint32_t Hash() const {
    const Int32Field curveHash{static_cast<int32_t>(FilletCurve<float>::KeyHash(curve))};
    if constexpr (kOperands == 1) {
      return MakeKey(x, shift, curveHash).Hash();
    } else {
      return MakeKey(x, shift, second, curveHash).Hash();
    }
  }
  bool operator==(const TransformKey& o) const {
    return x == o.x && shift == o.shift && second == o.second && FilletCurve<float>::KeyEquals(curve, o.curve);
  }
};

template <class Tag, size_t kOperands>
void CachedTransform(SharedMatrix& out, MantissaExponent& product, const SharedMatrix& x, const SharedMatrix* second,
                     float shift, const FilletCurve<float>& curve, ContextSlot& slot) {
  using Memo = MemoOf<Tag, float, TransformKey<kOperands>, TransformResult, kOperands>;
  // Callers pass a null second exactly when kOperands is 1, and the code below depends on that
  // agreement.
  TransformKey<kOperands> key;
  key.x = Operand(x);
  key.shift = Param(shift);
  if (second != nullptr) key.second = Operand(*second);
  key.curve = curve;
  typename Memo::Operands operands{};
  operands[0] = &x;
  // Decided at compile time because the one-operand array has no element 1.
  if constexpr (kOperands == 2) operands[1] = second;
  // Copied out before `out` lets go of what it held, which may be an operand.
  TransformResult r = Memo::Run(slot, key, operands, [&](TransformResult& fresh) {
    fresh.value.CreateVectorNode<float>(slot);
    TransformByFilletCurve(fresh.value.Vector<float>(), &fresh.product, x.Vector<float>(), shift,
                           second != nullptr ? &second->Vector<float>() : nullptr, curve);
  });
  // Both outputs are written only after Run has returned, so a failed computation, such as one
  // with vectors of unequal size, changes neither.
  out = std::move(r.value);
  product = r.product;
}

}  // namespace

void MultiplyByFactor(MantissaExponent& product, float factor) {
  int32_t e = 0;
  const float m = FrexpF(factor, &e);
  product.mantissa = m * product.mantissa;
  // Zero gets the single form (0, 0). Without the reset, its exponent would depend on the factors
  // that came before.
  if (product.mantissa == 0.0f) {
    product.exponent = 0;
    return;
  }
  product.exponent += e;
  // Two positive mantissas in [0.5, 1) have a product of at least 0.25, so one doubling is enough.
  if (product.mantissa < 0.5f) {
    product.mantissa *= 2.0f;
    product.exponent -= 1;
  }
}

template <class T>
FilletCurve<T>::FilletCurve() {
  // The curve is treated as one run of 40 values: 7 + 7 knot coordinates, four arrays of 6 for the
  // pieces, and 2 end slopes. Starting from NaN makes a curve that was never filled evaluate to
  // NaN. Adding a field means changing 40 here and in FromFloat.
  T values[40];
  std::fill(values, values + 40, std::numeric_limits<T>::quiet_NaN());
  std::memcpy(static_cast<void*>(this), values, sizeof values);
}

template <class T>
FilletCurve<float> FilletCurve<T>::FromKnotSlopes(const float (&knotX)[7], const float (&slopes)[7])
  requires std::is_same_v<T, float>
{
  // knotX must be ascending. The curve starts at height 0, and each later knotY follows from the
  // piece before it, so the loop has to run from left to right.
  FilletCurve<float> c;
  float theta[7];
  for (int k = 0; k < 7; ++k) {
    theta[k] = AtanF(slopes[k]);
    c.knotX[k] = knotX[k];
  }
  c.knotY[0] = 0.0f;
  for (int i = 0; i < 6; ++i) {
    // The chord of a circular arc runs at the mean of the tangent angles at its two ends.
    // Neighbouring pieces share the angle at their common knot, so the slope is continuous there.
    // The angles come from atan, which keeps the cosine positive for finite slopes.
    const float phi = (theta[i] + theta[i + 1]) * 0.5f;
    c.chordSin[i] = SinF(phi);
    c.chordCos[i] = CosF(phi);
    const float chord = (knotX[i + 1] - knotX[i]) / c.chordCos[i];
    const float d = theta[i] - theta[i + 1];
    // Equal end slopes mean a straight piece, for which no circle exists; NaN in the radius marks
    // it for EvaluatePiece and InvertPiece.
    if (d == 0.0f) {
      c.arcRadius[i] = std::numeric_limits<float>::quiet_NaN();
      c.centreOffset[i] = std::numeric_limits<float>::quiet_NaN();
    } else {
      // The radius is signed: positive where the slope falls, negative where it rises. Example:
      // knots 0 and 1 with slopes 1 and 0 give a chord of 1.0824 at 22.5 degrees, radius 1.4142,
      // centre offset 1.3066 and a rise of 0.4142.
      const float h = d * 0.5f;
      c.arcRadius[i] = (chord * 0.5f) / SinF(h);
      c.centreOffset[i] = CosF(h) * c.arcRadius[i];
    }
    c.knotY[i + 1] = c.knotY[i] + chord * c.chordSin[i];
  }
  c.slopeLeft = slopes[0];
  c.slopeRight = slopes[6];
  return c;
}

template <class T>
FilletCurve<double> FilletCurve<T>::FromFloat(const FilletCurve<float>& curve)
  requires std::is_same_v<T, double>
{
  // Widens the 40 stored values without recomputing any trigonometry, so the double curve has
  // exactly the knots and radii of the float one. This relies on both precisions having the same
  // field order.
  float from[40];
  std::memcpy(from, &curve, sizeof from);
  double to[40];
  for (int i = 0; i < 40; ++i) to[i] = from[i];
  FilletCurve<double> c;
  std::memcpy(static_cast<void*>(&c), to, sizeof to);
  return c;
}

template <class T>
void FilletCurve<T>::Evaluate(const FilletCurve& c, T x, T* value, T* slope) {
  // A point exactly on an inner knot belongs to the piece ending there, and one on the first knot
  // to the left line. NaN counts 0 knots: the value becomes NaN, but the slope reported is
  // slopeLeft.
  const int k = CountBelow(c.knotX, 7, x);
  if (k == 0 || k == 7) {
    const int knot = k == 0 ? 0 : 6;
    const T t = k == 0 ? c.slopeLeft : c.slopeRight;
    if (value != nullptr) *value = (x - c.knotX[knot]) * t + c.knotY[knot];
    if (slope != nullptr) *slope = t;
    return;
  }
  EvaluatePiece(c, k - 1, x, value, slope);
}

template <class T>
void FilletCurve<T>::EvaluatePiece(const FilletCurve& c, int i, T x, T* value, T* slope) {
  const T r = c.arcRadius[i];
  if (!std::isfinite(r)) {
    const T t = c.chordSin[i] / c.chordCos[i];
    if (value != nullptr) *value = (x - c.knotX[i]) * t + c.knotY[i];
    if (slope != nullptr) *slope = t;
    return;
  }
  const T offset = c.centreOffset[i];
  // u is the horizontal distance from the circle's centre, which lies at the chord's midpoint
  // moved by chordSin · offset to the right and chordCos · offset down. With the arc from the
  // example in FromKnotSlopes, the centre is (1, -1), and x = 0.5 gives u = -0.5.
  const T u = x - (c.knotX[i] + c.knotX[i + 1]) * T(0.5) - c.chordSin[i] * offset;
  T s = Sqrt(r * r - u * u);
  // The sign of the radius selects the half of the circle: upper for a falling slope, lower for a
  // rising one. In the example s = 1.3229, the value is 0.3229 and the slope 0.378.
  if (r < 0) s = -s;
  if (value != nullptr) *value = (c.knotY[i] + c.knotY[i + 1]) * T(0.5) + (s - c.chordCos[i] * offset);
  if (slope != nullptr) *slope = -(u / s);
}

template <class T>
T FilletCurve<T>::Invert(const FilletCurve& c, T y) {
  // The search needs knotY in ascending order, and the divisions below need nonzero slopes, so a
  // curve that is to be inverted must rise throughout. A y on an inner knot goes to the piece
  // ending there, as in Evaluate.
  const int k = CountBelow(c.knotY, 7, y);
  if (k == 0) return (y - c.knotY[0]) / c.slopeLeft + c.knotX[0];
  if (k == 7) return (y - c.knotY[6]) / c.slopeRight + c.knotX[6];
  return InvertPiece(c, k - 1, y);
}

template <class T>
T FilletCurve<T>::InvertPiece(const FilletCurve& c, int i, T y) {
  const T r = c.arcRadius[i];
  // The straight piece solved for x; a level one has chordSin 0 and no inverse.
  if (!std::isfinite(r)) return (y - c.knotY[i]) * c.chordCos[i] / c.chordSin[i] + c.knotX[i];
  const T offset = c.centreOffset[i];
  // v is the height above the circle's centre, the counterpart of u in EvaluatePiece.
  const T v = y - ((c.knotY[i] + c.knotY[i + 1]) * T(0.5) - c.chordCos[i] * offset);
  T s = std::sqrt(r * r - v * v);
  // On a rising arc the point lies left of the centre when the radius is positive and right of it
  // when negative, opposite to the sign rule in EvaluatePiece. In the example y = 0.3229 gives v =
  // 1.3229 and s = -0.5, which leads back to x = 0.5.
  if (r > 0) s = -s;
  return (c.chordSin[i] * offset + s) + (c.knotX[i] + c.knotX[i + 1]) * T(0.5);
}

template <class T>
uint32_t FilletCurve<T>::KeyHash(const FilletCurve& c)
  requires std::is_same_v<T, float>
{
  // For a curve from FromKnotSlopes these 14 words determine the rest up to rounding: the left
  // slope and the chord directions give the other slopes in turn. Different curves with the same
  // hash are still separated by KeyEquals.
  auto word = [](float v) { return std::bit_cast<uint32_t>(v); };
  uint32_t h = Crc32cAppendWord(kCrc32cStart, word(c.slopeLeft));
  for (T v : c.knotX) h = Crc32cAppendWord(h, word(v));
  for (T v : c.chordSin) h = Crc32cAppendWord(h, word(v));
  return h;
}

template <class T>
bool FilletCurve<T>::KeyEquals(const FilletCurve& a, const FilletCurve& b)
  requires std::is_same_v<T, float>
{
  // Compares bits because straight pieces hold NaN radii: with ordinary float comparison such a
  // curve would never equal itself and would never be found in the table.
  return std::memcmp(&a, &b, sizeof(FilletCurve)) == 0;
}

// Member by member: an explicit instantiation of the whole class would, with
// some compilers, also instantiate the members whose precision does not apply.
template FilletCurve<float>::FilletCurve();
template FilletCurve<double>::FilletCurve();
template FilletCurve<float> FilletCurve<float>::FromKnotSlopes(const float (&)[7], const float (&)[7]);
template FilletCurve<double> FilletCurve<double>::FromFloat(const FilletCurve<float>&);
template void FilletCurve<float>::Evaluate(const FilletCurve&, float, float*, float*);
template void FilletCurve<double>::Evaluate(const FilletCurve&, double, double*, double*);
template void FilletCurve<float>::EvaluatePiece(const FilletCurve&, int, float, float*, float*);
template void FilletCurve<double>::EvaluatePiece(const FilletCurve&, int, double, double*, double*);
template float FilletCurve<float>::Invert(const FilletCurve&, float);
template double FilletCurve<double>::Invert(const FilletCurve&, double);
template float FilletCurve<float>::InvertPiece(const FilletCurve&, int, float);
template double FilletCurve<double>::InvertPiece(const FilletCurve&, int, double);
template uint32_t FilletCurve<float>::KeyHash(const FilletCurve&);
template bool FilletCurve<float>::KeyEquals(const FilletCurve&, const FilletCurve&);

void TransformByFilletCurve(AlignedVector<float>& out, MantissaExponent* product, const AlignedVector<float>& x,
                            float shift, const AlignedVector<float>* second, const FilletCurve<float>& curve) {
  const uint32_t n = x.Size();
  out.Resize(n);
  MantissaExponent running;
  for (uint32_t i = 0; i < n; ++i) {
    // Without a product the slope is not requested, which spares its computation for every
    // element.
    if (product == nullptr) {
      FilletCurve<float>::Evaluate(curve, x[i], &out[i], nullptr);
      continue;
    }
    float slope = 0.0f;
    FilletCurve<float>::Evaluate(curve, x[i], &out[i], &slope);
    // The shift and the second input are subtracted after this loop; being independent of x, they
    // do not enter the slope product.
    MultiplyByFactor(running, slope);
  }
  if (shift != 0.0f) {
    // Subtracted in a pass of its own before the second input, so each element is rounded twice;
    // merging the two passes could change the last bits.
    for (uint32_t i = 0; i < n; ++i) out[i] -= shift;
  }
  if (second != nullptr) {
    // By now out has been resized and filled, so the exception leaves it changed. The product is
    // written only at the end and stays as it was.
    if (second->Size() != n) throw std::invalid_argument("wrong sizes");
    for (uint32_t i = 0; i < n; ++i) out[i] -= (*second)[i];
  }
  if (product != nullptr) *product = running;
}

void TransformByFilletCurve(AlignedVector<double>& out, const AlignedVector<double>& x, double shift,
                            const AlignedVector<double>* second, const FilletCurve<double>& curve) {
  const uint32_t n = x.Size();
  out.Resize(n);
  // The double overload offers no slope product, hence the null slope.
  for (uint32_t i = 0; i < n; ++i) FilletCurve<double>::Evaluate(curve, x[i], &out[i], nullptr);
  if (shift != 0.0) {
    for (uint32_t i = 0; i < n; ++i) out[i] -= shift;
  }
  if (second != nullptr) {
    if (second->Size() != n) throw std::invalid_argument("wrong sizes");
    for (uint32_t i = 0; i < n; ++i) out[i] -= (*second)[i];
  }
}

void QuantileKnots(AlignedVector<float>& out, const AlignedVector<float>& x) {
  const uint32_t n = x.Size();
  if (n < 2) throw std::invalid_argument("empty array");
  AlignedVector<float> scratch;
  // The selection rearranges the array it works on, so it gets a copy and x keeps its order.
  scratch.Assign(n, x.Data());
  uint32_t positions[5] = {0, 0, 0, 0, n - 1};
  const double quarters[3] = {0.25, 0.5, 0.75};
  for (int j = 0; j < 3; ++j) {
    // Rounds to the nearest position, halves upwards. n = 10 gives 0, 2, 5, 7, 9; n = 2 gives 0,
    // 0, 1, 1, 1, so positions may repeat for small inputs.
    positions[j + 1] = static_cast<uint32_t>(std::floor(static_cast<double>(n - 1) * quarters[j] + 0.5));
  }
  float* wanted[5];
  for (int j = 0; j < 5; ++j) wanted[j] = scratch.Data() + positions[j];
  const volatile int32_t never = 0;
  SelectOrderStatistics(scratch.Data(), scratch.Data() + n, 5, wanted, &never);
  out.Resize(5);
  for (int j = 0; j < 5; ++j) out[j] = *wanted[j];

  // Blend the inner knots towards even spacing: each gap becomes
  // (1 - w) gap + w range/4, the smallest exactly range/16.
  const float range = out[4] - out[0];
  float gap = out[1] - out[0];
  for (int j = 1; j < 4; ++j) {
    const float g = out[j + 1] - out[j];
    if (g < gap) gap = g;
  }
  // When all values are equal, range and gap are both 0, the strict comparison fails and the
  // division below is never reached as 0 / 0.
  if (gap < range * 0.0625f) {
    const float q = range * 0.25f;
    // gap is below range/16 here, so the divisor is positive and, for a gap of 0 or more, w is at
    // most 1/4. Example: 0, 0, 4, 8, 16 has range 16, gap 0 and q = 4, so w = 0.25 and the knots
    // become 0, 1, 5, 9, 16. The end knots never move.
    const float w = (range * 0.0625f - gap) / (q - gap);
    float even = out[0];
    for (int j = 1; j < 4; ++j) {
      even += q;
      out[j] = out[j] * (1.0f - w) + even * w;
    }
  }
}

namespace MatrixOperationCache {

template <class T>
void QuantileKnots(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot) {
  using Memo = MemoOf<QuantileKnotsTag, T, MemoKey<OperandField, Int32Field>, HandleResult, 1>;
  // The 3 is the same in every key and separates no entries. The function called takes float
  // vectors only, so T must be float.
  MemoNode<Memo, AlignedVector<T>>(out, slot, MakeKey(Operand(x), Param(int32_t{3})), {&x},
                                   [&](AlignedVector<T>& r) { qe_ns::QuantileKnots(r, x.Vector<T>()); });
}

template <class T>
void FilletCurveTransformJacobian(SharedMatrix& out, MantissaExponent& product, const SharedMatrix& x, T shift,
                                  FilletCurve<T> curve, ContextSlot& slot) {
  // The null second input goes with the operand count 1; the form with an input uses its own tag
  // and the count 2.
  CachedTransform<TransformJacobianTag, 1>(out, product, x, nullptr, shift, curve, slot);
}

template <class T>
void FilletCurveTransformJacobianWithInput(SharedMatrix& out, MantissaExponent& product, const SharedMatrix& x,
                                           const SharedMatrix& second, T shift, FilletCurve<T> curve,
                                           ContextSlot& slot) {
  CachedTransform<TransformJacobianWithInputTag, 2>(out, product, x, &second, shift, curve, slot);
}

template void QuantileKnots<float>(SharedMatrix&, const SharedMatrix&, ContextSlot&);
template void FilletCurveTransformJacobian<float>(SharedMatrix&, MantissaExponent&, const SharedMatrix&, float,
                                                  FilletCurve<float>, ContextSlot&);
template void FilletCurveTransformJacobianWithInput<float>(SharedMatrix&, MantissaExponent&, const SharedMatrix&,
                                                           const SharedMatrix&, float, FilletCurve<float>,
                                                           ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {
namespace {

template <class T>
SharedMatrix Transform(const SharedMatrix& x, const SharedMatrix* second, T shift, const FilletCurve<T>& curve,
                       MantissaExponent* product) {
  // A new node is computed on every call, with no table involved. It belongs to the slot of x,
  // even when there is a second input.
  return DirectNode<AlignedVector<T>>(x.Slot(), [&](AlignedVector<T>& r) {
    const AlignedVector<T>* s = second != nullptr ? &second->Vector<T>() : nullptr;
    // Only the float overload accepts a product. The double branch ignores the pointer, which the
    // double entry points instantiated below pass as null.
    if constexpr (std::is_same_v<T, float>) {
      TransformByFilletCurve(r, product, x.Vector<T>(), shift, s, curve);
    } else {
      TransformByFilletCurve(r, x.Vector<T>(), shift, s, curve);
    }
  });
}

}  // namespace

template <class T>
SharedMatrix FilletCurveTransform(const SharedMatrix& x, T shift, FilletCurve<T> curve) {
  return Transform<T>(x, nullptr, shift, curve, nullptr);
}

template <class T>
SharedMatrix FilletCurveTransformWithInput(const SharedMatrix& x, const SharedMatrix& second, T shift,
                                           FilletCurve<T> curve) {
  return Transform<T>(x, &second, shift, curve, nullptr);
}

template <class T>
SharedMatrix FilletCurveTransformJacobian(MantissaExponent& product, const SharedMatrix& x, T shift,
                                          FilletCurve<T> curve) {
  return Transform<T>(x, nullptr, shift, curve, &product);
}

template <class T>
SharedMatrix FilletCurveTransformJacobianWithInput(MantissaExponent& product, const SharedMatrix& x,
                                                   const SharedMatrix& second, T shift, FilletCurve<T> curve) {
  return Transform<T>(x, &second, shift, curve, &product);
}

template <class T>
SharedMatrix FilletCurveTransformJacobianCached(MantissaExponent& product, const SharedMatrix& x, T shift,
                                                FilletCurve<T> curve) {
  // Unlike FilletCurveTransformJacobian, this form looks the result up first, and vector and
  // product both come from the stored entry on a hit.
  return Wrapped([&](SharedMatrix& out) {
    MatrixOperationCache::FilletCurveTransformJacobian<T>(out, product, x, shift, curve, x.Slot());
  });
}

template <class T>
SharedMatrix FilletCurveTransformJacobianCachedWithInput(MantissaExponent& product, const SharedMatrix& x,
                                                         const SharedMatrix& second, T shift, FilletCurve<T> curve) {
  return Wrapped([&](SharedMatrix& out) {
    MatrixOperationCache::FilletCurveTransformJacobianWithInput<T>(out, product, x, second, shift, curve, x.Slot());
  });
}

template <class T>
SharedMatrix QuantileKnots(const SharedMatrix& x) {
  return Wrapped([&](SharedMatrix& out) { MatrixOperationCache::QuantileKnots<T>(out, x, x.Slot()); });
}

// The forms without a product exist in both precisions; those with a product, and QuantileKnots,
// exist for float only.
template SharedMatrix FilletCurveTransform<float>(const SharedMatrix&, float, FilletCurve<float>);
template SharedMatrix FilletCurveTransform<double>(const SharedMatrix&, double, FilletCurve<double>);
template SharedMatrix FilletCurveTransformWithInput<float>(const SharedMatrix&, const SharedMatrix&, float,
                                                           FilletCurve<float>);
template SharedMatrix FilletCurveTransformWithInput<double>(const SharedMatrix&, const SharedMatrix&, double,
                                                            FilletCurve<double>);
template SharedMatrix FilletCurveTransformJacobian<float>(MantissaExponent&, const SharedMatrix&, float,
                                                          FilletCurve<float>);
template SharedMatrix FilletCurveTransformJacobianWithInput<float>(MantissaExponent&, const SharedMatrix&,
                                                                   const SharedMatrix&, float, FilletCurve<float>);
template SharedMatrix FilletCurveTransformJacobianCached<float>(MantissaExponent&, const SharedMatrix&, float,
                                                                FilletCurve<float>);
template SharedMatrix FilletCurveTransformJacobianCachedWithInput<float>(MantissaExponent&, const SharedMatrix&,
                                                                         const SharedMatrix&, float,
                                                                         FilletCurve<float>);
template SharedMatrix QuantileKnots<float>(const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
