/*
 * Evaluates a smooth curve made of up to three pieces around inner knots, and inverts it through a
 * table. Setting the parameters copies the shape and samples the curve between the knots; the
 * inverse then searches the samples, interpolates between two of them and continues in a straight
 * line beyond the ends. A quantile is first converted to a value on the curve's scale and then
 * inverted. Parameters must be set or loaded before a quantile is asked for, as an object without
 * a table answers NaN. The state methods nest, each record checking its version and tag before its
 * contents.
 */
#include "transform/flexible_curve.h"

#include <cmath>
#include <limits>
#include <new>

#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// With this constant the two branches of Phi meet at |u| = 1, where both give 5/7.
constexpr double kTwoSevenths = 0.2857142857142857;

// The even join function and its derivative (odd).
double Phi(double u) {
  const double a = std::fabs(u);
  if (a < 1.0) {
    const double v = (1.0 - a * a * a * (1.0 - a + kTwoSevenths * u * u)) * u * u;
    return v > 0.0 ? v : 0.0;
  }
  return a - kTwoSevenths;
}

// For example Psi(0.5) = 0.84375, and at |u| = 1 the polynomial reaches 1 and joins the constant
// branch. A NaN u gives 1, so bad input has to be recognised by the curve's value and not by its
// slope.
double Psi(double u) {
  const double a = std::fabs(u);
  double v = 1.0;
  if (a < 1.0) {
    v = (2.0 - (5.0 - (6.0 - 2.0 * a) * a) * a * a * a) * a;
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
  }
  return u < 0.0 ? -v : v;
}

// An optional array of doubles whose count, when present, must be expected.
int SaveLoadOptionalVector(std::vector<double>& values, uint32_t expected, StreamCursor* cursor, uint32_t* size,
                           int mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  uint32_t count = static_cast<uint32_t>(values.size());
  if (int code = SaveLoadWord32(count, cursor, size, mode)) return code;
  uint8_t present = values.empty() ? 0 : 1;
  if (int code = SaveLoadByte(present, cursor, size, mode)) return code;
  if (reading) {
    if (present > 1) return kStreamMismatch;
    if (present == 0) {
      if (count != 0) return kStreamMismatch;
      values.clear();
      return kSuccess;
    }
    // The count is compared with the expected one and with the remaining stream before memory is
    // taken, so a damaged count cannot cause a large allocation.
    if (count != expected || !StreamHasRoom(cursor, count, sizeof(double))) return kStreamMismatch;
    try {
      if (values.size() != count) values.assign(count, 0.0);
    } catch (const std::bad_alloc&) {
      return kNotEnoughMemory;
    }
  }
  if (present == 0) return kSuccess;
  return SaveLoadDoubles(count, values.data(), cursor, size, mode);
}

}  // namespace

EmpiricalFunctionAlphaParameters::EmpiricalFunctionAlphaParameters() {
  for (double& a : knots) a = kNaN;
  for (double& v : b) v = kNaN;
}

int EmpiricalFunctionAlphaParameters::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadCheckInt32(1, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadTag("EmpiricalFunctionAlphaParameters", cursor, size, mode)) return kStreamMismatch;
  // The count goes into a local first, so k never holds a value above the size of the fixed arrays
  // that the next two calls fill.
  uint32_t pieces = k;
  if (int code = SaveLoadWord32(pieces, cursor, size, mode)) return code;
  // The records hold at most three pieces.
  if (pieces > kFlexibleCurveMaxPieces) return kStreamMismatch;
  k = pieces;
  if (int code = SaveLoadDoubles(k + 2, knots, cursor, size, mode)) return code;
  return SaveLoadDoubles(k, b, cursor, size, mode);
}

// A default shape has k = 0 and is the identity curve; it is the NaN in c1 and c2 that makes an
// unfitted distribution evaluate to NaN.
EmpiricalFunctionParameters::EmpiricalFunctionParameters() : c1(kNaN), c2(kNaN) {}

