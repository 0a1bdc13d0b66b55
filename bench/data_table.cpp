// Record tables: reads through a cursor and direct reads (time per record),
// the content digest (bytes per second), and save sets at 10^4 and 10^7
// records. A save costs the same at both sizes (it renames the record file);
// a load reads every record once, to hash them back to their digest and
// recompute their statistics, or for point storages to hold them against
// their tree. Each load stands beside the build it replaces: filling a table
// record by record, and filling and building a planar or geodesic point
// storage; the goal is a load of 10^7 records at most a tenth of its build.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/wide_text.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/data_table.h"
#include "qeengine/runtime_services.h"

namespace {

using share_ns::DataTable;
using share_ns::DataTableStatus;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using Planar = DataTable<double, 1, 2>;

// A planar table with one value field, records (i mod 1000, i / 1000, i).
std::unique_ptr<Planar> MakeTable(int64_t n) {
  auto table = std::make_unique<Planar>();
  const Id ids[] = {FieldStorageBase::kValue};
  if (!table->Init(1, ids, nullptr) || !table->SetnRecords(n, false)) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    const double record[3] = {static_cast<double>(i % 1000), static_cast<double>(i / 1000), static_cast<double>(i)};
    if (!table->SetRecord(i, reinterpret_cast<const char*>(record))) return nullptr;
  }
  return table;
}

Planar& SharedTable(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Planar>> tables;
  auto& table = tables[n];
  if (!table) table = MakeTable(n);
  return *table;
}

