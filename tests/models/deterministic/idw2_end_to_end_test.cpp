// The road of one request with the exported classes: data sets with their
// trees, the models with their storage finders, the cross-validation table
// and grid predictions, checked against an independent brute-force inverse
// distance computation; distances at any scale; a data set beyond the
// frame budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/idw2_3d.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "support/idw_reference.h"

namespace {

using F = share_ns::FieldStorageBase;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the code down a lot, so the long comparison loop of the last test runs 300
// locations instead of 3000 under them.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The difference is taken in long double and divided by want, which must not be 0. A NaN
// prediction gives a NaN error, and EXPECT_LE fails on NaN, so it cannot pass unnoticed.
double RelativeError(double got, long double want) {
  return static_cast<double>(std::fabs((got - want) / want));
}

// min = max = k nearest, one sector, no taper.
void SetNearest(InWApproximator& model, int k, double radius) {
  NeighboursSearchParam p;
  p.a = p.b = radius;
  p.minNeighbours = p.maxNeighbours = k;
  p.sectorType = 0;
  // The cast is unchecked: finder 0 of the model has to be a ConfigurableNeighbourFinder. A failed
  // ASSERT leaves just this helper, and the calling test goes on.
  ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p), 0);
}

TEST(Idw2EndToEnd, PlanarGridEqualsBruteForce) {
  qe_ns::DataStorage2D storage;  // file-backed
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, qe_test::SmoothFieldPoints(5000, 1000.0, 1.0, 42), false));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  const std::vector<qe_test::IdwPoint> points = qe_test::ReadPoints<2>(storage);  // in tree order
  qe_ns::IDW2_2D model;
  model.SetData(&storage);
  double box[2][2];
  ASSERT_EQ(model.QueryOriginalDataBox(box), 0);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  for (double power : {2.0, 2.5}) {
    for (int k : {1, 15, 40}) {
      model.power = power;
      // The reference is given k but no radius, so the comparison also requires that the radius of
      // 50 does not cut the k nearest short.
      SetNearest(model, k, 50.0);
      for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
          // i and j run from 0 to 16, so i = 0 falls on the lower edge of the data box and i = 16
          // on the upper one: corners and edges are tested too.
          const double xy[2] = {box[0][0] + (box[1][0] - box[0][0]) * i / 16.0,
                                box[0][1] + (box[1][1] - box[0][1]) * j / 16.0};
          // Starting at -1 makes a call that forgets to write its code fail the check for 0.
          int err = -1;
          const double got = model.InPointFunc(status.get(), xy, err, false);
          ASSERT_EQ(err, 0);
          EXPECT_LE(RelativeError(got, qe_test::ReferenceIdw(points, 2, xy, k, power, false)), 1e-12)
              << "p=" << power << " k=" << k << " at " << xy[0] << "," << xy[1];
        }
      }
    }
  }
}