int EmpiricalFunctionParameters::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadCheckInt32(1, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadTag("EmpiricalFunctionParameters", cursor, size, mode)) return kStreamMismatch;
  if (int code = alpha.SaveLoad(cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(c1, cursor, size, mode)) return code;
  if (int code = SaveLoadDouble(c2, cursor, size, mode)) return code;
  return SaveLoadWord32(logFlag, cursor, size, mode);
}

double FlexibleCurvePieceScale(const EmpiricalFunctionAlphaParameters& alpha, uint32_t j) {
  const double c = alpha.knots[j + 1];
  const double left = c - alpha.knots[j];
  const double right = alpha.knots[j + 2] - c;
  return (left + right) / 2.0;
}

// Beyond the neighbouring knots the piece is a straight line: d is -m on the left and +m on the
// right, so after division by m it adds -b_j or +b_j to the slope. For knots 0, 1, 4 the scale m
// is 2; x = 0 gives w = 1, u = -1, d = -1 - 1 = -2, and x = 4 gives w = 3, u = 1, d = -1 + 3 = 2.
FlexibleCurveTerm FlexibleCurvePieceTerm(const EmpiricalFunctionAlphaParameters& alpha, uint32_t j, double x) {
  const double c = alpha.knots[j + 1];
  const double left = c - alpha.knots[j];
  const double right = alpha.knots[j + 2] - c;
  const double m = (left + right) / 2.0;
  // At x = c either width gives t = 0 and d = left - m, so the change of w causes no jump.
  // Neighbouring knots must differ, or u divides by zero.
  const double w = c > x ? left : right;
  const double u = (x - c) / w;
  FlexibleCurveTerm term;
  term.w = w;
  term.t = (left - m) * u + w * Phi(u);
  term.d = (left - m) + w * Psi(u);
  return term;
}

void FlexibleCurveValue(const EmpiricalFunctionAlphaParameters& alpha, double x, double* h, double* slope) {
  double value = x;
  double derivative = 1.0;
  const uint32_t pieces = alpha.k <= kFlexibleCurveMaxPieces ? alpha.k : kFlexibleCurveMaxPieces;
  for (uint32_t j = 0; j < pieces; ++j) {
    const double g = alpha.b[j] / FlexibleCurvePieceScale(alpha, j);
    const FlexibleCurveTerm term = FlexibleCurvePieceTerm(alpha, j, x);
    // The product is formed as (g * w) * t, the same order as in the scoring loop of the fit;
    // change both together or their sums differ in rounding.
    value += g * term.w * term.t;
    derivative += g * term.d;
  }
  if (h != nullptr) *h = value;
  if (slope != nullptr) *slope = derivative;
}

// The inverse table.

FlexibleCurveAlphaFunction::FlexibleCurveAlphaFunction() : slopeLo_(kNaN), slopeHi_(kNaN) {}

FlexibleCurveAlphaFunction::~FlexibleCurveAlphaFunction() = default;

int FlexibleCurveAlphaFunction::SetParameters(const EmpiricalFunctionAlphaParameters& alpha) {
  alpha_ = alpha;
  if (alpha_.k > kFlexibleCurveMaxPieces) alpha_.k = kFlexibleCurveMaxPieces;
  const uint32_t k = alpha_.k;
  try {
    nodes_.assign(alpha_.knots, alpha_.knots + k + 2);
    // Three pieces give 4 * 32 + 1 = 129 entries; entry 32 j belongs to knot j.
    table_.assign((k + 1) * subdivisions_ + 1, 0.0);
  } catch (const std::bad_alloc&) {
    // Both arrays are emptied together, so after a failure the inverse answers NaN instead of
    // using an old table with the new shape.
    nodes_.clear();
    table_.clear();
    return kNotEnoughMemory;
  }
  // Every piece is linear outside the outer knots, so these two slopes continue the curve there
  // without approximation error.
  FlexibleCurveValue(alpha_, nodes_[0], nullptr, &slopeLo_);
  FlexibleCurveValue(alpha_, nodes_[k + 1], nullptr, &slopeHi_);
  for (uint32_t j = 0; j <= k; ++j) {
    for (uint32_t i = 0; i < subdivisions_; ++i) {
      const double f = static_cast<double>(i) / subdivisions_;
      const double x = (1.0 - f) * nodes_[j] + f * nodes_[j + 1];
      FlexibleCurveValue(alpha_, x, &table_[j * subdivisions_ + i], nullptr);
    }
  }
  FlexibleCurveValue(alpha_, nodes_[k + 1], &table_.back(), nullptr);
  return kSuccess;
}

