// The places of a short list of distances in their sorted order, found by
// counting: each one's place is how many of the others lie below it. The
// nearest-first search sorts the first records it keeps this way, without a
// branch that only the distances decide.
#pragma once

#include <cstdint>

namespace qe_ns {

// The longest list DistancePlaces takes.
constexpr int32_t kMaxDistancePlaces = 136;

// places[i]: how many of distances[0 .. n) lie below distances[i] (a NaN
// lies below none and has none below it), for n up to kMaxDistancePlaces;
// returns the sum of the places, n (n - 1) / 2 exactly when the distances
// are all different and none is NaN.
int32_t DistancePlaces(const double* distances, int32_t n, int32_t* places);

}  // namespace qe_ns
