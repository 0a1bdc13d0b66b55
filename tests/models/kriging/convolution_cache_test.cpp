// The polygon convolution cache: pair keys, transform sizes, the FFT lag
// counts, and every covariance path against the brute force over all cell
// pairs.
#include "qeengine/geostat2_convolution_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/raster_storage_2d.h"
#include "support/area_covariance_oracle.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"

namespace {

using Cache = qe_ns::Geostat2ConvolutionCache<float>;
using qe_ns::Geostat2DataFromPolygons;
using qe_ns::GeostatDataGrid;
using qe_test::ArealPolygon;
using qe_test::Polygon;
using qe_test::Rectangle;

// Tests build areal data from polygon tables, register them with a convolution cache through
// Reset, and compare the covariances it returns with sums over cell pairs or with closed forms. A
// polygon pair is convolved once and kept as lag, distance and moment records, which models of
// different kinds then reuse. Callers pass an array of two cache pointers indexed by table; both
// slots may name the same cache, or the second may be null when there is one table. Reset has to
// succeed before a covariance is requested.
const volatile int32_t kNoCancel = 0;

std::unique_ptr<Geostat2DataFromPolygons> BuildData(const share_ns::DataTablePolygons& table, int index, double cell,
                                                    qe_ns::ArealWeightRaster* weights = nullptr) {
  // A non-fatal EXPECT is used below because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that returns the data. After a failed Build the caller still
  // receives the object and the test goes on.
  auto data = std::make_unique<Geostat2DataFromPolygons>();
  const double sizes[2] = {cell, cell};
  EXPECT_EQ(data->Build(index, GeostatDataGrid<2>::kContinuous, &table, weights, sizes, kNoCancel), 0);
  return data;
}

// Star polygons with holes, a rectangle and two point records.
std::vector<Polygon> MixedPolygons(double dx) {
  std::vector<Polygon> polygons;
  for (unsigned p = 0; p < 4; ++p) {
    const double cx = dx + 9.0 * p, cy = 3.0 * p;
    // The last argument is fixed per polygon, so two fixtures are built from identical arguments;
    // the thread test needs this to compare a serial fixture with a shared one bit for bit.
    Polygon polygon = {qe_test::RandomStarRing(9, cx, cy, 2.5, 5.0, 77 + p)};
    // Odd polygons get a second ring of opposite orientation round the same centre. Its bounds,
    // 0.6 and 1.4, lie below the 2.5 of the outer ring, so the hole stays inside.
    if (p % 2 == 1) polygon.push_back(qe_test::Reversed(qe_test::RandomStarRing(5, cx, cy, 0.6, 1.4, 99 + p)));
    polygons.push_back(polygon);
  }
  polygons.push_back({Rectangle(dx + 0.5, 20.5, dx + 7.5, 22.5)});
  polygons.push_back({Rectangle(dx + 3.6, -6.4, dx + 4.4, -5.6)});  // one centre: a point record
  polygons.push_back({Rectangle(dx + 20.2, -8.7, dx + 20.8, -8.1)});  // none: a point record
  return polygons;
}

// Two tables of seven records share one cache: both slots of caches point at the cache member, so
// pairs between tables land there too. The members are ordered so that the cache is destroyed
// first, then the data, then the tables the data was built from. Since caches points into the
// object itself, pass a fixture by reference.
struct Fixture {
  std::unique_ptr<share_ns::DataTablePolygonsImpl> tables[2];
  std::unique_ptr<Geostat2DataFromPolygons> data[2];
  Cache cache;
  Cache* caches[2] = {&cache, &cache};

