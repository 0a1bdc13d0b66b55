/*
 * Checks the distances that a neighborhood on a WGS 84 spheroid reports from its centre. Init
 * takes the box, then the centre's latitude and longitude in degrees, while query points go in as
 * longitude, latitude. The chord to the centre itself is 0, a refused Init leaves the previous
 * centre in force, and the saved state depends on the centre but not on the box.
 */
#include "qeengine/spheroid_neighborhood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.0066943799901413165;  // WGS 84
const double kBox[2][2] = {{-10.0, -5.0}, {20.0, 30.0}};

double At(SpheroidNeighborhood& s, double lon, double lat, int* err = nullptr) {
  int e = -1;
  const double p[2] = {lon, lat};
  const double v = s.InPointFunc(nullptr, p, e, false);
  if (err != nullptr) *err = e;
  return v;
}

TEST(SpheroidNeighborhoodTest, ChordsFromTheCentre) {
  SpheroidNeighborhood s(kA, kE2, kDegree);
  double box[2][2];
  s.QueryOriginalDataBox(box);
  EXPECT_TRUE(std::isnan(box[0][0]));
  // Before Init the centre is the spheroid's centre.
  EXPECT_NEAR(At(s, 0.0, 0.0), kA, 1e-6);
  ASSERT_TRUE(s.Init(kBox, 45.0, 10.0));
  s.QueryOriginalDataBox(box);
  EXPECT_EQ(box[1][1], 30.0);
  int err = -1;
  EXPECT_EQ(At(s, 10.0, 45.0, &err), 0.0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(At(s, 190.0, 30.0), At(s, -170.0, 30.0));
  // 91 degrees reflects over the pole: longitude + 180, latitude 89.
  EXPECT_NEAR(At(s, 10.0, 91.0), At(s, 190.0, 89.0), 1e-6);
  double lon, lat;
  // The latitude goes to 180 - 95 = 85 on the far side of the pole, and the longitude to 190 + 180
  // = 370, which is 10 after a full turn.
  s.Reduction(lon, lat, 190.0, 95.0);
  EXPECT_NEAR(lon, 10.0, 1e-12);
  EXPECT_NEAR(lat, 85.0, 1e-12);
  double lo, hi;
  EXPECT_EQ(s.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(hi, 1.7976931348623157e308);
}

TEST(SpheroidNeighborhoodTest, InitAtThePoles) {
  SpheroidNeighborhood s(kA, kE2, kDegree);
  ASSERT_TRUE(s.Init(kBox, 10.0, 0.0));
  const double before = At(s, 0.0, 0.0);
  // An excess of 1e-13 degrees still counts as the pole, while 0.001 is refused below. At the pole
  // the longitude does not matter, so 123 gives 0 too.
  EXPECT_TRUE(s.Init(kBox, 90.0000000000001, 0.0));
  EXPECT_NEAR(At(s, 123.0, 90.0), 0.0, 1e-6);
  // The pole step moved the centre, so it is put back to the one under which before was measured.
  ASSERT_TRUE(s.Init(kBox, 10.0, 0.0));
  const struct {
    double lat, lon;
  } refused[] = {{90.001, 0.0},
                 {-90.001, 0.0},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0},
                 {0.0, std::numeric_limits<double>::infinity()}};
  for (const auto& c : refused) {
    EXPECT_FALSE(s.Init(kBox, c.lat, c.lon));
    EXPECT_EQ(At(s, 0.0, 0.0), before);  // the centre stays
  }
}

TEST(SpheroidNeighborhoodTest, StateIgnoresTheBox) {
  SpheroidNeighborhood s(kA, kE2, kDegree), t(kA, kE2, kDegree);
  ASSERT_TRUE(s.Init(kBox, 10.0, 20.0));
  const double other[2][2] = {{0.0, 0.0}, {1.0, 1.0}};
  ASSERT_TRUE(t.Init(other, 10.0, 20.0));
  unsigned char a[16], b[16];
  ASSERT_EQ(s.getCurState(a), 0);
  ASSERT_EQ(t.getCurState(b), 0);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  ASSERT_TRUE(t.Init(other, 10.0, 20.5));
  ASSERT_EQ(t.getCurState(b), 0);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  uint32_t size = 0;
  EXPECT_EQ(s.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(size, 21u + 4u + 48u);
  SpheroidNeighborhood copy(s);
  EXPECT_EQ(At(copy, 3.0, 4.0), At(s, 3.0, 4.0));
}

}  // namespace
