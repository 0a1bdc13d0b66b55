// Speed of the typed stores: sequential scans of a file store larger than
// the frame budget against the in-memory pages and raw memory, random record
// reads below and above the budget (and the worst case of the first-in
// first-out budget, a cyclic scan of budget + 1 frames), and random reads
// from 1, 4 and 16 threads.
//
// The whole program runs at the small budget of 64 frames (64 MiB), so that
// the stores below stay within a few hundred MiB of disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qeengine/file_storage2.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "storage/page_based_array.h"

namespace {

using share_ns::FileStorage2;
using share_ns::FileStorageMode::kReadWrite;

constexpr int64_t kMiB = 1 << 20;

[[maybe_unused]] const bool g_small_budget = [] {
  qe_ns::AddressSpaceScale::ForceForTesting(1.0);
  return true;
}();

struct Record64 {
  uint64_t words[8];
};

// ---- sequential scans ------------------------------------------------------

constexpr int64_t kScanBytes = 192 * kMiB;  // three times the budget
constexpr int64_t kScanCount = kScanBytes / 8;

template <class Store>
void Fill(Store& store) {
  store.resize(kScanCount);
  for (auto it = store.begin(), end = store.end(); it != end; ++it) *it = static_cast<uint64_t>(it.position());
}

// Stores live until the program ends; their destruction deletes their
// temporary files.
template <class T>
std::unique_ptr<FileStorage2<T>> TemporaryStore() {
  auto store = std::make_unique<FileStorage2<T>>();
  store->InitFile(kReadWrite, nullptr, nullptr, nullptr);
  return store;
}

FileStorage2<uint64_t>& ScanFile() {
  static const std::unique_ptr<FileStorage2<uint64_t>> store = [] {
    auto s = TemporaryStore<uint64_t>();
    Fill(*s);
    return s;
  }();
  return *store;
}

qe_ns::page_based_array<uint64_t, 131071>& ScanPages() {
  static const std::unique_ptr<qe_ns::page_based_array<uint64_t, 131071>> store = [] {
    auto s = std::make_unique<qe_ns::page_based_array<uint64_t, 131071>>();
    Fill(*s);
    return s;
  }();
  return *store;
}

template <class Store>
void ScanRead(benchmark::State& state, const Store& store) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto it = store.begin(), end = store.end(); it != end; ++it) sum += *it;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kScanBytes);
}

template <class Store>
void ScanWrite(benchmark::State& state, Store& store) {
  uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (auto it = store.begin(), end = store.end(); it != end; ++it) *it = round;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kScanBytes);
}

void BM_SequentialReadFileStore(benchmark::State& state) { ScanRead(state, ScanFile()); }
void BM_SequentialReadPages(benchmark::State& state) { ScanRead(state, ScanPages()); }
void BM_SequentialWriteFileStore(benchmark::State& state) { ScanWrite(state, ScanFile()); }
void BM_SequentialWritePages(benchmark::State& state) { ScanWrite(state, ScanPages()); }

void BM_SequentialReadRawMemory(benchmark::State& state) {
  static std::vector<uint64_t> raw = [] {
    std::vector<uint64_t> v(static_cast<size_t>(kScanCount));
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t v : raw) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kScanBytes);
}

BENCHMARK(BM_SequentialReadFileStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadRawMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialWriteFileStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialWritePages)->Unit(benchmark::kMillisecond);

// ---- random record reads ---------------------------------------------------

// Record stores of 32 MiB (all frames fit the budget) and 256 MiB (four
// times the budget), filled once.
FileStorage2<Record64>& RecordFile(int64_t mib) {
  static std::unique_ptr<FileStorage2<Record64>> small;
  static std::unique_ptr<FileStorage2<Record64>> large;
  std::unique_ptr<FileStorage2<Record64>>& slot = mib <= 32 ? small : large;
  static std::once_flag once_small, once_large;
  std::call_once(mib <= 32 ? once_small : once_large, [&] {
    slot = TemporaryStore<Record64>();
    slot->resize(mib * kMiB / 64);
    for (auto it = slot->begin(), end = slot->end(); it != end; ++it) {
      Record64 r{};
      r.words[0] = static_cast<uint64_t>(it.position());
      *it = r;
    }
  });
  return *slot;
}

// One record per read, each through a fresh cursor: a window query and its
// release per record, as a record table's field read does.
void BM_RandomRecordRead(benchmark::State& state) {
  const FileStorage2<Record64>& store = RecordFile(state.range(0));
  std::mt19937_64 random(42 + static_cast<uint64_t>(state.thread_index()));
  std::uniform_int_distribution<int64_t> position(0, store.size() - 1);
  for (auto _ : state) {
    const Record64 r = store.GetValue(position(random));
    benchmark::DoNotOptimize(r.words[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queued_frames"] = static_cast<double>(qe_ns::GlobalMappingCache::Instance().QueuedFrames());
}
BENCHMARK(BM_RandomRecordRead)->Arg(32)->Arg(256)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RandomRecordRead)->Arg(256)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A cyclic scan, one read per frame, over the budget + range(0) frames. The
// queue holds budget + 1 frames (the budget is tested before a new frame is
// queued), so a cycle of budget + 1 frames still stays mapped; one frame
// more and, first-in first-out, every read maps a frame and unmaps the
// oldest.
void BM_CyclicScan(benchmark::State& state) {
  const int64_t frames = int64_t{qe_ns::GlobalMappingCache::Instance().Budget()} + state.range(0);
  auto store = TemporaryStore<uint64_t>();
  store->resize(frames * kMiB / 8);
  for (int64_t frame = 0; frame < frames; ++frame) store->SetValue(frame * kMiB / 8, uint64_t(frame));
  int64_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->GetValue(frame * kMiB / 8));
    frame = frame + 1 == frames ? 0 : frame + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(frames) + " frames");
}
BENCHMARK(BM_CyclicScan)->Arg(-2)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace
