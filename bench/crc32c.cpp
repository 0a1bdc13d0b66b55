// CRC-32C throughput of the hardware and table paths over key-sized and
// bulk buffers (bytes per second in the report).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/crc32c.h"
#include "runtime/process_values.h"

namespace {

// Times three ways of computing the same kind of checksum, each over one buffer filled before the
// timed loop, so the fill costs nothing in the report. The benchmarks differ only in the call they
// make and share this fill, whose bytes run 7, 138, 13 and repeat after 256.
std::vector<uint8_t> Buffer(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

void BM_Crc32cHardware(benchmark::State& state) {
  // Without SSE4.2 the return comes before the loop, so the instructions are not executed and the
  // run is reported as skipped.
  if (!qe_ns::CpuSse42Flag()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Each pass starts again from kCrc32cStart, so passes do not chain. DoNotOptimize keeps the
    // unused result from being dropped.
    benchmark::DoNotOptimize(qe_ns::Crc32cAppendHardware(qe_ns::kCrc32cStart, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cTable(benchmark::State& state) {
  const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qe_ns::Crc32cAppendTable(qe_ns::kCrc32cStart, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The dispatching entry point that the caches call.
void BM_Crc32cHash(benchmark::State& state) {
  const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qe_ns::Crc32cHash(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32cHardware)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32cTable)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);
// Stops at 4096 bytes, while the two paths above also run over 1 MiB.
BENCHMARK(BM_Crc32cHash)->Arg(16)->Arg(64)->Arg(4096);

}  // namespace
