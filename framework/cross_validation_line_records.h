// The records of one regression line of a cross-validation table held in
// three arrays (measured value, column value, row weight), read by the
// polynomial fit as its record table and its value source at once: the
// same numbers the line table holds, without a table read per value, for
// the fit's repeated passes.
//
// Filled by one thread (or in place by several, see Put), then read by the
// fit and its helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "framework/polynomial_basis_1d.h"
#include "framework/polynomial_fit.h"
#include "runtime/large_double_array.h"

namespace qe_ns {

// The most bytes the records of one line keep in memory (else the line is
// fitted from a file-backed table).
inline constexpr int64_t kLineRecordsMemoryBytes = int64_t{64} << 20;
// The most table rows whose lines are read into arrays: the robust fit of a
// line table holds as many records in memory for its outlier passes anyway
// (the same three numbers a record), so the arrays cost no more memory.
inline constexpr int64_t kLineRecordsInArrays = int64_t{1} << 24;

class CrossValidationLineRecords {
 public:
  // The fit's passes read these arrays directly, with no copy of their own.
  static constexpr bool kRecordsInArrays = true;

  // Room for n records in all; throws std::bad_alloc.
  void Reserve(size_t n, bool weighted) {
    if (n > capacity_) Grow(n, weighted);
  }
  // Room for n records in all three arrays; throws std::bad_alloc.
  void reserve(size_t n) {
    if (n > capacity_ || !w_) Grow(n > capacity_ ? n : capacity_, true);
  }
  // Appends a record (the weight is kept only for weighted lines); throws
  // std::bad_alloc.
  void Append(double x, double v, double w, bool weighted) {
    if (count_ == capacity_) Grow(capacity_ < 8 ? 16 : 2 * capacity_, weighted);
    Put(count_++, x, v, w, weighted);
    summed_ = false;
  }

  // Appends the records of other after these; throws std::bad_alloc.
  void AppendAll(const CrossValidationLineRecords& other) {
    const bool weighted = static_cast<bool>(other.w_);
    Reserve(count_ + other.count_, weighted);
    std::copy(other.x_.get(), other.x_.get() + other.count_, x_.get() + count_);
    std::copy(other.v_.get(), other.v_.get() + other.count_, v_.get() + count_);
    if (weighted) std::copy(other.w_.get(), other.w_.get() + other.count_, w_.get() + count_);
    count_ += other.count_;
    summed_ = false;
  }

  // Records written in place, by several threads at disjoint places of the
  // reserved room, then moved together and counted by one thread.
  void Put(size_t at, double x, double v, double w, bool weighted) {
    x_[at] = x;
    v_[at] = v;
    if (weighted) w_[at] = w;
  }
  // Moves records from .. from + n - 1 to to (to <= from).
  void MoveDown(size_t from, size_t to, size_t n) {
    if (from == to || n == 0) return;
    std::copy(x_.get() + from, x_.get() + from + n, x_.get() + to);
    std::copy(v_.get() + from, v_.get() + from + n, v_.get() + to);
    if (w_) std::copy(w_.get() + from, w_.get() + from + n, w_.get() + to);
  }
  // The first n places written are the records.
  void SetCount(size_t n) {
    count_ = n;
    summed_ = false;
  }
  // Takes the n records written in place from from on (from >= the count)
  // as the next records, moved down behind those already taken, and adds
  // them to the sums of the fit's first pass: records that come in range
  // by range, in record order, are summed as they come. Places after from
  // + n - 1 may be written meanwhile by other threads.
  void TakeInPlace(size_t from, size_t n) {
    if (count_ == 0) {
      leading_ = PolynomialFitLeadingSums();
      leading_.weighted = static_cast<bool>(w_);
      summed_ = true;
    }
    MoveDown(from, count_, n);
    if (n != 0) leading_.Add(x_.get(), v_.get(), w_.get(), static_cast<int64_t>(count_), static_cast<int64_t>(count_ + n));
    count_ += n;
    leading_.count = static_cast<int64_t>(count_);
  }
  // The first pass's sums of the records when TakeInPlace took them all,
  // else null.
  const PolynomialFitLeadingSums* LeadingSums() const { return summed_ ? &leading_ : nullptr; }

  // Empties the records, their arrays moved into arrays as far as its
  // capacity goes (the others freed here).
  void MoveArraysInto(std::vector<LargeDoubleArray>& arrays) noexcept {
    for (LargeDoubleArray* array : {&x_, &v_, &w_}) {
      if (*array && arrays.size() < arrays.capacity()) arrays.push_back(std::move(*array));
    }
    *this = CrossValidationLineRecords();
  }

  int64_t GetnRecords() const { return static_cast<int64_t>(count_); }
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

  // The arrays themselves, for the fit's passes (no weights for a line
  // without weights).
  const double* LocationArray() const { return x_.get(); }
  const double* ValueArray() const { return v_.get(); }
  const double* WeightArray() const { return w_.get(); }

 private:
  // Room for n records, the records kept; weights too when weighted (or
  // kept already).
  void Grow(size_t n, bool weighted) {
    LargeDoubleArray x(n);
    LargeDoubleArray v(n);
    LargeDoubleArray w;
    if (weighted || w_) w = LargeDoubleArray(n);
    std::copy(x_.get(), x_.get() + count_, x.get());
    std::copy(v_.get(), v_.get() + count_, v.get());
    if (w_) std::copy(w_.get(), w_.get() + count_, w.get());
    x_ = std::move(x);
    v_ = std::move(v);
    w_ = std::move(w);
    capacity_ = n;
    summed_ = false;
  }

  // Uninitialized room: the places are written before they are read.
  LargeDoubleArray x_;
  LargeDoubleArray v_;
  LargeDoubleArray w_;
  size_t count_ = 0;
  size_t capacity_ = 0;
  // The sums of TakeInPlace, valid while summed_ (no other way of adding
  // or counting records since).
  PolynomialFitLeadingSums leading_;
  bool summed_ = false;
};

// The robust line fit over records in memory.
class CrossValidationLineFit final
    : public GPI2Fit<PolynomialBasis1D, CrossValidationLineRecords, CrossValidationLineRecords> {};

}  // namespace qe_ns
