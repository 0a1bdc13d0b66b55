// The eleven semivariogram model kinds of the empirical Bayesian method: the
// parameter record of a kind and its semivariogram at a lag.
//
// A kind has at most two free parameters, a (range or power exponent) and b
// (smoothness or mixing weight); SetParameters derives scale, shape and
// derived from them:
//   kind 0 (nugget alone) and 12+: all NaN; 1 linear: scale 1; 2 power:
//   scale a; 3 thin plate: all NaN; 4 linear with thin plate: scale 1, shape
//   b; 5 power with thin plate: scale a, shape b, derived 2^a; 6
//   exponential: scale a, shape 0.5, derived -3/a; 7 Matérn practical range
//   of smoothness 1, 8 of smoothness b, 9-11 Matérn half-value scale of
//   smoothness 0.5, 1, b: scale a, shape 1 / 0.5 / b, derived 1/a.
// Scale and derived are set only for a finite a (so a NaN a makes every
// value NaN); the shape is set regardless.
//
// The plain form g(h) serves data with a constant mean, the combined form
// (4/3) g(h) - (1/3) g(2h) data with a trend (the generalised semivariogram
// of order one, which kinds 3-5 have alone). Records are plain values.
#pragma once

#include <cstdint>

namespace qe_ns {

template <class T>
struct EbkVariogramKind {
  int32_t kind = 0;
  T scale;
  T shape;
  T derived;

  static EbkVariogramKind<T> Make(int32_t kind, T a, T b) {
    EbkVariogramKind<T> k;
    SetParameters(k, kind, a, b);
    return k;
  }
  static void SetParameters(EbkVariogramKind<T>& record, int32_t kind, T a, T b);

  // Double precision only (the prediction side).
  double Semivariogram(double h) const;
  double SemivariogramCombined(double h) const;
};

// (4/3) ln 2: the combined form of the thin-plate covariance h^2 ln h.
inline constexpr double kThinPlateCombinedFactor = 0.9241962407465938;

}  // namespace qe_ns
