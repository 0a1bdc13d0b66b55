// The monotone fillet curve that moves data onto the Gaussian scale of the
// empirical Bayesian fit and back, its element-wise transform with the
// product of slopes, and the five quantile knots of a vector.
//
// The curve passes through seven ascending knots. Piece i joins knot i and
// knot i + 1 by the circular arc that leaves knot i at its tangent slope and
// reaches knot i + 1 at its own (a straight segment when both slopes are
// equal); outside the outer knots it continues as lines of the end slopes, so
// value and slope are continuous everywhere. Only the float record is built
// from knots; the double record widens it value by value.
//
// The transform of a vector may also fold every slope into a product held as
// a MantissaExponent, which neither overflows nor underflows over thousands
// of factors. Its memoised forms are keyed by x, the shift and the curve: the
// hash takes 14 curve words (slopeLeft, knotX, chordSin) but equality
// compares all 40 values, since in float those 14 do not fix the others.
//
// Failures: "wrong sizes" (std::invalid_argument) when the second vector's
// length differs from x's, after the output was filled and before the
// product is written; "empty array" from the knots of fewer than two values;
// BadAllocation when a result or scratch buffer cannot be stored.
#pragma once

#include <cstdint>
#include <type_traits>

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/mantissa_exponent.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// product *= factor: the factor's FrexpF mantissa multiplies the mantissa
// and its exponent adds; a zero factor makes the product 0 for good.
void MultiplyByFactor(MantissaExponent& product, float factor);

template <class T>
struct FilletCurve {
  static constexpr int kKnots = 7;
  static constexpr int kPieces = 6;

  // All 40 values NaN.
  FilletCurve();

  // Built in float from ascending knots and positive tangent slopes; the
  // trigonometric functions are the double ones of the float argument,
  // rounded to float.
  static FilletCurve<float> FromKnotSlopes(const float (&knotX)[7], const float (&slopes)[7])
    requires std::is_same_v<T, float>;
  static FilletCurve<double> FromFloat(const FilletCurve<float>& curve)
    requires std::is_same_v<T, double>;
  // The curve of s x + t on the input side and s y on the output side: the
  // input knots become s x + t, the output knots and the arc radii and
  // centre offsets are multiplied by s; slopes and angles are kept.
  void ScaleAndShift(double s, double t)
    requires std::is_same_v<T, double>;

  // Value and slope at x (each written only when given). An x equal to a
  // knot lies on the piece that ends there (at knotX[0], on the left line);
  // NaN takes the left line.
  static void Evaluate(const FilletCurve& curve, T x, T* value, T* slope);
  // The same on piece i (0..5), without locating it.
  static void EvaluatePiece(const FilletCurve& curve, int piece, T x, T* value, T* slope);
  // The x whose value is y, on the increasing side of each arc, in the
  // curve's precision.
  static T Invert(const FilletCurve& curve, T y);
  static T InvertPiece(const FilletCurve& curve, int piece, T y);

  // CRC-32C from 0xFFFFFFFF, no final inversion, over the bits of slopeLeft,
  // knotX[0..6], chordSin[0..5].
  static uint32_t KeyHash(const FilletCurve& curve)
    requires std::is_same_v<T, float>;
  // All 40 values bit for bit.
  static bool KeyEquals(const FilletCurve& a, const FilletCurve& b)
    requires std::is_same_v<T, float>;

  T knotX[7];
  T knotY[7];
  T slopeLeft;
  T slopeRight;
  T chordSin[6];
  T chordCos[6];
  T arcRadius[6];     // signed; negative for a convex piece; NaN when straight
  T centreOffset[6];  // chord midpoint to arc centre, signed; NaN when straight
};

static_assert(sizeof(FilletCurve<float>) == 40 * sizeof(float), "the record is 40 plain values");
static_assert(sizeof(FilletCurve<double>) == 40 * sizeof(double), "the record is 40 plain values");

// out[i] = curve(x[i]) - shift - second[i] (the shift and second passes only
// when the shift is not 0 / second is given); with product, every slope is
// folded into a product that starts at 1 and is written at the end.
void TransformByFilletCurve(AlignedVector<float>& out, MantissaExponent* product, const AlignedVector<float>& x,
                            float shift, const AlignedVector<float>* second, const FilletCurve<float>& curve);
void TransformByFilletCurve(AlignedVector<double>& out, const AlignedVector<double>& x, double shift,
                            const AlignedVector<double>* second, const FilletCurve<double>& curve);

// Minimum, quartiles (ranks floor((n - 1) q + 0.5)), median and maximum of x,
// with the inner three blended towards even spacing so that no gap is below
// range / 16. x is not reordered.
void QuantileKnots(AlignedVector<float>& out, const AlignedVector<float>& x);

namespace MatrixOperationCache {

// Key (x, the word 3); 5 knots.
template <class T>
void QuantileKnots(SharedMatrix& out, const SharedMatrix& x, ContextSlot& slot);
// Key (x, shift's bits, curve); the entry holds the result and the product.
template <class T>
void FilletCurveTransformJacobian(SharedMatrix& out, MantissaExponent& product, const SharedMatrix& x, T shift,
                                  FilletCurve<T> curve, ContextSlot& slot);
// Key (x, shift's bits, second, curve).
template <class T>
void FilletCurveTransformJacobianWithInput(SharedMatrix& out, MantissaExponent& product, const SharedMatrix& x,
                                           const SharedMatrix& second, T shift, FilletCurve<T> curve,
                                           ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

// Uncached: a new vector node in x's slot on every call.
template <class T>
SharedMatrix FilletCurveTransform(const SharedMatrix& x, T shift, FilletCurve<T> curve);
template <class T>
SharedMatrix FilletCurveTransformWithInput(const SharedMatrix& x, const SharedMatrix& second, T shift,
                                           FilletCurve<T> curve);
template <class T>
SharedMatrix FilletCurveTransformJacobian(MantissaExponent& product, const SharedMatrix& x, T shift,
                                          FilletCurve<T> curve);
template <class T>
SharedMatrix FilletCurveTransformJacobianWithInput(MantissaExponent& product, const SharedMatrix& x,
                                                   const SharedMatrix& second, T shift, FilletCurve<T> curve);
// Memoised in x's slot.
template <class T>
SharedMatrix FilletCurveTransformJacobianCached(MantissaExponent& product, const SharedMatrix& x, T shift,
                                                FilletCurve<T> curve);
template <class T>
SharedMatrix FilletCurveTransformJacobianCachedWithInput(MantissaExponent& product, const SharedMatrix& x,
                                                         const SharedMatrix& second, T shift, FilletCurve<T> curve);
template <class T>
SharedMatrix QuantileKnots(const SharedMatrix& x);

}  // namespace SharedOps
}  // namespace qe_ns
