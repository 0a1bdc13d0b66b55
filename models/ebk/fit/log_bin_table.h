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

  // A new array of binCount bins, every bin (0, 0); the old one is freed
  // first. Throws std::bad_alloc when memory is short (the table is then
  // null).
  static void Reset(LogBinTable& table);
  // Sets every one of the binCount bins to pair.
  static void Fill(LogBin* bins, LogBin pair);

  LogBin* bins = nullptr;
};

}  // namespace qe_ns
