#include "matrix/aligned_containers.h"

#include <cstddef>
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
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define QE_KEEP_FREED_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_KEEP_FREED_BLOCKS 0
#endif
#endif
#ifndef QE_KEEP_FREED_BLOCKS
#define QE_KEEP_FREED_BLOCKS 1
#endif

#if QE_KEEP_FREED_BLOCKS

// Small blocks freed by a thread are kept by that thread and handed out
// again: a prediction makes and frees a few hundred small vectors and
// matrices per location, and each aligned allocation from the C library
// costs several plain ones. A block carries its size class just in front
// of the caller's bytes, in a prefix of one alignment unit, so that
// FreeBlock knows where it goes. (Not under AddressSanitizer, which then
// sees every use after a free.)
constexpr size_t kGranule = 64;
constexpr uint32_t kClasses = 64;  // blocks up to 4 KiB
constexpr uint32_t kKeptPerClass = 64;
constexpr size_t kKeptBytes = size_t{1} << 20;
// Blocks above the largest class: freed at once.
constexpr uint32_t kUnkept = 0;

struct KeptBlocks {
  void* head[kClasses + 1];
  uint32_t count[kClasses + 1];
  size_t bytes;
  bool released;
};
// Zero-initialised, no destructor of its own: usable at any time of the
// thread's life, also while other thread-local objects are destroyed.
thread_local KeptBlocks t_kept;

size_t Prefix() { return EngineAlignment(); }

void FreeKept(KeptBlocks& kept) noexcept {
  for (uint32_t c = 1; c <= kClasses; ++c) {
    while (kept.head[c] != nullptr) {
      void* block = kept.head[c];
      kept.head[c] = *static_cast<void**>(block);
      AlignedFree(static_cast<char*>(block) - Prefix());
    }
    kept.count[c] = 0;
  }
  kept.bytes = 0;
}

// Frees the thread's kept blocks when the thread ends; blocks freed after
// that go back to the C library at once.
struct KeptBlocksRelease {
  ~KeptBlocksRelease() {
    FreeKept(t_kept);
    t_kept.released = true;
  }
  // Set on the first block kept: the object then exists and its destructor
  // is due at the thread's end.
  bool armed = false;
};
thread_local KeptBlocksRelease t_release;

uint32_t& ClassOf(void* block) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(block) - sizeof(uint64_t)); }

#endif

}  // namespace

#if QE_KEEP_FREED_BLOCKS

void* AllocateBlock(size_t bytes) {
  const size_t prefix = Prefix();
  const uint32_t c = bytes <= kGranule * kClasses ? static_cast<uint32_t>((bytes + kGranule - 1) / kGranule) : kUnkept;
  KeptBlocks& kept = t_kept;
  if (c != kUnkept && kept.head[c] != nullptr) {
    void* block = kept.head[c];
    kept.head[c] = *static_cast<void**>(block);
    --kept.count[c];
    kept.bytes -= c * kGranule;
    return block;
  }
  if (bytes > SIZE_MAX - prefix) throw BadAllocation();
  const size_t size = c != kUnkept ? c * kGranule : bytes;
  char* raw = static_cast<char*>(AlignedAllocate(prefix + size, EngineAlignment()));
  if (raw == nullptr) throw BadAllocation();
  void* block = raw + prefix;
  ClassOf(block) = c;
  return block;
}

void FreeBlock(void* block) noexcept {
  if (block == nullptr) return;
  const uint32_t c = ClassOf(block);
  KeptBlocks& kept = t_kept;
  if (c != kUnkept && !kept.released && kept.count[c] < kKeptPerClass && kept.bytes + c * kGranule <= kKeptBytes) {
    if (kept.bytes == 0) t_release.armed = true;
    *static_cast<void**>(block) = kept.head[c];
    kept.head[c] = block;
    ++kept.count[c];
    kept.bytes += c * kGranule;
    return;
  }
  AlignedFree(static_cast<char*>(block) - Prefix());
}

#else

void* AllocateBlock(size_t bytes) {
  void* block = AlignedAllocate(bytes, EngineAlignment());
  if (block == nullptr) throw BadAllocation();
  return block;
}

void FreeBlock(void* block) noexcept { AlignedFree(block); }

#endif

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
