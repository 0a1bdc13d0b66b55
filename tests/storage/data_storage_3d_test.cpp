/*
 * Runs one conversion table on DataStorage3D and DataStorage3DGeodesic, then tests the box tree
 * and the save files of the three-dimensional set. Points go in through FillPointTable, BuildNodes
 * makes the tree, and queries step with NextRecord until it answers a negative index. Results are
 * compared with brute-force oracles run on the points read back after the build, because record
 * indices refer to that order. Most comparisons are exact, so a change in the order of
 * floating-point operations can fail them.
 */
#include "qeengine/data_storage_3d.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/geodesic_oracle.h"
#include "support/hex_bytes.h"
#include "support/point3d_oracle.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::DataStorage3D;
using qe_ns::DataStorage3DGeodesic;
using qe_test::Point3;
using StatusSaver::kLoad;
using StatusSaver::kSave;
constexpr double kDegree = 0.017453292519943295;
constexpr double kA = qe_test::kWgs84A;
constexpr double kE2 = qe_test::kWgs84E2;

// The conversions are the same on both data sets; the table runs on each.
template <class DataSet>
void CheckConversionTable() {
  // The false selects a set that is not in memory; the numbers after it are the equatorial radius,
  // the squared eccentricity, the left longitude and the radians per unit.
  const DataSet degrees(false, kA, kE2, 0.0, kDegree, L"Degree");
  struct ToChord {
    double angle, distance;
    bool result;
  };
  // The chord is 2a sin(angle / 2), so 180 degrees gives the diameter 2a. 360 degrees is still in
  // range and gives the tiny non-zero value that sin(pi) has in doubles. Outside the range the
  // answer is false, yet the output is written: 0 below it, 2a above it and for NaN.
  const ToChord to_chord[] = {
      {180.0, 2 * kA, true}, {360.0, 2 * kA * std::sin(std::numbers::pi), true}, {361.0, 2 * kA, false},
      {-1.0, 0.0, false},    {std::numeric_limits<double>::quiet_NaN(), 2 * kA, false},
  };
  for (const ToChord& c : to_chord) {
    // No row expects -7, so a conversion that left its output alone would fail even in the rows
    // that answer false.
    double distance = -7;
    EXPECT_EQ(degrees.ConvertDegreeToDistance(distance, c.angle), c.result) << c.angle;
    EXPECT_EQ(distance, c.distance) << c.angle;
  }
  struct ToAngle {
    double distance, angle;
    bool result;
  };
  // The inverse answers 180 for exactly the diameter, but a chord longer than that by one part in
  // ten million answers false and writes 360, not 180.
  const ToAngle to_angle[] = {
      {2 * kA, 180.0, true}, {2 * kA * 1.0000001, 360.0, false}, {-1.0, 0.0, false},
      {std::numeric_limits<double>::infinity(), 360.0, false},
  };
  for (const ToAngle& c : to_angle) {
    double angle = -7;
    EXPECT_EQ(degrees.ConvertDistanceToDegree(angle, c.distance), c.result) << c.distance;
    EXPECT_EQ(angle, c.angle) << c.distance;
  }
  // The pole clamp with radians as the unit.
  const DataSet radians(false, kA, kE2, 0.0, 1.0, nullptr);
  // The value at the pole is the reference for the clamp: 1e-15 beyond pi/2, a few units in the
  // last place, must give the same x and z, while 1e-14 beyond is refused.
  double pole[3];
  ASSERT_TRUE(radians.Convert2Dto3D(std::numbers::pi / 2, 0.0, pole));
  double xyz[3] = {1, 2, 3};
  ASSERT_TRUE(radians.Convert2Dto3D(std::numbers::pi / 2 + 1e-15, 0.0, xyz));
  EXPECT_EQ(xyz[2], pole[2]);
  EXPECT_EQ(xyz[0], pole[0]);
  // Unlike the chord conversions, a refused point must leave the output array as it was.
  double untouched[3] = {1, 2, 3};
  EXPECT_FALSE(radians.Convert2Dto3D(std::numbers::pi / 2 + 1e-14, 0.0, untouched));
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[2], 3);
  // Points on the WGS 84 spheroid, through the data set.
  std::mt19937_64 random(8);
  std::uniform_real_distribution<double> u(0, 1);
  double worst = 0;
  for (int i = 0; i < 20000; ++i) {
    double p[3];
    ASSERT_TRUE(degrees.Convert2Dto3D(180 * u(random) - 90, 720 * u(random) - 360, p));
    // A point on the spheroid satisfies x² + y² + z² / (1 - e²) = a². Longitudes run from -360 to
    // 360, so two full turns are covered, and the allowed relative error of 1e-15 is only a few
    // rounding steps.
    const double surface = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] / (1 - kE2);
    worst = std::max(worst, std::fabs(surface - kA * kA) / (kA * kA));
  }
  EXPECT_LE(worst, 1e-15);
  // The default construction: NaN parameters, an empty name, conversions
  // that answer false and leave their outputs alone.
  const DataSet defaults;
  EXPECT_TRUE(std::isnan(defaults.GetA()));
  EXPECT_TRUE(std::isnan(defaults.GetE2()));
  EXPECT_TRUE(std::isnan(defaults.GetLeftLongitude()));
  EXPECT_TRUE(std::isnan(defaults.GetRadiansPerUnit()));
  EXPECT_EQ(defaults.GetAngularUnitName(), nullptr);
  EXPECT_FALSE(defaults.IsMemory());
  // These start values are recognisable, so any write by a refused conversion would show.
  double out[3] = {4, 5, 6};
  double value = 9;
  EXPECT_FALSE(defaults.Convert2Dto3D(10, 10, out));
  EXPECT_FALSE(defaults.ConvertDegreeToDistance(value, 10));
  EXPECT_FALSE(defaults.ConvertDistanceToDegree(value, 10));
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(value, 9);
  // Copies carry the spheroid; self-assignment keeps it.
  DataSet copy(degrees);
  EXPECT_EQ(copy.GetA(), kA);
  EXPECT_EQ(std::wstring(copy.GetAngularUnitName()), L"Degree");
  DataSet assigned;
  assigned = degrees;
  EXPECT_EQ(assigned.GetRadiansPerUnit(), kDegree);
  // Assigning through the alias makes this a true self-assignment. The name would be lost if the
  // assignment released its own text before copying it.
  DataSet& self = assigned;
  assigned = self;
  EXPECT_EQ(std::wstring(assigned.GetAngularUnitName()), L"Degree");
}

