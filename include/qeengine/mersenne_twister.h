// A small random generator over the 32-bit Mersenne Twister MT19937.
//
// rnd_MersenneTwister owns its engine state alone; it is neither copied nor
// assigned. Uniform numbers are the midpoints u = (v + 0.5) * 2^-32 of the
// 32-bit outputs v, strictly between 0 and 1. Normal numbers come in
// Box-Muller pairs: the first call of a pair consumes two outputs, the second
// returns the cached half and consumes none.
//
// If the state cannot be allocated the generator holds none: IsValid() is
// false, Random() returns 0 and the real-valued draws return NaN, so a caller
// that did not check still never reads freed or missing memory.
//
// A generator is used by one thread at a time; parallel users make one each.
#pragma once

#include "qeengine/export.h"

namespace qe_dependency {

class QE_EXPORT rnd_MersenneTwister {
 public:
  // Seed 5489, the engine's standard default.
  rnd_MersenneTwister();
  // Seed 0 means the current time (seconds, truncated to 32 bits).
  explicit rnd_MersenneTwister(unsigned seed);
  ~rnd_MersenneTwister();
  rnd_MersenneTwister(const rnd_MersenneTwister&) = delete;
  rnd_MersenneTwister& operator=(const rnd_MersenneTwister&) = delete;

  // Reseeds the engine (0: current time). A pending normal half is kept.
  void new_seed(unsigned seed);

  // The next 32-bit output.
  unsigned Random();
  // An integer in [0, n - 1]: trunc(u * n); 0 for n = 0 and n = 1.
  unsigned Random(unsigned n);
  // u of the next output.
  double Uniform01();
  // -ln(u): a standard exponential value.
  double Exponential();
  // A standard normal value (see above).
  double Normal();

  // False when the state could not be allocated.
  bool IsValid() const { return state_ != nullptr; }

 private:
  struct State;
  State* state_;
};

}  // namespace qe_dependency
