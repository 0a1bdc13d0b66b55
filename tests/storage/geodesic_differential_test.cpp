// The geodesic data set against brute-force chord distances on a million
// WGS 84 points (a tenth of that under the sanitizers): nearest-first
// queries with k = 15 and circle queries from several threads, then the same
// answers from a save set loaded in another process.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_storage_3d.h"
#include "support/child_process.h"
#include "support/geodesic_oracle.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::DataStorage3DGeodesic;
using qe_test::Point3;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Both counts, 24 here and 64 below, are multiples of kThreads, so every thread gets the same
// number of queries: 3 or 8.
constexpr size_t kPoints = 100000;
constexpr int kQueries = 24;
#else
constexpr size_t kPoints = 1000000;
constexpr int kQueries = 64;
#endif
constexpr int kThreads = 8;
constexpr double kDegree = std::numbers::pi / 180;

struct Query {
  Point3 centre;
  double limit;  // on the squared normalised distance
  std::vector<int64_t> circle;
  std::vector<double> nearest;  // normalised distances of the 15 nearest
};

// Runs every query on the storage from several threads, each with its own
// cursor; empty when all agree, else the first difference.
std::string RunQueries(const DataStorage3DGeodesic& storage, const std::vector<Query>& queries,
                       const std::vector<Point3>& stored) {
  // One slot per thread: a thread writes only errors[t] and returns after its first error, so no
  // lock is needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DataStorage3DGeodesic::RecordPos pos;
      // Thread t takes queries t, t + 8, t + 16 and so on; with 64 queries thread 3 runs 3, 11, up
      // to 59, and no query runs twice.
      for (size_t q = static_cast<size_t>(t); q < queries.size(); q += kThreads) {
        const Query& query = queries[q];
        // The limit 0.0 must cut nothing off here: the 15 nearest are expected however far away
        // they lie.
        storage.InitQuery(pos, -1, false, query.centre.data(), qe_test::kWgs84A, 0.0, true, 15, false);
        std::vector<double> nearest;
        double d2 = 0;
        for (int64_t r; (r = storage.NextRecord(pos, &d2, nullptr)) >= 0;) {
          // The distance is recomputed from the record's own point, and d2 must equal n * n to the
          // last bit. A plain sum of squared differences could round differently and fail.
          const double n = qe_test::NormalisedDistance(stored[static_cast<size_t>(r)], query.centre.data(),
                                                       1 / qe_test::kWgs84A);
          if (d2 != n * n) {
            errors[t] = "a nearest-first distance is not the record's";
            return;
          }
          nearest.push_back(n);
        }
        // Distances are compared rather than record numbers, because coincident points tie and may
        // come in either order.
        if (nearest != query.nearest) {
          errors[t] = "nearest-first query " + std::to_string(q) + " differs";
          return;
        }
        // The same cursor is initialised again for the second kind of query. The circle's record
        // numbers are compared as a list, so their order counts too.
        storage.InitQuery(pos, -1, false, query.centre.data(), qe_test::kWgs84A, query.limit, false, 0, false);
        std::vector<int64_t> circle;
        for (int64_t r; (r = storage.NextRecord(pos, nullptr, nullptr)) >= 0;) circle.push_back(r);
        if (circle != query.circle) {
          errors[t] = "circle query " + std::to_string(q) + " differs";
          return;
        }
      }
    });
  }
  // All threads must be joined before the slots are read, and before the locals they hold by
  // reference go away.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& error : errors) {
    if (!error.empty()) return error;
  }
  return "";
}