TEST(SpheroidDataSets, ConversionTableOnBothDataSets) {
  CheckConversionTable<DataStorage3D>();
  CheckConversionTable<DataStorage3DGeodesic>();
  EXPECT_EQ(DataStorage3D().GetType(), share_ns::kDataStorageType);
  EXPECT_EQ(DataStorage3DGeodesic().GetType(), share_ns::kDataStorageGeodesicType);
  const DataStorage3DGeodesic earth(true, kA, kE2, 0, kDegree, nullptr);
  EXPECT_EQ(earth.GetSurfaceFactor(), 1.0 / (1.0 - kE2));
  EXPECT_TRUE(earth.IsMemory());
}

// ---- the three-dimensional box tree ---------------------------------------------

std::vector<Point3> Cloud(size_t n, uint64_t seed) {
  // A fixed seed repeats the same cloud on each run of a build.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(-100, 100);
  std::vector<Point3> points(n);
  for (Point3& p : points) p = {u(random), u(random), 0.3 * u(random)};
  // Records 0 and 1, 97 and 98 and so on share a position, which gives the tree coincident points
  // and the sorted queries equal distances. The bound on i also keeps i + 1 inside small clouds.
  for (size_t i = 0; i + 4 < n; i += 97) points[i + 1] = points[i];  // coincident pairs
  return points;
}

TEST(DataStorage3D, SplitsOnTheLargestExtentIncludingZ) {
  DataStorage3D storage(true);
  std::vector<Point3> points;
  // The extents are 0.39, 0.78 and 195. y falls as i rises, so a split that ignored z would choose
  // y and put the points with the higher z first.
  for (int i = 0; i < 40; ++i) points.push_back({0.01 * i, -0.02 * i, 5.0 * i});
  ASSERT_TRUE(qe_test::FillPointTable(storage, points));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // z has the largest extent: the first 20 records (z below the midpoint
  // 97.5) form child 0.
  const auto stored = qe_test::ReadPoints(storage);
  // The records next to the midpoint have z = 95 (i = 19) and z = 100 (i = 20). The order within
  // each half is left open.
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i][2] <= 97.5, i < 20) << i;
  double box[2][3];
  ASSERT_TRUE(storage.QueryBox(box));
  EXPECT_EQ(box[0][2], 0.0);
  EXPECT_EQ(box[1][2], 195.0);
  EXPECT_EQ(box[1][0], 0.39);
}

TEST(DataStorage3D, CirclesUseThreeAxesAndEllipsesTheXYPlane) {
  const auto points = Cloud(20000, 51);
  DataStorage3D storage;
  ASSERT_TRUE(qe_test::FillPointTable(storage, points));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // Read after BuildNodes, which may reorder the records, so that the indices from NextRecord fit
  // this list.
  const auto stored = qe_test::ReadPoints(storage);
  std::mt19937_64 random(52);
  std::uniform_real_distribution<double> u(-100, 100);
  DataStorage3D::RecordPos pos;
  for (int q = 0; q < 60; ++q) {
    const double centre[3] = {u(random), u(random), 0.3 * u(random)};
    // a lies between 1 and 11 and limit between 0 and 5, so the queries range from nearly empty to
    // large.
    const double a = 1 + std::fabs(u(random)) / 10;
    const double limit = std::fabs(u(random)) / 20;
    // Unsorted circles: exactly the oracle's records, in index order, with
    // their distances and three offsets.
    storage.InitQuery(pos, -1, false, centre, a, limit, false, 0, false);
    std::vector<int64_t> found;
    std::vector<double> distances;
    double d = 0;
    double offsets[3];
    for (int64_t r; (r = storage.NextRecord(pos, &d, offsets)) >= 0;) {
      found.push_back(r);
      distances.push_back(d);
      const Point3& p = stored[static_cast<size_t>(r)];
      // The product with 1 / a is deliberate: dividing by a can differ in the last bit, and the
      // comparison is exact.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(offsets[k], (p[k] - centre[k]) * (1 / a));
    }
    std::vector<double> expected_distances;
    EXPECT_EQ(found, qe_test::BruteCircle3D(stored, centre, a, limit, &expected_distances));
    EXPECT_EQ(distances, expected_distances);
    // Nearest first with a count.
    const int count = q % 3 == 0 ? 0 : (q % 3 == 1 ? 15 : 600);
    storage.InitQuery(pos, -1, false, centre, a, limit, true, count, false);
    distances.clear();
    while (storage.NextRecord(pos, &d, nullptr) >= 0) distances.push_back(d);
    // Only distances are compared here, since coincident records tie and may come in either order.
    EXPECT_EQ(distances, qe_test::BruteSortedDistances3D(stored, centre, a, limit, count));
    // Ellipses ignore z: the same records at any height.
    const double b = 1 + std::fabs(u(random)) / 5;
    const double angle = u(random) / 30;
    storage.InitQuery(pos, -1, false, centre, 3 * a, b, angle, 1.0, false, 0);
    found.clear();
    while (storage.NextRecord(pos, nullptr, offsets) >= 0) found.push_back(0);
    // The numbers of records are compared, not their indices, so the loop above pushes a plain 0
    // for each.
    EXPECT_EQ(found.size(), qe_test::BruteEllipseXY(stored, centre, 3 * a, b, angle, 1.0).size());
  }
  // An ellipse around (0, 0) reaches records far above and below.
  DataStorage3D tall(true);
  // The first three points lie within 1 of the origin in x and y, the fourth at 3. If z counted,
  // the two at height 1e6 would drop out and leave one.
  ASSERT_TRUE(qe_test::FillPointTable(tall, {{0, 0, -1e6}, {0.5, 0, 1e6}, {0, 0.5, 0}, {3, 0, 0}}));
  ASSERT_TRUE(tall.BuildNodes(nullptr));
  const double origin[3] = {0, 0, 0};
  tall.InitQuery(pos, -1, false, origin, 1.0, 1.0, 0.0, 1.0, false, 0);
  int n = 0;
  while (tall.NextRecord(pos, nullptr, nullptr) >= 0) ++n;
  EXPECT_EQ(n, 3);
}

