// The shared areal data manager: one build per request key under racing
// threads, the keys that separate managers, the group checks and copies.
#include "qeengine/areal_data_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qeengine/raster_storage_2d.h"
#include "runtime/result_codes.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::ArealDataManager;
using qe_ns::GeostatDataGrid;
using qe_test::ArealPolygon;
using qe_test::Polygon;
using qe_test::Rectangle;
using Types = std::vector<ArealDataManager::DataType>;
using Tables = std::vector<const share_ns::DataTablePolygons*>;

// The flag handed to requests that are to run to the end. It is volatile because such a flag may
// be changed from elsewhere while a build reads it; the cancellation test passes 1 in its place.
const volatile int32_t kNoCancel = 0;
constexpr auto kContinuous = GeostatDataGrid<2>::kContinuous;

// A 3 x 2 block of squares of side 3 with distinct values, shifted by dx.
std::unique_ptr<share_ns::DataTablePolygonsImpl> Blocks(double dx, double first = 1.0) {
  // Record i + 3j gets the value first + i + 3j, so by default the six records hold 1 to 6 and
  // record 3 holds 4, which the copy test reads back. The 0.2 offset keeps the edges off whole
  // coordinates.
  std::vector<ArealPolygon> polygons;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i)
      polygons.push_back({{Rectangle(dx + 3.0 * i + 0.2, 3.0 * j + 0.2, dx + 3.0 * i + 3.2, 3.0 * j + 3.2)},
                          first + i + 3.0 * j, 0.0});
  return qe_test::MakePolygonTable(polygons);
}

TEST(ArealDataManagerTest, OneManagerPerRequestKey) {
  // a_twin has the content of a in a separate object, while other has the same squares with values
  // from 5 on. Together they separate identity from content in the request key.
  auto a = Blocks(0.0), b = Blocks(1.5), a_twin = Blocks(0.0), other = Blocks(0.0, 5.0);
  ArealDataManager::Handle first, second;
  ASSERT_EQ(ArealDataManager::SharedInstance(first, {kContinuous, kContinuous}, {a.get(), b.get()}, nullptr, 1.0, kNoCancel), 0);
  ASSERT_NE(first.Get(), nullptr);
  EXPECT_EQ(first->GetError(), 0);
  ASSERT_EQ(first->GetnDataSets(), 2u);
  EXPECT_EQ(first->GetDataSetTable(1), b.get());
  EXPECT_EQ(first->GetDataSet(0).GetnRecords(), 6);
  EXPECT_EQ(first->GetCellSizes()[1], 1.0);
  ASSERT_EQ(ArealDataManager::SharedInstance(second, {kContinuous, kContinuous}, {a.get(), b.get()}, nullptr, 1.0, kNoCancel), 0);
  // While `first` holds the manager, an equal request gets the same object and not an equal one.
  EXPECT_EQ(second.Get(), first.Get());

  auto raster = std::make_unique<qe_ns::RasterStorage2D>();
  raster->cellSize[0] = raster->cellSize[1] = 1.0;
  // The upper bound is exclusive and the lower one is left as constructed; the loops below fill
  // cells 0 to 19 on both axes. The geometry has to be set before InitRaster.
  raster->cellBox[1][0] = raster->cellBox[1][1] = 20;
  ASSERT_TRUE(raster->InitRaster(true));
  for (int32_t j = 0; j < 20; ++j)
    for (int32_t i = 0; i < 20; ++i) {
      const int32_t cell[2] = {i, j};
      raster->SetValue(cell, 1.0f + static_cast<float>(i));
    }
  struct Case {
    const char* what;
    Types types;
    Tables tables;
    qe_ns::ArealWeightRaster* weights;
    double cell;
  };
  // Every row differs from the first request in a single part, so a match with `first` would point
  // to the part that the key leaves out.
  const Case cases[] = {
      {"cell size", {kContinuous, kContinuous}, {a.get(), b.get()}, nullptr, 0.5},
      {"data types", {kContinuous, GeostatDataGrid<2>::kGeometryOnly}, {a.get(), b.get()}, nullptr, 1.0},
      {"table content", {kContinuous, kContinuous}, {other.get(), b.get()}, nullptr, 1.0},
      {"table object of the same content", {kContinuous, kContinuous}, {a_twin.get(), b.get()}, nullptr, 1.0},
      {"weight raster", {kContinuous, kContinuous}, {a.get(), b.get()}, raster.get(), 1.0},
  };
  for (const Case& c : cases) {
    ArealDataManager::Handle h;
    ASSERT_EQ(ArealDataManager::SharedInstance(h, c.types, c.tables, c.weights, c.cell, kNoCancel), 0) << c.what;
    EXPECT_NE(h.Get(), first.Get()) << c.what;
    // The manager must refer to the table object of its own request. That is why equal content in
    // another object is not enough to share a manager.
    EXPECT_EQ(h->GetDataSetTable(0), c.tables[0]) << c.what;
  }

  // The manager's own key holds the digests, not the identities: the twin
  // table's manager has the same key.
  ArealDataManager::Handle twin;
  ASSERT_EQ(ArealDataManager::SharedInstance(twin, {kContinuous, kContinuous}, {a_twin.get(), b.get()}, nullptr, 1.0, kNoCancel), 0);
  qe_ns::StreamSaverKeeper k1, k2;
  first->AddState(&k1);
  twin->AddState(&k2);
  EXPECT_EQ(k1.ItemCount(), 7u);  // tag, version, types, two digests, flag, cell size
  uint8_t d1[16], d2[16];
  // The kriging tests derive the names of saved search points from this same state, so tables of
  // equal content lead to the same names even across different managers.
  ASSERT_EQ(k1.getCurState(d1), 0);
  ASSERT_EQ(k2.getCurState(d2), 0);
  EXPECT_EQ(std::vector<uint8_t>(d1, d1 + 16), std::vector<uint8_t>(d2, d2 + 16));
}

