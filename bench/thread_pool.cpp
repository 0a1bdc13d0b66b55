// Per-task overhead of the worker pool: how fast empty tasks go through a
// task group, and how long one Run followed by Wait takes, for pools of 1, 2,
// 4, 8, 15 and 32 workers.
//
// The process-wide pool is started once with a size fixed by the machine and
// QE_SMP_MAX_THREADS, so the benchmarks use private pools of each size (the
// same worker code, started once per size and kept for the whole run).
//
//   ./build/release/bench/bench_thread_pool
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "runtime/cancel_flag.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace {

struct Empty {};
using Slot = qe_ns::TaskSlot<int64_t, Empty>;
using Group = qe_ns::ThreadTaskGroup<Slot>;

qe_ns::WorkerPool& PoolOf(uint32_t workers) {
  static std::unique_ptr<qe_ns::WorkerPool> pools[qe_ns::kMaxPoolThreads + 1];
  if (!pools[workers]) {
    pools[workers] = std::make_unique<qe_ns::WorkerPool>();
    pools[workers]->Start(workers);
  }
  return *pools[workers];
}

int32_t EmptyTask(Slot& slot, qe_ns::CancelPointer volatile&) {
  benchmark::DoNotOptimize(slot.payload);
  return 0;
}

struct EmptyTaskObject {
  int32_t Task(Slot& slot, qe_ns::CancelPointer volatile& cancel) { return EmptyTask(slot, cancel); }
};

// Batches of 1024 empty tasks, waited for together.
void BM_EmptyTaskThroughput(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  Group group(PoolOf(workers));
  EmptyTaskObject object;
  constexpr int64_t kBatch = 1024;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) group.Run(i, &object, &EmptyTaskObject::Task);
    if (group.Wait() != 0) state.SkipWithError("a task failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["workers"] = workers;
}

// One task submitted and waited for: the latency a driver pays per batch.
void BM_RunWaitLatency(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  Group group(PoolOf(workers));
  EmptyTaskObject object;
  for (auto _ : state) {
    group.Run(0, &object, &EmptyTaskObject::Task);
    if (group.Wait() != 0) state.SkipWithError("a task failed");
  }
  state.counters["workers"] = workers;
}

void WorkerCounts(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 2, 4, 8, 15, 32}) b->Arg(workers);
  b->UseRealTime();
}

BENCHMARK(BM_EmptyTaskThroughput)->Apply(WorkerCounts);
BENCHMARK(BM_RunWaitLatency)->Apply(WorkerCounts);

}  // namespace