class SpheroidDataSetSave : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the files do not outlive the test.
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  std::wstring Name(const std::string& tag) {
    // The name is registered before anything is written, so a save that fails half-way is cleaned
    // up as well.
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }
  std::vector<std::wstring> names_;
};

TEST_F(SpheroidDataSetSave, ThreeDimensionalDataSetRoundTrip) {
  const std::wstring name = Name("3d");
  const auto points = Cloud(5000, 53);
  DataStorage3D saved(false, kA, kE2, -180.0, kDegree, L"Degree");
  ASSERT_TRUE(qe_test::FillPointTable(saved, points));
  ASSERT_TRUE(saved.BuildNodes(nullptr));
  ASSERT_TRUE(saved.SaveLoadFile(name.c_str(), kSave));
  const std::vector<uint8_t> state = qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds00"));
  // The save-set version, version 2 and the tag "DataStorage3D", then the
  // point storage's version 19 and tag "DataStorage".
  EXPECT_EQ(qe_test::ToHex(state.data(), 4 + 4 + 30 + 4 + 4),
            "0A 00 00 00 02 00 00 00 0D 00 00 00 44 00 61 00 74 00 61 00 53 00 74 00 6F 00 72 00 61 00 67 00 65 00 33 "
            "00 44 00 13 00 00 00 0B 00 00 00");
  // The 80-byte nodes of the three-dimensional tree.
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds02")).size() % 80, 0u);
  DataStorage3D loaded;
  // The default set starts with NaN parameters, so the values checked below can come only from the
  // file.
  ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
  EXPECT_EQ(loaded.GetA(), kA);
  EXPECT_EQ(loaded.GetLeftLongitude(), -180.0);
  EXPECT_EQ(std::wstring(loaded.GetAngularUnitName()), L"Degree");
  EXPECT_EQ(qe_test::ReadPoints(loaded), qe_test::ReadPoints(saved));
  DataStorage3D::RecordPos a_pos;
  DataStorage3D::RecordPos b_pos;
  const double centre[3] = {1, 2, 3};
  // Each storage gets its own position, because the two queries advance side by side. Equal
  // distances at each step show that the loaded tree answers as the saved one does.
  saved.InitQuery(a_pos, -1, false, centre, 1.0, 0.0, true, 25, false);
  loaded.InitQuery(b_pos, -1, false, centre, 1.0, 0.0, true, 25, false);
  for (int i = 0; i < 25; ++i) {
    double da = 0, db = 0;
    saved.NextRecord(a_pos, &da, nullptr);
    loaded.NextRecord(b_pos, &db, nullptr);
    EXPECT_EQ(da, db);
  }
  // A geodesic set does not load as a three-dimensional one.
  DataStorage3DGeodesic geodesic(false, kA, kE2, 0, kDegree, nullptr);
  EXPECT_FALSE(geodesic.SaveLoadFile(name.c_str(), kLoad));
  // The file has the right kind here; the set refuses it because it was constructed as an
  // in-memory one.
  DataStorage3D memory(true);
  EXPECT_FALSE(memory.SaveLoadFile(name.c_str(), kLoad));
}

}  // namespace