// The search relies on an ascending table, which an increasing curve provides.
double FlexibleCurveAlphaFunction::Inverse(double y) const {
  if (table_.empty() || nodes_.size() < 2) return kNaN;
  // The first entry not below y (a NaN y finds none below it: index 0).
  size_t lo = 0;
  size_t hi = table_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (table_[mid] < y) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t n = lo;
  if (n == 0) return nodes_.front() + (y - table_.front()) / slopeLo_;
  if (n == table_.size()) return nodes_.back() + (y - table_.back()) / slopeHi_;
  const size_t e = n - 1;
  // Splits the entry index into knot interval and position. Entry e = 70 is j = 2, r = 6; halfway
  // to the next entry f = 0.5, so s = 6.5 / 32 = 0.203125 of the way from knot 2 to knot 3.
  const size_t j = e / subdivisions_;
  const size_t r = e - subdivisions_ * j;
  const double step = table_[e + 1] - table_[e];
  const double offset = y - table_[e];
  const double f = step > offset ? offset / step : 1.0;
  const double s = (static_cast<double>(r) + f) / subdivisions_;
  return (1.0 - s) * nodes_[j] + s * nodes_[j + 1];
}

int FlexibleCurveAlphaFunction::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  if (!SaveLoadCheckInt32(1, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadTag("FlexibleCurveAlphaFunction", cursor, size, mode)) return kStreamMismatch;
  // The shape is read first because its piece count determines the array sizes accepted below.
  // Reading goes straight into the members, so a refused stream can leave the object partly
  // overwritten.
  if (int code = alpha_.SaveLoad(cursor, size, mode)) return code;
  const uint32_t k = alpha_.k;
  if (int code = SaveLoadOptionalVector(nodes_, k + 2, cursor, size, mode)) return code;
  if (int code = SaveLoadOptionalVector(table_, (k + 1) * subdivisions_ + 1, cursor, size, mode)) return code;
  // Both arrays or neither (a curve never fitted).
  if (reading && nodes_.empty() != table_.empty()) return kStreamMismatch;
  if (int code = SaveLoadDouble(slopeLo_, cursor, size, mode)) return code;
  return SaveLoadDouble(slopeHi_, cursor, size, mode);
}

// The curve with its standardisation.

FlexibleCurveFunction::~FlexibleCurveFunction() = default;

int FlexibleCurveFunction::SetParameters(const EmpiricalFunctionParameters& parameters) {
  parameters_ = parameters;
  return alpha_.SetParameters(parameters.alpha);
}

double FlexibleCurveFunction::QuantileOnCurve(double p) const {
  // Solves (y - c1) * c2 = z for y; z = 0 gives y = c1, the point where h equals its weighted
  // mean.
  const double y = Laplace_1(p) / parameters_.c2 + parameters_.c1;
  return alpha_.Inverse(y);
}

int FlexibleCurveFunction::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  if (!SaveLoadCheckInt32(1, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadTag("FlexibleCurveFunction", cursor, size, mode)) return kStreamMismatch;
  if (int code = parameters_.SaveLoad(cursor, size, mode)) return code;
  return alpha_.SaveLoad(cursor, size, mode);
}

}  // namespace qe_ns
