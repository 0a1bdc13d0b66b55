/*
 * Checks the stream calls, in which a seeded generator yields 32-bit words and each draw routine
 * turns them, in order, into integers, normal values or exponential values. Words supplies the raw
 * sequence that other tests recompute results from, and AllDraws gives the routines one signature
 * so that the splitting tests can treat them alike. Since a stream carries its position from call
 * to call, most checks depend on equal seeds and on the number of words each value takes. The
 * remaining tests cover statistics, ranges, refused arguments and the life of a stream.
 */
#include "platform/random_streams.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/inverse_normal.h"

namespace {

using namespace qe_platform;

// Owns a stream for the length of a test.
class Stream {
 public:
  // EXPECT is used because an ASSERT returns from the function, which a constructor does not
  // allow. A failure is reported and construction goes on.
  explicit Stream(uint32_t seed) { EXPECT_EQ(vslNewStream(&stream_, kBrngSfmt19937, seed), kStreamOk); }
  // Deleting a null stream reports kStreamNullPointer, so a stream that was not created is
  // skipped.
  ~Stream() {
    if (stream_ != nullptr) vslDeleteStream(&stream_);
  }
  RandomStream* get() const { return stream_; }

 private:
  RandomStream* stream_ = nullptr;
};

// Opens its own stream, so the result starts at the seed's first word and no other stream moves
// forward.
std::vector<uint32_t> Words(uint32_t seed, int64_t n) {
  Stream s(seed);
  std::vector<uint32_t> words(n);
  EXPECT_EQ(viRngUniformBits32(kMethodUniformBitsStandard, s.get(), n, words.data()), kStreamOk);
  return words;
}

TEST(RandomStreams, UniformBitsAreTheGeneratorWords) {
  // These are the first five words the Sfmt19937 engine is expected to give for seed 1234, so the
  // stream must pass them on unchanged.
  const std::vector<uint32_t> words = Words(1234, 5);
  EXPECT_EQ(words, (std::vector<uint32_t>{3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u}));
}

// Every draw routine, as a function that fills n values (stored as doubles)
// from a stream.
struct Draw {
  const char* name;
  std::function<int(RandomStream*, int64_t, double*)> fill;
};

// A double holds each int32_t, uint32_t and float exactly, so storing results this way loses
// nothing and the callers can compare with ==.
std::vector<Draw> AllDraws() {
  return {
      {"bits",
       [](RandomStream* s, int64_t n, double* out) {
         std::vector<uint32_t> v(n);
         const int status = viRngUniformBits32(kMethodUniformBitsStandard, s, n, v.data());
         for (int64_t i = 0; i < n; ++i) out[i] = v[i];
         return status;
       }},
      {"uniform",
       [](RandomStream* s, int64_t n, double* out) {
         std::vector<int32_t> v(n);
         const int status = viRngUniform(kMethodUniformStandard, s, n, v.data(), -7, 1000);
         for (int64_t i = 0; i < n; ++i) out[i] = v[i];
         return status;
       }},
      {"gaussian-float",
       [](RandomStream* s, int64_t n, double* out) {
         std::vector<float> v(n);
         const int status = vsRngGaussian(kMethodGaussianInverseCdf, s, n, v.data(), 0.0f, 1.0f);
         for (int64_t i = 0; i < n; ++i) out[i] = v[i];
         return status;
       }},
      {"gaussian-double",
       [](RandomStream* s, int64_t n, double* out) {
         return vdRngGaussian(kMethodGaussianInverseCdf, s, n, out, 0.0, 1.0);
       }},
      {"exponential",
       [](RandomStream* s, int64_t n, double* out) {
         std::vector<float> v(n);
         const int status = vsRngExponential(kMethodExponentialInverseCdfAccurate, s, n, v.data(), 0.0f, 2.0f);
         for (int64_t i = 0; i < n; ++i) out[i] = v[i];
         return status;
       }},
  };
}

TEST(RandomStreams, OneCallOfAThousandEqualsTenCallsOfAHundred) {
  for (const Draw& draw : AllDraws()) {
    std::vector<double> once(1000);
    {
      // Both runs start from the same seed, so any difference comes from the split into calls,
      // such as words dropped or drawn twice at a call's end.
      Stream s(98723);
      ASSERT_EQ(draw.fill(s.get(), 1000, once.data()), kStreamOk) << draw.name;
    }
    std::vector<double> tens(1000);
    {
      Stream s(98723);
      for (int call = 0; call < 10; ++call) ASSERT_EQ(draw.fill(s.get(), 100, tens.data() + 100 * call), kStreamOk);
    }
    EXPECT_EQ(once, tens) << draw.name;
  }
}

TEST(RandomStreams, IrregularSplitsAcrossChunkAndRoundBoundaries) {
  // Counts around the internal chunk (512 words) and the generator round
  // (624 words), mixed with routines that take one and two words a value.
  for (const Draw& draw : AllDraws()) {
    std::vector<double> once(4000);
    {
      Stream s(5);
      ASSERT_EQ(draw.fill(s.get(), 4000, once.data()), kStreamOk);
    }
    std::vector<double> chunked(4000);
    Stream s(5);
    int64_t at = 0;
    // Routines that take two words a value turn 255, 256 and 257 into 510, 512 and 514 words, and
    // 311 and 313 into 622 and 626, so both boundaries are met from either side. The zero checks
    // that an empty draw uses up nothing.
    const int64_t sizes[] = {1, 255, 256, 257, 511, 0, 311, 313, 624, 3};
    for (int i = 0; at < 4000; ++i) {
      // One pass over the sizes adds up to 2531 values. In the second pass the 311 starts at 3811
      // and is cut to the 189 values still due.
      const int64_t n = std::min<int64_t>(sizes[i % std::size(sizes)], 4000 - at);
      ASSERT_EQ(draw.fill(s.get(), n, chunked.data() + at), kStreamOk);
      at += n;
    }
    EXPECT_EQ(once, chunked) << draw.name;
  }
}

TEST(RandomStreams, GaussianIsTheInverseDistributionOfTheWordMidpoints) {
  const int64_t n = 3000;
  // The doubles take two words a value, hence 2 * n; the floats use the first n of them.
  const std::vector<uint32_t> words = Words(42, 2 * n);

  Stream f(42);
  std::vector<float> floats(n);
  ASSERT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, f.get(), n, floats.data(), 0.0f, 1.0f), kStreamOk);
  for (int64_t i = 0; i < n; ++i) {
    // Adding a half before dividing by 2^32 keeps u strictly between 0 and 1, where the inverse is
    // finite. Word 0 gives 0.5 / 2^32 rather than 0.
    const double u = (words[i] + 0.5) / 4294967296.0;
    // The inverse is taken in double and rounded to float once; working in float throughout could
    // differ in the last bit and fail this exact comparison.
    ASSERT_EQ(floats[i], static_cast<float>(InverseNormalCdf(u))) << i;
  }

  // Doubles take two words each: 32 high bits and 20 more, as a 52-bit
  // midpoint.
  Stream d(42);
  std::vector<double> doubles(n);
  ASSERT_EQ(vdRngGaussian(kMethodGaussianInverseCdf, d.get(), n, doubles.data(), 3.0, 0.5), kStreamOk);
  for (int64_t i = 0; i < n; ++i) {
    // The first word moves up 20 bits and the second drops its low 12, leaving 20, which makes 52
    // bits. With the added half, the value needs at most 53 significant bits, so the double holds
    // it exactly.
    const uint64_t k = (uint64_t{words[2 * i]} << 20) | (words[2 * i + 1] >> 12);
    const double u = (static_cast<double>(k) + 0.5) / 4503599627370496.0;
    ASSERT_EQ(doubles[i], 3.0 + 0.5 * InverseNormalCdf(u)) << i;
  }
}