void CursorRecordReads(benchmark::State& state) {
  const Planar& table = SharedTable(state.range(0));
  DataTableStatus cursor;
  table.InitStatus(cursor);
  char record[24];
  double sum = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < table.GetnRecords(); ++i) {
      table.GetRecord(i, record, cursor);
      double v;
      __builtin_memcpy(&v, record + 16, 8);
      sum += v;
    }
  }
  cursor.ReleaseFrame();
  benchmark::DoNotOptimize(sum);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(table.GetnRecords()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(CursorRecordReads)->Arg(1000000)->Unit(benchmark::kMillisecond);

void CursorCoordinateReads(benchmark::State& state) {
  const Planar& table = SharedTable(state.range(0));
  DataTableStatus cursor;
  table.InitStatus(cursor);
  double sum = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < table.GetnRecords(); ++i) {
      double xy[2];
      table.GetCoordinates(i, xy, 0, cursor);
      sum += xy[0];
    }
  }
  cursor.ReleaseFrame();
  benchmark::DoNotOptimize(sum);
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(table.GetnRecords()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(CursorCoordinateReads)->Arg(1000000)->Unit(benchmark::kMillisecond);

void DirectRecordReads(benchmark::State& state) {
  const Planar& table = SharedTable(state.range(0));
  char record[24];
  for (auto _ : state) {
    for (int64_t i = 0; i < table.GetnRecords(); ++i) table.GetRecord(i, record);
    benchmark::ClobberMemory();
  }
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(table.GetnRecords()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(DirectRecordReads)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BuildMD5(benchmark::State& state) {
  Planar& table = SharedTable(state.range(0));
  for (auto _ : state) {
    // A count change forgets the cached digest.
    table.RemoveLastRecord();
    table.AddRecord(false);
    benchmark::DoNotOptimize(table.BuildMD5(true));
  }
  state.SetBytesProcessed(state.iterations() * table.GetnRecords() * table.GetnRecordSize());
}
BENCHMARK(BuildMD5)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Save sets of this process, removed at exit.
struct SaveSetNames {
  std::vector<std::wstring> names;
  std::wstring Make(const std::string& tag) {
    names.push_back(qe_platform::FromUtf8("bench-" + tag + "-" + std::to_string(::getpid())));
    return names.back();
  }
  ~SaveSetNames() {
    const std::string folder = qe_platform::ToUtf8(GetTemporaryPath());
    for (const std::wstring& name : names) {
      for (const char* extension : {".ds00", ".ds01", ".ds02", ".ds03", ".ds28", ".ds29"}) {
        std::remove((folder + "/" + qe_platform::ToUtf8(name) + extension).c_str());
      }
    }
  }
} g_names;

void SaveSet(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::unique_ptr<Planar> table = MakeTable(n);
  const std::wstring a = g_names.Make("save-a-" + std::to_string(n));
  const std::wstring b = g_names.Make("save-b-" + std::to_string(n));
  // The first save computes the digest and finishes the record file; the
  // timed saves move the finished part between two names.
  if (!table || !table->SaveLoadFile(a.c_str(), StatusSaver::kSave)) {
    state.SkipWithError("the first save failed");
    return;
  }
  bool to_b = true;
  for (auto _ : state) {
    if (!table->SaveLoadFile((to_b ? b : a).c_str(), StatusSaver::kSave)) {
      state.SkipWithError("save failed");
      break;
    }
    to_b = !to_b;
  }
}
BENCHMARK(SaveSet)->Arg(10000)->Arg(10000000)->Unit(benchmark::kMicrosecond);

// The build a table's load replaces: n records written one by one.
void BuildTable(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<Planar> table = MakeTable(state.range(0));
    if (!table) {
      state.SkipWithError("the build failed");
      break;
    }
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BuildTable)->Arg(10000000)->Unit(benchmark::kMillisecond);

// The saved table's value statistics are computed, so a load checks them too.
void LoadSet(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::wstring name = g_names.Make("load-" + std::to_string(n));
  {
    std::unique_ptr<Planar> table = MakeTable(n);
    if (table) table->ComputeFieldStats(FieldStorageBase::kValue);
    if (!table || !table->SaveLoadFile(name.c_str(), StatusSaver::kSave)) {
      state.SkipWithError("the save failed");
      return;
    }
  }
  for (auto _ : state) {
    Planar loaded;
    if (!loaded.SaveLoadFile(name.c_str(), StatusSaver::kLoad)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded.GetnRecords());
  }
}
BENCHMARK(LoadSet)->Arg(10000)->Arg(10000000)->Unit(benchmark::kMicrosecond);

// ---- point storages ---------------------------------------------------------------

// n uniform planar points with a value field, filled and built; the value's
// statistics computed.
std::unique_ptr<qe_ns::DataStorage2D> BuildPlanar(int64_t n) {
  auto storage = std::make_unique<qe_ns::DataStorage2D>();
  const Id ids[] = {FieldStorageBase::kValue};
  if (!storage->Init(1, ids, nullptr) || !storage->SetnRecords(n, false)) return nullptr;
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> u(0, 1000);
  for (int64_t i = 0; i < n; ++i) {
    const double record[3] = {u(random), u(random), static_cast<double>(i % 977)};
    if (!storage->SetRecord(i, reinterpret_cast<const char*>(record))) return nullptr;
  }
  if (!storage->BuildNodes(nullptr) || !storage->ComputeFieldStats(FieldStorageBase::kValue)) return nullptr;
  return storage;
}

// n points spread uniformly over a sphere of the earth's size, with a value
// field, filled and built.
std::unique_ptr<qe_ns::DataStorage3DGeodesic> BuildGeodesic(int64_t n) {
  constexpr double kA = 6378137.0;
  auto storage = std::make_unique<qe_ns::DataStorage3DGeodesic>(false, kA, 0.0, -180.0, std::numbers::pi / 180,
                                                                L"Degree");
  const Id ids[] = {FieldStorageBase::kValue};
  if (!storage->Init(1, ids, nullptr) || !storage->SetnRecords(n, false)) return nullptr;
  std::mt19937_64 random(2);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int64_t i = 0; i < n; ++i) {
    const double z = u(random);
    const double angle = std::numbers::pi * u(random);
    const double r = std::sqrt(1 - z * z);
    const double record[4] = {kA * r * std::cos(angle), kA * r * std::sin(angle), kA * z,
                              static_cast<double>(i % 977)};
    if (!storage->SetRecord(i, reinterpret_cast<const char*>(record))) return nullptr;
  }
  if (!storage->BuildNodes(nullptr)) return nullptr;
  return storage;
}

template <class Storage, std::unique_ptr<Storage> (*kBuild)(int64_t)>
void BuildStorage(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<Storage> storage = kBuild(state.range(0));
    if (!storage) {
      state.SkipWithError("the build failed");
      break;
    }
    state.PauseTiming();
    storage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Storage, std::unique_ptr<Storage> (*kBuild)(int64_t)>
void LoadStorageSet(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::wstring name = g_names.Make("load-storage-" + std::to_string(n));
  {
    std::unique_ptr<Storage> storage = kBuild(n);
    if (!storage || !storage->SaveLoadFile(name.c_str(), StatusSaver::kSave)) {
      state.SkipWithError("the save failed");
      return;
    }
  }
  for (auto _ : state) {
    Storage loaded;
    if (!loaded.SaveLoadFile(name.c_str(), StatusSaver::kLoad)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded.GetnRecords());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BuildStorage<qe_ns::DataStorage2D, BuildPlanar>)
    ->Name("BuildPlanarStorage")
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(LoadStorageSet<qe_ns::DataStorage2D, BuildPlanar>)
    ->Name("LoadPlanarStorageSet")
    ->Arg(10000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BuildStorage<qe_ns::DataStorage3DGeodesic, BuildGeodesic>)
    ->Name("BuildGeodesicStorage")
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(LoadStorageSet<qe_ns::DataStorage3DGeodesic, BuildGeodesic>)
    ->Name("LoadGeodesicStorageSet")
    ->Arg(10000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
