// Test hook of qe_dependency::rnd_MersenneTwister: lets tests reach the path
// where the generator's state could not be allocated.
#pragma once

namespace qe_ns {

// Makes the next rnd_MersenneTwister constructed on the calling thread fail
// to allocate its state.
void FailNextMersenneTwisterStateForTesting();

}  // namespace qe_ns
