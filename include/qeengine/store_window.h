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
#include <utility>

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
  // The held elements: [first, end) from the pointer returned (null when none).
  T* Held(int64_t& first, int64_t& end) const {
    first = first_;
    end = end_;
    return memory_;
  }
  // Whether no window is held.
  bool Empty() const { return memory_ == nullptr; }

  // Exchanges the windows and tokens of two windows over the same store.
  void Swap(StoreWindow& other) noexcept {
    std::swap(first_, other.first_);
    std::swap(end_, other.end_);
    std::swap(memory_, other.memory_);
    std::swap(token_, other.token_);
  }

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

// Up to N windows over one store, for element reads that come back to a few
// places again and again (a tree search passes through the same top frames
// of the node store on every query): each window keeps its frame and lock
// until another frame is needed and it is the last, so walking between
// those places takes no lock. A hit on a window moves it one place towards
// the front (the most used ones are found first and stay); a miss fetches
// into the first unused window, else into the last. Same rules as StoreWindow: one
// thread, a copy takes the store but no window.
template <class T, int N>
class StoreWindowSet {
 public:
  using Storage = typename StoreWindow<T>::Storage;

  StoreWindowSet() = default;
  StoreWindowSet(const StoreWindowSet& other) : windows_{} { Attach(other.storage()); }
  StoreWindowSet& operator=(const StoreWindowSet& other) {
    if (this != &other) Attach(other.storage());
    return *this;
  }

  void Attach(Storage* storage) {
    for (StoreWindow<T>& w : windows_) w.Attach(storage);
  }
  Storage* storage() const { return windows_[0].storage(); }

  T* At(int64_t position) {
    if (T* here = const_cast<T*>(windows_[0].Peek(position))) return here;
    for (int i = 1; i < N; ++i) {
      if (const T* here = windows_[i].Peek(position)) {
        windows_[i].Swap(windows_[i - 1]);
        return const_cast<T*>(here);
      }
    }
    return Fetch(position);
  }

  // The first window's elements (see StoreWindow::Held): where At looks
  // first. They stay mapped until the next call of At that fetches.
  T* Front(int64_t& first, int64_t& end) const { return windows_[0].Held(first, end); }

  const T* Peek(int64_t position) const {
    for (const StoreWindow<T>& w : windows_)
      if (const T* here = w.Peek(position)) return here;
    return nullptr;
  }

  void Release() {
    for (StoreWindow<T>& w : windows_) w.Release();
  }
  void Forget() {
    for (StoreWindow<T>& w : windows_) w.Forget();
  }

 private:
  [[gnu::noinline]] T* Fetch(int64_t position) {
    int i = 0;
    while (i < N - 1 && !windows_[i].Empty()) ++i;
    return windows_[i].At(position);
  }

  StoreWindow<T> windows_[N];
};

}  // namespace share_ns