TEST(ArealDataManagerTest, BuiltOnceUnderRacingThreads) {
  auto a = Blocks(0.0), b = Blocks(2.0);
  // Sized before the threads start: each thread writes its own element, and no reallocation can
  // move the elements meanwhile.
  std::vector<ArealDataManager::Handle> handles(8);
  // Starts at -1, so a thread that stored no result cannot pass for a success.
  std::vector<int> codes(8, -1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // A start barrier: no thread goes on before all eight have arrived, which makes their
      // requests meet while the manager is not built yet.
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      codes[t] = ArealDataManager::SharedInstance(handles[t], {kContinuous, kContinuous}, {a.get(), b.get()}, nullptr, 0.5,
                                                  kNoCancel);
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(codes[t], 0);
    EXPECT_EQ(handles[t].Get(), handles[0].Get());
    // The same data sets: one build.
    EXPECT_EQ(&handles[t]->GetDataSet(1), &handles[0]->GetDataSet(1));
  }
  // The eight handles are the only owners; a leftover reference from the build would show up here
  // as a higher count.
  EXPECT_EQ(handles[0].UseCount(), 8);
}

TEST(ArealDataManagerTest, GroupChecks) {
  // Its extent reaches from 0.2 to 9.2 in x, and the touching table begins exactly at 9.2.
  auto a = Blocks(0.0);
  // Extents that only touch along x = 9.2: 53.
  auto touching = qe_test::MakePolygonTable({ArealPolygon{{Rectangle(9.2, 0.0, 15.0, 4.0)}, 1, 0},
                                             ArealPolygon{{Rectangle(10.2, 4.2, 14.0, 8.0)}, 2, 0}});
  // A duplicate polygon; two small polygons whose centroids are a quarter
  // cell apart; the same a little further apart.
  auto duplicate = qe_test::MakePolygonTable({ArealPolygon{{Rectangle(0.2, 0.2, 3.2, 3.2)}, 1, 0},
                                              ArealPolygon{{Rectangle(3.2, 0.2, 6.2, 3.2)}, 2, 0},
                                              ArealPolygon{{Rectangle(0.2, 0.2, 3.2, 3.2)}, 3, 0}});
  // The two small squares have their centroids at (4.6, 1.7) and (4.6, 1.95), 0.25 apart with a
  // cell size of 1. In the next table the distance is 0.26, which is accepted.
  auto near = qe_test::MakePolygonTable({ArealPolygon{{Rectangle(0.2, 0.2, 3.2, 3.2)}, 1, 0},
                                         ArealPolygon{{Rectangle(4.5, 1.6, 4.7, 1.8)}, 2, 0},
                                         ArealPolygon{{Rectangle(4.5, 1.85, 4.7, 2.05)}, 3, 0}});
  auto apart = qe_test::MakePolygonTable({ArealPolygon{{Rectangle(0.2, 0.2, 3.2, 3.2)}, 1, 0},
                                          ArealPolygon{{Rectangle(4.5, 1.6, 4.7, 1.8)}, 2, 0},
                                          ArealPolygon{{Rectangle(4.5, 1.86, 4.7, 2.06)}, 3, 0}});
  auto constant = qe_test::MakePolygonTable({ArealPolygon{{Rectangle(0.2, 0.2, 3.2, 3.2)}, 4, 0},
                                             ArealPolygon{{Rectangle(3.2, 0.2, 6.2, 3.2)}, 4, 0}});
  // `code` is what the request returns and `error` what the finished manager reports. A request
  // with a nonzero code yields no manager, so `error` is not looked at in that case.
  struct Case {
    const char* what;
    Tables tables;
    int code;
    int error;
  };
  const Case cases[] = {
      {"touching extents", {touching.get(), a.get()}, qe_ns::kExtentsDoNotOverlap, 0},
      {"duplicate polygon", {a.get(), duplicate.get()}, 0, qe_ns::kPolygonsIndistinguishable},
      {"centroids a quarter cell apart", {near.get()}, 0, qe_ns::kPolygonsIndistinguishable},
      {"centroids further apart", {apart.get()}, 0, 0},
      {"constant values", {a.get(), constant.get()}, 0, qe_ns::kVarianceTooSmall},
  };
  for (const Case& c : cases) {
    ArealDataManager::Handle h;
    ASSERT_EQ(ArealDataManager::SharedInstance(h, Types(c.tables.size(), kContinuous), c.tables, nullptr, 1.0, kNoCancel),
              c.code)
        << c.what;
    if (c.code != 0) {
      EXPECT_EQ(h.Get(), nullptr);
      continue;
    }
    EXPECT_EQ(h->GetError(), c.error) << c.what;
    // A finished build with a soft error answers the same at once.
    ArealDataManager::Handle again;
    ASSERT_EQ(ArealDataManager::SharedInstance(again, Types(c.tables.size(), kContinuous), c.tables, nullptr, 1.0, kNoCancel),
              0);
    EXPECT_EQ(again->GetError(), c.error);
  }
  ArealDataManager::Handle h;
  // Malformed requests: one type for two tables, a null table, and a cell size of zero. The handle
  // stays empty through all three.
  EXPECT_EQ(ArealDataManager::SharedInstance(h, {kContinuous}, {a.get(), a.get()}, nullptr, 1.0, kNoCancel),
            qe_ns::kUnspecifiedError);
  EXPECT_EQ(ArealDataManager::SharedInstance(h, {kContinuous, kContinuous}, {a.get(), nullptr}, nullptr, 1.0, kNoCancel),
            qe_ns::kUnspecifiedError);
  EXPECT_EQ(ArealDataManager::SharedInstance(h, {kContinuous}, {a.get()}, nullptr, 0.0, kNoCancel), qe_ns::kGridCellTooSmall);
  EXPECT_EQ(h.Get(), nullptr);
}

