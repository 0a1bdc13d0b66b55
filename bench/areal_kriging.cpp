// Areal kriging: warm-cache predictions per second at points, source
// polygons (left out) and target polygons, with 8, 16 and 32 neighbouring
// polygons of about 100 cells each, spherical and exponential models, on 1
// to 15 threads (each with its own status); the first prediction on a cold
// cache; Build with and without the saved search points; and the brute-force
// long-double oracle of the same point prediction.
//
// Goals: a warm point prediction at least 100x the oracle on one thread;
// 15 threads at least 6x one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "qeengine/areal_kriging.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "qeengine/polygon_table.h"
#include "support/area_covariance_oracle.h"
#include "support/areal_kriging_oracle.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"
#include "support/save_set_files.h"

namespace {

using qe_ns::ArealDataManager;
using qe_ns::ArealKriging;
using share_ns::FieldStorageBase;
const volatile int32_t kNoCancel = 0;
constexpr int kSide = 16;  // polygons per row: 256 squares of 10 x 10 cells

std::vector<qe_test::ArealPolygon> Squares(unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> value(1.0, 9.0);
  std::vector<qe_test::ArealPolygon> out;
  for (int j = 0; j < kSide; ++j)
    for (int i = 0; i < kSide; ++i)
      out.push_back({{qe_test::Rectangle(10.0 * i + 0.1, 10.0 * j + 0.1, 10.0 * i + 10.1, 10.0 * j + 10.1)},
                     value(random), 0.0});
  return out;
}

std::vector<qe_test::ArealPolygon> Targets() {
  std::vector<qe_test::ArealPolygon> out;
  for (int k = 0; k < 16; ++k) {
    const double x = 17.0 + 8.3 * k, y = 23.0 + 7.1 * k;
    out.push_back({{qe_test::Rectangle(x, y, x + 9.3, y + 8.7)}, 0.0, 0.0});
  }
  return out;
}

qe_ns::CombinedSillModels Model(int kind) {
  return qe_test::UnivariateModel(0.1, 2.0,
                                  new qe_test::IsotropicComponent(kind == 0 ? qe_ns::Spherical : qe_ns::Exponential, 60.0));
}

struct Fixture {
  std::unique_ptr<share_ns::DataTablePolygonsImpl> table;
  std::unique_ptr<share_ns::DataTablePolygonsImpl> targets;
  ArealDataManager::Handle manager;
  std::unique_ptr<ArealKriging> model;
  std::vector<qe_test::ArealPolygon> polygons;

  Fixture(int kind, int neighbours, unsigned seed) {
    polygons = Squares(seed);
    table = qe_test::MakePolygonTable(polygons);
    targets = qe_test::MakePolygonTable(Targets());
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kIncluded, FieldStorageBase::kPredicted,
                                              FieldStorageBase::kStandardError};
    targets->AddFields(3, ids, nullptr);
    ArealDataManager::SharedInstance(manager, {qe_ns::GeostatDataGrid<2>::kContinuous}, {table.get()}, nullptr, 1.0,
                                     kNoCancel);
    model = std::make_unique<ArealKriging>();
    model->dataManager = manager.Get();
    model->constrained[0] = true;
    model->sillModels = Model(kind);
    model->Build(kNoCancel);
    NeighboursSearchParam p;
    p.a = p.b = 1.0;
    p.angle = 90.0;
    p.minNeighbours = p.maxNeighbours = neighbours;
    model->SetNeighborFinderParam(0, &p);
  }
};

// One warm fixture per model kind and neighbour count, shared by the threads.
Fixture& Warm(int kind, int neighbours) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> fixtures;
  std::lock_guard<std::mutex> guard(lock);
  auto& f = fixtures[{kind, neighbours}];
  if (!f) f = std::make_unique<Fixture>(kind, neighbours, 1000u + 10u * kind + neighbours);
  return *f;
}

std::unique_ptr<share_ns::DataTable<double, 0, 2>> Rows(int64_t n) {
  auto t = std::make_unique<share_ns::DataTable<double, 0, 2>>(true);
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kIncluded, FieldStorageBase::kMeasured,
                                            FieldStorageBase::kPredicted, FieldStorageBase::kStandardError};
  t->Init(4, ids, nullptr);
  t->SetnRecords(n, true);
  return t;
}