  explicit Fixture(qe_ns::ArealWeightRaster* weights = nullptr, double cell = 1.0) {
    for (int t = 0; t < 2; ++t) {
      // The second table is shifted by 4.3, which is no multiple of the unit cell, so its polygons
      // meet the cell centres differently and are not merely a translated copy of the first
      // table's masks.
      tables[t] = qe_test::MakePolygonTable(MixedPolygons(t * 4.3));
      data[t] = BuildData(*tables[t], t, cell, weights);
    }
    EXPECT_TRUE(cache.Reset({data[0].get(), data[1].get()}, nullptr));
  }
};

// The areal covariance and the brute force of every pair (with the nugget
// once on the diagonal), to 1e-6 of the total sill.
void ExpectBruteForce(Fixture& f, const qe_ns::CombinedSillModels& model, double sill, bool twoTables) {
  // Negative when the model has no nugget; the check below then leaves the expected value alone.
  const int32_t nugget = model.FindFirstWithoutRange();
  const int tables = twoTables ? 2 : 1;
  // Ordered pairs are walked, so (a, b) and (b, a) are both asked for: 49 pairs for one table of
  // seven records, 196 for two.
  for (int ta = 0; ta < tables; ++ta)
    for (int tb = 0; tb < tables; ++tb)
      for (int64_t ra = 0; ra < f.data[ta]->GetnRecords(); ++ra)
        for (int64_t rb = 0; rb < f.data[tb]->GetnRecords(); ++rb) {
          double c = 0.0;
          // A scale of 1 and a shift of 0 leave the covariance as it is. A refusal ends this
          // function at once, but not the test that called it.
          ASSERT_TRUE(Cache::AreaCovariance(ta, ra, tb, rb, f.caches, model, 1.0, 0.0, c));
          long double expected = qe_test::BruteForceCovariance(model, static_cast<uint32_t>(ta),
                                                               static_cast<uint32_t>(tb), qe_test::RecordCells(*f.data[ta], ra),
                                                               qe_test::RecordCells(*f.data[tb], rb));
          // The nugget belongs to a record paired with itself, so the sill is read at [ta][ta].
          // With the two-variable nugget used below, a record of table 1 with itself gains 0.3,
          // while the cross value 0.05 is never added, even where polygons of the two tables
          // overlap.
          if (ta == tb && ra == rb && nugget >= 0) expected += model.components[static_cast<size_t>(nugget)].sill[ta][ta];
          EXPECT_NEAR(c, static_cast<double>(expected), 1e-6 * sill) << ta << ":" << ra << " " << tb << ":" << rb;
        }
}

TEST(ConvolutionCacheTest, EveryPathEqualsTheBruteForce) {
  Fixture f;
  // These checks pin the mix the comparisons depend on: records 5 and 6 are points and record 1 is
  // a raster, so raster-raster, raster-point and point-point pairs all occur.
  ASSERT_FALSE(f.data[0]->IsRaster(5));
  ASSERT_FALSE(f.data[0]->IsRaster(6));
  ASSERT_TRUE(f.data[0]->IsRaster(1));
  {
    SCOPED_TRACE("distances: exponential with a nugget");
    ExpectBruteForce(f, qe_test::UnivariateModel(0.3, 1.7, new qe_test::IsotropicComponent(qe_ns::Exponential, 6.0)), 2.0,
                     false);
  }
  {
    SCOPED_TRACE("moments: spherical");
    const auto model = qe_test::UnivariateModel(0.0, 2.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 7.5));
    // Guards the scenario itself: without a piecewise polynomial form the comparison could pass
    // without using the moments.
    ASSERT_TRUE(model.IsPieceWisePolynomialRepresentation());
    ExpectBruteForce(f, model, 2.0, false);
  }
  {
    SCOPED_TRACE("moments: pentaspherical");
    ExpectBruteForce(f, qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Pentaspherical, 12.0)),
                     1.0, false);
  }
  {
    SCOPED_TRACE("distances: spherical of an isotropic anisotropic component");
    // Both ranges are 9, so the correlation depends on distance alone although the component is of
    // the anisotropic type.
    ExpectBruteForce(f, qe_test::UnivariateModel(0.0, 1.0, new qe_test::AnisotropicComponent(qe_ns::Spherical, 9.0, 9.0, 30.0)),
                     1.0, false);
  }
  {
    SCOPED_TRACE("lags: anisotropic Gaussian, two variables");
    // Both matrices are symmetric and positive definite, for example 1.0 * 1.5 > 0.6 * 0.6, so
    // they form a valid model of two variables. The tolerance below uses the larger total sill,
    // 0.3 + 1.5 = 1.8.
    const double nugget[4] = {0.2, 0.05, 0.05, 0.3};
    const double sills[4] = {1.0, 0.6, 0.6, 1.5};
    ExpectBruteForce(f,
                     qe_test::MultivariateModel(2, nugget, sills,
                                                new qe_test::AnisotropicComponent(qe_ns::Gaussian, 12.0, 4.0, 60.0)),
                     1.8, true);
  }
  {
    SCOPED_TRACE("moments between tables: spherical, two variables");
    const double sills[4] = {1.0, 0.6, 0.6, 1.5};
    ExpectBruteForce(f, qe_test::MultivariateModel(2, nullptr, sills, new qe_test::IsotropicComponent(qe_ns::Spherical, 8.0)),
                     1.5, true);
  }
}

