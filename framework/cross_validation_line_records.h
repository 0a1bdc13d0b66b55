// The records of one regression line of a cross-validation table held in
// three arrays (measured value, column value, row weight), read by the
// polynomial fit as its record table and its value source at once: the
// same numbers the line table holds, without a table read per value, for
// the fit's repeated passes.
//
// Filled by one thread, then read by the fit on that thread.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/polynomial_basis_1d.h"
#include "framework/polynomial_fit.h"

namespace qe_ns {

// The most bytes the records of one line keep in memory (else the line is
// fitted from a file-backed table).
inline constexpr int64_t kLineRecordsMemoryBytes = int64_t{64} << 20;
// The most table rows whose lines are read into arrays.
inline constexpr int64_t kLineRecordsInArrays = kLineRecordsMemoryBytes / (3 * int64_t{sizeof(double)});

class CrossValidationLineRecords {
 public:
  // The fit's passes read these arrays directly, with no copy of their own.
  static constexpr bool kRecordsInArrays = true;

  // Room for n records; throws std::bad_alloc.
  void Reserve(size_t n, bool weighted) {
    x_.reserve(n);
    v_.reserve(n);
    if (weighted) w_.reserve(n);
  }
  // Room for n records in all three arrays; throws std::bad_alloc.
  void reserve(size_t n) {
    x_.reserve(n);
    v_.reserve(n);
    w_.reserve(n);
  }
  // Appends a record (the weight is kept only for weighted lines).
  void Append(double x, double v, double w, bool weighted) {
    x_.push_back(x);
    v_.push_back(v);
    if (weighted) w_.push_back(w);
  }

  // Appends the records of other after these; throws std::bad_alloc.
  void AppendAll(const CrossValidationLineRecords& other) {
    x_.insert(x_.end(), other.x_.begin(), other.x_.end());
    v_.insert(v_.end(), other.v_.begin(), other.v_.end());
    w_.insert(w_.end(), other.w_.begin(), other.w_.end());
  }

  int64_t GetnRecords() const { return static_cast<int64_t>(x_.size()); }
  bool GetCoordinates(int64_t i, double* location, unsigned /*k*/) const {
    location[0] = x_[static_cast<size_t>(i)];
    return true;
  }
  // The weight (field 2); only the fit of a weighted line asks for it.
  template <int id>
  bool GetField(int64_t i, double* out) const {
    static_assert(id == 2, "a line record holds only its weight");
    *out = w_[static_cast<size_t>(i)];
    return true;
  }
  double RecordValue(int64_t i) const { return v_[static_cast<size_t>(i)]; }

  // The arrays themselves, for the fit's passes (the weights are empty for
  // a line without weights).
  const double* LocationArray() const { return x_.data(); }
  const double* ValueArray() const { return v_.data(); }
  const double* WeightArray() const { return w_.data(); }

 private:
  std::vector<double> x_;
  std::vector<double> v_;
  std::vector<double> w_;
};

// The robust line fit over records in memory.
class CrossValidationLineFit final
    : public GPI2Fit<PolynomialBasis1D, CrossValidationLineRecords, CrossValidationLineRecords> {};

}  // namespace qe_ns
