// The defaults of the host's planar data array: source identifiers, the
// extremes with and without valid statistics, sample values and the digest.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "support/value_point_array_2d.h"

namespace {

TEST(DataVectArr2dDefaults, IdentifiersExtremesSamplesAndDigest) {
  qe_test::ValuePointArray2d a({{0, 0, 3.0}, {1, 0, -2.0}, {0, 1, 7.5, 2.0}});
  EXPECT_EQ(a.GetSourceID(2), 2);
  EXPECT_EQ(a.GetSampleValue(1), -2.0);
  // Without valid statistics one pass over the values; with them, the members.
  EXPECT_EQ(a.GetMinValue(), -2.0);
  EXPECT_EQ(a.GetMaxValue(), 7.5);
  a.minMaxFlag = true;
  a.min = -100.0;
  a.max = 100.0;
  EXPECT_EQ(a.GetMinValue(), -100.0);
  EXPECT_EQ(a.GetMaxValue(), 100.0);
  qe_test::ValuePointArray2d empty({});
  EXPECT_EQ(empty.GetMinValue(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty.GetMaxValue(), -std::numeric_limits<double>::infinity());

  // The digest: equal for equal records, different when a location, a value
  // or a weight changes.
  uint8_t d0[16], d1[16];
  ASSERT_EQ(a.GetMD5(d0), 0);
  ASSERT_EQ(qe_test::ValuePointArray2d({{0, 0, 3.0}, {1, 0, -2.0}, {0, 1, 7.5, 2.0}}).GetMD5(d1), 0);
  EXPECT_EQ(0, std::memcmp(d0, d1, 16));
  for (const auto& other : {qe_test::ValuePointArray2d({{0, 0, 3.0}, {1, 0, -2.0}, {0, 1.5, 7.5, 2.0}}),
                            qe_test::ValuePointArray2d({{0, 0, 3.0}, {1, 0, -2.5}, {0, 1, 7.5, 2.0}}),
                            qe_test::ValuePointArray2d({{0, 0, 3.0}, {1, 0, -2.0}, {0, 1, 7.5, 1.0}}),
                            qe_test::ValuePointArray2d({{0, 0, 3.0}, {1, 0, -2.0}})}) {
    ASSERT_EQ(other.GetMD5(d1), 0);
    EXPECT_NE(0, std::memcmp(d0, d1, 16));
  }
}

}  // namespace
