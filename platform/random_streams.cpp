/*
 * Turns the engine's 32-bit words into integers, normals and exponentials, each value computed
 * from its own words and nothing else. A draw routine first validates its arguments, then has
 * ForEachChunk pull words into a stack buffer and hand them to a lambda that converts and stores
 * them; raw bits skip the buffer and go straight to the caller's array. The only state that moves
 * between calls is the engine's position inside the stream, so draws on one stream must be made in
 * a fixed order to be reproducible. Creation also consults a per-thread forced status.
 */
#include "platform/random_streams.h"

#include <cmath>
#include <cstddef>
#include <new>

#include "platform/inverse_normal.h"
#include "platform/sfmt19937.h"

namespace qe_platform {

struct RandomStream {
  explicit RandomStream(uint32_t seed) : engine(seed) {}
  Sfmt19937 engine;
};

namespace {

// One-shot status for the next creation; being thread_local, a request on one thread cannot
// disturb creations on another.
thread_local int forced_creation_status = kStreamOk;

// Words are taken from the engine in chunks of this many, so that the
// conversions run over a plain array.
constexpr size_t kChunkWords = 512;

constexpr double kTwoPowMinus32 = 1.0 / 4294967296.0;
constexpr double kTwoPowMinus52 = 1.0 / 4503599627370496.0;

// The midpoint of the word's interval of width 2^-32.
inline double UniformFromWord(uint32_t word) {
  // Word 0 gives 2^-33 and word 0xFFFFFFFF gives 1 - 2^-33, both exact in a double, so neither end
  // of the interval is reached.
  return (static_cast<double>(word) + 0.5) * kTwoPowMinus32;
}

// The midpoint of a 52-bit interval from two words (the first gives the high
// bits); 52 bits keep k + 0.5 exact, so the result stays below 1.
inline double UniformFromPair(uint32_t first, uint32_t second) {
  // All 32 bits of first sit above the top 20 bits of second; the low 12 bits of second are
  // dropped.
  const uint64_t k = (static_cast<uint64_t>(first) << 20) | (second >> 12);
  return (static_cast<double>(k) + 0.5) * kTwoPowMinus52;
}

// A null array is accepted when n is 0, because nothing is written then.
int CheckDraw(const RandomStream* stream, int64_t n, const void* out) {
  if (stream == nullptr) return kStreamNullPointer;
  if (n < 0 || (n > 0 && out == nullptr)) return kStreamBadArgument;
  return kStreamOk;
}

// Runs convert(words, count, offset) over the next n * words_per_value words,
// chunk by chunk.
template <class Convert>
void ForEachChunk(RandomStream* stream, int64_t n, int words_per_value, Convert convert) {
  uint32_t words[kChunkWords];
  // Counting in whole values keeps a two-word pair from being split between chunks: 512 values for
  // one word each, 256 for two. With one word per value, n = 600 runs as 512 and then 88.
  const int64_t values_per_chunk = static_cast<int64_t>(kChunkWords) / words_per_value;
  for (int64_t done = 0; done < n;) {
    const int64_t count = n - done < values_per_chunk ? n - done : values_per_chunk;
    stream->engine.Fill(words, static_cast<size_t>(count * words_per_value));
    convert(words, count, done);
    done += count;
  }
}

}  // namespace

int vslNewStream(RandomStream** stream, int32_t generator, uint32_t seed) {
  if (stream == nullptr) return kStreamNullPointer;
  *stream = nullptr;
  // The forced status is tested before the generator and cleared before returning, so it fails
  // exactly one creation, whatever generator was asked for.
  if (forced_creation_status != kStreamOk) {
    const int status = forced_creation_status;
    forced_creation_status = kStreamOk;
    return status;
  }
  if (generator != kBrngSfmt19937) return kStreamInvalidGenerator;
  *stream = new (std::nothrow) RandomStream(seed);
  return *stream == nullptr ? kStreamMemoryFailure : kStreamOk;
}

int vslDeleteStream(RandomStream** stream) {
  if (stream == nullptr || *stream == nullptr) return kStreamNullPointer;
  delete *stream;
  *stream = nullptr;
  return kStreamOk;
}

int viRngUniformBits32(int32_t method, RandomStream* stream, int64_t n, uint32_t* out) {
  // Here and in the other draws, the checks come before the first Fill, so a rejected call leaves
  // the stream's position unchanged.
  if (const int status = CheckDraw(stream, n, out); status != kStreamOk) return status;
  if (method != kMethodUniformBitsStandard) return kStreamBadMethod;
  stream->engine.Fill(out, static_cast<size_t>(n));
  return kStreamOk;
}

int viRngUniform(int32_t method, RandomStream* stream, int64_t n, int32_t* out, int32_t a,
                 int32_t b) {
  if (const int status = CheckDraw(stream, n, out); status != kStreamOk) return status;
  if (method != kMethodUniformStandard) return kStreamBadMethod;
  if (a >= b) return kStreamBadParameters;
  // The width fits in 32 bits; the product's high word lies in [0, width).
  const uint64_t width = static_cast<uint64_t>(static_cast<int64_t>(b) - a);
  ForEachChunk(stream, n, 1, [&](const uint32_t* words, int64_t count, int64_t offset) {
    for (int64_t i = 0; i < count; ++i) {
      // Multiply and shift instead of a modulo: with a = -2 and b = 3 the width is 5, and word
      // 0x80000000 gives floor(2.5) = 2, hence 0.
      const uint64_t step = (static_cast<uint64_t>(words[i]) * width) >> 32;
      out[offset + i] = static_cast<int32_t>(static_cast<int64_t>(a) + static_cast<int64_t>(step));
    }
  });
  return kStreamOk;
}

int vsRngGaussian(int32_t method, RandomStream* stream, int64_t n, float* out, float mean,
                  float sigma) {
  if (const int status = CheckDraw(stream, n, out); status != kStreamOk) return status;
  if (method != kMethodGaussianInverseCdf) return kStreamBadMethod;
  // Written as a negation so that a NaN sigma, for which every comparison is false, is rejected
  // too.
  if (!(sigma > 0.0f) || !std::isfinite(sigma) || !std::isfinite(mean)) return kStreamBadParameters;
  const double m = mean;
  const double s = sigma;
  ForEachChunk(stream, n, 1, [&](const uint32_t* words, int64_t count, int64_t offset) {
    double u[kChunkWords];
    double z[kChunkWords];
    for (int64_t i = 0; i < count; ++i) u[i] = UniformFromWord(words[i]);
    InverseNormalCdf(u, static_cast<size_t>(count), z);
    for (int64_t i = 0; i < count; ++i) out[offset + i] = static_cast<float>(m + s * z[i]);
  });
  return kStreamOk;
}

int vdRngGaussian(int32_t method, RandomStream* stream, int64_t n, double* out, double mean,
                  double sigma) {
  if (const int status = CheckDraw(stream, n, out); status != kStreamOk) return status;
  if (method != kMethodGaussianInverseCdf) return kStreamBadMethod;
  if (!(sigma > 0.0) || !std::isfinite(sigma) || !std::isfinite(mean)) return kStreamBadParameters;
  ForEachChunk(stream, n, 2, [&](const uint32_t* words, int64_t count, int64_t offset) {
    double u[kChunkWords / 2];
    // The normals are written straight into the caller's array and scaled there in place; only the
    // uniforms need a buffer.
    double* const z = out + offset;
    for (int64_t i = 0; i < count; ++i) u[i] = UniformFromPair(words[2 * i], words[2 * i + 1]);
    InverseNormalCdf(u, static_cast<size_t>(count), z);
    for (int64_t i = 0; i < count; ++i) z[i] = mean + sigma * z[i];
  });
  return kStreamOk;
}

int vsRngExponential(int32_t method, RandomStream* stream, int64_t n, float* out,
                     float displacement, float scale) {
  if (const int status = CheckDraw(stream, n, out); status != kStreamOk) return status;
  // Both method codes pass and share the one conversion below.
  if (method != kMethodExponentialInverseCdf && method != kMethodExponentialInverseCdfAccurate) {
    return kStreamBadMethod;
  }
  if (!(scale > 0.0f) || !std::isfinite(scale) || !std::isfinite(displacement)) {
    return kStreamBadParameters;
  }
  const double a = displacement;
  const double beta = scale;
  // The smallest uniform, 2^-33 from word 0, bounds the result: -ln(u) is at most about 22.87, so
  // no value lies further than that many scales above the displacement.
  ForEachChunk(stream, n, 1, [&](const uint32_t* words, int64_t count, int64_t offset) {
    for (int64_t i = 0; i < count; ++i) {
      // -ln(u) > 0 for u < 1, so the value never falls below the displacement.
      out[offset + i] = static_cast<float>(a - beta * std::log(UniformFromWord(words[i])));
    }
  });
  return kStreamOk;
}

void FailNextStreamCreationForTesting(int status) { forced_creation_status = status; }

}  // namespace qe_platform