TEST(ConvolutionCacheTest, WeightedMasksEqualTheBruteForce) {
  // Declared before the fixture that receives its address, so it outlives it. The 100 x 60 cells
  // of 0.7 x 0.9 span 70 by 54 units, enough to cover both tables, and do not line up with the
  // unit cells of the polygons.
  qe_ns::RasterStorage2D raster;
  raster.origin[0] = -10.0;
  raster.origin[1] = -15.0;
  raster.cellSize[0] = 0.7;
  raster.cellSize[1] = 0.9;
  raster.cellBox[1][0] = 100;
  raster.cellBox[1][1] = 60;
  ASSERT_TRUE(raster.InitRaster(true));
  for (int32_t j = 0; j < 60; ++j)
    for (int32_t i = 0; i < 100; ++i) {
      const int32_t cell[2] = {i, j};
      // Weights run from 1 to 11, so no cell drops out. A step in i changes the remainder by 7 and
      // a step in j by 2 (13 modulo 11), so neighbouring cells differ and a shifted or transposed
      // weight would show.
      raster.SetValue(cell, static_cast<float>(1 + (i * 7 + j * 13) % 11));
    }
  Fixture f(&raster);
  // The weights occupy a mask of their own; with a single mask the comparisons below would not
  // exercise weighted data.
  ASSERT_EQ(f.data[0]->GetnMasks(), 2u);
  ExpectBruteForce(f, qe_test::UnivariateModel(0.1, 1.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 5.0)), 1.1,
                   true);
  ExpectBruteForce(f, qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 10.0)), 1.0,
                   true);
  ExpectBruteForce(f, qe_test::UnivariateModel(0.0, 1.0, new qe_test::AnisotropicComponent(qe_ns::Exponential, 9.0, 3.0, 20.0)),
                   1.0, true);
}

