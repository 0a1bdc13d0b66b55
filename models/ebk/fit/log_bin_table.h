// The empirical semivariogram cloud of one subset in logarithmic distance
// bins: for each of LogBinRange's binCount bins of ratio 2^(1/64), the
// weighted sum of half squared value differences of the point pairs whose
// scaled distance falls in it, and the sum of their weights.
//
// Bin i is centred on base^(lowIndex + i) (its index is the logarithm of the
// distance to the base, rounded half up). The table owns its array, or has
// none; it belongs to the thread that fills it.
#pragma once

#include <cstdint>

#include "models/ebk/fit/lag_class.h"

namespace qe_ns {

struct LogBin {
  double sum;
  double weight;
};

struct LogBinTable {
  LogBinTable() = default;
  LogBinTable(const LogBinTable&) = delete;
  LogBinTable& operator=(const LogBinTable&) = delete;
  ~LogBinTable() { delete[] bins; }

  // Readings of a filled table; bin k spans the lags base^(k + lowIndex)
  // to base^(k + lowIndex + 1) here. The lag below which 95 % of the pair
  // weight lies (the upper lag of the bin where the top 5 % is used up), NaN
  // when the total weight is 3.0 or less.
  double UpperLag95() const;
  // Twelve equal classes of [0, maxLag): weights and sums of the non-empty
  // bins whose lower lag falls in each, lags at the class midpoints.
  void ToLagClasses(LagClass (&classes)[kLagClassCount], double maxLag) const;
  // The same classes for the estimator (4/3) g(h) - (1/3) g(2h), clamped at
  // 0, weighted by the smaller of the two pair weights; each bin of the
  // doubled lags is counted once over all classes. Bin indices stay in the
  // table for any maxLag (NaN, infinite, tiny).
  void ToCombinedLagClasses(LagClass (&classes)[kLagClassCount], double maxLag) const;
  // Multiplies every semivariance sum by factor; weights are kept.
  void Scale(double factor);

  // A new array of binCount bins, every bin (0, 0); the old one is freed
  // first. Throws std::bad_alloc when memory is short (the table is then
  // null).
  static void Reset(LogBinTable& table);
  // Sets every one of the binCount bins to pair.
  static void Fill(LogBin* bins, LogBin pair);

  LogBin* bins = nullptr;
};

}  // namespace qe_ns
