// Random-number streams with the array interface of the math kernel
// library's statistical functions, over our own SFMT19937 basic generator.
//
// A stream is created with vslNewStream, owned by its creator and released
// with vslDeleteStream. Every draw routine fills an array from the stream's
// one sequence of 32-bit words and consumes a fixed number of words per value
// (one per integer, float Gaussian or exponential; two per double Gaussian),
// so n values drawn in one call equal the same n values drawn over several
// calls. Uniform numbers are the midpoints (w + 0.5) / 2^32 of the words
// (or of 52-bit pairs for doubles), strictly inside (0, 1), so the inverse
// distribution functions never see 0 or 1.
//
// All routines return kStreamOk (0) or a negative status; on a non-zero
// status the output array is left untouched. A stream is used by one thread
// at a time; different streams may be used on different threads at once.
#pragma once

#include <cstdint>

namespace qe_platform {

// Opaque stream state.
struct RandomStream;

// Statuses. Only kStreamMemoryFailure has a meaning callers act on (result
// code 2); every other non-zero status is a failed stream operation.
inline constexpr int kStreamOk = 0;
inline constexpr int kStreamBadArgument = -3;  // negative count, null array
inline constexpr int kStreamMemoryFailure = -4;
inline constexpr int kStreamNullPointer = -5;  // no stream
inline constexpr int kStreamInvalidGenerator = -1000;
inline constexpr int kStreamBadMethod = -1001;
inline constexpr int kStreamBadParameters = -1002;  // a >= b, sigma <= 0, scale <= 0

// The basic generator: SFMT19937.
inline constexpr int32_t kBrngSfmt19937 = 0xD00000;

// Methods.
inline constexpr int32_t kMethodUniformStandard = 0;
inline constexpr int32_t kMethodUniformBitsStandard = 0;
inline constexpr int32_t kMethodGaussianInverseCdf = 2;
inline constexpr int32_t kMethodExponentialInverseCdf = 0;
inline constexpr int32_t kMethodExponentialInverseCdfAccurate = 0x40000000;

// Creates a stream of generator `generator` seeded with `seed`. On failure
// *stream is set to null. kStreamInvalidGenerator for any generator other
// than kBrngSfmt19937, kStreamMemoryFailure when the state cannot be
// allocated.
int vslNewStream(RandomStream** stream, int32_t generator, uint32_t seed);

// Releases *stream and sets it to null. kStreamNullPointer when there is no
// stream.
int vslDeleteStream(RandomStream** stream);

// n raw 32-bit words.
int viRngUniformBits32(int32_t method, RandomStream* stream, int64_t n, uint32_t* out);

// n integers uniform on [a, b): a + floor(w * (b - a) / 2^32) for each word w.
// kStreamBadParameters when a >= b.
int viRngUniform(int32_t method, RandomStream* stream, int64_t n, int32_t* out, int32_t a,
                 int32_t b);

// n normal values with the given mean and standard deviation (sigma > 0), by
// the inverse distribution function; the float form evaluates in double and
// rounds once.
int vsRngGaussian(int32_t method, RandomStream* stream, int64_t n, float* out, float mean,
                  float sigma);
int vdRngGaussian(int32_t method, RandomStream* stream, int64_t n, double* out, double mean,
                  double sigma);

// n exponential values displacement - scale * ln(u) (scale > 0), by the
// inverse distribution function, evaluated in double and rounded once; both
// methods give the same values, never below the displacement.
int vsRngExponential(int32_t method, RandomStream* stream, int64_t n, float* out,
                     float displacement, float scale);

// Makes the next vslNewStream on the calling thread fail with `status`
// (0 clears the request), so that callers' failure paths can be tested.
void FailNextStreamCreationForTesting(int status);

}  // namespace qe_platform
