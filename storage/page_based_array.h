// The in-memory typed store: share_ns::AbstractStorage over heap pages of a
// power-of-two length.
//
// page_based_array<T, N> keeps its elements in pages of 2^(bit length of N)
// elements (the smallest power of two above N); element q lives in page
// q >> page shift at index q & page mask. Pages never move once allocated and
// are zero-filled when allocated. Growth allocates pages, shrinking frees
// nothing, clear() frees every page. Windows are whole pages and need no
// lock (tokens are 0).
//
// The size and the page arithmetic are 32-bit: the array holds at most
// 2^32 - page length elements, and resize refuses more. Failures throw the
// integer 1 without touching the storage-error flag, which belongs to the
// file layer.
//
// Thread safety: any number of threads may read and write (different)
// elements at once; resize, clear, copying and destruction exclude all other
// use.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "qeengine/abstract_storage.h"

namespace qe_ns {

template <class T, uint32_t N>
class page_based_array : public share_ns::AbstractStorage<T, int64_t> {
  static_assert(std::is_trivially_copyable_v<T>, "pages hold plain elements");
  static_assert(N > 0 && N < (1u << 31), "a page holds between 1 and 2^31 elements");

 public:
  using LockToken = typename share_ns::AbstractStorage<T, int64_t>::LockToken;

  static constexpr uint32_t kPageShift = std::bit_width(N);
  static constexpr uint32_t kPageLength = 1u << kPageShift;
  static constexpr uint32_t kPageMask = kPageLength - 1;
  // The largest size the 32-bit arithmetic holds.
  static constexpr int64_t kMaxSize = (int64_t{1} << 32) - kPageLength;

  page_based_array() = default;
  // A copy has pages of its own holding the same elements; throws the integer
  // 1 when memory is short.
  page_based_array(const page_based_array& other) : share_ns::AbstractStorage<T, int64_t>(other) { CopyPages(other); }
  page_based_array& operator=(const page_based_array& other) {
    if (this != &other) {
      page_based_array copy(other);
      std::swap(size_, copy.size_);
      std::swap(pages_, copy.pages_);
    }
    return *this;
  }
  ~page_based_array() override { FreePages(); }

  void clear() override {
    size_ = 0;
    FreePages();
  }
  bool empty() const override { return size_ == 0; }
  int64_t size() const override { return static_cast<int64_t>(size_); }

  // size := n, allocating (zero-filled) pages up to the page that holds
  // position n - 1. Throws the integer 1 when n is negative, above kMaxSize,
  // or a page cannot be allocated (the pages allocated so far stay).
  void resize(int64_t n) override {
    if (n < 0 || n > kMaxSize) throw 1;
    const size_t needed = static_cast<size_t>((static_cast<uint64_t>(n) + kPageMask) >> kPageShift);
    if (pages_.size() < needed) {
      try {
        pages_.reserve(needed);
      } catch (...) {
        throw 1;
      }
      while (pages_.size() < needed) {
        T* page = static_cast<T*>(std::calloc(kPageLength, sizeof(T)));
        if (page == nullptr) throw 1;
        pages_.push_back(page);  // room was reserved: never throws
      }
    }
    size_ = static_cast<uint32_t>(n);
  }

  void ReleaseLock(LockToken) const override {}

  // The page holding position: [k << shift, (k + 1) << shift). A position
  // outside the allocated pages throws the integer 1.
  LockToken QueryPointer(const T*& pointer, int64_t& first, int64_t& end, int64_t position) const override {
    T* page;
    Window(page, first, end, position);
    pointer = page;
    return 0;
  }
  LockToken QueryPointer(T*& pointer, int64_t& first, int64_t& end, int64_t position) override {
    Window(pointer, first, end, position);
    return 0;
  }

  size_t PageCount() const { return pages_.size(); }

 private:
  void Window(T*& pointer, int64_t& first, int64_t& end, int64_t position) const {
    const uint64_t page = static_cast<uint64_t>(position) >> kPageShift;
    if (page >= pages_.size()) throw 1;
    pointer = pages_[page];
    first = static_cast<int64_t>(page << kPageShift);
    end = first + kPageLength;
  }

  void FreePages() {
    for (T* page : pages_) std::free(page);
    pages_.clear();
    pages_.shrink_to_fit();
  }

  void CopyPages(const page_based_array& other) {
    try {
      pages_.reserve(other.pages_.size());
    } catch (...) {
      throw 1;
    }
    for (const T* source : other.pages_) {
      T* page = static_cast<T*>(std::malloc(sizeof(T) * kPageLength));
      if (page == nullptr) {
        FreePages();
        throw 1;
      }
      std::memcpy(page, source, sizeof(T) * kPageLength);
      pages_.push_back(page);
    }
    size_ = other.size_;
  }

  uint32_t size_ = 0;
  std::vector<T*> pages_;
};

}  // namespace qe_ns
