// The k-th smallest of n doubles over plain arrays, without a branch per
// element: each round splits the current range around a sampled pivot into
// two other arrays (a store to both) and keeps the side that holds rank k;
// a large range first keeps only the keys between two sampled pivots that
// bracket rank k.
// The value is the one a full sort would put at k, however the rounds fall.
#pragma once

#include <cstdint>

namespace qe_ns {

// The k-th smallest (0-based, k < n) of in[0, n); in, b and c are n-element
// arrays whose contents are lost. No element may be NaN.
double SelectKey(double* in, double* b, double* c, int64_t n, int64_t k);

}  // namespace qe_ns
