/*
 * Checks how packed distance matrices become logarithmic bin indices and a low, mid and high
 * binary exponent of (d scale)^4. The tests feed literal distances or points on a line and compare
 * the results with fixed numbers or bounds. Both operations are cached per matrix and scale, so
 * node identity and the dependant count of the distance matrix show whether a call reused an
 * earlier result.
 */
#include "matrix/log_bins.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/load_constants.h"
#include "runtime/numeric_routines.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

using LogBinTest = qe_test::MatrixSlotTest;

constexpr float kInfF = std::numeric_limits<float>::infinity();

TEST_F(LogBinTest, BinIndicesTable) {
  struct Case {
    float d;
    double scale;
    int32_t index;
  };
  // The indices fit 32 bins per doubling, counted from 34371 for a product of 1: 4 gives 34371 + 2
  // * 32 = 34435, 2^-1074 gives 34371 - 1074 * 32 = 3, and DBL_MAX, just under 2^1024, gives 34371
  // + 1024 * 32 = 67139. Zero, negative and NaN products go to bin 0, infinity to the last bin.
  const std::vector<Case> cases = {
      {1, 1, 34371},
      {4, 1, 34435},
      {1, std::numeric_limits<double>::denorm_min(), 3},
      {1, DBL_MAX, 67139},
      {kInfF, 1, 67142},
      {std::nanf(""), 1, 0},
      {-1, 1, 0},
      {0, 1, 0},
      {1, -1, 0},
      {1, std::numeric_limits<double>::infinity(), 67142},
  };
  for (const Case& c : cases) {
    SharedMatrix d = Packed<float>(1, {c.d});
    SharedMatrix bins = ops::LogBinIndices<float>(d, c.scale);
    ASSERT_EQ(bins.Packed<int32_t>().Order(), 1u);
    EXPECT_EQ(bins.Packed<int32_t>()[0][0], c.index) << "d " << c.d << " scale " << c.scale;
  }
  EXPECT_EQ(qe_ns::LogBinRange::Instance().binCount - 1, 67142u);
  SharedMatrix d = Packed<float>(2, {0, 4, 0});
  SharedMatrix bins = ops::LogBinIndices<float>(d, 1.0);
  EXPECT_EQ(bins.Packed<int32_t>().At(0, 0), 0) << "the diagonal of zeros";
  EXPECT_EQ(bins.Packed<int32_t>().At(1, 0), 34435);
  EXPECT_EQ(ops::LogBinIndices<float>(d, 1.0).Node(), bins.Node());
  EXPECT_NE(ops::LogBinIndices<float>(d, 2.0).Node(), bins.Node());
}

qe_ns::ExponentRange RangeOf(qe_ns::ContextSlot& slot, const SharedMatrix& d, float scale) {
  qe_ns::ExponentRange r;
  // Starts ok at the opposite of its default, so a case that expects the default passes only if
  // the call writes ok.
  r.ok = !r.ok;
  cache::DistanceExponentRange<float>(r.ok, r.low, r.mid, r.high, d, scale, slot);
  return r;
}

// Packed distances of points on a line at the given positions.
std::vector<float> LineDistances(const std::vector<float>& x) {
  // Row i holds columns 0 to i, so positions 0, 2, 4 give 0, 2, 0, 4, 2, 0.
  std::vector<float> lower;
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = 0; j <= i; ++j) lower.push_back(std::fabs(x[i] - x[j]));
  }
  return lower;
}

