// Latency of a memoised call answered from the process-wide cache: building
// the key, finding the entry, restoring the outputs and refreshing the pin,
// with 1 to 16 threads asking for the same key at once (one cache lock, one
// process-array lock).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "runtime/memoised_call.h"
#include "runtime/status_cache_query.h"

namespace {

struct Model {
  int32_t order = 2;
  double power = 2.0;
  double box[4] = {0, 0, 100, 100};
  int SaveLoad(qe_ns::StreamCursor* c, uint32_t* s, int m) {
    if (!qe_ns::SaveLoadTag("BenchModel", c, s, m)) return qe_ns::kStreamMismatch;
    if (int code = qe_ns::SaveLoadInt32(order, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadDouble(power, c, s, m)) return code;
    return qe_ns::SaveLoadDoubles(4, box, c, s, m);
  }
};

int Call(Model& model, double& result) {
  int32_t code = 0;
  return qe_ns::RunMemoised(
      nullptr, qe_ns::kGpi2CalculateCVAll, code,
      [&](qe_ns::StatusCacheQuery& query) {
        query.Input().AddMember(&model, &Model::SaveLoad);
        query.Output().AddDoubleRef(&result);
      },
      [&] {
        result = 1.25;
        return 0;
      },
      [&] {});
}

void BM_StatusCacheHit(benchmark::State& state) {
  Model model;
  double result = 0;
  Call(model, result);  // stored and pinned (keep 8) before timing
  for (auto _ : state) {
    benchmark::DoNotOptimize(Call(model, result));
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_StatusCacheHit)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
