// Areal data: the lag distribution of a pair of polygons by the FFT
// correlation against a direct count over all cell pairs, polygon
// covariances by distances against moments on a warm cache, the manager's
// build of 10^4 polygons, and the disk use of the cache.
//
// Goals (one run): the FFT pair at least 20x the direct count at 128^2
// cells; moments at least 10x distances.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qeengine/areal_data_manager.h"
#include "qeengine/geostat2_convolution_cache.h"
#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/polygon_table.h"
#include "tests/support/reference_covariance_components.cpp"

namespace {

using Cache = qe_ns::Geostat2ConvolutionCache<float>;
const volatile int32_t kNoCancel = 0;

struct Square {
  double x0, y0, side;
};

std::unique_ptr<share_ns::DataTablePolygonsImpl> Squares(const std::vector<Square>& squares) {
  using share_ns::FieldStorageBase;
  auto table = std::make_unique<share_ns::DataTablePolygonsImpl>();
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kValue};
  if (!table->Init(1, ids, nullptr) || !table->InitStorages()) return nullptr;
  auto& vertices = table->EditVertices();
  auto& rings = table->EditRingStarts();
  auto& polygons = table->EditPolygonStarts();
  double value = 0.0;
  for (const Square& s : squares) {
    const share_ns::PolygonPoint ring[5] = {
        {s.x0, s.y0}, {s.x0 + s.side, s.y0}, {s.x0 + s.side, s.y0 + s.side}, {s.x0, s.y0 + s.side}, {s.x0, s.y0}};
    for (const auto& p : ring) vertices.push_back(p);
    rings.push_back(vertices.size());
    polygons.push_back(rings.size() - 1);
    const int64_t r = table->AddRecord(true);
    value += 1.0;
    if (r < 0 || !table->SetField(r, FieldStorageBase::kValue, &value)) return nullptr;
  }
  return table;
}

// Two squares of n x n cells, the second shifted by a third of a side.
struct Pair {
  std::unique_ptr<share_ns::DataTablePolygonsImpl> table;
  qe_ns::Geostat2DataFromPolygons data;
  explicit Pair(int64_t n) {
    const double side = static_cast<double>(n);
    table = Squares({{0.5, 0.5, side}, {0.5 + side / 3.0, 0.5 + side / 5.0, side}});
    const double sizes[2] = {1.0, 1.0};
    data.Build(0, qe_ns::GeostatDataGrid<2>::kContinuous, table.get(), nullptr, sizes, kNoCancel);
  }
};

void BM_PairByFft(benchmark::State& state) {
  Pair pair(state.range(0));
  Cache cache;
  Cache* caches[2] = {&cache, nullptr};
  int64_t bytes = 0;
  for (auto _ : state) {
    // Cold: spectra and records computed anew each time.
    state.PauseTiming();
    cache.Reset({&pair.data}, nullptr);
    state.ResumeTiming();
    qe_ns::ConvolutionPairEntry entry;
    if (!Cache::FindOrComputePair(caches, 0, 0, 0, 1, entry)) state.SkipWithError("pair failed");
    benchmark::DoNotOptimize(entry);
    bytes = cache.StoredBytes();
  }
  state.counters["cache_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PairByFft)->Arg(8)->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

// The same counts by visiting every pair of inside cells.
void BM_PairByDirectCount(benchmark::State& state) {
  Pair pair(state.range(0));
  const int64_t n = state.range(0);
  std::vector<int64_t> box[2];
  for (int64_t r = 0; r < 2; ++r) {
    int64_t b[2][2];
    pair.data.QueryBox(r, b);
    box[r] = {b[0][0], b[0][1], b[1][0], b[1][1]};
  }
  for (auto _ : state) {
    std::vector<double> mask[2];
    for (int r = 0; r < 2; ++r) {
      mask[r].resize(static_cast<size_t>((box[r][2] - box[r][0]) * (box[r][3] - box[r][1])));
      pair.data.QueryMask(0, r, mask[r].data());
    }
    const int64_t side = 2 * n - 1;
    std::vector<double> counts(static_cast<size_t>(side * side), 0.0);
    const int64_t wa = box[0][2] - box[0][0], wb = box[1][2] - box[1][0];
    for (size_t a = 0; a < mask[0].size(); ++a) {
      if (mask[0][a] <= 0.0) continue;
      const int64_t ax = static_cast<int64_t>(a) % wa, ay = static_cast<int64_t>(a) / wa;
      for (size_t b = 0; b < mask[1].size(); ++b) {
        if (mask[1][b] <= 0.0) continue;
        const int64_t kx = ax - static_cast<int64_t>(b) % wb + n - 1, ky = ay - static_cast<int64_t>(b) / wb + n - 1;
        counts[static_cast<size_t>(ky * side + kx)] += mask[0][a] * mask[1][b];
      }
    }
    benchmark::DoNotOptimize(counts.data());
  }
}
BENCHMARK(BM_PairByDirectCount)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

// A warm pair of 64^2-cell squares: the spherical model of range 40 on the
// moment path (isotropic component) and the distance path (the same model
// as an anisotropic component with equal ranges).
void BM_AreaCovariance(benchmark::State& state) {
  const bool moments = state.range(0) == 1;
  Pair pair(64);
  Cache cache;
  cache.Reset({&pair.data}, nullptr);
  Cache* caches[2] = {&cache, nullptr};
  qe_ns::CovarianceModelComponent* component =
      moments ? static_cast<qe_ns::CovarianceModelComponent*>(new qe_test::IsotropicComponent(qe_ns::Spherical, 40.0))
              : new qe_test::AnisotropicComponent(qe_ns::Spherical, 40.0, 40.0, 0.0);
  const auto model = qe_test::UnivariateModel(0.0, 1.0, component);
  double c = 0.0;
  if (!Cache::AreaCovariance(0, 0, 0, 1, caches, model, 1.0, 0.0, c)) state.SkipWithError("pair failed");
  for (auto _ : state) {
    Cache::AreaCovariance(0, 0, 0, 1, caches, model, 1.0, 0.0, c);
    benchmark::DoNotOptimize(c);
  }
  qe_ns::ConvolutionPairEntry entry;
  Cache::FindOrComputePair(caches, 0, 0, 0, 1, entry);
  state.counters["distances"] = static_cast<double>(entry.distances[1] - entry.distances[0]);
  state.SetLabel(moments ? "moments" : "distances");
}
BENCHMARK(BM_AreaCovariance)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The manager's build of a 100 x 100 block of squares (about 16 cells each),
// a new cell size each round so that every round builds.
void BM_ManagerBuild(benchmark::State& state) {
  std::vector<Square> squares;
  for (int j = 0; j < 100; ++j)
    for (int i = 0; i < 100; ++i) squares.push_back({4.0 * i + 0.1, 4.0 * j + 0.1, 4.0});
  auto table = Squares(squares);
  double cell = 1.0;
  for (auto _ : state) {
    qe_ns::ArealDataManager::Handle manager;
    cell *= 1.0 + 1e-9;
    const int code = qe_ns::ArealDataManager::SharedInstance(manager, {qe_ns::GeostatDataGrid<2>::kContinuous},
                                                             {table.get()}, nullptr, cell, kNoCancel);
    if (code != 0 || manager->GetError() != 0) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ManagerBuild)->Unit(benchmark::kMillisecond);

}  // namespace
