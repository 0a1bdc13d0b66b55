#include "runtime/order_statistics.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Orders three elements in place, so that *b holds their median.
template <class T>
void MedianOfThree(T* a, T* b, T* c) {
  if (*b < *a) std::swap(*a, *b);
  if (*c < *b) {
    std::swap(*b, *c);
    if (*b < *a) std::swap(*a, *b);
  }
}

// Puts a median guess at mid: the median of three for short ranges, the
// ninther (median of three medians of three) for longer ones.
template <class T>
void GuessMedian(T* lo, T* mid, T* hi) {
  T* const back = hi - 1;
  const ptrdiff_t m = hi - lo;
  if (m - 1 > 40) {
    const ptrdiff_t step = m / 8;
    MedianOfThree(lo, lo + step, lo + 2 * step);
    MedianOfThree(mid - step, mid, mid + step);
    MedianOfThree(back - 2 * step, back - step, back);
    MedianOfThree(lo + step, mid, back - step);
  } else {
    MedianOfThree(lo, mid, back);
  }
}

template <class T>
struct EqualRange {
  T* first;  // first element equal to the pivot
  T* last;   // one past the last
};

// Three-way partition of [lo, hi) around the median guess: smaller elements
// first, then those equal to it, then greater ones. One pass, each element
// compared with the pivot at most twice.
template <class T>
EqualRange<T> PartitionAroundMedian(T* lo, T* hi) {
  T* const mid = lo + (hi - lo) / 2;
  GuessMedian(lo, mid, hi);
  const T pivot = *mid;
  T* less_end = lo;
  T* scan = lo;
  T* greater_begin = hi;
  while (scan < greater_begin) {
    if (*scan < pivot) {
      std::swap(*less_end++, *scan++);
    } else if (pivot < *scan) {
      std::swap(*scan, *--greater_begin);
    } else {
      ++scan;
    }
  }
  return {less_end, greater_begin};
}

template <class T>
int Select(T* lo, T* hi, T* const* wanted_begin, T* const* wanted_end, const volatile int32_t* cancel) {
  const std::less<T*> before;
  for (;;) {
    // Keep only the wanted positions inside [lo, hi).
    while (wanted_begin != wanted_end && before(*wanted_begin, lo)) ++wanted_begin;
    while (wanted_begin != wanted_end && !before(wanted_end[-1], hi)) --wanted_end;
    if (wanted_begin == wanted_end || lo >= hi) return kSuccess;
    if (cancel != nullptr && *cancel != 0) return kCancelled;

    const EqualRange<T> equal = PartitionAroundMedian(lo, hi);
    T* const first_wanted = *wanted_begin;
    T* const last_wanted = wanted_end[-1];
    if (!before(first_wanted, equal.first) && before(last_wanted, equal.last)) return kSuccess;
    if (!before(first_wanted, equal.last)) {
      lo = equal.last;
    } else if (before(last_wanted, equal.first)) {
      hi = equal.first;
    } else {
      // Wanted positions on both sides. The side with fewer of them is done
      // by recursion and the other here, so the depth stays below
      // log2(count) + 1.
      T* const* const lower_end = std::lower_bound(wanted_begin, wanted_end, equal.first, before);
      T* const* const upper_begin = std::lower_bound(lower_end, wanted_end, equal.last, before);
      if (lower_end - wanted_begin <= wanted_end - upper_begin) {
        if (const int result = Select(lo, equal.first, wanted_begin, lower_end, cancel); result != kSuccess) {
          return result;
        }
        lo = equal.last;
        wanted_begin = upper_begin;
      } else {
        if (const int result = Select(equal.last, hi, upper_begin, wanted_end, cancel); result != kSuccess) {
          return result;
        }
        hi = equal.first;
        wanted_end = lower_end;
      }
    }
  }
}

}  // namespace

template <class T>
int SelectOrderStatistics(T* first, T* last, size_t count, T* const* wanted, const volatile int32_t* cancel) {
  if (count == 0 || wanted == nullptr || first == nullptr) return kSuccess;
  return Select(first, last, wanted, wanted + count, cancel);
}

template int SelectOrderStatistics<float>(float*, float*, size_t, float* const*, const volatile int32_t*);
template int SelectOrderStatistics<double>(double*, double*, size_t, double* const*, const volatile int32_t*);

}  // namespace qe_ns