TEST(Idw2EndToEnd, Wgs84GridEqualsBruteForce) {
  qe_ns::DataStorage3DGeodesic storage(false, 6378137.0, 0.00669437999014, -180.0, 0.017453292519943295, L"Degree");
  const F::eFieldID ids[] = {F::kValue, F::kLongitude, F::kLatitude};
  ASSERT_TRUE(storage.Init(3, ids, nullptr));
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> lon(-30.0, 30.0), lat(-50.0, 50.0);
  for (int i = 0; i < 3000; ++i) {
    const double lo = lon(rng), la = lat(rng), value = 50.0 + 10.0 * std::sin(lo / 9.0) * std::cos(la / 13.0);
    double xyz[3];
    // The conversion takes latitude first, while the model's location further down is longitude
    // first. Swapping them would still compile.
    ASSERT_TRUE(storage.Convert2Dto3D(la, lo, xyz));
    const int64_t r = storage.AddRecord(true);
    ASSERT_TRUE(storage.SetCoordinates(r, xyz, 0));
    storage.SetField(r, F::kValue, &value, 0);
    storage.SetField(r, F::kLongitude, &lo, 0);
    storage.SetField(r, F::kLatitude, &la, 0);
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  const std::vector<qe_test::IdwPoint> points = qe_test::ReadPoints<3>(storage);
  qe_ns::IDW2_3D model;
  model.SetData(&storage);
  model.power = 2.5;
  double chord = 0;
  // The storage holds three coordinates per point, so the search radius must be a distance in that
  // space. The 5 degrees are converted before they reach the finder.
  ASSERT_TRUE(storage.ConvertDegreeToDistance(chord, 5.0));
  SetNearest(model, 12, chord);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  for (int i = 0; i <= 12; ++i) {
    for (int j = 0; j <= 12; ++j) {
      // The grid spans longitudes -35 to 35 and latitudes -55 to 55, 5 degrees beyond the data on
      // each side, so extrapolated locations are covered as well.
      const double lonLat[2] = {-35.0 + 70.0 * i / 12.0, -55.0 + 110.0 * j / 12.0};
      int err = -1;
      const double got = model.InPointFunc(status.get(), lonLat, err, false);
      ASSERT_EQ(err, 0);
      double xyz[3];
      ASSERT_TRUE(storage.Convert2Dto3D(lonLat[1], lonLat[0], xyz));
      EXPECT_LE(RelativeError(got, qe_test::ReferenceIdw(points, 3, xyz, 12, 2.5, false)), 1e-12);
    }
  }
}

TEST(Idw2EndToEnd, CrossValidationTableOfThePlanarModel) {
  qe_ns::DataStorage2D storage;
  ASSERT_TRUE(qe_test::LoadPoints<2>(storage, qe_test::SmoothFieldPoints(800, 1000.0, 1.0, 7), true));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // Reading the points back after the tree build makes points[row] the record behind table row
  // number row. The leave-one-out comparison below depends on that.
  const std::vector<qe_test::IdwPoint> points = qe_test::ReadPoints<2>(storage);
  qe_ns::IDW2_2D model;
  model.SetData(&storage);
  SetNearest(model, 10, 50.0);
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  const int32_t noCancel = 0;
  ASSERT_EQ(table->Build2(&model, noCancel, nullptr), 0);
  ASSERT_EQ(table->GetRowCount(), 800u);
  long double errorSum = 0;
  for (unsigned row = 0; row < 800; ++row) {
    double predicted = 0;
    ASSERT_TRUE(table->GetCell(row, {F::kPredicted, 0}, predicted));
    const qe_test::IdwPoint& p = points[row];
    // The final argument is the record the reference leaves out. The power of 2.0 is the model's
    // default, as this test does not set one.
    EXPECT_LE(RelativeError(predicted, qe_test::ReferenceIdw(points, 2, p.xyz.data(), 10, 2.0, true, row)), 1e-12);
    errorSum += predicted - p.value;
  }
  std::vector<CrossValidationClass::meta_item> numbers;
  table->FillMetadata(numbers);
  // The flags make the test fail when the metadata lacks the count (id 0) or the mean error (id
  // 1). Without them the loop would pass on an empty list.
  bool sawCount = false, sawMean = false;
  for (const auto& n : numbers) {
    if (n.id == 0) {
      sawCount = true;
      EXPECT_EQ(n.value, 800.0);
    }
    if (n.id == 1) {
      sawMean = true;
      EXPECT_NEAR(n.value, static_cast<double>(errorSum / 800), 1e-9);
    }
  }
  EXPECT_TRUE(sawCount && sawMean);
}

// Points on a lattice of whole numbers in [0, 1000]^2, scaled by s, and the
// model's predictions (k = 8 nearest, distances in units of radius * s) at
// the same scaled locations, every fourth at a record; codes: each
// location's code.
std::vector<double> ScaledPredictions(double s, double radius, std::vector<int>& codes) {
  std::vector<qe_test::IdwPoint> points = qe_test::SmoothFieldPoints(300, 1000.0, 1.0, 17);
  // Whole numbers up to 1000 times a power of two are exact, and so are their differences: with s
  // = 2^-1022, coordinates 3 and 10 lie exactly 7 * 2^-1022 apart, still a normal double. This is
  // what allows the bit-for-bit comparison.
  for (qe_test::IdwPoint& p : points) p.xyz = {std::round(p.xyz[0]) * s, std::round(p.xyz[1]) * s, 0.0};
  qe_ns::DataStorage2D storage;
  EXPECT_TRUE(qe_test::LoadPoints<2>(storage, points, false));
  EXPECT_TRUE(storage.BuildNodes(nullptr));
  qe_ns::IDW2_2D model;
  model.SetData(&storage);
  model.power = 2.5;
  SetNearest(model, 8, radius * s);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  std::vector<double> values;
  codes.clear();
  for (int i = 0; i < 60; ++i) {
    // Takes points 0, 5, ..., 295 of the 300. They serve as locations, so it does not matter that
    // the tree build reorders the storage's records.
    const qe_test::IdwPoint& at = points[static_cast<size_t>(i) * 5];
    const double xy[2] = {i % 4 == 0 ? at.xyz[0] : at.xyz[0] + 7.0 * s, i % 4 == 0 ? at.xyz[1] : at.xyz[1] + 3.0 * s};
    int err = -1;
    values.push_back(model.InPointFunc(status.get(), xy, err, false));
    codes.push_back(err);
  }
  return values;
}

// Distances are measured in units of the search radius: the same data and
// radius at any scale down to a spacing of the smallest normal double
// predict alike (bit for bit when the scale is a power of two). A radius
// with no finite reciprocal, or so large that the points' distances in its
// units underflow, is refused with 23 rather than answered as if every
// point coincided.
TEST(Idw2EndToEnd, DistancesAreScaleInvariantOrRefused) {
  std::vector<int> codes;
  const std::vector<double> unscaled = ScaledPredictions(1.0, 1500.0, codes);
  ASSERT_EQ(codes, std::vector<int>(60, 0));
  struct Scale {
    double s;
    double radius;
    double tolerance;  // 0: bit for bit
  };
  // The first two scales are powers of two and are compared bit for bit; 1e-300 and 1e300 round
  // the coordinates and get a tolerance. The last entry changes just the radius: a distance of 10
  // is 1e-149 of it, and its square, 1e-298, is still a normal double.
  const Scale same[] = {{0x1p-1022, 1500.0, 0.0}, {0x1p+900, 1500.0, 0.0}, {1e-300, 1500.0, 1e-12},
                        {1e300, 1500.0, 1e-12},   {1.0, 1e150, 1e-12}};
  for (const Scale& c : same) {
    const std::vector<double> got = ScaledPredictions(c.s, c.radius, codes);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(codes[i], 0) << c.s << " at " << i;
      if (c.tolerance == 0.0) {
        EXPECT_EQ(std::memcmp(&got[i], &unscaled[i], sizeof got[i]), 0) << c.s << " at " << i;
      } else {
        EXPECT_LE(RelativeError(got[i], unscaled[i]), c.tolerance) << c.s << " at " << i;
      }
    }
  }
  // The finder gets radius * s. For the first two entries that is 1.5e-312 and 1e-310, whose
  // reciprocals exceed the largest double, about 1.8e308. With 1e160 a distance of 10 is 1e-159
  // radii and its square, 1e-318, is no longer a normal double. In the last entry the radius is 1,
  // and the square of 1e-199 is 0.
  const Scale refused[] = {{1e-315, 1500.0, 0.0}, {1.0, 1e-310, 0.0}, {1.0, 1e160, 0.0}, {1e-200, 1e200, 0.0}};
  for (const Scale& c : refused) {
    const std::vector<double> got = ScaledPredictions(c.s, c.radius, codes);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(codes[i], 23) << c.s << " radius " << c.radius << " at " << i;
      EXPECT_TRUE(std::isnan(got[i]));
    }
  }
}

