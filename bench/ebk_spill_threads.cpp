// The spill store under the build's access pattern: 15 workers appending
// records of a subset's size (2 KiB) through their own slots, then 15
// readers reading records other workers wrote, 10^4 records per thread.
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/ebk/fit/thread_file_storage.h"

namespace {

constexpr int kThreads = 15;
constexpr int64_t kPerThread = 10000;
constexpr uint32_t kRecordBytes = 2048;

template <class Body>
void OnThreads(Body&& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

void BM_SpillWriteThenRead(benchmark::State& state) {
  const bool read = state.range(0) != 0;
  qe_ns::ThreadFileStorage store;
  std::vector<uint8_t> bytes(kRecordBytes, 0x5A);
  for (auto _ : state) {
    if (store.Init(kThreads * kPerThread) != 0) state.SkipWithError("init failed");
    OnThreads([&](int t) {
      for (int64_t k = 0; k < kPerThread; ++k)
        store.WriteRecord(k * kThreads + t, kRecordBytes, bytes.data(), static_cast<uint32_t>(t));
    });
    if (read) {
      OnThreads([&](int t) {
        qe_ns::ThreadFileStorage::Scratch& scratch = store.ScratchOf(static_cast<uint32_t>(t + 20));
        for (int64_t k = 0; k < kPerThread; ++k) store.ReadRecord(k * kThreads + (t + 1) % kThreads, scratch);
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread * (read ? 2 : 1));
  state.SetBytesProcessed(state.iterations() * kThreads * kPerThread * kRecordBytes * (read ? 2 : 1));
}
BENCHMARK(BM_SpillWriteThenRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
