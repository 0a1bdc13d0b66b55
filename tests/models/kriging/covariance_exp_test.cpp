// The table exp of the correlation functions gives the C library's exp bit
// for bit: at the edges of its main range, where the result is subnormal or
// zero, at the special values, over a sweep of the arguments the kinds pass
// (-3 h, -3 h^2) and over random bit patterns. A wrong table entry, constant
// or order of operations changes some of these values.
#include "models/kriging/covariance_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/double_bits.h"

namespace {

using qe_test::Bits;
using qe_test::FromBits;

// The number of arguments whose value differs from std::exp's in any bit
// (NaN against NaN counts as equal); the first one in *first.
template <class Next>
int64_t Differences(int64_t count, Next next, double* first) {
  int64_t differ = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double x = next(i);
    const double ours = qe_ns::CovarianceExp(x);
    const double theirs = std::exp(x);
    if (std::isnan(ours) && std::isnan(theirs)) continue;
    if (Bits(ours) != Bits(theirs)) {
      if (differ == 0) *first = x;
      ++differ;
    }
  }
  return differ;
}

TEST(CovarianceExpTest, EdgesAndSpecialValuesAreTheLibrarysBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double edges[] = {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, -0x1.fffffffffffffp-55,
                          0x1p-1022, 512.0, -512.0, 0x1.fffffffffffffp+8, -0x1.fffffffffffffp+8,
                          709.78, 709.79, -708.39, -708.40, -744.4, -745.2, -746.0, 1024.0, -1024.0,
                          inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1.0, -1.0, -3.0,
                          std::log(2.0), -std::log(2.0), 0.5 * std::log(2.0) / 128.0};
  double first = 0.0;
  for (double e : edges) {
    // Each edge and its neighbours a few units in the last place away.
    for (int64_t step = -4; step <= 4; ++step) {
      const double x = std::isfinite(e) && e != 0.0 ? FromBits(Bits(e) + static_cast<uint64_t>(step)) : e;
      EXPECT_EQ(Differences(1, [&](int64_t) { return x; }, &first), 0) << "x = " << std::hexfloat << x;
    }
  }
}

TEST(CovarianceExpTest, SweepsAndRandomArgumentsAreTheLibrarysBits) {
  struct Range {
    const char* what;
    double low;
    double high;
  };
  const Range ranges[] = {
      {"-3 h over ten ranges", -30.0, 0.0},
      {"the whole finite range", -760.0, 720.0},
      {"small arguments", -0x1p-40, 0x1p-40},
      {"near the table's steps", -0.02, 0.02},
  };
  for (const Range& r : ranges) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(r.low, r.high);
    double first = 0.0;
    EXPECT_EQ(Differences(2000000, [&](int64_t) { return u(rng); }, &first), 0)
        << r.what << ", first at " << std::hexfloat << first;
  }
  // -3 (d / a)^2 and -3 d / a for distances on a lattice, as a grid gives them.
  double first = 0.0;
  EXPECT_EQ(Differences(
                1000000, [](int64_t i) { return -3.0 * (static_cast<double>(i) * 0.001 / 1.5); }, &first),
            0)
      << std::hexfloat << first;
  EXPECT_EQ(Differences(
                1000000,
                [](int64_t i) {
                  const double h = static_cast<double>(i) * 3e-6;
                  return -3.0 * (h * h);
                },
                &first),
            0)
      << std::hexfloat << first;
  std::mt19937_64 rng(5);
  EXPECT_EQ(Differences(2000000, [&](int64_t) { return FromBits(rng()); }, &first), 0)
      << "random bits, first at " << std::hexfloat << first;
}

// The set evaluation gives CovarianceExp's bits in every lane: each edge
// value and special value at every position of every count from 0 to 33,
// among ordinary arguments (a lane that falls back must not disturb the
// others, and one that does not must not take another's value), in place
// and into another array, with the vector paths on and off.
TEST(CovarianceExpTest, SetsAreTheSingleValuesInEveryLane) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> specials = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1024.0,
                                  -1024.0, -745.2, -708.40, 709.79};
  // The edges of the main range, and those of -3 x.
  for (double e : {0x1p-54, -0x1p-54, 512.0, -512.0, 0x1p-54 / 3.0, -0x1p-54 / 3.0, 512.0 / 3.0, -512.0 / 3.0}) {
    for (int64_t step = -2; step <= 2; ++step) specials.push_back(FromBits(Bits(e) + static_cast<uint64_t>(step)));
  }
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> ordinary(-30.0, 0.0);
  for (bool lanes : {true, false}) {
    qe_ns::SetCovarianceLanesForTesting(lanes);
    for (double special : specials) {
      for (uint32_t count = 0; count <= 33; ++count) {
        for (uint32_t at = 0; at < count; ++at) {
          std::vector<double> x(count);
          for (double& v : x) v = ordinary(rng);
          x[at] = special;
          // A factor of 1 leaves the arguments as they are; -3 gives those of
          // the exponential kind.
          for (double factor : {1.0, -3.0}) {
            std::vector<double> out(count + 1, -1.0);
            qe_ns::CovarianceExps(x.data(), count, factor, out.data());
            std::vector<double> inPlace = x;
            qe_ns::CovarianceExps(inPlace.data(), count, factor, inPlace.data());
            for (uint32_t p = 0; p < count; ++p) {
              const uint64_t expected = Bits(qe_ns::CovarianceExp(factor * x[p]));
              EXPECT_EQ(Bits(out[p]), expected) << (lanes ? "lanes" : "portable") << " x " << std::hexfloat << x[p];
              EXPECT_EQ(Bits(inPlace[p]), expected) << std::hexfloat << x[p];
            }
            EXPECT_EQ(out[count], -1.0) << "a write past the set, count " << count;
          }
        }
      }
    }
  }
  qe_ns::SetCovarianceLanesForTesting(true);
}

}  // namespace
