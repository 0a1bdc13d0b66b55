// Speed of the conversion onto an int32 lattice against loading its stored
// result: 10^6 points and 10^5 segments, each converted from scratch (the
// stored set removed first) and loaded from the set a conversion saved.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/runtime_services.h"
#include "storage/data_storage_converter.h"

namespace {

// Times ConvertData in two situations: with no stored set on disk, and with one already there. The
// sources are built once, on first use, and shared by the convert and load benchmarks. Convert
// deletes the stored files before each timed call; Load makes sure they exist, times the calls
// that find them, then deletes them. Setup and teardown of the converters stay outside the clock.
const qe_ns::DataStorage2D& Points() {
  static const auto points = [] {
    auto p = std::make_unique<qe_ns::DataStorage2D>();
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
    if (!p->Init(1, ids, nullptr)) std::abort();
    // The fixed seed gives the same points on every run, so a set left by an earlier run could
    // match; hence the removal before each timed conversion.
    std::mt19937_64 random(10);
    std::uniform_real_distribution<double> u(0, 1000);
    for (int i = 0; i < 1000000; ++i) {
      const int64_t r = p->AddRecord(true);
      const double xy[2] = {u(random), u(random)};
      p->SetCoordinates(r, xy, 0);
    }
    if (!p->BuildNodes(nullptr)) std::abort();
    return p;
  }();
  return *points;
}

const qe_ns::FeatureStorage2D& Segments() {
  static const auto segments = [] {
    auto s = std::make_unique<qe_ns::FeatureStorage2D>();
    if (!s->Init(0, nullptr, nullptr)) std::abort();
    std::mt19937_64 random(11);
    // Starts reach 50 beyond the lattice box and ends lie within 20 of them on each axis. A start
    // at x = -10 can cross the edge, while one at x = -50 stays outside.
    std::uniform_real_distribution<double> u(-50, 1050);
    std::uniform_real_distribution<double> step(-20, 20);
    for (int i = 0; i < 100000; ++i) {
      const int64_t r = s->AddRecord(true);
      const double a[2] = {u(random), u(random)};
      const double b[2] = {a[0] + step(random), a[1] + step(random)};
      s->SetCoordinates(r, a, 0);
      s->SetCoordinates(r, b, 1);
    }
    if (!s->BuildNodes(nullptr)) std::abort();
    return s;
  }();
  return *segments;
}

template <class C>
void SetLattice(C& c) {
  c.box[0] = 0;
  c.box[1] = 0;
  c.box[2] = 1000;
  c.box[3] = 1000;
  // 1048576 steps per unit over a side of 1000 give 1048576000, which fits an int32. cellSize is
  // the reciprocal, exact for a power of two; change both together.
  c.scale = 1 << 20;
  c.cellSize = 1.0 / c.scale;
}

// The converter must already have its lattice set, as the one that converts does, so that both
// refer to the same stored set.
template <class C>
void RemoveSet(const C& c, const typename C::Source& source) {
  uint8_t digest[16];
  std::wstring name;
  if (source.QueryMD5(digest, true) != 0 || c.SaveName(digest, name) != 0) std::abort();
  const std::string base = qe_platform::ToUtf8(GetTemporaryPath()) + "/" + qe_platform::ToUtf8(name);
  // Results are ignored, since on a first run there may be nothing to delete.
  for (const char* part : {".ds00", ".ds01", ".ds02", ".ds03"}) qe_platform::DeleteFile(base + part);
}

template <class C>
void Convert(benchmark::State& state, const typename C::Source& source) {
  const volatile int32_t go = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<C>();
    SetLattice(*c);
    RemoveSet(*c, source);
    state.ResumeTiming();
    if (c->ConvertData(source, &go) != 0) state.SkipWithError("conversion failed");
    state.PauseTiming();
    // Destroyed while the clock is stopped, so releasing the converted data is not counted.
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * source.GetnRecords());
}

template <class C>
void Load(benchmark::State& state, const typename C::Source& source) {
  const volatile int32_t go = 0;
  {
    // Leaves a stored set behind, whether it converts or finds one from before. The inner scope
    // ends this converter before timing starts.
    C first;
    SetLattice(first);
    if (first.ConvertData(source, &go) != 0) state.SkipWithError("conversion failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A new converter for each pass holds no data from the one before.
    auto c = std::make_unique<C>();
    SetLattice(*c);
    state.ResumeTiming();
    if (c->ConvertData(source, &go) != 0) state.SkipWithError("load failed");
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * source.GetnRecords());
  C last;
  SetLattice(last);
  RemoveSet(last, source);  // the library never removes them
}

// The second template argument matches the coordinate pairs per record: 1 for points, 2 for
// segments.
void BM_ConvertPoints(benchmark::State& state) { Convert<share_ns::DataStorageConverter<double, 1>>(state, Points()); }
void BM_LoadPoints(benchmark::State& state) { Load<share_ns::DataStorageConverter<double, 1>>(state, Points()); }
void BM_ConvertSegments(benchmark::State& state) {
  Convert<share_ns::DataStorageConverter<double, 2>>(state, Segments());
}
void BM_LoadSegments(benchmark::State& state) { Load<share_ns::DataStorageConverter<double, 2>>(state, Segments()); }

// Fixed counts keep the library from calling the function repeatedly to find one, which would
// repeat the untimed setup.
BENCHMARK(BM_ConvertPoints)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadPoints)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ConvertSegments)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadSegments)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
