// A cursor over a typed store that keeps one window (and its lock token)
// between accesses, for the tree build and the query engine.
//
// Element access returns a pointer into the held window, fetching the
// window of the position first when it lies outside (QueryPointer may throw
// the integer 1). Byte stores also offer range copies that cross window
// boundaries. The window kept never reaches past the store's size when it
// was fetched (a window fetched before a growth stays valid for what it
// covers). Release gives the token back; Forget drops it without touching
// the store, for a store that may no longer exist (its windows are never
// read again). One window belongs to one thread; a copy never shares the
// window or its token.
#pragma once

#include <cstdint>
#include <cstring>

#include "qeengine/abstract_storage.h"

namespace share_ns {

template <class T>
class StoreWindow {
 public:
  using Storage = AbstractStorage<T, int64_t>;

  StoreWindow() = default;
  // A copy is attached to the same store, with an empty window. Assignment
  // gives the held window back first.
  StoreWindow(const StoreWindow& other) : storage_(other.storage_) {}
  StoreWindow& operator=(const StoreWindow& other) {
    if (this != &other) Attach(other.storage_);
    return *this;
  }
  ~StoreWindow() { Release(); }

  // Gives the held window back and attaches to storage (null detaches).
  void Attach(Storage* storage) {
    Release();
    storage_ = storage;
  }
  Storage* storage() const { return storage_; }

  // The element at position (writable; a const store is cast, since the
  // writable and the read form hand out the same window).
  T* At(int64_t position) {
    if (position < first_ || position >= end_) Fetch(position);
    return memory_ + (position - first_);
  }

  // The element at position when the held window covers it, else null;
  // never fetches (for prefetching what a later access will read).
  const T* Peek(int64_t position) const {
    return position >= first_ && position < end_ ? memory_ + (position - first_) : nullptr;
  }

  // For byte stores: a pointer to [offset, offset + size) when the range
  // lies in one window, else null after fetching the window of offset.
  T* Span(int64_t offset, uint32_t size) {
    if (offset < first_ || offset >= end_) Fetch(offset);
    if (static_cast<int64_t>(size) > end_ - offset) return nullptr;
    return memory_ + (offset - first_);
  }

  void Read(int64_t offset, void* destination, uint32_t size) {
    if (offset >= first_ && offset < end_ && static_cast<int64_t>(size) <= end_ - offset) {
      std::memcpy(destination, memory_ + (offset - first_), size * sizeof(T));
      return;
    }
    CopySlow(offset, static_cast<T*>(destination), size, false);
  }
  void Write(int64_t offset, const void* source, uint32_t size) {
    if (offset >= first_ && offset < end_ && static_cast<int64_t>(size) <= end_ - offset) {
      std::memcpy(memory_ + (offset - first_), source, size * sizeof(T));
      return;
    }
    CopySlow(offset, static_cast<T*>(const_cast<void*>(source)), size, true);
  }

  void Release() {
    if (token_ != 0 && storage_ != nullptr) storage_->ReleaseLock(token_);
    Forget();
  }
  void Forget() {
    token_ = 0;
    first_ = 0;
    end_ = 0;
    memory_ = nullptr;
  }
  typename Storage::LockToken token() const { return token_; }

 private:
  [[gnu::noinline]] void Fetch(int64_t position) {
    Release();
    T* pointer = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    token_ = storage_->QueryPointer(pointer, first, end, position);
    memory_ = pointer;
    first_ = first;
    // A window may reach past the elements the store holds, into bytes that
    // are not mapped yet; it is kept only up to the size at this moment.
    const int64_t size = storage_->size();
    end_ = end < size ? end : size;
    if (end_ <= position) end_ = position + 1;
  }

  // A range outside the held window, possibly across windows.
  [[gnu::noinline]] void CopySlow(int64_t offset, T* buffer, uint32_t size, bool write) {
    const int64_t stop = offset + size;
    while (offset < stop) {
      if (offset < first_ || offset >= end_) Fetch(offset);
      const int64_t chunk_end = end_ < stop ? end_ : stop;
      const size_t n = static_cast<size_t>(chunk_end - offset);
      T* here = memory_ + (offset - first_);
      if (write) {
        std::memcpy(here, buffer, n * sizeof(T));
      } else {
        std::memcpy(buffer, here, n * sizeof(T));
      }
      buffer += n;
      offset = chunk_end;
    }
  }

  Storage* storage_ = nullptr;
  int64_t first_ = 0;
  int64_t end_ = 0;
  T* memory_ = nullptr;
  typename Storage::LockToken token_ = 0;
};

}  // namespace share_ns
