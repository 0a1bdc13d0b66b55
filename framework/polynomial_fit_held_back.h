// The records a straight-line robust fit holds back from its later outlier
// rounds: those whose squared residual lay well below the threshold in a
// round of all records. Their residuals under a later line differ from the
// reference line's by the change of the line alone, so their sum of squares
// and their largest square follow from a few sums over them, with rigorous
// bounds on every rounding; the rounds then compute only the other records
// (the candidates) again.
//
// The residual of a record, as the fit computes it, is
// e = (base + slope * u) - d, u the centred, scaled location and d the
// centred value (each rounded as computed, and the same in every round).
#pragma once

#include <cstdint>

namespace qe_ns {

struct LineHeldBackSums {
  // The records held back and their sums at the reference line (each a
  // rounded sum): the squared residuals, the residuals, the products u * e,
  // the locations u and their squares; and the largest |e| and |u|.
  int64_t count = 0;
  double squares = 0.0;
  double residuals = 0.0;
  double products = 0.0;
  double locations = 0.0;
  double location_squares = 0.0;
  double largest_residual = 0.0;
  double largest_location = 0.0;

  // A record held back, with its location u and its residual e at the
  // reference line.
  void Add(double u, double e) {
    ++count;
    squares += e * e;
    residuals += e;
    products += u * e;
    locations += u;
    location_squares += u * u;
    const double ae = e < 0.0 ? -e : e;
    const double au = u < 0.0 ? -u : u;
    largest_residual = ae > largest_residual ? ae : largest_residual;
    largest_location = au > largest_location ? au : largest_location;
  }
  void Merge(const LineHeldBackSums& other);
};

// Bounds, under the line (base, slope), of what the fit computes for the
// held-back records whose sums at the reference line (reference_base,
// reference_slope) are held: the exact sum of their squared residuals lies
// within [lowest, highest], and each squared residual is at most largest.
// summands is at least the number of terms any of the sums took (records
// and partial sums). False when a bound is not finite (then none holds).
bool BoundHeldBackSquares(const LineHeldBackSums& held, int64_t summands, double reference_base,
                          double reference_slope, double base, double slope, double& lowest, double& highest,
                          double& largest);

}  // namespace qe_ns