TEST(ConvolutionCacheTest, PointRecordsPairsAndScaling) {
  // Two point records 5 apart: one lag of weight 1; spherical of range 10
  // on the moment path gives 1 - 1.5 / 2 + 0.5 / 8.
  auto table = qe_test::MakePolygonTable(std::vector<Polygon>{
      {Rectangle(0.6, 0.6, 1.4, 1.4)}, {Rectangle(3.6, 4.6, 4.4, 5.4)}, {Rectangle(0.3, 0.3, 3.3, 3.3)}});
  // With centres on whole coordinates the records are the point (1, 1), the point (4, 5) and a
  // raster of 3 x 3 cells at 1 to 3 on both axes.
  auto data = BuildData(*table, 0, 1.0);
  Cache cache;
  ASSERT_TRUE(cache.Reset({data.get()}, nullptr));
  Cache* caches[2] = {&cache, nullptr};
  const auto spherical = qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 10.0));
  double c = 0.0;
  ASSERT_TRUE(Cache::AreaCovariance(0, 0, 0, 1, caches, spherical, 1.0, 0.0, c));
  EXPECT_NEAR(c, 0.3125, 1e-15);
  qe_ns::ConvolutionPairEntry entry;
  // Asks for the pair the covariance above has already computed, now in the other order; the count
  // of 1 below shows that it was found and not added again.
  ASSERT_TRUE(Cache::FindOrComputePair(caches, 0, 1, 0, 0, entry));
  std::vector<qe_ns::ConvolutionLagRecord> lags;
  ASSERT_TRUE(cache.ReadPair(entry, &lags, nullptr, nullptr));
  ASSERT_EQ(lags.size(), 1u);
  EXPECT_EQ(lags[0].weight, 1.0);
  // Stored as (larger record, smaller record): from record 1 to record 0.
  EXPECT_EQ(lags[0].dx, -3.0);
  EXPECT_EQ(lags[0].dy, -4.0);
  EXPECT_EQ(cache.PairCount(), 1u);

  // (A, B) after (B, A) is one entry with the identical covariance.
  const auto exponential = qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 4.0));
  double ab = 0.0, ba = 0.0;
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, exponential, 1.0, 0.0, ab));
  ASSERT_TRUE(Cache::AreaCovariance(0, 0, 0, 2, caches, exponential, 1.0, 0.0, ba));
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(cache.PairCount(), 2u);

  // Scale and shift: the larger of the result and its scaled form.
  double scaled = 0.0;
  // With scale 0.5 the scaled form is the smaller one, so the unscaled covariance comes back.
  // Scale 2 or a shift of 0.25 makes the scaled form larger, and that one is returned.
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, exponential, 0.5, 0.0, scaled));
  EXPECT_EQ(scaled, ab);
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, exponential, 1.0, 0.25, scaled));
  EXPECT_DOUBLE_EQ(scaled, ab + 0.25);
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, exponential, 2.0, 0.0, scaled));
  EXPECT_DOUBLE_EQ(scaled, 2.0 * ab);
  // A model without components gives covariance 0, so the result is the larger of 0 and 0 * 1 +
  // 0.75.
  const qe_ns::CombinedSillModels empty;
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, empty, 1.0, 0.75, scaled));
  EXPECT_EQ(scaled, 0.75);

  // The nugget once, on the polygon with itself only.
  const auto nugget = qe_test::UnivariateModel(0.4, 1.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 4.0));
  double variance = 0.0, plain = 0.0;
  // The first request for record 2 with itself, which adds the third entry. The second model
  // reuses it, as entries do not depend on the model.
  ASSERT_TRUE(Cache::AreaVariance(0, 2, caches, nugget, 1.0, 0.0, variance));
  ASSERT_TRUE(Cache::AreaVariance(0, 2, caches, exponential, 1.0, 0.0, plain));
  EXPECT_DOUBLE_EQ(variance, plain + 0.4);
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, caches, nugget, 1.0, 0.0, scaled));
  EXPECT_DOUBLE_EQ(scaled, ab);

  // Polygon to point: a point record's is the point covariance; a raster's
  // the mean over its cells.
  const double p[2] = {7.0, -2.0};
  ASSERT_TRUE(Cache::AreaPointCovariance(0, p, 1, *data, exponential, c));
  // The lag runs from the point p to the record's cell: (4, 5) - (7, -2) = (-3, 7).
  const double lag[2] = {4.0 - 7.0, 5.0 + 2.0};
  EXPECT_DOUBLE_EQ(c, exponential.CovarianceBetween(0, 0, lag, qe_ns::NuggetOptionNone));
  ASSERT_TRUE(Cache::AreaPointCovariance(0, p, 2, *data, exponential, c));
  EXPECT_NEAR(c, static_cast<double>(qe_test::BruteForcePointCovariance(exponential, 0, qe_test::RecordCells(*data, 2), p)),
              1e-15);

  // Refusals: a table beyond the data sets, a record beyond the table, a
  // null cache; nothing is inserted.
  EXPECT_FALSE(Cache::AreaCovariance(0, 0, 1, 0, caches, exponential, 1.0, 0.0, c));
  // Table 3 lies past the two slots of caches, so it has to be refused before the array is
  // indexed. The call above fails on the null second slot, and record 3 is one past the last
  // record.
  EXPECT_FALSE(Cache::AreaCovariance(3, 0, 3, 1, caches, exponential, 1.0, 0.0, c));
  EXPECT_FALSE(Cache::AreaCovariance(0, 0, 0, 3, caches, exponential, 1.0, 0.0, c));
  EXPECT_FALSE(Cache::AreaCovariance(-1, 0, 0, 1, caches, exponential, 1.0, 0.0, c));
  // Besides the refusals, the polygon-to-point calls have added nothing either.
  EXPECT_EQ(cache.PairCount(), 3u);  // (1, 0), (2, 0), (2, 2)

  // A copy answers from its own entries; Reset empties.
  Cache copy(cache);
  Cache* copies[2] = {&copy, nullptr};
  double again = 0.0;
  ASSERT_TRUE(Cache::AreaCovariance(0, 2, 0, 0, copies, exponential, 1.0, 0.0, again));
  EXPECT_EQ(again, ab);
  // Still 3, so the copy already held the pair and did not compute it afresh.
  EXPECT_EQ(copy.PairCount(), 3u);
  ASSERT_TRUE(cache.Reset({data.get()}, nullptr));
  EXPECT_EQ(cache.PairCount(), 0u);
  EXPECT_EQ(cache.StoredBytes(), 0);
}