TEST(ArealDataManagerTest, CancelledBuildIsBuiltByTheNextRequest) {
  auto a = Blocks(0.0);
  const volatile int32_t raised = 1;
  ArealDataManager::Handle held, h;
  // The flag is up before the build starts. The failed attempt must not leave an unfinished
  // manager under this key, or the next request, equal but for the flag, would receive it.
  EXPECT_EQ(ArealDataManager::SharedInstance(held, {kContinuous}, {a.get()}, nullptr, 0.25, raised), qe_ns::kCancelled);
  EXPECT_EQ(held.Get(), nullptr);
  ASSERT_EQ(ArealDataManager::SharedInstance(h, {kContinuous}, {a.get()}, nullptr, 0.25, kNoCancel), 0);
  EXPECT_EQ(h->GetError(), 0);
  EXPECT_EQ(h->GetnDataSets(), 1u);
}

TEST(ArealDataManagerTest, CopiesOwnTheirDataSets) {
  auto a = Blocks(0.0), b = Blocks(1.0);
  ArealDataManager::Handle h;
  ASSERT_EQ(ArealDataManager::SharedInstance(h, {kContinuous, kContinuous}, {a.get(), b.get()}, nullptr, 1.0, kNoCancel), 0);
  const auto model = qe_test::UnivariateModel(0.0, 1.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 6.0));
  // The second cache is optional and null here.
  ArealDataManager::Cache* caches[2] = {&h->GetCache(), nullptr};
  double before = 0.0;
  // Asks for record 1 of data set 0 against record 4 of data set 1, and leaves this pair in the
  // cache that is copied next.
  ASSERT_TRUE(ArealDataManager::Cache::AreaCovariance(0, 1, 1, 4, caches, model, 1.0, 0.0, before));

  auto copy = std::make_unique<ArealDataManager>(*h.Get());
  h.Reset();  // the shared manager goes with its last reference
  ASSERT_EQ(copy->GetnDataSets(), 2u);
  // The list holds pointers, so a copy has to point it at its own data sets; pointers taken over
  // from the source would dangle after the reset above.
  EXPECT_EQ(copy->GetDataSetList()[1], &copy->GetDataSet(1));
  ArealDataManager::Cache* own[2] = {&copy->GetCache(), nullptr};
  double after = 0.0, fresh = 0.0;
  ASSERT_TRUE(ArealDataManager::Cache::AreaCovariance(0, 1, 1, 4, own, model, 1.0, 0.0, after));
  EXPECT_EQ(after, before);
  ASSERT_TRUE(ArealDataManager::Cache::AreaCovariance(0, 2, 1, 5, own, model, 1.0, 0.0, fresh));  // computed from the copies
  ArealDataManager assigned;
  assigned = *copy;
  copy.reset();
  EXPECT_EQ(assigned.GetDataSet(0).GetData(3), 4.0);
  // Two pairs: (1, 4), which came with the first copy and was not counted twice when asked for
  // again, and (2, 5), computed in that copy. Both survive the assignment and the end of its
  // source.
  EXPECT_EQ(assigned.GetCache().PairCount(), 2u);
}

}  // namespace
