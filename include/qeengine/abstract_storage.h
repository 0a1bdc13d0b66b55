// The typed element store through which the engine reads and writes all of
// its bulk data: a sequence of elements T at signed 64-bit positions, reached
// one window at a time.
//
// A window is a run [first, end) of positions whose elements lie contiguously
// in memory; QueryPointer hands out the window that contains a position and a
// lock token that keeps it valid (0 when nothing needs to be given back).
// Every non-zero token is given back exactly once with ReleaseLock. Windows
// may reach past size(); callers touch only positions below size() (or below
// the size they have just grown to). Positions are not tested by the
// accessors.
//
// Implementations: share_ns::FileStorage2 (windows are 1 MiB frames of a
// memory-mapped file) and qe_ns::page_based_array (windows are heap pages).
// Failures are reported by throwing the integer 1 (resize that cannot
// allocate, a window that cannot be mapped).
//
// Iterators cache one window and its token, so that a scan reaches the
// virtual interface once per window, not once per element. An iterator
// belongs to one thread and must be destroyed (or ReleaseWindow called)
// before its store is closed, unmapped or destroyed. Copies of an iterator
// never share its token.
//
// Thread safety: any number of threads may access one store at the same
// time, each through its own iterators; concurrent writers must touch
// different elements. resize (growth), clear and destruction exclude every
// other use of the store.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qeengine/export.h"

namespace share_ns {

template <class T, class Position = int64_t>
class QE_EXPORT AbstractStorage {
  static_assert(std::is_signed_v<Position> && std::is_integral_v<Position>, "positions are signed integers");

 public:
  // A token that keeps a window valid; 0 when none is held. Pointer-sized:
  // the file-backed store hands out the address of the frame's entry.
  using LockToken = uintptr_t;

  template <bool kConst>
  class basic_iterator;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  AbstractStorage() = default;
  AbstractStorage(const AbstractStorage&) = default;
  AbstractStorage& operator=(const AbstractStorage&) = default;
  virtual ~AbstractStorage() = default;

  // The virtual operations, in the order the host's declarations share.
  // size := 0.
  virtual void clear() = 0;
  virtual bool empty() const = 0;
  // The element count.
  virtual Position size() const = 0;
  // size := n, allocating room when it grows; throws the integer 1 when it
  // cannot. Existing elements keep their values.
  virtual void resize(Position n) = 0;
  // Gives back a non-zero token returned by QueryPointer.
  virtual void ReleaseLock(LockToken token) const = 0;
  // The window holding position: pointer addresses the element at first, and
  // the element at any q in [first, end) is pointer[q - first]. Returns the
  // token to give back (0: none). Throws the integer 1 when the window cannot
  // be had.
  virtual LockToken QueryPointer(const T*& pointer, Position& first, Position& end, Position position) const = 0;
  virtual LockToken QueryPointer(T*& pointer, Position& first, Position& end, Position position) = 0;

  // Iterators at position 0 and at size(), with empty windows.
  iterator begin() { return iterator(this, 0); }
  const_iterator begin() const { return const_iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Appends one element (grows by one, then writes it).
  void push_back(const T& value) {
    const Position n = size();
    resize(n + 1);
    *iterator(this, n) = value;
  }

  // The element at i; i is not tested.
  T GetValue(Position i) const { return *const_iterator(this, i); }

  // Writes the element at i, first growing the store to i + 1 elements when
  // it is smaller.
  void SetValue(Position i, const T& value) {
    if (size() <= i) resize(i + 1);
    *iterator(this, i) = value;
  }

  // Adds value to the element at i (no growth, i not tested): a
  // single-precision sum for float, a sum modulo 2^32 for 32-bit integers, a
  // logical or for bool.
  void AddValue(Position i, const T& value) {
    iterator it(this, i);
    T& element = *it;
    if constexpr (std::is_same_v<T, bool>) {
      element = element || value;
    } else if constexpr (std::is_integral_v<T>) {
      using Unsigned = std::make_unsigned_t<T>;
      element = static_cast<T>(static_cast<Unsigned>(element) + static_cast<Unsigned>(value));
    } else {
      static_assert(std::is_floating_point_v<T>, "AddValue is defined for numbers and bool");
      element = static_cast<T>(element + value);
    }
  }

  // Grows the store to count elements when it is smaller, then sets every
  // element of [0, count) to zero bytes, one window at a time. False (with
  // the floating-point state reset) when growth or a window fails.
  bool ResizeAndZero(Position count) {
    try {
      if (size() < count) resize(count);
      for (Position position = 0; position < count;) {
        T* pointer = nullptr;
        Position first = 0;
        Position end = 0;
        const LockToken token = QueryPointer(pointer, first, end, position);
        const Position stop = end < count ? end : count;
        std::memset(static_cast<void*>(pointer + (position - first)), 0,
                    static_cast<size_t>(stop - position) * sizeof(T));
        if (token != 0) ReleaseLock(token);
        position = stop;
      }
      return true;
    } catch (...) {
      std::feclearexcept(FE_ALL_EXCEPT);
      std::fesetenv(FE_DFL_ENV);
      return false;
    }
  }
};

// A cursor over the store that caches one window and its lock token.
template <class T, class Position>
template <bool kConst>
class AbstractStorage<T, Position>::basic_iterator {
 public:
  using Storage = std::conditional_t<kConst, const AbstractStorage, AbstractStorage>;
  using value_type = T;
  using reference = std::conditional_t<kConst, const T&, T&>;
  using pointer_type = std::conditional_t<kConst, const T*, T*>;
  using difference_type = Position;