TEST_F(LogBinTest, ExponentRangeTable) {
  struct Case {
    const char* name;
    std::vector<float> positions;
    float scale;
    qe_ns::ExponentRange expected;
  };
  // (d scale)^4 = 1, 16, 81, 256 have the exponents 1, 5, 7, 9.
  constexpr qe_ns::ExponentRange kRefused{false, INT32_MIN, INT32_MIN, INT32_MIN};
  // Two nonzero pairs are refused, three are enough. Positions 0, 1, 2, 3 give the sorted
  // exponents 1, 1, 1, 5, 5, 7, of which ranks 2, 4 and 5 are 1, 5, 5.
  const std::vector<Case> cases = {
      {"two points", {0, 2}, 1, kRefused},
      {"duplicates are not counted", {0, 0, 2}, 1, kRefused},
      {"three pairs", {0, 2, 4}, 1, {true, 5, 5, 5}},
      {"six pairs", {0, 1, 2, 3}, 1, {true, 1, 5, 5}},
      {"the scale enters before the power", {0, 0.5f, 1, 1.5f}, 2, {true, 1, 5, 5}},
      {"tiny and huge values have no counter", {0, 1e-10f, 2e-10f, 1e10f}, 1, kRefused},
  };
  for (const Case& c : cases) {
    const std::vector<float> lower = LineDistances(c.positions);
    const qe_ns::ExponentRange r =
        RangeOf(Slot(), Packed<float>(static_cast<uint32_t>(c.positions.size()), lower), c.scale);
    EXPECT_EQ(r.ok, c.expected.ok) << c.name;
    EXPECT_EQ(r.low, c.expected.low) << c.name;
    EXPECT_EQ(r.mid, c.expected.mid) << c.name;
    EXPECT_EQ(r.high, c.expected.high) << c.name;
  }
}

TEST_F(LogBinTest, ExponentRangeOfEqualAndSpreadDistances) {
  // Four pairs at 2 (16, exponent 5) and two at 3 (81, exponent 7). Six
  // pairs: r = 2, ranks 2, 4 and 5.
  const float s = 3;
  SharedMatrix square = Packed<float>(4, {0, 2, 0, s, 2, 0, 2, s, 2, 0});
  const qe_ns::ExponentRange r = RangeOf(Slot(), square, 1.0f);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.low, 5);
  EXPECT_EQ(r.mid, 5);
  EXPECT_EQ(r.high, 7);

  // Equal pairs: every exponent is the one of (d scale)^4.
  std::vector<float> equal(10, 3.0f);  // order 4, diagonal included
  for (uint32_t i = 0; i < 4; ++i) equal[i * (i + 1) / 2 + i] = 0;
  int32_t e = 0;
  qe_ns::FrexpF(81.0f, &e);
  const qe_ns::ExponentRange same = RangeOf(Slot(), Packed<float>(4, equal), 1.0f);
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.low, e);
  EXPECT_EQ(same.mid, e);
  EXPECT_EQ(same.high, e);

  // A wide spread: low stays within 16 below mid, high within 8 above.
  std::vector<float> positions;
  // Distances run from 2^-20 to about 2^19, so their fourth powers span over 150 exponents, far
  // more than the bounds below allow.
  for (int k = 0; k < 40; ++k) positions.push_back(std::ldexp(1.0f, k - 20));
  const std::vector<float> lower = LineDistances(positions);
  const qe_ns::ExponentRange wide = RangeOf(Slot(), Packed<float>(40, lower), 1.0f);
  EXPECT_TRUE(wide.ok);
  EXPECT_GE(wide.low, wide.mid - 16);
  EXPECT_LE(wide.high, wide.mid + 8);
  EXPECT_LE(wide.low, wide.mid);
  EXPECT_GE(wide.high, wide.mid);
}

TEST_F(LogBinTest, ExponentRangeIsCachedPerScale) {
  SharedMatrix d = Packed<float>(3, {0, 1, 0, 1, 1, 0});
  RangeOf(Slot(), d, 1.0f);
  RangeOf(Slot(), d, 1.0f);
  // A cached range is a dependant of d, so repeating the call with an equal scale adds none.
  EXPECT_EQ(d.Node()->DependantCount(), 1u);
  RangeOf(Slot(), d, 2.0f);
  EXPECT_EQ(d.Node()->DependantCount(), 2u);
}

}  // namespace
