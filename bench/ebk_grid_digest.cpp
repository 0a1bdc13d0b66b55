// Empirical Bayesian kriging: a digest of every bit of a grid of predictions
// and standard errors, to show that a change keeps (or by how much it moves)
// what the model computes. Not a timing.
//
//   QE_SMP_MAX_THREADS=W bench_ebk_grid_digest [grid threads] [values file]
//
// builds 10^4 points (as bench_ebk_build does) with kind 2, kind 6 and the
// empirical transformation, kind 5 with the log transformation and trend
// order 1, and kind 8 with trend order 1 on the pool's W workers, predicts a 40 x 40
// grid of predictions and standard errors of each on the given number of
// threads (default 1), and prints one FNV-1a digest per model. With a values
// file the doubles are also written there (model by model, predictions
// then standard errors, row by row), to compare two libraries' values. With
// QE_DIGEST_KEEP set the temporary folder (with the saved "-e1" and "-e2"
// files) is kept and its name printed.
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ebk_bench_data.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/neighbour_finder_param.h"

namespace {

using Field = share_ns::FieldStorageBase;
constexpr int kSide = 40;

using bench_ebk::Configure;
using bench_ebk::MakeData;
using bench_ebk::PredictGrid;


uint64_t Fnv(const std::vector<double>& values) {
  uint64_t h = 1469598103934665603ull;
  for (double v : values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t threads = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1u;
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-ebk-digest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("QE_TMP", pattern.c_str(), 1);
  std::unique_ptr<qe_ns::DataStorage2D> data = MakeData(10000, 7);
  if (data == nullptr) return 1;
  std::vector<double> all;
  // kind, transformation, trend order
  const int32_t cases[4][3] = {{2, 0, 0}, {6, 1, 0}, {5, 2, 1}, {8, 0, 1}};
  for (const auto& c : cases) {
    qe_ns::EmpiricalBayesianKriging_2D model;
    Configure(model, c[0], c[1], c[2]);
    const volatile int32_t noCancel = 0;
    if (int code = model.Build(data.get(), noCancel, nullptr); code != 0) {
      std::fprintf(stderr, "kind %d: the build failed with code %d\n", c[0], code);
      return 1;
    }
    std::vector<double> values(2 * kSide * kSide);
    model.m_nOutputType = qe_ns::EmpiricalBayesianKriging_2D::kOutputPrediction;
    if (PredictGrid(model, threads, kSide, values.data()) != 0) return 1;
    model.m_nOutputType = qe_ns::EmpiricalBayesianKriging_2D::kOutputStandardError;
    if (PredictGrid(model, threads, kSide, values.data() + kSide * kSide) != 0) return 1;
    std::printf("kind %d transformation %d order %d: %016llx\n", c[0], c[1], c[2],
                static_cast<unsigned long long>(Fnv(values)));
    all.insert(all.end(), values.begin(), values.end());
  }
  if (argc > 2) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(all.data(), sizeof(double), all.size(), out) != all.size()) return 1;
    std::fclose(out);
  }
  if (std::getenv("QE_DIGEST_KEEP") != nullptr) {
    std::printf("folder %s\n", pattern.c_str());
  } else {
    std::error_code error;
    std::filesystem::remove_all(pattern, error);
  }
  return 0;
}
