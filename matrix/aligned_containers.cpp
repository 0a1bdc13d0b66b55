#include "matrix/aligned_containers.h"

#include <cstdint>

#include "runtime/aligned_allocation.h"
#include "runtime/bad_allocation.h"
#include "runtime/process_values.h"

namespace qe_ns {
namespace {

// Copied from the branch record once, while the library loads.
[[maybe_unused]] const uint32_t g_alignment_at_load = EngineAlignment();

}  // namespace

uint32_t EngineAlignment() {
  static const uint32_t alignment = IntelMKLBranchInfo::Instance().alignment;
  return alignment;
}

namespace aligned_detail {

void* AllocateBlock(size_t bytes) {
  void* block = AlignedAllocate(bytes, EngineAlignment());
  if (block == nullptr) throw BadAllocation();
  return block;
}

void FreeBlock(void* block) noexcept { AlignedFree(block); }

}  // namespace aligned_detail

namespace {

// The bytes of a block of `pointers` row pointers followed by `elements`
// values of `width` bytes; BadAllocation when that does not fit size_t.
size_t RowBlockBytes(uint64_t pointers, uint64_t elements, size_t width) {
  uint64_t table = 0;
  uint64_t values = 0;
  uint64_t total = 0;
  // The pointer table is a multiple of 8 bytes, so doubles that follow it stay
  // 8-byte aligned.
  if (__builtin_mul_overflow(pointers, uint64_t{sizeof(void*)}, &table) ||
      __builtin_mul_overflow(elements, uint64_t{width}, &values) ||
      __builtin_add_overflow(table, values, &total) || total > SIZE_MAX) {
    throw BadAllocation();
  }
  return static_cast<size_t>(total);
}

}  // namespace

template <class T>
void AlignedVector<T>::Resize(uint32_t n) {
  Clear();
  if (n == 0) return;
  data_ = static_cast<T*>(aligned_detail::AllocateBlock(RowBlockBytes(0, n, sizeof(T))));
  n_ = n;
}

template <class T>
void AlignedMatrix<T>::Resize(uint32_t rows, uint32_t cols) {
  rows_ = cols_ = 0;
  aligned_detail::FreeBlock(std::exchange(block_, nullptr));
  if (rows != 0 && cols != 0) {
    block_ = static_cast<T**>(aligned_detail::AllocateBlock(RowBlockBytes(rows, uint64_t{rows} * cols, sizeof(T))));
    T* values = reinterpret_cast<T*>(block_ + rows);
    for (uint32_t i = 0; i < rows; ++i) block_[i] = values + size_t{i} * cols;
  }
  rows_ = rows;
  cols_ = cols;
}

template <class T>
void PackedSymmetricMatrix<T>::Resize(uint32_t n) {
  n_ = 0;
  aligned_detail::FreeBlock(std::exchange(block_, nullptr));
  if (n == 0) return;
  block_ = static_cast<T**>(aligned_detail::AllocateBlock(RowBlockBytes(n, StoredCount(n), sizeof(T))));
  T* values = reinterpret_cast<T*>(block_ + n);
  for (uint32_t i = 0; i < n; ++i) block_[i] = values + StoredCount(i);
  n_ = n;
}

void AlignedBuffer::Resize(uint32_t bytes) {
  size_ = 0;
  aligned_detail::FreeBlock(std::exchange(data_, nullptr));
  if (bytes == 0) return;
  data_ = aligned_detail::AllocateBlock(bytes);
  size_ = bytes;
}

template class AlignedVector<float>;
template class AlignedVector<double>;
template class AlignedVector<int32_t>;
template class AlignedMatrix<float>;
template class AlignedMatrix<double>;
template class AlignedMatrix<int32_t>;
template class PackedSymmetricMatrix<float>;
template class PackedSymmetricMatrix<double>;
template class PackedSymmetricMatrix<int32_t>;

}  // namespace qe_ns
