/*
 * Maps [0, 1] to [0, pi/2] by the arcsine and back by the sine. ASinInit tabulates the map at
 * 10,000 breakpoints for the base class's interval coefficients and classifies, while the
 * normalising methods and the derivatives of the inverse compute from the formulas and need no
 * table.
 */
#include "qeengine/asin.h"

#include <cmath>
#include <limits>
#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace {

constexpr size_t kBreakpoints = 10000;

}  // namespace

ASin::ASin() : Transformation(false) {}
ASin::ASin(const ASin& other) = default;
ASin& ASin::operator=(const ASin& other) = default;
ASin::~ASin() = default;

QENormalizerTypeEnum ASin::GetNormalizerType() const { return QENormalizerTypeASin; }

int ASin::ASinInit() {
  TransformationClean();
  try {
    massiveZ.resize(kBreakpoints);
    massiveY.resize(kBreakpoints);
    coefZtoY.resize(kBreakpoints - 1);
    coefYtoZ.resize(kBreakpoints - 1);
    for (size_t i = 0; i < kBreakpoints; ++i) {
      // Breakpoints are cell midpoints: i = 0 gives 0.00005 and i = 9999 gives 0.99995, so the
      // ends 0 and 1 are not in the table.
      massiveZ[i] = (static_cast<double>(i) + 0.5) / 10000;
      massiveY[i] = static_cast<float>(std::asin(massiveZ[i]));
    }
    FillIntervalCoefficients();
  } catch (const std::bad_alloc&) {
    TransformationClean();
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  return FillClassifies();
}

double ASin::Normalize(double x, bool* outOfRange) const {
  bool clamped = false;
  // NaN is flagged but stays NaN through asin.
  if (std::isnan(x)) {
    clamped = true;
  } else if (x < 0) {
    x = 0;
    clamped = true;
  } else if (x > 1) {
    x = 1;
    clamped = true;
  }
  if (outOfRange != nullptr) *outOfRange = clamped;
  return std::asin(x);
}

double ASin::Normalize_1(double y, bool* outOfRange) const {
  if (outOfRange != nullptr) *outOfRange = false;
  return std::sin(y);
}

double ASin::Derivative1(double y) const { return std::cos(y); }
double ASin::Derivative2(double y) const { return -std::sin(y); }