struct Moments {
  double mean, variance, skewness, kurtosis;
};

// Takes one pass for the mean and a second for the powers of the deviations. It needs at least two
// values that are not all equal, or the divisions have a zero divisor. For 1, 2, 3 the mean is 2,
// s2 is 2 and s4 is 2, giving variance 1, skewness 0 and kurtosis 3 * 2 / 4 = 1.5.
template <class T>
Moments MomentsOf(const std::vector<T>& v) {
  double sum = 0;
  for (T x : v) sum += x;
  const double mean = sum / v.size();
  double s2 = 0, s3 = 0, s4 = 0;
  for (T x : v) {
    const double d = x - mean;
    s2 += d * d;
    s3 += d * d * d;
    s4 += d * d * d * d;
  }
  const double n = static_cast<double>(v.size());
  // The variance divides by n - 1, the higher moments by n. Kurtosis is not reduced by 3, so a
  // normal distribution gives 3.
  return {mean, s2 / (n - 1), (s3 / n) / std::pow(s2 / n, 1.5), n * s4 / (s2 * s2)};
}

TEST(RandomStreams, GaussianMomentsInBothPrecisions) {
  // 400,000 draws: standard errors about 0.0016 (mean), 0.0022 (variance),
  // 0.0039 (skewness) and 0.0077 (kurtosis); the bounds are five of them.
  const int64_t n = 400000;
  Stream s(2024);
  std::vector<float> floats(n);
  ASSERT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, s.get(), n, floats.data(), 0.0f, 1.0f), kStreamOk);
  std::vector<double> doubles(n);
  // Continues on the same stream, so the doubles are built from words that the floats have not
  // used.
  ASSERT_EQ(vdRngGaussian(kMethodGaussianInverseCdf, s.get(), n, doubles.data(), 0.0, 1.0), kStreamOk);
  for (const Moments& m : {MomentsOf(floats), MomentsOf(doubles)}) {
    EXPECT_NEAR(m.mean, 0.0, 0.008);
    EXPECT_NEAR(m.variance, 1.0, 0.011);
    EXPECT_NEAR(m.skewness, 0.0, 0.02);
    EXPECT_NEAR(m.kurtosis, 3.0, 0.04);
  }
}