TEST(ConvolutionCacheTest, ThreadsSharingACacheRepeatTheSerialBits) {
  // A serial pass over every pair on one cache; then eight threads on a
  // fresh cache, each starting at another pair, so that they race to
  // compute the same missing pairs.
  Fixture serial, shared;
  const auto model = qe_test::UnivariateModel(0.2, 1.0, new qe_test::IsotropicComponent(qe_ns::Exponential, 5.0));
  const auto spherical = qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 9.0));
  const int64_t n = serial.data[0]->GetnRecords();
  // Fills two slots per ordered pair, starting at any pair and wrapping round. The slot follows
  // from the pair and not from the visiting order, so runs with different starts can be compared
  // element by element. A refused call stores -1, a value these nonnegative models cannot give.
  const auto run = [&](Fixture& f, int64_t start, std::vector<double>& out) {
    out.assign(static_cast<size_t>(2 * n * n), 0.0);
    for (int64_t k = 0; k < n * n; ++k) {
      const int64_t pair = (start + k) % (n * n);
      double c = 0.0, d = 0.0;
      if (!Cache::AreaCovariance(0, pair / n, 0, pair % n, f.caches, model, 1.0, 0.0, c) ||
          !Cache::AreaCovariance(0, pair / n, 0, pair % n, f.caches, spherical, 1.0, 0.0, d))
        c = d = -1.0;
      out[static_cast<size_t>(2 * pair)] = c;
      out[static_cast<size_t>(2 * pair + 1)] = d;
    }
  };
  std::vector<double> expected;
  run(serial, 0, expected);
  // Sized before the threads start, so no element moves while they run and each thread writes to
  // its own vector.
  std::vector<std::vector<double>> results(8);
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it. With seven records, 7 * t starts thread t
  // at the row of record t; thread 7 wraps from 49 to pair 0 and competes with thread 0 from the
  // first pair on.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { run(shared, 7 * t, results[static_cast<size_t>(t)]); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), expected.size());
    // Compared as bytes, so a difference in the last bit fails. This holds only if a pair's entry
    // is the same whichever thread computes it and in whichever order its records were named.
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(std::memcmp(&r[k], &expected[k], sizeof(double)), 0) << k;
  }
  // Each unordered pair once.
  EXPECT_EQ(shared.cache.PairCount(), static_cast<size_t>(n * (n + 1) / 2));
}

