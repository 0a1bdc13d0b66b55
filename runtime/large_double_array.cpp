/*
 * Allocates from the C++ heap below kOwnPagesBytes and as committed pages from that size up.
 * mapped_bytes_ records which, and Release relies on it to pick the matching way to free.
 */
#include "runtime/large_double_array.h"

#include <limits>
#include <new>
#include <utility>

#include "platform/committed_pages.h"

namespace qe_ns {

LargeDoubleArray::LargeDoubleArray(size_t n) {
  if (n == 0) return;
  // Without this check n * sizeof(double) could wrap to a small size and yield a block far too
  // short.
  if (n > std::numeric_limits<size_t>::max() / sizeof(double)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(double);
  if (bytes < kOwnPagesBytes) {
    data_ = new double[n];
    return;
  }
  void* pages = qe_platform::CommitPages(bytes);
  if (pages == nullptr) throw std::bad_alloc();
  data_ = static_cast<double*>(pages);
  mapped_bytes_ = bytes;
}

LargeDoubleArray::LargeDoubleArray(LargeDoubleArray&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

LargeDoubleArray& LargeDoubleArray::operator=(LargeDoubleArray&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

LargeDoubleArray::~LargeDoubleArray() { Release(); }

void LargeDoubleArray::Release() noexcept {
  if (mapped_bytes_ != 0) {
    qe_platform::ReleasePages(data_, mapped_bytes_);
  } else {
    delete[] data_;
  }
  // Back to the empty state, so a second Release only deletes a null pointer.
  data_ = nullptr;
  mapped_bytes_ = 0;
}

}  // namespace qe_ns
