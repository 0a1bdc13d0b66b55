/*
 * Applies a scaled power transform with exponent lambda, and its inverse. BoxCoxInit sets lambda
 * and tabulates the transform over a widened [lo, hi] for the base class; the normalising methods
 * and derivatives use the formulas and lambda alone. Before that lambda is NaN, and so are their
 * results. Copying and SaveLoad carry lambda along with the base state.
 */
#include "qeengine/box_cox.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "transform/transform_constants.h"

namespace {

constexpr size_t kBreakpoints = 10000;

using qe_ns::kLargestFloat;
using qe_ns::kSmallestNormalDouble;
using qe_ns::kSmallestNormalFloat;

// The transform for lambda; lambda 0 is its limit, the logarithm (the power
// form would divide by zero).
double Forward(double x, double lambda) {
  if (lambda == 0) return std::log(x);
  return (std::pow(x, lambda) - 1) / lambda;
}

}  // namespace

BoxCox::BoxCox() : Transformation(false), lambda(std::numeric_limits<double>::quiet_NaN()) {}
BoxCox::BoxCox(const BoxCox& other) = default;
BoxCox& BoxCox::operator=(const BoxCox& other) {
  if (this != &other) {
    Transformation::operator=(other);
    lambda = other.lambda;
  }
  return *this;
}
BoxCox::~BoxCox() = default;

QENormalizerTypeEnum BoxCox::GetNormalizerType() const { return QENormalizerTypeBoxCox; }
double BoxCox::GetLambda() const { return lambda; }

int BoxCox::BoxCoxInit(double newLambda, double lo, double hi) {
  lambda = newLambda;
  // The comparisons are written so that NaN is refused too.
  if (!(lo >= 0) || !(hi <= kLargestFloat) || !std::isfinite(lambda)) return qe_ns::kInternalResultOutOfRange;
  // Below these the transform no longer resolves values.
  if (lambda > 0) lo = std::max(lo, std::pow(1e-5, 1 / lambda));
  // Lambda 0.5 has just raised lo to at least 1e-10, where x^lambda is 1e-5. This second floor
  // applies to every lambda and keeps lo above 0 for the ratio and the logarithm.
  lo = std::max(lo, kSmallestNormalFloat);
  // A range that is empty once raised would give a descending table.
  if (!(lo <= hi)) return qe_ns::kInternalResultOutOfRange;
  // Widened geometrically by a tenth of the ratio on each side.
  const double r = std::pow(hi / lo, 0.1);
  // A range of 1 to 1024 has r = 2 and widens to 0.5 to 2048.
  const double wideHi = hi * r;
  const double wideLo = std::max(lo / r, kSmallestNormalFloat);

  TransformationClean();
  try {
    massiveZ.resize(kBreakpoints);
    massiveY.resize(kBreakpoints);
    coefZtoY.resize(kBreakpoints - 1);
    coefYtoZ.resize(kBreakpoints - 1);
    // 9,999 equal ratios from wideLo to wideHi.
    const double q = std::pow(wideHi / wideLo, 0.00010001000100010001);
    double z = wideLo;
    for (size_t i = 0; i < kBreakpoints; ++i) {
      massiveZ[i] = z;
      massiveY[i] = static_cast<float>(Forward(z, lambda));
      z = z * q;
    }
    FillIntervalCoefficients();
  } catch (const std::bad_alloc&) {
    TransformationClean();
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  return FillClassifies();
}

double BoxCox::Normalize(double x, bool* outOfRange) const {
  if (std::isnan(x)) {
    if (outOfRange != nullptr) *outOfRange = true;
    return x;
  }
  bool clamped = false;
  // Zero has no finite logarithm or negative power, so it and negative x are raised to a tiny
  // positive value and flagged.
  if (x < kSmallestNormalDouble) {
    x = kSmallestNormalDouble;
    clamped = true;
  }
  if (outOfRange != nullptr) *outOfRange = clamped;
  return Forward(x, lambda);
}

double BoxCox::Normalize_1(double y, bool* outOfRange) const {
  if (lambda == 0) {
    if (outOfRange != nullptr) *outOfRange = false;
    return std::min(std::exp(y), kLargestFloat);
  }
  double u = lambda * y + 1;
  bool clamped = false;
  // Lambda 0.5 and y = 2 give u = 2 and x = 4. A negative u has no real power in general, so u is
  // held just above 0 and flagged.
  if (u < kSmallestNormalFloat) {
    u = kSmallestNormalFloat;
    clamped = true;
  }
  if (outOfRange != nullptr) *outOfRange = clamped;
  return std::min(std::pow(u, 1 / lambda), kLargestFloat);
}

double BoxCox::Derivative1(double y) const {
  if (lambda == 0) return std::min(std::exp(y), kLargestFloat);
  const double e = 1 / lambda - 1;
  double u = lambda * y + 1;
  if (u < kSmallestNormalFloat) {
    // A negative power grows without bound as u falls to 0, so no value is given: lambda 2 has e =
    // -0.5 and returns NaN, while lambda 0.5 has e = 1 and goes on with the tiny u.
    if (e < 0) return std::numeric_limits<double>::quiet_NaN();
    u = kSmallestNormalFloat;
  }
  return std::min(std::pow(u, e), kLargestFloat);
}

double BoxCox::Derivative2(double y) const {
  if (lambda == 0) return std::min(std::exp(y), kLargestFloat);
  const double e = 1 / lambda - 2;
  double u = lambda * y + 1;
  if (u < kSmallestNormalFloat) {
    if (e < 0) return std::numeric_limits<double>::quiet_NaN();
    u = kSmallestNormalFloat;
  }
  // Differentiating u^(1 / lambda - 1) brings down (1 / lambda - 1) * lambda = 1 - lambda. The cap
  // applies before this factor.
  return std::min(std::pow(u, e), kLargestFloat) * (1 - lambda);
}

int BoxCox::SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) {
  using qe_ns::kStreamMismatch;
  // Tag, number, base state and lambda must keep this order, which is the stream's layout; a
  // mismatch in the first two returns before the base state or lambda is handled.
  if (!qe_ns::SaveLoadTag("BoxCox", cursor, size, mode)) return kStreamMismatch;
  if (!qe_ns::SaveLoadCheckInt32(2, cursor, size, mode)) return kStreamMismatch;
  if (int code = Transformation::SaveLoad(cursor, size, mode)) return code;
  return qe_ns::SaveLoadDouble(lambda, cursor, size, mode);
}
