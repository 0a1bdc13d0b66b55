// The empirical semivariogram cloud of one subset in logarithmic distance
// bins: for each of LogBinRange's binCount bins of ratio 2^(1/64), the
// weighted sum of half squared value differences of the point pairs whose
// scaled distance falls in it, and the sum of their weights.
//
// Bin i is centred on base^(lowIndex + i) = 2^((i - 34371)/64) (its index is the logarithm of the
// distance to the base, rounded half up). The table owns its array, or has
// none; it belongs to the thread that fills it.
#pragma once

#include <cstdint>
#include <vector>

#include "models/ebk/fit/lag_class.h"
#include "qeengine/state_stream.h"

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
  // The table's block: version byte 2, the u32 64 (bins per doubling), a
  // present byte, and when present the u32 length and the zlib stream of
  // the bins (each sum then weight as doubles). A null table is the six
  // bytes 02 40 00 00 00 00, and loading it leaves the table as it was.
  // 0; 29 for another version or bin ratio, or a length beyond the stream
  // (the table untouched); the zlib code (1, or 2 out of memory) when the
  // bins do not compress or do not inflate to exactly binCount bins (the
  // table then holds the zeroed, partly filled array); 2 when a buffer or
  // the bins cannot be allocated (a failed bin allocation leaves the table
  // null). With `deflated` a write compresses only when it is empty and
  // leaves the stream there, so that a counting pass and the writing pass
  // deflate the bins once (it must be emptied when the bins change).
  static int SaveLoad(LogBinTable& table, StreamCursor* cursor, uint32_t* size, int mode,
                      std::vector<uint8_t>* deflated = nullptr);

  LogBin* bins = nullptr;
};

}  // namespace qe_ns