TEST(RandomStreams, ExponentialMomentsAndDisplacement) {
  // Scale 2 (the chi-square draw with two degrees of freedom): mean 2,
  // variance 4, skewness 2, kurtosis 9.
  const int64_t n = 400000;
  Stream s(7);
  std::vector<float> values(n);
  ASSERT_EQ(vsRngExponential(kMethodExponentialInverseCdfAccurate, s.get(), n, values.data(), 0.0f, 2.0f),
            kStreamOk);
  const Moments m = MomentsOf(values);
  // The standard error of the mean is 2 / sqrt(400000), about 0.0032, so the bound allows roughly
  // six of them.
  EXPECT_NEAR(m.mean, 2.0, 0.02);
  EXPECT_NEAR(m.variance, 4.0, 0.08);
  EXPECT_NEAR(m.skewness, 2.0, 0.1);

  std::vector<float> shifted(10000);
  ASSERT_EQ(vsRngExponential(kMethodExponentialInverseCdf, s.get(), 10000, shifted.data(), 1.5f, 0.25f), kStreamOk);
  // An exponential value is not negative, so the displacement is the lower limit. Equality is
  // allowed because a tiny value can vanish when added to 1.5 in float.
  for (float v : shifted) ASSERT_GE(v, 1.5f);
}

TEST(RandomStreams, UniformIntegersStayInTheHalfOpenRangeAndCoverIt) {
  Stream s(11);
  const int64_t n = 70000;
  std::vector<int32_t> v(n);
  ASSERT_EQ(viRngUniform(kMethodUniformStandard, s.get(), n, v.data(), -3, 4), kStreamOk);
  int counts[7] = {};
  for (int32_t x : v) {
    ASSERT_GE(x, -3);
    ASSERT_LT(x, 4);
    // Maps -3..3 to the indexes 0..6; the two assertions above must come first, as they keep the
    // index inside the array.
    ++counts[x + 3];
  }
  // 70,000 draws over seven values give 10,000 each, with a standard deviation of about 93, so 500
  // is more than five of them.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);

  // The widest range and a single value.
  ASSERT_EQ(viRngUniform(kMethodUniformStandard, s.get(), n, v.data(), INT32_MIN, INT32_MAX), kStreamOk);
  // The width of this range, 2^32 - 1, does not fit in int32_t. Each outer region holds about a
  // quarter of the range, so 70,000 draws must reach both.
  bool negative = false, positive = false;
  for (int32_t x : v) {
    ASSERT_LT(x, INT32_MAX);
    negative |= x < -1000000000;
    positive |= x > 1000000000;
  }
  EXPECT_TRUE(negative && positive);
  ASSERT_EQ(viRngUniform(kMethodUniformStandard, s.get(), 100, v.data(), 9, 10), kStreamOk);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(v[i], 9);
}