TEST(Idw2EndToEnd, DataSetBeyondTheFrameBudgetPredictsLikeInMemory) {
  // Forces the mapping budget down to the 64 frames checked on the next line, so that a moderate
  // file already exceeds it.
  qe_ns::AddressSpaceScale::ForceForTesting(1.0);
  ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().Budget(), 64u);
  // Wide records (a padding field) so that the file is larger than the 64
  // frames of 1 MiB the mapping budget allows.
  const int64_t n = 48000;
  const unsigned padding = 200;
  const F::eFieldID ids[] = {F::kValue, F::kField4};
  const unsigned counts[] = {1, padding};
  qe_ns::DataStorage2D file(false), memory(true);
  const std::vector<qe_test::IdwPoint> points = qe_test::SmoothFieldPoints(static_cast<size_t>(n), 1000.0, 1.0, 99);
  // Both storages receive the same records in the same order, so a difference in the results can
  // come only from where the bytes are kept. The padding field is declared but not written, since
  // it is there for its size.
  for (qe_ns::DataStorage2D* s : {&file, &memory}) {
    ASSERT_TRUE(s->Init(2, ids, counts));
    for (const auto& p : points) {
      const int64_t r = s->AddRecord(true);
      ASSERT_TRUE(s->SetCoordinates(r, p.xyz.data(), 0));
      ASSERT_TRUE(s->SetField(r, F::kValue, &p.value, 0));
    }
    ASSERT_TRUE(s->BuildNodes(nullptr));
  }
  // Guards the premise of the test: 64 MiB are 67,108,864 bytes, so 48,000 records must take at
  // least 1399 bytes each.
  ASSERT_GT(int64_t{file.GetnRecordSize()} * n, int64_t{64} << 20);
  qe_ns::IDW2_2D onFile, inMemory;
  onFile.SetData(&file);
  inMemory.SetData(&memory);
  SetNearest(onFile, 15, 20.0);
  SetNearest(inMemory, 15, 20.0);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> at(0.0, 1000.0);
  std::unique_ptr<sb_ns::BaseClassStatus> s1(onFile.CreateNeighborWeightsStatus()),
      s2(inMemory.CreateNeighborWeightsStatus());
  for (int i = 0; i < (kSanitized ? 300 : 3000); ++i) {
    const double xy[2] = {at(rng), at(rng)};
    int e1 = -1, e2 = -1;
    const double v1 = onFile.InPointFunc(s1.get(), xy, e1, false);
    const double v2 = inMemory.InPointFunc(s2.get(), xy, e2, false);
    ASSERT_EQ(e1, 0);
    ASSERT_EQ(e2, 0);
    // Comparing the bytes is stricter than ==, as it also tells 0.0 from -0.0.
    ASSERT_EQ(std::memcmp(&v1, &v2, sizeof v1), 0) << i;
  }
  double cv1 = 0, cv2 = 0;
  ASSERT_EQ(onFile.CalculateCV(cv1, nullptr), 0);
  ASSERT_EQ(inMemory.CalculateCV(cv2, nullptr), 0);
  EXPECT_EQ(std::memcmp(&cv1, &cv2, sizeof cv1), 0);
  // The forced scale outlives this test's objects, so it is cleared for the tests that run later
  // in the same process.
  qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt);
}

}  // namespace
