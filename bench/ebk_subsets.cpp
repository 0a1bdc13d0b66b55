// The subset division of empirical Bayesian kriging and the adaptive density:
// the planar division of 10^4 to 10^6 points from scratch (cold, the save
// set removed before each run) and from its save set (warm), and
// AdaptiveDensity over 10^3 to 10^5 weighted values.
//
// Goals: 10^6 points divided within 2 s on one thread; a warm load within
// 2 % of the cold division (that is, at most 2 % of its time).
//
// BM_PlanarDivisionDigest divides unshifted points once and labels the run
// with the MD5 of every saved part, so that a change meant only for speed
// can be checked to save the same bytes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/ebk/build/adaptive_density.h"
#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/subregion_keys.h"
#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/runtime_services.h"
#include "runtime/md5.h"

namespace {

using Planar = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using F = share_ns::FieldStorageBase;
constexpr uint32_t kSubsetSize = 100;

constexpr const char* kPartNames[] = {"ds00", "ds22", "ds23", "ds24", "ds25", "ds26", "ds27"};

// Uniform points, shifted by the process id (unless unsalted) so that no
// other process shares the save set.
void Fill(qe_ns::DataStorage2D& storage, int64_t n, bool salted = true) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  const double salt = salted ? 1e4 * (::getpid() % 1000) : 0.0;
  const F::eFieldID ids[] = {F::kValue};
  storage.Init(1, ids, nullptr);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = storage.AddRecord(true);
    const double p[2] = {salt + u(rng), u(rng)};
    const double v = std::sin(p[0] * 0.01) + u(rng) * 1e-3;
    storage.SetCoordinates(r, p, 0);
    storage.SetField(r, F::kValue, &v, 0);
  }
  storage.BuildNodes(nullptr);
}

// The common start of the save set's part files.
std::string SetBase(qe_ns::DataStorage2D& storage) {
  uint8_t table[16];
  storage.QueryMD5(table, true);
  qe_ns::StreamSaverKeeper keeper;
  qe_ns::AddPlanarBuildKey(keeper, table, qe_ns::PlanarSubsetCountsOf(storage.GetnRecords(), kSubsetSize, 1.0));
  std::wstring name;
  qe_ns::KeyStateName(name, keeper, L"-e1");
  return qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name) + ".";
}

void RemoveSet(qe_ns::DataStorage2D& storage) {
  const std::string base = SetBase(storage);
  for (const char* part : kPartNames) qe_platform::DeleteFile(base + part);
}

void BM_PlanarDivisionCold(benchmark::State& state) {
  qe_ns::DataStorage2D storage;
  Fill(storage, state.range(0));
  const volatile int32_t go = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveSet(storage);
    state.ResumeTiming();
    Planar division;
    if (division.Build(&storage, kSubsetSize, go, nullptr, 1.0) != 0) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(division.SubregionCount());
  }
  RemoveSet(storage);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanarDivisionCold)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PlanarDivisionWarm(benchmark::State& state) {
  qe_ns::DataStorage2D storage;
  Fill(storage, state.range(0));
  const volatile int32_t go = 0;
  RemoveSet(storage);
  {
    Planar first;
    if (first.Build(&storage, kSubsetSize, go, nullptr, 1.0) != 0) state.SkipWithError("build failed");
  }
  for (auto _ : state) {
    Planar division;
    if (division.Build(&storage, kSubsetSize, go, nullptr, 1.0) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(division.SubregionCount());
  }
  RemoveSet(storage);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanarDivisionWarm)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PlanarDivisionDigest(benchmark::State& state) {
  qe_ns::DataStorage2D storage;
  Fill(storage, state.range(0), false);
  const volatile int32_t go = 0;
  std::string label;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveSet(storage);
    state.ResumeTiming();
    Planar division;
    if (division.Build(&storage, kSubsetSize, go, nullptr, 1.0) != 0) state.SkipWithError("build failed");
    state.PauseTiming();
    label.clear();
    const std::string base = SetBase(storage);
    for (const char* part : kPartNames) {
      std::ifstream in(base + part, std::ios::binary);
      if (!in) state.SkipWithError("no part file");
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      uint8_t digest[qe_ns::Md5Context::kDigestSize];
      qe_ns::Md5(bytes.data(), bytes.size(), digest);
      char hex[2 * sizeof(digest) + 1];
      for (size_t i = 0; i < sizeof(digest); ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
      label += std::string(part) + ":" + hex + " ";
    }
    state.ResumeTiming();
  }
  RemoveSet(storage);
  state.SetLabel(label);
}
BENCHMARK(BM_PlanarDivisionDigest)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AdaptiveDensity(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::gamma_distribution<double> g(2.0, 1.0);
  std::vector<qe_ns::DensityPoint> points(static_cast<size_t>(state.range(0)));
  for (auto& p : points) p = {g(rng), 1.0 / static_cast<double>(points.size())};
  for (auto _ : state) {
    qe_ns::AdaptiveDensity density;
    if (density.Build(points, 100.0, 0.0, std::nan(""), 1.0, 0.025, nullptr) != 0) state.SkipWithError("failed");
    double sum = 0.0;
    for (int i = 0; i < 200; ++i) sum += density.Evaluate(density.Low() + i * (density.High() - density.Low()) / 199);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdaptiveDensity)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
