// Summary statistics of a range of values, requested by name: the caller
// puts the names it wants as keys into a map, and CalculateStatisticsOfRange
// overwrites each requested entry with its result.
//
// Keys: "all" (asks for min, max, mean, variance, skewness and kurtosis,
// each set to NaN first; "all" itself is left alone), "min", "max", "mean"
// (clamped to [min, max]), "variance" m2 / (n - 1), "stddev", "skewness"
// m3 sqrt(n / m2^3), "kurtosis" n m4 / m2^2 (not the excess). The quantile
// keys "quantile25", "median" and "quantile75" are not computed here: their
// presence makes the result 1. With one value the moments are NaN.
//
// At most two passes over the values, no sort and no copy. A caller that
// wants moments about a known centre puts it as a finite "mean" and asks for
// neither "min" nor "max": the first pass is then skipped.
//
// Reentrant; the caller owns the map and the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qe_ns {

// A list of doubles in pages of 8192 values (one 64 KiB block each), so that
// a long list grows without moving what it holds.
class PagedDoubleList {
 public:
  static constexpr size_t kPageValues = 8192;

  // Throws std::bad_alloc when a page cannot be had.
  void Append(double v) {
    if (count_ % kPageValues == 0) pages_.push_back(std::make_unique<double[]>(kPageValues));
    pages_.back()[count_ % kPageValues] = v;
    ++count_;
  }
  double operator[](size_t i) const { return pages_[i / kPageValues][i % kPageValues]; }
  size_t size() const { return count_; }

 private:
  std::vector<std::unique_ptr<double[]>> pages_;
  size_t count_ = 0;
};

// Fills the requested entries from the values [first, end) of the list.
// 0; 1 for an empty range or a requested quantile (the other entries are
// written); 25 when the cancel flag, read before every value after the
// first, is raised (entries of an earlier pass stay written).
int CalculateStatisticsOfRange(std::map<std::string, double>& requests, const volatile int32_t* cancel,
                               size_t first, const PagedDoubleList& values, size_t end);

}  // namespace qe_ns
