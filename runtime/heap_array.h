// An owned raw buffer of trivially copyable elements.
//
// Resize reallocates only when the count changes, and then discards the
// contents (the new elements are zeroed). When memory is short it throws the
// integer 1, the storage layer's allocation failure, and leaves the array
// empty. Not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace qe_ns {

template <class T>
class HeapArray {
  static_assert(std::is_trivially_copyable_v<T>, "HeapArray holds plain elements");

 public:
  HeapArray() = default;
  explicit HeapArray(size_t count) { Resize(count); }
  ~HeapArray() { std::free(data_); }
  HeapArray(const HeapArray& other) { *this = other; }
  HeapArray& operator=(const HeapArray& other) {
    if (this != &other) {
      Resize(other.size_);
      if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
    return *this;
  }
  HeapArray(HeapArray&& other) noexcept
      : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)) {}
  HeapArray& operator=(HeapArray&& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    return *this;
  }

  void Resize(size_t count) {
    if (count == size_) return;
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    if (count == 0) return;
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw 1;
    data_ = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (data_ == nullptr) throw 1;
    size_ = count;
  }
  void Clear() { Resize(0); }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  T* Data() { return data_; }
  const T* Data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  size_t size_ = 0;
  T* data_ = nullptr;
};

}  // namespace qe_ns
