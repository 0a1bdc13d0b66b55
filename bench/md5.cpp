// MD5 throughput (bytes per second in the report), and the state digest of a
// typical model key.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/md5.h"

namespace {

void BM_Md5(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 1);
  uint8_t digest[16];
  for (auto _ : state) {
    qe_ns::Md5(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A keeper like the ones that name shared computations: a tag, a version,
// a table digest and a few parameters.
void BM_KeeperDigest(benchmark::State& state) {
  qe_ns::StreamSaverKeeper keeper;
  const uint8_t table_digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const double box[4] = {0.0, 0.0, 1000.0, 1000.0};
  keeper.AddTag("DataStorageConverter::ConvertData");
  keeper.AddByte(2);
  keeper.AddDigest(table_digest);
  keeper.AddDouble4(box);
  keeper.AddDouble(1.0);
  keeper.AddDouble(25.0);
  uint8_t digest[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(keeper.getCurState(digest));
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_KeeperDigest);

}  // namespace