// Arguments: place kind (0 point, 1 source polygon, 2 target polygon),
// model (0 spherical, 1 exponential), neighbours.
void BM_WarmPrediction(benchmark::State& state) {
  const int place = static_cast<int>(state.range(0));
  Fixture& f = Warm(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  ArealKriging& m = *f.model;
  auto status = std::unique_ptr<sb_ns::BaseClassStatus>(m.CreateNeighborWeightsStatus());
  auto rows = Rows(static_cast<int64_t>(f.polygons.size()));
  // A thread's own table of target polygons (rows are written).
  auto targets = std::make_unique<share_ns::DataTablePolygonsImpl>(*f.targets);
  const int64_t nPlaces = place == 2 ? 16 : 64;
  auto predict = [&](int64_t k) {
    if (place == 0) {
      const double p[2] = {5.0 + 2.37 * static_cast<double>(k), 150.0 - 1.91 * static_cast<double>(k)};
      int err = 0;
      benchmark::DoNotOptimize(m.InPointFunc(status.get(), p, err, false));
    } else if (place == 1) {
      m.DoCrossValidationPrediction(status.get(), CrossValidation::eLeaveOneOut, (k * 37) % 256, rows.get());
    } else {
      m.DoCrossValidationPrediction(status.get(), CrossValidation::eHostPolygonRows, k, targets.get());
    }
  };
  for (int64_t k = 0; k < nPlaces; ++k) predict(k);  // warm the cache and the status
  int64_t k = 0;
  for (auto _ : state) predict(k++ % nPlaces);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmPrediction)
    ->ArgNames({"place", "model", "neighbours"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {8, 16, 32}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime();

// The oracle of the same point prediction: every cell pair in long double.
void BM_OraclePoint(benchmark::State& state) {
  const int neighbours = static_cast<int>(state.range(0));
  Fixture& f = Warm(0, neighbours);
  qe_test::OracleTable table;
  table.constrained = true;
  for (const auto& p : f.polygons) {
    qe_test::OraclePolygon op;
    op.cells = qe_test::PolygonCells(p.rings, 1.0, 1.0);
    op.value = p.value;
    table.polygons.push_back(op);
  }
  const double point[2] = {81.0, 77.0};
  // The nearest polygons by their nearest cell, as the finder takes them.
  std::vector<std::pair<double, int64_t>> d;
  for (int64_t r = 0; r < static_cast<int64_t>(table.polygons.size()); ++r) {
    double best = INFINITY;
    for (const auto& c : table.polygons[static_cast<size_t>(r)].cells)
      best = std::min(best, std::hypot(c.x - point[0], c.y - point[1]));
    d.push_back({best, r});
  }
  std::sort(d.begin(), d.end());
  std::vector<qe_test::OracleNeighbour> nb;
  for (int k = 0; k < neighbours; ++k) nb.push_back({0, d[static_cast<size_t>(k)].second, 1.0});
  qe_test::OraclePlace place;
  place.point[0] = point[0];
  place.point[1] = point[1];
  const std::vector<qe_test::OracleTable> tables = {table};
  for (auto _ : state) benchmark::DoNotOptimize(qe_test::ArealKrigingOracle(f.model->sillModels, tables, nb, place));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OraclePoint)->ArgName("neighbours")->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// The first prediction of a new manager: every pair and spectrum computed.
void BM_ColdFirstPrediction(benchmark::State& state) {
  unsigned seed = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>(0, static_cast<int>(state.range(0)), seed++);
    auto status = std::unique_ptr<sb_ns::BaseClassStatus>(f->model->CreateNeighborWeightsStatus());
    const double p[2] = {81.0, 77.0};
    int err = 0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(f->model->InPointFunc(status.get(), p, err, false));
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdFirstPrediction)->ArgName("neighbours")->Arg(16)->Arg(32)->Iterations(5)->Unit(benchmark::kMillisecond);

std::wstring BuildName(const ArealDataManager& manager) {
  qe_ns::StreamSaverKeeper keeper;
  keeper.AddTag(ArealKriging::kBuildTag);
  keeper.AddByte(ArealKriging::kBuildVersion);
  manager.AddState(&keeper);
  uint8_t digest[16];
  qe_ns::MakeMD5(digest, keeper);
  return L"qe" + qe_ns::DigestToHexString(digest) + L"-a0";
}

// Build with the search points made (arg 0, the save set removed first) or
// restored (arg 1).
void BM_Build(benchmark::State& state) {
  Fixture& f = Warm(0, 16);
  const std::wstring name = BuildName(*f.manager.Get());
  for (auto _ : state) {
    state.PauseTiming();
    ArealKriging model;
    model.dataManager = f.manager.Get();
    if (state.range(0) == 0) qe_test::RemoveSaveSet(name);
    state.ResumeTiming();
    benchmark::DoNotOptimize(model.Build(kNoCancel));
  }
}
BENCHMARK(BM_Build)->ArgName("restore")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
