/*
 * Checks two random generators against independent references: rnd_MersenneTwister against
 * std::mt19937, and IntelMKLRandomGenerator against a platform stream with the same seed. Draws
 * consume a sequence in order, so generator and reference must take the same number of outputs at
 * each stage or every later comparison fails. Failure tests arm a hook before constructing the
 * generator, because the state or stream is created in the constructor. For both classes seed 0
 * means the current time.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/random_streams.h"
#include "qeengine/mersenne_twister.h"
#include "qeengine/mkl_random_generator.h"
#include "runtime/mersenne_twister_testing.h"
#include "runtime/result_codes.h"

namespace {

using qe_dependency::rnd_MersenneTwister;

// Maps a 32-bit word to the middle of its cell of width 2^-32. The result runs from 2^-33 to 1 -
// 2^-33, never 0 or 1, so its logarithm is finite and nonzero.
double Midpoint(uint32_t v) { return (v + 0.5) / 4294967296.0; }

TEST(MersenneTwister, DefaultSequenceIsStandardMt19937WithSeed5489) {
  rnd_MersenneTwister a;
  rnd_MersenneTwister b;
  EXPECT_EQ(a.Random(), 3499211612u);
  EXPECT_EQ(b.Random(), 3499211612u);
  // One output is already taken, and this loop takes numbers 2 to 9999.
  for (int i = 2; i < 10000; ++i) ASSERT_EQ(a.Random(), b.Random());
  // The 10000th output, the value the language standard fixes for mt19937.
  EXPECT_EQ(a.Random(), 4123659995u);
}

TEST(MersenneTwister, DerivedDrawsFollowTheMidpointConversion) {
  rnd_MersenneTwister g(777);
  std::mt19937 reference(777);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t v = reference();
    // Each kind of draw must use exactly one output. One that took more or fewer would put the
    // generator out of step with the reference for the rest of the loop.
    switch (i % 3) {
      case 0:
        ASSERT_EQ(g.Uniform01(), Midpoint(v));
        break;
      case 1:
        ASSERT_EQ(g.Exponential(), -std::log(Midpoint(v)));
        break;
      default: {
        const unsigned n = 1000u + i;
        ASSERT_EQ(g.Random(n), static_cast<unsigned>(Midpoint(v) * n));
      }
    }
  }
}

TEST(MersenneTwister, RandomOfZeroAndOneIsZero) {
  rnd_MersenneTwister g(9);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(g.Random(1u), 0u);
    ASSERT_EQ(g.Random(0u), 0u);
  }
  // The largest n keeps the result below n.
  for (int i = 0; i < 1000; ++i) ASSERT_LT(g.Random(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(MersenneTwister, NormalPairConsumesTwoOutputsThenNone) {
  rnd_MersenneTwister g(31);
  std::mt19937 reference(31);
  const double u1 = Midpoint(reference());
  const double u2 = Midpoint(reference());
  // Box-Muller: two uniforms give a radius and an angle, and these give two independent normals.
  // The sine half is returned first and the cosine half is kept for the next call.
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;

  EXPECT_EQ(g.Normal(), radius * std::sin(angle));
  EXPECT_EQ(g.Normal(), radius * std::cos(angle));
  // Two Normal calls took exactly two outputs.
  EXPECT_EQ(g.Random(), static_cast<unsigned>(reference()));
}

TEST(MersenneTwister, NewSeedBetweenHalvesKeepsTheCachedHalf) {
  rnd_MersenneTwister g(31);
  rnd_MersenneTwister same(31);
  const double first = g.Normal();
  same.Normal();
  // This is the half that g also holds in its cache when it is reseeded below.
  const double second = same.Normal();

  g.new_seed(5);
  // The cached half is returned without touching the engine, so the next Random is still the first
  // output of seed 5.
  EXPECT_EQ(g.Normal(), second) << first;
  // The engine itself restarted from seed 5.
  std::mt19937 reference(5);
  EXPECT_EQ(g.Random(), static_cast<unsigned>(reference()));
}

TEST(MersenneTwister, SeedZeroMeansTheClock) {
  const int64_t before = qe_platform::CurrentTime64();
  rnd_MersenneTwister g(0u);
  const unsigned value = g.Random();
  const int64_t after = qe_platform::CurrentTime64();
  bool matched = false;
  // The clock may advance between the two readings, so every time value in between is tried as the
  // seed.
  for (int64_t t = before; t <= after; ++t) {
    std::mt19937 reference(static_cast<uint32_t>(t));
    matched |= reference() == value;
  }
  EXPECT_TRUE(matched);
}

TEST(MersenneTwister, MissingStateIsReportedAndNeverRead) {
  // Fails only the next construction, as the valid generator at the end shows. Without state,
  // integer draws give 0 and floating-point draws NaN.
  qe_ns::FailNextMersenneTwisterStateForTesting();
  rnd_MersenneTwister g(12);
  EXPECT_FALSE(g.IsValid());
  EXPECT_EQ(g.Random(), 0u);
  EXPECT_EQ(g.Random(10u), 0u);
  EXPECT_TRUE(std::isnan(g.Uniform01()));
  EXPECT_TRUE(std::isnan(g.Exponential()));
  EXPECT_TRUE(std::isnan(g.Normal()));
  // Reseeding does not create the missing state, so the object stays invalid.
  g.new_seed(3);
  EXPECT_FALSE(g.IsValid());

  rnd_MersenneTwister next(12);
  EXPECT_TRUE(next.IsValid());
}

TEST(IntelMKLRandomGenerator, DrawsAreTheSfmtStreamWithTheStandardMethods) {
  // The constructor writes the error only on failure, so the -1 must survive.
  int error = -1;
  IntelMKLRandomGenerator g(1234, &error);
  EXPECT_EQ(error, -1);
  ASSERT_NE(g.Stream(), nullptr);
  unsigned words[5];
  ASSERT_EQ(g.viRngUniformBits32(5, words), 0);
  const unsigned expected[5] = {3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u};
  EXPECT_EQ(std::memcmp(words, expected, sizeof words), 0);

  // The same draws straight from a platform stream of the same seed.
  qe_platform::RandomStream* stream = nullptr;
  ASSERT_EQ(qe_platform::vslNewStream(&stream, qe_platform::kBrngSfmt19937, 1234), 0);
  // g has already drawn five words, so the reference stream has to discard five before the two
  // line up.
  unsigned skip[5];
  qe_platform::viRngUniformBits32(0, stream, 5, skip);

  std::vector<int> ints(50), ints_ref(50);
  ASSERT_EQ(g.viRngUniform(50, ints.data(), -10, 10), 0);
  qe_platform::viRngUniform(0, stream, 50, ints_ref.data(), -10, 10);
  EXPECT_EQ(ints, ints_ref);

  // Each batch continues where the last one stopped, so the integer, float and double draws must
  // keep the same order and counts on both sides.
  std::vector<float> floats(50), floats_ref(50);
  ASSERT_EQ(g.vsRngGaussian(50, floats.data()), 0);
  qe_platform::vsRngGaussian(qe_platform::kMethodGaussianInverseCdf, stream, 50, floats_ref.data(), 0.0f, 1.0f);
  EXPECT_EQ(floats, floats_ref);

  std::vector<double> doubles(50), doubles_ref(50);
  ASSERT_EQ(g.vdRngGaussian(50, doubles.data()), 0);
  qe_platform::vdRngGaussian(qe_platform::kMethodGaussianInverseCdf, stream, 50, doubles_ref.data(), 0.0, 1.0);
  EXPECT_EQ(doubles, doubles_ref);
  qe_platform::vslDeleteStream(&stream);
}

TEST(IntelMKLRandomGenerator, EmptyUniformRangeIsAStreamFailure) {
  IntelMKLRandomGenerator g(5, nullptr);
  int out[3] = {1, 2, 3};
  // A range from 4 to 4 is empty because the upper bound is exclusive. The refused call leaves the
  // output array as it was.
  EXPECT_EQ(g.viRngUniform(3, out, 4, 4), qe_ns::kRandomStreamFailed);
  EXPECT_EQ(g.viRngUniform(3, out, 5, 4), qe_ns::kRandomStreamFailed);
  EXPECT_EQ(out[0], 1);
}

TEST(IntelMKLRandomGenerator, SeedZeroMeansTheClock) {
  const int64_t before = qe_platform::CurrentTime64();
  IntelMKLRandomGenerator g(0, nullptr);
  unsigned word = 0;
  ASSERT_EQ(g.viRngUniformBits32(1, &word), 0);
  const int64_t after = qe_platform::CurrentTime64();
  bool matched = false;
  for (int64_t t = before; t <= after; ++t) {
    IntelMKLRandomGenerator reference(static_cast<unsigned>(t), nullptr);
    unsigned w = 0;
    reference.viRngUniformBits32(1, &w);
    matched |= w == word;
  }
  EXPECT_TRUE(matched);
}

TEST(IntelMKLRandomGenerator, CreationFailureWithAnErrorPointer) {
  struct Case {
    int status;
    int expected;
  };
  // Only a memory failure has a result code of its own; the other two statuses share the general
  // stream failure.
  for (const Case& c : {Case{qe_platform::kStreamMemoryFailure, qe_ns::kNotEnoughMemory},
                        Case{qe_platform::kStreamInvalidGenerator, qe_ns::kRandomStreamFailed},
                        Case{qe_platform::kStreamBadArgument, qe_ns::kRandomStreamFailed}}) {
    qe_platform::FailNextStreamCreationForTesting(c.status);
    int error = 0;
    IntelMKLRandomGenerator g(7, &error);
    EXPECT_EQ(error, c.expected) << c.status;
    // With an error pointer the constructor returns normally and leaves an object without a
    // stream. Every draw on it must then fail and leave the output alone, as the 42 shows.
    EXPECT_EQ(g.Stream(), nullptr);
    unsigned word = 42;
    float f = 1.0f;
    double d = 1.0;
    int i = 1;
    EXPECT_EQ(g.viRngUniformBits32(1, &word), qe_ns::kRandomStreamFailed);
    EXPECT_EQ(g.viRngUniform(1, &i, 0, 3), qe_ns::kRandomStreamFailed);
    EXPECT_EQ(g.vsRngGaussian(1, &f), qe_ns::kRandomStreamFailed);
    EXPECT_EQ(g.vdRngGaussian(1, &d), qe_ns::kRandomStreamFailed);
    EXPECT_EQ(word, 42u);
  }
}

TEST(IntelMKLRandomGenerator, CreationFailureWithoutAnErrorPointerThrows) {
  qe_platform::FailNextStreamCreationForTesting(qe_platform::kStreamMemoryFailure);
  try {
    IntelMKLRandomGenerator g(7, nullptr);
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& e) {
    // The standard leaves the text of std::bad_alloc to the library, so this check also fixes the
    // message a caller sees.
    EXPECT_STREQ(e.what(), "bad allocation");
  }

  qe_platform::FailNextStreamCreationForTesting(qe_platform::kStreamInvalidGenerator);
  try {
    IntelMKLRandomGenerator g(7, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Any failure other than memory is thrown as std::invalid_argument carrying the name of the
    // call that failed.
    EXPECT_STREQ(e.what(), "vslNewStream");
  }
}

}  // namespace