  // A detached cursor: no storage, position 0.
  basic_iterator() = default;
  basic_iterator(Storage* storage, Position position) : storage_(storage), position_(position) {}
  // A copy takes the storage and the position, never the window or token.
  basic_iterator(const basic_iterator& other) : storage_(other.storage_), position_(other.position_) {}
  basic_iterator& operator=(const basic_iterator& other) {
    if (this != &other) {
      ReleaseWindow();
      storage_ = other.storage_;
      position_ = other.position_;
    }
    return *this;
  }
  // A move hands the window and its token over.
  basic_iterator(basic_iterator&& other) noexcept { TakeFrom(other); }
  basic_iterator& operator=(basic_iterator&& other) noexcept {
    if (this != &other) {
      ReleaseWindow();
      TakeFrom(other);
    }
    return *this;
  }
  ~basic_iterator() { ReleaseWindow(); }

  // The element at the position: from the cached window when it holds the
  // position, else the old token is given back and the window of the
  // position is queried (which may throw the integer 1).
  reference operator*() const {
    if (position_ >= first_ && position_ < end_) return pointer_[position_ - first_];
    ReleaseWindow();
    token_ = storage_->QueryPointer(pointer_, first_, end_, position_);
    return pointer_[position_ - first_];
  }
  pointer_type operator->() const { return &**this; }

  // A new cursor at position + n with an empty window; this one is untouched.
  basic_iterator operator+(Position n) const { return basic_iterator(storage_, position_ + n); }
  basic_iterator operator-(Position n) const { return basic_iterator(storage_, position_ - n); }
  basic_iterator& operator++() {
    ++position_;
    return *this;
  }
  // Returns a copy made before the step (empty window); this cursor keeps its
  // window.
  basic_iterator operator++(int) {
    basic_iterator before(*this);
    ++position_;
    return before;
  }
  basic_iterator& operator+=(Position n) {
    position_ += n;
    return *this;
  }

  // Cursors compare by position only.
  bool operator!=(const basic_iterator& other) const { return position_ != other.position_; }
  bool operator==(const basic_iterator& other) const { return position_ == other.position_; }

  Position position() const { return position_; }
  // Moves the cursor; the window is kept and tested at the next access.
  void set_position(Position position) { position_ = position; }

  // Gives back the token (if any) and empties the window.
  void ReleaseWindow() const {
    if (token_ != 0 && storage_ != nullptr) storage_->ReleaseLock(token_);
    token_ = 0;
    first_ = 0;
    end_ = 0;
    pointer_ = nullptr;
  }

  // The cached window, for tests and cursors built on top of this one.
  Position window_first() const { return first_; }
  Position window_end() const { return end_; }
  LockToken token() const { return token_; }

 private:
  void TakeFrom(basic_iterator& other) noexcept {
    storage_ = other.storage_;
    position_ = other.position_;
    first_ = other.first_;
    end_ = other.end_;
    pointer_ = other.pointer_;
    token_ = other.token_;
    other.token_ = 0;
    other.first_ = 0;
    other.end_ = 0;
    other.pointer_ = nullptr;
  }

  Storage* storage_ = nullptr;
  Position position_ = 0;
  mutable Position first_ = 0;
  mutable Position end_ = 0;
  mutable pointer_type pointer_ = nullptr;
  mutable LockToken token_ = 0;
};

// The instances that are part of the library's interface.
extern template class AbstractStorage<int32_t, int64_t>;
extern template class AbstractStorage<float, int64_t>;
extern template class AbstractStorage<bool, int64_t>;

}  // namespace share_ns
