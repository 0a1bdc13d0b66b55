// The aligned containers that hold the numbers of matrix values: vectors,
// row-major matrices, packed symmetric matrices and byte buffers.
//
// Each container owns one allocation, aligned as the math kernel branch
// requires (EngineAlignment, fixed at load), so that products and
// decompositions run on it without copies. A matrix block is a table of row
// pointers followed by the rows × cols values row-major (leading dimension =
// cols); a packed symmetric block is a table of n row pointers followed by
// the n(n+1)/2 values of the lower triangle row by row, row i holding (i, 0)
// ... (i, i). Pointers are 8 bytes here, so the values always start 8-byte
// aligned.
//
// Resize always frees and allocates anew (old contents are never kept) and
// does not initialise the elements. When the storage cannot be allocated, or
// its size does not fit the address space, it throws BadAllocation ("bad
// allocation") and leaves the container empty, never half-sized. A container
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qe_ns {

// The alignment of every engine block, in bytes (16, 32 or 64).
uint32_t EngineAlignment();

namespace aligned_detail {
// An engine block of `bytes` bytes (> 0); throws BadAllocation.
void* AllocateBlock(size_t bytes);
void FreeBlock(void* block) noexcept;
}  // namespace aligned_detail

template <class T>
class AlignedVector {
 public:
  AlignedVector() = default;
  AlignedVector(const AlignedVector&) = delete;
  AlignedVector& operator=(const AlignedVector&) = delete;
  AlignedVector(AlignedVector&& other) noexcept
      : n_(std::exchange(other.n_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  AlignedVector& operator=(AlignedVector&& other) noexcept {
    std::swap(n_, other.n_);
    std::swap(data_, other.data_);
    return *this;
  }
  ~AlignedVector() { aligned_detail::FreeBlock(data_); }

  void Resize(uint32_t n);
  void Assign(uint32_t n, const T* values) {
    Resize(n);
    if (n != 0) std::memcpy(data_, values, size_t{n} * sizeof(T));
  }
  void Clear() {
    n_ = 0;
    aligned_detail::FreeBlock(std::exchange(data_, nullptr));
  }

  uint32_t Size() const { return n_; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  uint32_t n_ = 0;
  T* data_ = nullptr;
};

template <class T>
class AlignedMatrix {
 public:
  AlignedMatrix() = default;
  AlignedMatrix(const AlignedMatrix&) = delete;
  AlignedMatrix& operator=(const AlignedMatrix&) = delete;
  AlignedMatrix(AlignedMatrix&& other) noexcept
      : rows_(std::exchange(other.rows_, 0)),
        cols_(std::exchange(other.cols_, 0)),
        block_(std::exchange(other.block_, nullptr)) {}
  AlignedMatrix& operator=(AlignedMatrix&& other) noexcept {
    std::swap(rows_, other.rows_);
    std::swap(cols_, other.cols_);
    std::swap(block_, other.block_);
    return *this;
  }
  ~AlignedMatrix() { aligned_detail::FreeBlock(block_); }

  // With either size 0 the block stays null, but both sizes are stored.
  void Resize(uint32_t rows, uint32_t cols);

  uint32_t Rows() const { return rows_; }
  uint32_t Cols() const { return cols_; }
  uint64_t ElementCount() const { return uint64_t{rows_} * cols_; }
  // The first value of the row-major run (null when empty).
  T* Values() { return block_ != nullptr ? block_[0] : nullptr; }
  const T* Values() const { return block_ != nullptr ? block_[0] : nullptr; }
  T* operator[](size_t row) { return block_[row]; }
  const T* operator[](size_t row) const { return block_[row]; }
  // The start of the allocation: the row-pointer table.
  const void* Block() const { return block_; }

 private:
  uint32_t rows_ = 0;
  uint32_t cols_ = 0;
  T** block_ = nullptr;
};

template <class T>
class PackedSymmetricMatrix {
 public:
  PackedSymmetricMatrix() = default;
  PackedSymmetricMatrix(const PackedSymmetricMatrix&) = delete;
  PackedSymmetricMatrix& operator=(const PackedSymmetricMatrix&) = delete;
  PackedSymmetricMatrix(PackedSymmetricMatrix&& other) noexcept
      : n_(std::exchange(other.n_, 0)), block_(std::exchange(other.block_, nullptr)) {}
  PackedSymmetricMatrix& operator=(PackedSymmetricMatrix&& other) noexcept {
    std::swap(n_, other.n_);
    std::swap(block_, other.block_);
    return *this;
  }
  ~PackedSymmetricMatrix() { aligned_detail::FreeBlock(block_); }

  void Resize(uint32_t n);

  // n(n+1)/2, the values a matrix of order n stores.
  static uint64_t StoredCount(uint32_t n) { return uint64_t{n} * (uint64_t{n} + 1) / 2; }

  uint32_t Order() const { return n_; }
  uint64_t ElementCount() const { return StoredCount(n_); }
  // The stored values as one run, row 0 first (null when empty).
  T* Values() { return block_ != nullptr ? block_[0] : nullptr; }
  const T* Values() const { return block_ != nullptr ? block_[0] : nullptr; }
  // Row i of the lower triangle: i + 1 values.
  T* operator[](size_t row) { return block_[row]; }
  const T* operator[](size_t row) const { return block_[row]; }
  // Element (i, j) of the full matrix; the upper triangle reads the lower.
  T At(uint32_t i, uint32_t j) const { return j <= i ? block_[i][j] : block_[j][i]; }
  const void* Block() const { return block_; }

 private:
  uint32_t n_ = 0;
  T** block_ = nullptr;
};

// Aligned scratch bytes. Resize as for the containers above.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { aligned_detail::FreeBlock(data_); }

  void Resize(uint32_t bytes);

  uint32_t Size() const { return size_; }
  void* Data() { return data_; }

 private:
  uint32_t size_ = 0;
  void* data_ = nullptr;
};

}  // namespace qe_ns
