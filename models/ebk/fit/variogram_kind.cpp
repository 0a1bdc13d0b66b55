/*
 * Turns a model kind and its two free parameters into precomputed constants, then evaluates the
 * model at a lag from those constants alone. SetParameters has to run first, because both
 * evaluators read scale, shape and derived without checking them, and a NaN left there passes into
 * the result of a kind that uses it. The plain and the combined evaluator cover different kinds,
 * and each returns 0 for a kind it has no formula for.
 */
#include "models/ebk/fit/variogram_kind.h"

#include <cmath>
#include <limits>

#include "runtime/matern_correlation.h"

namespace qe_ns {
namespace {

template <class T>
bool IsFinite(T x) {
  return std::isfinite(x);
}

// 1 - (4/3) R(x) + (1/3) R(2x), never below 0.
double CombinedCorrelation(double r1, double r2) {
  // This is (4/3)(1 - r1) - (1/3)(1 - r2) multiplied out; r1 = 0.5 and r2 = 0.2 give 0.4. At lag 0
  // both correlations are 1 and the terms cancel, so rounding could leave a tiny negative value
  // without the clamp.
  const double v = 1.0 - (4.0 / 3.0) * r1 + (1.0 / 3.0) * r2;
  return v < 0.0 ? 0.0 : v;
}

}  // namespace

template <class T>
void EbkVariogramKind<T>::SetParameters(EbkVariogramKind<T>& record, int32_t kind, T a, T b) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  record.kind = kind;
  record.scale = nan;
  record.shape = nan;
  record.derived = nan;
  const bool finite = IsFinite(a);
  switch (kind) {
    case 1:
      record.scale = T(1);
      break;
    case 2:
      if (finite) record.scale = a;
      break;
    case 4:
      record.scale = T(1);
      record.shape = b;
      break;
    case 5:
      record.shape = b;
      if (finite) {
        record.scale = a;
        record.derived = static_cast<T>(std::pow(2.0, static_cast<double>(a)));
      }
      break;
    case 6:
      record.shape = T(0.5);
      if (finite) {
        record.scale = a;
        // With -3/a the exponential reaches 1 - exp(-3), about 0.95, at lag a, which makes a the
        // practical range.
        record.derived = T(-3) / a;
      }
      break;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      record.shape = kind == 7 || kind == 10 ? T(1) : kind == 9 ? T(0.5) : b;
      if (finite) {
        record.scale = a;
        record.derived = T(1) / a;
      }
      break;
    default:
      break;
  }
}

template <>
double EbkVariogramKind<double>::Semivariogram(double h) const {
  switch (kind) {
    case 1:
      return h;
    case 2:
      return std::pow(h, scale);
    case 6:
      return 1.0 - std::exp(derived * h);
    case 7:
      return 1.0 - MaternRangeCorrelation(derived * h, 1.0);
    case 8:
      return 1.0 - MaternRangeCorrelation(derived * h, shape);
    case 9:
      return 1.0 - MaternScaleCorrelation(derived * h, 0.5);
    case 10:
      return 1.0 - MaternScaleCorrelation(derived * h, 1.0);
    case 11:
      return 1.0 - MaternScaleCorrelation(derived * h, shape);
    default:
      return 0.0;
  }
}

template <>
double EbkVariogramKind<double>::SemivariogramCombined(double h) const {
  const double c = kThinPlateCombinedFactor;
  switch (kind) {
    case 3:
      return c * h * h;
    case 4:
      // For a linear g(h) = h the combination is (4/3)h - (1/3)(2h) = (2/3)h, hence the factor on
      // the mixing weight.
      return (1.0 - shape) * c * h * h + shape * (2.0 / 3.0) * h;
    case 5:
      // Since (2h)^a = 2^a h^a, the power part needs only the stored 2^a; with a = 1 the factor is
      // 4/3 - 2/3 = 2/3, as in kind 4.
      return (1.0 - shape) * c * h * h + shape * (4.0 / 3.0 - derived / 3.0) * std::pow(h, scale);
    case 6: {
      const double e = std::exp(derived * h);
      // The exponential at 2h is e squared, so (4/3)(1 - e) - (1/3)(1 - e^2) reduces to this form
      // with a single exp call.
      return ((2.0 - e) * (2.0 - e) - 1.0) / 3.0;
    }
    case 7:
    case 8: {
      const double nu = kind == 7 ? 1.0 : shape;
      const double x = derived * h;
      return CombinedCorrelation(MaternRangeCorrelation(x, nu), MaternRangeCorrelation(2.0 * x, nu));
    }
    case 9:
    case 10:
    case 11: {
      const double nu = kind == 9 ? 0.5 : kind == 10 ? 1.0 : shape;
      const double x = derived * h;
      return CombinedCorrelation(MaternScaleCorrelation(x, nu), MaternScaleCorrelation(2.0 * x, nu));
    }
    default:
      return 0.0;
  }
}

template struct EbkVariogramKind<float>;
template struct EbkVariogramKind<double>;

}  // namespace qe_ns
