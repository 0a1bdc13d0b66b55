// Several order statistics of an array at once, in place.
//
// SelectOrderStatistics rearranges [first, last) so that each wanted
// position holds the element a full ascending sort would put there, with no
// greater element before it and no smaller one after it. It partitions only
// the sub-ranges that still hold a wanted position, so k wanted positions
// cost about as much as k selections, not a sort. It allocates nothing; its
// recursion depth stays below log2(k) + 1.
//
// The caller owns the array and the list for the duration of the call; no
// state is shared, so calls on different arrays may run at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_ns {

// wanted: `count` addresses of elements in ascending order (duplicates
// allowed); addresses outside [first, last) are ignored. cancel: read before
// every partition step, never written; null means not cancellable.
//
// Returns 0 when done (also for count 0, an empty range or no wanted
// position inside it) and 25 as soon as the cancel flag is seen raised (the
// array is then a permutation of its input). The values must not contain
// NaN: with one present the values placed are unspecified, though the call
// still ends and the array stays a permutation.
template <class T>
int SelectOrderStatistics(T* first, T* last, size_t count, T* const* wanted, const volatile int32_t* cancel);

extern template int SelectOrderStatistics<float>(float*, float*, size_t, float* const*, const volatile int32_t*);
extern template int SelectOrderStatistics<double>(double*, double*, size_t, double* const*,
                                                  const volatile int32_t*);

}  // namespace qe_ns
