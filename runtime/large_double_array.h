// An owned array of doubles whose large sizes take pages of their own.
//
// Once the C heap has freed one large block it keeps later blocks of that
// size in its main heap, and freeing such a block then trims the heap under
// the heap's lock: milliseconds in which every other thread's allocation
// waits, even when the free runs on a background thread. From
// kOwnPagesBytes up the array is an anonymous mapping of its own instead,
// given back without that lock; smaller arrays come from the C heap. The
// elements are not initialised. Move-only; not safe for concurrent writes
// to the same element, like any array.
#pragma once

#include <cstddef>

namespace qe_ns {

class LargeDoubleArray {
 public:
  static constexpr size_t kOwnPagesBytes = size_t{1} << 20;

  LargeDoubleArray() = default;
  // Room for n doubles (none for 0); throws std::bad_alloc.
  explicit LargeDoubleArray(size_t n);
  LargeDoubleArray(LargeDoubleArray&& other) noexcept;
  LargeDoubleArray& operator=(LargeDoubleArray&& other) noexcept;
  LargeDoubleArray(const LargeDoubleArray&) = delete;
  LargeDoubleArray& operator=(const LargeDoubleArray&) = delete;
  ~LargeDoubleArray();

  double* get() const { return data_; }
  double& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void Release() noexcept;

  double* data_ = nullptr;
  // The mapping's bytes; 0 for a block of the C heap.
  size_t mapped_bytes_ = 0;
};

}  // namespace qe_ns
