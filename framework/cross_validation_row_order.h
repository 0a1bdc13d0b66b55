// The display order of the rows of a cross-validation table: a sequence of
// unsigned 32-bit table row numbers kept in blocks of 16384 entries (64 KiB
// each), so that a long order never needs one large allocation. Empty means
// the natural order.
//
// Owned by its table; copies are deep. Not locked: the table reads it from
// one thread at a time (or from many once it is built and not changed).
#pragma once

#include <cstdint>
#include <algorithm>
#include <new>
#include <memory>
#include <vector>

namespace qe_ns {

class CrossValidationRowOrder {
 public:
  static constexpr uint32_t kBlockShift = 14;
  static constexpr uint32_t kBlockEntries = 1u << kBlockShift;
  static constexpr uint32_t kEntryMask = kBlockEntries - 1;

  CrossValidationRowOrder() = default;
  // Deep copy; throws std::bad_alloc when memory is short.
  CrossValidationRowOrder(const CrossValidationRowOrder& other);
  CrossValidationRowOrder& operator=(const CrossValidationRowOrder& other);
  CrossValidationRowOrder(CrossValidationRowOrder&&) noexcept = default;
  CrossValidationRowOrder& operator=(CrossValidationRowOrder&&) noexcept = default;

  // Frees the blocks: natural order.
  void Clear();
  bool Empty() const { return length_ == 0; }
  uint32_t Length() const { return length_; }

  // The table row shown at position p (p < Length()).
  uint32_t operator[](uint32_t p) const { return blocks_[p >> kBlockShift][p & kEntryMask]; }

  // Builds the order 0, 1, ..., count - 1 and sorts it by `before`, which
  // must be a strict total order on row numbers (ties broken by row), so the
  // result does not depend on the sort algorithm. Replaces this order only on
  // success. False, with this order unchanged, when memory is short.
  template <class Before>
  bool BuildSorted(uint32_t count, const Before& before) {
    std::vector<uint32_t> rows;
    try {
      rows.resize(count);
      for (uint32_t i = 0; i < count; ++i) rows[i] = i;
      std::sort(rows.begin(), rows.end(), before);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return Assign(rows);
  }

 private:
  // Lays the sorted rows into blocks; false (order unchanged) when memory is
  // short.
  bool Assign(const std::vector<uint32_t>& rows);

  std::vector<std::unique_ptr<uint32_t[]>> blocks_;
  uint32_t length_ = 0;
};

}  // namespace qe_ns