TEST(GeodesicDifferential, MillionWgsPointsAgainstBruteForceAndAcrossProcesses) {
  // Positions in degrees through the data set's own conversion.
  DataStorage3DGeodesic storage(false, qe_test::kWgs84A, qe_test::kWgs84E2, -180.0, kDegree, L"Degree");
  std::mt19937_64 random(20240901);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> input(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    // Every 50th point repeats the one before it (coincident runs).
    if (i % 50 == 49) {
      // The first copy is at i = 49, taken from 48, so i - 1 is always a valid index.
      input[i] = input[i - 1];
      continue;
    }
    // The arcsine spreads points evenly by area instead of crowding the poles: u = 0.5 gives
    // latitude 0 and u = 0.75 gives 30 degrees.
    const double latitude = std::asin(2 * u(random) - 1) / kDegree;
    const double longitude = 360 * u(random) - 180;
    ASSERT_TRUE(storage.Convert2Dto3D(latitude, longitude, input[i].data()));
  }
  ASSERT_TRUE(qe_test::FillPointTable(storage, input));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  // The points are read back after the build, since the expected record numbers refer to the order
  // the storage has then.
  const std::vector<Point3> stored = qe_test::ReadPoints(storage);
  const auto nodes = qe_test::ReadNodes(storage);
  const auto runs = qe_test::ReadRuns(storage);
  ASSERT_EQ(qe_test::CheckGeodesicTree(nodes, stored, runs, storage.GetSurfaceFactor()), "");
  // A million points hold 20000 copied pairs, so at least 19999 runs are required.
  EXPECT_GE(runs.size(), kPoints / 50 - 1);

  // Centres at records and anywhere; circles of 1 to 500 km. The oracle
  // scans every point once per query, spread over the threads.
  std::vector<Query> queries(kQueries);
  for (int q = 0; q < kQueries; ++q) {
    Query& query = queries[static_cast<size_t>(q)];
    if (q % 2 == 0) {
      query.centre = stored[random() % stored.size()];
    } else {
      ASSERT_TRUE(storage.Convert2Dto3D(180 * u(random) - 90, 360 * u(random) - 180, query.centre.data()));
    }
    // Sizes are spread evenly on a logarithmic scale: u = 0 gives 1000 m, u = 0.5 about 22.4 km,
    // and u near 1 almost 500 km.
    const double chord = 1000.0 * std::pow(500.0, u(random));
    query.limit = (chord / qe_test::kWgs84A) * (chord / qe_test::kWgs84A);
  }
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t q = static_cast<size_t>(t); q < queries.size(); q += kThreads) {
          Query& query = queries[q];
          qe_test::BruteAnswers answers =
              qe_test::BruteCircleAndNearest(stored, query.centre.data(), qe_test::kWgs84A, query.limit, 15);
          query.circle = std::move(answers.circle);
          query.nearest = std::move(answers.nearest);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(RunQueries(storage, queries, stored), "");

  const std::wstring name = qe_test::UniqueSaveName("differential");
  ASSERT_TRUE(storage.SaveLoadFile(name.c_str(), StatusSaver::kSave));
  const int code = qe_test::RunInChildProcess([&]() -> int {
    // Constructed without an axis or surface factor, so the values compared below have to come
    // from the save set.
    DataStorage3DGeodesic loaded;
    if (!loaded.SaveLoadFile(name.c_str(), StatusSaver::kLoad)) return 1;
    const auto loaded_nodes = qe_test::ReadNodes(loaded);
    // The sizes are compared first because memcmp reads nodes.size() entries from both arrays.
    if (loaded_nodes.size() != nodes.size() ||
        std::memcmp(loaded_nodes.data(), nodes.data(), nodes.size() * sizeof(nodes[0])) != 0) {
      return 2;
    }
    const auto loaded_runs = qe_test::ReadRuns(loaded);
    if (loaded_runs.size() != runs.size()) return 3;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (loaded_runs[i].first != runs[i].first || loaded_runs[i].end != runs[i].end) return 3;
    }
    if (qe_test::ReadPoints(loaded) != stored) return 4;
    if (loaded.GetA() != qe_test::kWgs84A || loaded.GetSurfaceFactor() != storage.GetSurfaceFactor()) return 5;
    return RunQueries(loaded, queries, stored).empty() ? 0 : 6;
  });
  // This is not an ASSERT, so the save set is removed even when the child returns a failure code.
  EXPECT_EQ(code, 0);
  qe_test::RemoveSaveSet(name);
}

}  // namespace
