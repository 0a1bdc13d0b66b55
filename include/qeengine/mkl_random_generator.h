// One random stream of the SFMT19937 basic generator with the array draws
// the empirical Bayesian method uses.
//
// IntelMKLRandomGenerator owns its stream alone and releases it on
// destruction; it is neither copied nor assigned. Draws continue one
// sequence: n values drawn in one call equal the same n values drawn over
// several calls. Every draw returns 0 on success and 201 when the stream
// failed (including a generator whose creation failed and so holds no
// stream); a failed draw leaves the output untouched.
//
// A generator is used by one thread at a time.
#pragma once

#include "qeengine/export.h"

namespace qe_platform {
struct RandomStream;
}  // namespace qe_platform

class QE_EXPORT IntelMKLRandomGenerator {
 public:
  // Creates the stream with `seed` (0: the current time in seconds, truncated
  // to 32 bits). On failure the stream stays null and, with an error pointer,
  // *error receives 2 when memory ran out and 201 for any other failure;
  // without one the constructor throws std::bad_alloc ("bad allocation") or
  // std::invalid_argument ("vslNewStream"). *error is not written on success.
  IntelMKLRandomGenerator(unsigned seed, int* error);
  ~IntelMKLRandomGenerator();
  IntelMKLRandomGenerator(const IntelMKLRandomGenerator&) = delete;
  IntelMKLRandomGenerator& operator=(const IntelMKLRandomGenerator&) = delete;

  // The stream, for the draws of platform/random_streams.h that have no
  // method here (exponential values); null when creation failed. It stays
  // owned by this object.
  qe_platform::RandomStream* Stream() const { return stream_; }

  // n raw 32-bit words.
  int viRngUniformBits32(unsigned n, unsigned* out);
  // n integers uniform on [a, b); 201 when a >= b.
  int viRngUniform(unsigned n, int* out, int a, int b);
  // n standard normal values by the inverse distribution function.
  int vsRngGaussian(unsigned n, float* out);
  int vdRngGaussian(unsigned n, double* out);

 private:
  qe_platform::RandomStream* stream_;
};