TEST(RandomStreams, RefusalsLeaveTheOutputAndTheStreamUntouched) {
  Stream s(3);
  std::vector<int32_t> ints(4, 77);
  // With an exclusive upper end, 5 to 5 contains no value, so it is refused just like the reversed
  // range.
  EXPECT_EQ(viRngUniform(kMethodUniformStandard, s.get(), 4, ints.data(), 5, 5), kStreamBadParameters);
  EXPECT_EQ(viRngUniform(kMethodUniformStandard, s.get(), 4, ints.data(), 6, 5), kStreamBadParameters);
  EXPECT_EQ(viRngUniform(1, s.get(), 4, ints.data(), 0, 5), kStreamBadMethod);
  EXPECT_EQ(viRngUniform(kMethodUniformStandard, s.get(), -1, ints.data(), 0, 5), kStreamBadArgument);
  EXPECT_EQ(ints, std::vector<int32_t>(4, 77));

  std::vector<float> floats(4, 7.0f);
  EXPECT_EQ(vsRngGaussian(0, s.get(), 4, floats.data(), 0.0f, 1.0f), kStreamBadMethod);
  EXPECT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, s.get(), 4, floats.data(), 0.0f, 0.0f), kStreamBadParameters);
  // NaN makes each ordered comparison false, so a plain check for a scale at or below zero would
  // not catch it.
  EXPECT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, s.get(), 4, floats.data(), 0.0f, NAN), kStreamBadParameters);
  EXPECT_EQ(vsRngExponential(kMethodExponentialInverseCdf, s.get(), 4, floats.data(), 0.0f, -1.0f),
            kStreamBadParameters);
  // A null output is refused because four values are asked for; the draw of zero values at the end
  // of this test accepts one.
  EXPECT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, s.get(), 4, nullptr, 0.0f, 1.0f), kStreamBadArgument);
  EXPECT_EQ(floats, std::vector<float>(4, 7.0f));
  double d = 7.0;
  EXPECT_EQ(vdRngGaussian(kMethodGaussianInverseCdf, s.get(), 1, &d, 0.0, -2.0), kStreamBadParameters);
  EXPECT_EQ(d, 7.0);

  // None of the refusals consumed a word: the stream still starts at the
  // first word of seed 3.
  uint32_t first = 0;
  ASSERT_EQ(viRngUniformBits32(kMethodUniformBitsStandard, s.get(), 1, &first), kStreamOk);
  EXPECT_EQ(first, Words(3, 1)[0]);

  // Zero values is a successful draw of nothing.
  EXPECT_EQ(vsRngGaussian(kMethodGaussianInverseCdf, s.get(), 0, nullptr, 0.0f, 1.0f), kStreamOk);
}

TEST(RandomStreams, CreationAndDeletionStatuses) {
  // Starts as an arbitrary non-null value that is not dereferenced, so the null found below must
  // have been written by the refused creation.
  RandomStream* stream = reinterpret_cast<RandomStream*>(&stream);
  EXPECT_EQ(vslNewStream(&stream, 0x100000, 1), kStreamInvalidGenerator);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(vslNewStream(nullptr, kBrngSfmt19937, 1), kStreamNullPointer);

  uint32_t word;
  EXPECT_EQ(viRngUniformBits32(kMethodUniformBitsStandard, nullptr, 1, &word), kStreamNullPointer);
  // The refused creation left stream null. A pointer to a null stream and a null pointer give the
  // same status.
  EXPECT_EQ(vslDeleteStream(&stream), kStreamNullPointer);
  EXPECT_EQ(vslDeleteStream(nullptr), kStreamNullPointer);

  ASSERT_EQ(vslNewStream(&stream, kBrngSfmt19937, 1), kStreamOk);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(vslDeleteStream(&stream), kStreamOk);
  EXPECT_EQ(stream, nullptr);
}

TEST(RandomStreams, ForcedCreationFailureAffectsOnlyTheNextCreation) {
  // The failure set here is used up by the next creation, which is why the second one succeeds
  // without a reset. Left unused, it would strike a later creation instead.
  FailNextStreamCreationForTesting(kStreamMemoryFailure);
  RandomStream* stream = nullptr;
  EXPECT_EQ(vslNewStream(&stream, kBrngSfmt19937, 1), kStreamMemoryFailure);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(vslNewStream(&stream, kBrngSfmt19937, 1), kStreamOk);
  EXPECT_EQ(vslDeleteStream(&stream), kStreamOk);
}

}  // namespace
