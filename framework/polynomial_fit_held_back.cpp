#include "framework/polynomial_fit_held_back.h"

#include <cmath>

namespace qe_ns {

namespace {

// The unit roundoff, and an absolute bound (far above the true one) on the
// error a product may take below the normal range.
constexpr double kUnit = 0x1p-53;
constexpr double kUnderflow = 1e-300;

// Factors that take a bound computed in a few rounded operations of
// non-negative terms safely above (or below) the exact value.
constexpr double kUp = 1.0 + 16.0 * kUnit;
constexpr double kDown = 1.0 - 16.0 * kUnit;

}  // namespace

void LineHeldBackSums::Merge(const LineHeldBackSums& other) {
  count += other.count;
  squares += other.squares;
  residuals += other.residuals;
  products += other.products;
  locations += other.locations;
  location_squares += other.location_squares;
  largest_residual = other.largest_residual > largest_residual ? other.largest_residual : largest_residual;
  largest_location = other.largest_location > largest_location ? other.largest_location : largest_location;
}

// With u and d as computed, E = base + slope * u - d exactly and e the
// residual as computed, |e - E| <= unit * ((1 + 2 unit)|e| + |base| +
// (2 + unit)|slope||u|) + 2 * underflow. Under the reference line |e| is
// known (at most largest_residual); under the new one |E| is bounded
// through E_new = E_ref + (base - reference_base) + (slope -
// reference_slope) u. The sum of E_new^2 is that of F = e_ref + db + ds u
// (db, ds the rounded differences), a quadratic in the held sums, moved by
// the roundings above (triangle inequality of the 2-norm over the records).
bool BoundHeldBackSquares(const LineHeldBackSums& held, int64_t summands, double reference_base,
                          double reference_slope, double base, double slope, double& lowest, double& highest,
                          double& largest) {
  lowest = 0.0;
  highest = 0.0;
  largest = 0.0;
  if (held.count <= 0) return true;
  const double n = static_cast<double>(held.count);
  const double terms = static_cast<double>(summands > held.count ? summands : held.count);
  if (!(terms * kUnit < 0.01)) return false;
  const double gamma = terms * kUnit / (1.0 - terms * kUnit);
  const double u_max = held.largest_location;
  const double db = base - reference_base;
  const double ds = slope - reference_slope;
  const double adb = std::fabs(db);
  const double ads = std::fabs(ds);

  // Largest |E| under the new line, and the roundings of each residual
  // under the reference and the new line.
  const double reference_error =
      1.01 * kUnit * (held.largest_residual + std::fabs(reference_base) + 2.01 * std::fabs(reference_slope) * u_max) +
      3.0 * kUnderflow;
  const double exact_largest =
      (held.largest_residual + reference_error + adb * kUp + ads * kUp * u_max) * kUp;
  const double new_error =
      (1.01 * kUnit * (exact_largest + std::fabs(base) + 2.01 * std::fabs(slope) * u_max) + 3.0 * kUnderflow) * kUp;
  const double computed_largest = (exact_largest + new_error) * kUp;
  largest = computed_largest * computed_largest * kUp + kUnderflow;

  // The sum of F^2 and its error from the rounded sums and this evaluation.
  // The sums of the absolute terms of the signed sums are bounded through
  // those of the squares (Cauchy-Schwarz), each taken a little high.
  const double squares_high = (held.squares * (1.0 + gamma + 2.0 * kUnit) + n * kUnderflow) * kUp;
  const double location_squares_high = (held.location_squares * (1.0 + gamma + 2.0 * kUnit) + n * kUnderflow) * kUp;
  const double residuals_abs = std::sqrt(n * squares_high) * kUp;
  const double products_abs = std::sqrt(squares_high * location_squares_high) * kUp;
  const double locations_abs = std::sqrt(n * location_squares_high) * kUp;
  const double f = held.squares + 2.0 * db * held.residuals + 2.0 * ds * held.products + n * db * db +
                   2.0 * db * ds * held.locations + ds * ds * held.location_squares;
  const double f_abs = held.squares + 2.0 * adb * residuals_abs + 2.0 * ads * products_abs +
                       n * db * db + 2.0 * adb * ads * locations_abs + ds * ds * held.location_squares;
  const double f_error =
      (2.0 * (gamma + 16.0 * kUnit) * f_abs + 2.0 * n * kUnderflow * (1.0 + ads) * (1.0 + ads)) * kUp;
  const double f_low = f - f_error;
  const double f_high = (f + f_error) * kUp;
  const double root_low = f_low > 0.0 ? std::sqrt(f_low) * kDown : 0.0;
  const double root_high = std::sqrt(f_high) * kUp;
  // The 2-norms of the roundings: of the residuals (reference and new), of
  // the rounded differences of the lines.
  const double root_n = std::sqrt(n) * kUp;
  const double u_norm = std::sqrt(location_squares_high) * kUp;
  const double shift =
      (root_n * (reference_error + new_error + 1.01 * kUnit * adb) + 1.01 * kUnit * ads * u_norm) * kUp;
  const double norm_low = root_low - shift;
  const double norm_high = (root_high + shift) * kUp;
  // Each square as computed: within a unit of the square, and an underflow.
  lowest = norm_low > 0.0 ? norm_low * norm_low * kDown * (1.0 - kUnit) - n * kUnderflow : 0.0;
  if (lowest < 0.0) lowest = 0.0;
  highest = (norm_high * norm_high * (1.0 + kUnit) + n * kUnderflow) * kUp;
  return std::isfinite(f) && std::isfinite(f_abs) && std::isfinite(highest) && std::isfinite(largest);
}

}  // namespace qe_ns