TEST(ConvolutionCacheTest, KeysAndTransformLengths) {
  using Key = Cache::HashKey;
  // Canonical takes table, record, table, record, while the key lists both tables first. Within
  // one table the larger record leads, so both orders of a pair reach one entry; for tables 1 and
  // 2 the records stay with their tables.
  EXPECT_EQ(Key::Canonical(2, 3, 2, 9), (Key{2, 2, 9, 3}));
  EXPECT_EQ(Key::Canonical(2, 9, 2, 3), (Key{2, 2, 9, 3}));
  EXPECT_EQ(Key::Canonical(1, 3, 2, 9), (Key{1, 2, 3, 9}));
  EXPECT_EQ(static_cast<unsigned>(Key{1, 2, 3, 9}), static_cast<unsigned>(Key{1, 2, 3, 9}));
  // Different keys may share a hash in general; the inequalities here are claims about these
  // values only.
  EXPECT_NE(static_cast<unsigned>(Key{1, 2, 3, 9}), static_cast<unsigned>(Key{2, 1, 3, 9}));
  EXPECT_NE(static_cast<unsigned>(Key{1, 2, 3, int64_t{9} << 32}), static_cast<unsigned>(Key{1, 2, 3, 9}));
  const Cache::HashPolygonKey p = {8, 4, 1, 7};
  EXPECT_NE(static_cast<unsigned>(p), static_cast<unsigned>(Cache::HashPolygonKey{4, 8, 1, 7}));

  EXPECT_EQ(Cache::TransformLength(1, 1), 1u);
  // The length is the smallest power of two that holds a + b - 1 offsets, so that the circular
  // convolution does not wrap: 3 + 4 - 1 = 6 gives 8, 5 + 4 - 1 = 8 stays 8, and 5 + 5 - 1 = 9
  // gives 16.
  EXPECT_EQ(Cache::TransformLength(3, 4), 8u);
  EXPECT_EQ(Cache::TransformLength(1, 2), 2u);
  EXPECT_EQ(Cache::TransformLength(5, 4), 8u);
  EXPECT_EQ(Cache::TransformLength(5, 5), 16u);

  // One-cell-wide boxes: a transform of length 1 on that axis; spectra are
  // kept per polygon and size (the spectrum store holds 1 x 8 values each).
  auto table = qe_test::MakePolygonTable(std::vector<Polygon>{{Rectangle(0.5, 0.5, 1.4, 3.4)}, {Rectangle(5.6, 0.6, 6.4, 4.4)}});
  auto data = BuildData(*table, 0, 1.0);
  ASSERT_TRUE(data->IsRaster(0) && data->IsRaster(1));
  Cache cache;
  ASSERT_TRUE(cache.Reset({data.get()}, nullptr));
  Cache* caches[2] = {&cache, nullptr};
  qe_ns::ConvolutionPairEntry entry;
  ASSERT_TRUE(Cache::FindOrComputePair(caches, 0, 0, 0, 1, entry));
  EXPECT_EQ(cache.SpectrumCount(), 2u);
  // Each entry field is a begin and end index, and the factors are the bytes of one record: a lag
  // takes 24, so the six lags here take 144. A change to a record's layout must be followed here.
  const int64_t lag_bytes = (entry.lags[1] - entry.lags[0]) * 24, distance_bytes = (entry.distances[1] - entry.distances[0]) * 16,
                moment_bytes = (entry.moments[1] - entry.moments[0]) * 56;
  // The first term is two spectra of 8 values at 8 bytes each.
  EXPECT_EQ(cache.StoredBytes(), 2 * 8 * 8 + lag_bytes + distance_bytes + moment_bytes);
  std::vector<qe_ns::ConvolutionLagRecord> lags;
  ASSERT_TRUE(cache.ReadPair(entry, &lags, nullptr, nullptr));
  // The row differences run from 1 - 4 = -3 to 3 - 1 = 2, six values, all in the one column
  // difference 1 - 6 = -5.
  EXPECT_EQ(lags.size(), 6u);  // rows 1..3 against rows 1..4
  for (const auto& lag : lags) EXPECT_EQ(lag.dx, -5.0);  // kept as (record 1, record 0)
}

TEST(ConvolutionCacheTest, FftCountsOfTwoMillionCellRectanglesEqualTheClosedForm) {
  // The edges lie on halves, so no cell centre falls on a boundary and each square holds exactly
  // 1000 x 1000 cells.
  auto table = qe_test::MakePolygonTable(
      std::vector<Polygon>{{Rectangle(0.5, 0.5, 1000.5, 1000.5)}, {Rectangle(300.5, 100.5, 1300.5, 1100.5)}});
  auto data = BuildData(*table, 0, 1.0);
  Cache cache;
  ASSERT_TRUE(cache.Reset({data.get()}, nullptr));
  Cache* caches[2] = {&cache, nullptr};
  qe_ns::ConvolutionPairEntry entry;
  ASSERT_TRUE(Cache::FindOrComputePair(caches, 0, 0, 0, 1, entry));
  std::vector<qe_ns::ConvolutionLagRecord> lags;
  ASSERT_TRUE(cache.ReadPair(entry, &lags, nullptr, nullptr));
  // Every offset of the 1999 x 1999 exists; its count is the overlap of the
  // two squares shifted against each other. The pair is kept as (record 1,
  // record 0): lags run from the second square to the first, whose origin
  // lies (-300, -100) from it.
  ASSERT_EQ(lags.size(), 1999u * 1999u);
  double worst = 0.0;
  for (const auto& lag : lags) {
    // Measured from the lag at which the squares coincide: (-300, -100) gives kx = ky = 0 and a
    // count of 1000 * 1000, while kx = ky = 999 gives 1.
    const double kx = lag.dx + 300.0, ky = lag.dy + 100.0;
    const double closed = (1000.0 - std::fabs(kx)) * (1000.0 - std::fabs(ky));
    // Weights are shares of the 1e6 * 1e6 cell pairs, so multiplying by 1e12 turns them back into
    // counts.
    worst = std::max(worst, std::fabs(lag.weight * 1e12 - closed));
  }
  // Below one half, rounding to the nearest integer would still recover the true count at each
  // offset.
  EXPECT_LT(worst, 0.5);
  RecordProperty("worst_count_error", std::to_string(worst));
}

}  // namespace
