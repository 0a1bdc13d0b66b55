// Selection and sorting of a position range of a paged store (in memory or
// in a file), through two cursors that keep their windows, so that a range
// larger than memory is ordered without being loaded.
//
// SelectNth leaves at position nth the element a full sort would put there,
// with no greater element before it and no smaller one after it (elements
// equal under `less` may fall on either side). SortRange sorts the range.
// `less` must be a strict weak order over the elements it meets; both
// operations may throw the integer 1 of a store that cannot map a frame.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "qeengine/abstract_storage.h"

namespace qe_ns {

template <class E>
class StoreCursor {
 public:
  StoreCursor(share_ns::AbstractStorage<E, int64_t>& store, int64_t position) : it_(&store, position) {}
  E& At(int64_t position) {
    it_.set_position(position);
    return *it_;
  }

 private:
  typename share_ns::AbstractStorage<E, int64_t>::iterator it_;
};

// A cursor over one window of a store: positions index the window's plain
// array directly.
template <class E>
class WindowCursor {
 public:
  WindowCursor(E* pointer, int64_t first) : pointer_(pointer), first_(first) {}
  E& At(int64_t position) { return pointer_[position - first_]; }

 private:
  E* pointer_;
  int64_t first_;
};

namespace store_order_detail {

inline constexpr int kStopperBlock = 64;

// Writes the positions of [from, end) (ascending, or descending when step is
// -1) where a scan would stop, that is where stops(element) holds; returns
// their count. The count stays in a register: no branch per element.
template <class E, class Stops>
int CollectStoppers(WindowCursor<E> a, int64_t from, int64_t end, int64_t step, Stops stops, int64_t* out) {
  int count = 0;
  for (int64_t p = from; p != end; p += step) {
    out[count] = p;
    count += stops(a.At(p)) ? 1 : 0;
  }
  return count;
}

// The same exchanges and result as the Hoare loop below, over a plain array,
// without a branch per comparison: the positions where either scan would
// stop are collected a block at a time and paired in order. The k-th left
// stop is the k-th original stopper or, when that lies at or past the
// previous right stop, that stop (which holds an exchanged stopper); the
// right scan likewise. Positions between the previous stops are untouched,
// so a block scanned before an exchange reads what the scan would have read.
template <class E, class Less>
int64_t PartitionByBlocks(WindowCursor<E>& a, int64_t first, int64_t last, const E& pivot, Less& less) {
  int64_t lefts[kStopperBlock], rights[kStopperBlock];
  int leftCount = 0, leftAt = 0, rightCount = 0, rightAt = 0;
  int64_t leftScan = first, rightScan = last - 1;
  int64_t previousLeft = first - 1, previousRight = last;
  for (;;) {
    int64_t i = previousRight;
    for (;;) {
      if (leftAt < leftCount) {
        i = lefts[leftAt++];
        break;
      }
      if (leftScan >= previousRight) break;
      const int64_t end = leftScan + kStopperBlock < previousRight ? leftScan + kStopperBlock : previousRight;
      leftCount = CollectStoppers(
          a, leftScan, end, 1, [&](const E& e) { return !less(e, pivot); }, lefts);
      leftAt = 0;
      leftScan = end;
    }
    if (i > previousRight) i = previousRight;
    int64_t j = previousLeft;
    for (;;) {
      if (rightAt < rightCount) {
        j = rights[rightAt++];
        break;
      }
      if (rightScan <= previousLeft) break;
      const int64_t end = rightScan - kStopperBlock > previousLeft ? rightScan - kStopperBlock : previousLeft;
      rightCount = CollectStoppers(
          a, rightScan, end, -1, [&](const E& e) { return !less(pivot, e); }, rights);
      rightAt = 0;
      rightScan = end;
    }
    if (j < previousLeft) j = previousLeft;
    if (i >= j) return j;
    std::swap(a.At(i), a.At(j));
    previousLeft = i;
    previousRight = j;
  }
}

// Hoare partition of [first, last) around a pivot value taken from the range
// (median of three); returns p with [first, p] not greater than the pivot and
// (p, last) not smaller, first <= p < last - 1. The two cursors walk from
// either end.
template <class E, class Cursor, class Less>
int64_t Partition(Cursor& a, Cursor& b, int64_t first, int64_t last, Less& less) {
  const int64_t mid = first + (last - first) / 2;
  E x = a.At(first), y = a.At(mid), z = b.At(last - 1);
  // The median of the three values.
  if (less(y, x)) std::swap(x, y);
  if (less(z, y)) {
    std::swap(y, z);
    if (less(y, x)) std::swap(x, y);
  }
  const E pivot = y;
  // Over a plain array the scans run branch-free, with the same result.
  if constexpr (std::is_same_v<Cursor, WindowCursor<E>>) return PartitionByBlocks(a, first, last, pivot, less);
  int64_t i = first - 1, j = last;
  for (;;) {
    do ++i;
    while (less(a.At(i), pivot));
    do --j;
    while (less(pivot, b.At(j)));
    if (i >= j) return j;
    std::swap(a.At(i), b.At(j));
  }
}

template <class E, class Cursor, class Less>
void InsertionSort(Cursor& a, Cursor& b, int64_t first, int64_t last, Less& less) {
  for (int64_t i = first + 1; i < last; ++i) {
    const E value = a.At(i);
    int64_t j = i;
    while (j > first && less(value, b.At(j - 1))) {
      const E moved = b.At(j - 1);
      b.At(j) = moved;
      --j;
    }
    b.At(j) = value;
  }
}

inline constexpr int64_t kSmallRange = 16;

template <class E, class Cursor, class Less>
void SelectNth(Cursor& a, Cursor& b, int64_t first, int64_t nth, int64_t last, Less& less) {
  while (last - first > kSmallRange) {
    const int64_t p = Partition<E>(a, b, first, last, less);
    if (nth <= p)
      last = p + 1;
    else
      first = p + 1;
  }
  InsertionSort<E>(a, b, first, last, less);
}

template <class E, class Cursor, class Less>
void SortRange(Cursor& a, Cursor& b, int64_t first, int64_t last, Less& less) {
  // The smaller side is sorted by recursion, the larger one by the loop, so
  // the depth stays logarithmic.
  while (last - first > kSmallRange) {
    const int64_t p = Partition<E>(a, b, first, last, less);
    if (p + 1 - first < last - (p + 1)) {
      SortRange<E>(a, b, first, p + 1, less);
      first = p + 1;
    } else {
      SortRange<E>(a, b, p + 1, last, less);
      last = p + 1;
    }
  }
  InsertionSort<E>(a, b, first, last, less);
}

// Runs order(a, b) with two cursors over [first, last): over the plain array
// of the window when one window holds the whole range (the same steps,
// without a window test per element), else over store cursors.
template <class E, class Order>
void WithCursors(share_ns::AbstractStorage<E, int64_t>& store, int64_t first, int64_t last, Order&& order) {
  if (last - first <= kSmallRange) {
    StoreCursor<E> a(store, first), b(store, first);
    order(a, b);
    return;
  }
  E* pointer = nullptr;
  int64_t windowFirst = 0, windowEnd = 0;
  const auto token = store.QueryPointer(pointer, windowFirst, windowEnd, first);
  if (windowEnd >= last) {
    WindowCursor<E> a(pointer, windowFirst), b(pointer, windowFirst);
    try {
      order(a, b);
    } catch (...) {
      store.ReleaseLock(token);
      throw;
    }
    store.ReleaseLock(token);
    return;
  }
  store.ReleaseLock(token);
  StoreCursor<E> a(store, first), b(store, last - 1);
  order(a, b);
}

}  // namespace store_order_detail

template <class E, class Less>
void SelectNth(share_ns::AbstractStorage<E, int64_t>& store, int64_t first, int64_t nth, int64_t last, Less less) {
  store_order_detail::WithCursors(store, first, last, [&](auto& a, auto& b) {
    store_order_detail::SelectNth<E>(a, b, first, nth, last, less);
  });
}

template <class E, class Less>
void SortRange(share_ns::AbstractStorage<E, int64_t>& store, int64_t first, int64_t last, Less less) {
  store_order_detail::WithCursors(store, first, last, [&](auto& a, auto& b) {
    store_order_detail::SortRange<E>(a, b, first, last, less);
  });
}

namespace store_order_detail {

template <class Pointer, class Store, class Visit>
void ForEachRun(Store& store, int64_t first, int64_t last, Visit& visit) {
  while (first < last) {
    Pointer pointer = nullptr;
    int64_t windowFirst = 0, windowEnd = 0;
    const auto token = store.QueryPointer(pointer, windowFirst, windowEnd, first);
    const int64_t end = windowEnd < last ? windowEnd : last;
    try {
      visit(pointer + (first - windowFirst), end - first);
    } catch (...) {
      store.ReleaseLock(token);
      throw;
    }
    store.ReleaseLock(token);
    first = end;
  }
}

}  // namespace store_order_detail

// Calls visit(pointer, count) for consecutive runs of elements covering
// [first, last), each run inside one window of the store, so that a pass over
// a range is a loop over plain arrays. A writable store hands out writable
// runs.
template <class E, class Visit>
void ForEachRun(const share_ns::AbstractStorage<E, int64_t>& store, int64_t first, int64_t last, Visit&& visit) {
  store_order_detail::ForEachRun<const E*>(store, first, last, visit);
}

template <class E, class Visit>
void ForEachRun(share_ns::AbstractStorage<E, int64_t>& store, int64_t first, int64_t last, Visit&& visit) {
  store_order_detail::ForEachRun<E*>(store, first, last, visit);
}

}  // namespace qe_ns
