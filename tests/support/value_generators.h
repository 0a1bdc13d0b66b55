// Value sets for differential tests of the statistics, quartile and
// selection routines, drawn with fixed seeds, and adapters that present a
// vector as a value source or as a host value array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qeengine/descriptive_statistics.h"
#include "runtime/value_source.h"

namespace qe_test {

// Uniform on [-1000, 1000).
template <class T>
std::vector<T> UniformValues(size_t n, uint64_t seed);

// Random sign times 10^e with e uniform over nearly the whole exponent range
// of T (about 1e-300 .. 1e300 for double, 1e-36 .. 1e36 for float).
template <class T>
std::vector<T> WideLogUniformValues(size_t n, uint64_t seed);

// A mixture built to break comparisons and midpoints: Gumbel and Pareto
// (heavy-tailed) draws, the largest and smallest finite magnitudes,
// subnormals, both zeros, and long runs of repeated values.
template <class T>
std::vector<T> ExtremeValues(size_t n, uint64_t seed);

// Integers 0 .. distinct - 1: few distinct values, many ties.
template <class T>
std::vector<T> TiedValues(size_t n, int distinct, uint64_t seed);

class VectorValueSource : public qe_ns::ValueSource {
 public:
  explicit VectorValueSource(std::vector<double> values) : values_(std::move(values)) {}
  int64_t GetnRecords() const override { return static_cast<int64_t>(values_.size()); }
  double GetValue(int64_t position) const override { return values_.at(static_cast<size_t>(position)); }

 private:
  std::vector<double> values_;
};

class VectorDataVectArr : public DataVectArr {
 public:
  explicit VectorDataVectArr(std::vector<double> values) : values_(std::move(values)) {}
  uint32_t GetCount() const override { return static_cast<uint32_t>(values_.size()); }
  double GetValue(uint32_t index) const override { return values_.at(index); }

 private:
  std::vector<double> values_;
};

}  // namespace qe_test
