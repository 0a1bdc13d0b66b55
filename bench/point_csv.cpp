// The host's points CSV reader over a generated file of a million rows, in
// bytes of file read per second (planar and longitude, latitude rows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "point_csv.h"

namespace {

constexpr int64_t kRows = 1000000;

// The generated file, written once per kind and removed at exit.
class GeneratedFile {
 public:
  explicit GeneratedFile(bool sphere) {
    // QE_TMP, when set, replaces the system's temporary folder. The process id in the name keeps
    // simultaneous runs from overwriting each other's file, and the suffix keeps the two kinds
    // apart within one run.
    const char* folder = std::getenv("QE_TMP");
    const std::filesystem::path base = folder != nullptr ? folder : std::filesystem::temp_directory_path().string();
    path_ = (base / ("bench-points-" + std::to_string(getpid()) + (sphere ? "-sphere" : "-plane") + ".csv")).string();
    std::string error;
    ok_ = host::WriteSyntheticPointsCsv(path_, kRows, sphere, 7, error);
    std::error_code ec;
    bytes_ = ok_ ? static_cast<int64_t>(std::filesystem::file_size(path_, ec)) : 0;
  }
  // Runs even when writing failed, so a partly written file is removed too.
  ~GeneratedFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  bool ok() const { return ok_; }
  int64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  bool ok_ = false;
  int64_t bytes_ = 0;
};

void BM_ReadPointsCsv(benchmark::State& state) {
  const bool sphere = state.range(0) != 0;
  // Static because the library calls this function several times while it settles the iteration
  // count. The first call writes both files, whichever kind it measures, and does so before the
  // timing loop.
  static GeneratedFile plane(false), globe(true);
  const GeneratedFile& file = sphere ? globe : plane;
  if (!file.ok()) {
    state.SkipWithError("cannot write the generated file");
    return;
  }
  // Kept outside the loop so that the result of the last read is still there for the rows counter.
  std::vector<host::MeasuredPoint> points;
  std::string error;
  for (auto _ : state) {
    if (!host::ReadPointsCsv(file.path(), sphere, points, error)) {
      // A failed read ends the benchmark at once, without the byte rate or the row count.
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.bytes());
  state.counters["rows"] = static_cast<double>(points.size());
}
BENCHMARK(BM_ReadPointsCsv)->ArgName("sphere")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
