// Kriging per prediction: building the cokriging system from buffered
// neighbours and solving it, for 16, 64 and 256 neighbours per variable,
// spherical, exponential and K-Bessel covariances, a point against a 4 x 4
// block, and one variable against four (cokriging). Goal: K-Bessel at most
// 3 times spherical at 16 and 64 neighbours (BM_Prediction, and per pair
// BM_PairCovariance).
//
// BM_Solve times the solve alone on one filled system: ours (the covariance
// block factored, the unbiasedness row bordered on, one right-hand side),
// bare LAPACK dpotrf + dpotrs of the covariance block, and our plain
// factorisation at every size, and ours factored and solved in one pass (as
// a new system of fewer than 48 data is); BM_SolveAgainstLapack times ours and LAPACK
// side by side at 64 and 256 neighbours and reports the ratio (goal: at most
// 1.5).
//
// BM_GridAgainstGstat predicts a 300 x 300 grid from 10^5 points with the 16
// nearest neighbours (ordinary kriging, exponential with nugget) on one
// thread and, when Rscript with gstat is installed, times gstat's krige on the
// same data and grid (only the krige call; loading R is not counted). The
// counters show both times and their ratio (goal: ours at least 20 times
// faster per core). BM_GridAgainstGstat searches with the library's point
// storage (nearest first, as the storage-based finders do); BM_Grid also
// shows a plain bucket grid of the benchmark's own. The kriging counters
// repeat the predictions from the neighbour lists found, so they show the
// kriging alone. BM_GridPredictor predicts the same grid through the
// exported predictor (qe_ns::Kriging2D with its storage finder and a value
// modificator), the whole road of a host's request; BM_GridAgainstGstat
// reports its time and speed-up beside the kernel's.
//
// BM_IdleAfterGrid predicts the grid through the predictor on all workers of
// the process's pool, then lets the process wait and reports its processor
// time (user + system, /proc/self/stat) over 5 s from one second after the
// work, as a share of one core (goal: below 1 %).
//
//   ./build/release/bench/bench_kriging
//   ./build/release/bench/bench_kriging --benchmark_filter=Grid
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/kriging/kriging_solver.h"
#include "models/kriging/kriging_system.h"
#include "platform/blas.h"
#include "models/kriging/bessel_scale.h"
#include "runtime/matern_order_table.h"
#include "runtime/thread_task_group.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/kriging2d.h"
#include "models/kriging/trend_basis.h"
// The reference host components, compiled into this program.
#include "tests/support/reference_covariance_components.cpp"

namespace {

using qe_ns::KrigingDatum;

struct Pt {
  double x, y, z;
};

// A bucket grid over [0, size]^2 for k-nearest queries.
class BucketGrid {
 public:
  BucketGrid(const std::vector<Pt>& points, double size, int cells)
      : points_(points), size_(size), cells_(cells), buckets_(static_cast<size_t>(cells) * cells) {
    for (size_t i = 0; i < points.size(); ++i) buckets_[Cell(points[i].x, points[i].y)].push_back(i);
  }

  // The k nearest points, nearest first.
  void Nearest(double x, double y, size_t k, std::vector<std::pair<double, size_t>>* out) const {
    out->clear();
    const double cell = size_ / cells_;
    const int cx = Clamp(static_cast<int>(x / cell));
    const int cy = Clamp(static_cast<int>(y / cell));
    for (int ring = 0; ring < cells_; ++ring) {
      for (int iy = cy - ring; iy <= cy + ring; ++iy) {
        for (int ix = cx - ring; ix <= cx + ring; ++ix) {
          if (std::max(std::abs(ix - cx), std::abs(iy - cy)) != ring) continue;
          if (ix < 0 || iy < 0 || ix >= cells_ || iy >= cells_) continue;
          for (size_t i : buckets_[static_cast<size_t>(iy) * cells_ + ix]) {
            const double d2 = (points_[i].x - x) * (points_[i].x - x) + (points_[i].y - y) * (points_[i].y - y);
            if (out->size() < k) {
              out->emplace_back(d2, i);
              std::push_heap(out->begin(), out->end());
            } else if (d2 < out->front().first) {
              std::pop_heap(out->begin(), out->end());
              out->back() = {d2, i};
              std::push_heap(out->begin(), out->end());
            }
          }
        }
      }
      // Everything within ring * cell of the query's cell has been seen.
      const double reach = ring * cell;
      if (out->size() == k && out->front().first <= reach * reach) break;
    }
    std::sort_heap(out->begin(), out->end());
  }

 private:
  size_t Cell(double x, double y) const {
    const double cell = size_ / cells_;
    return static_cast<size_t>(Clamp(static_cast<int>(y / cell))) * cells_ + Clamp(static_cast<int>(x / cell));
  }
  int Clamp(int c) const { return c < 0 ? 0 : (c >= cells_ ? cells_ - 1 : c); }

  const std::vector<Pt>& points_;
  double size_;
  int cells_;
  std::vector<std::vector<size_t>> buckets_;
};

std::vector<Pt> RandomPoints(size_t n, double size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, size);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<Pt> points;
  points.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = std::round(u(rng) * 1024.0) / 1024.0;
    const double y = std::round(u(rng) * 1024.0) / 1024.0;
    const double z = std::round((std::sin(x / 40.0) + std::cos(y / 55.0) + noise(rng)) * 1024.0) / 1024.0;
    points.push_back({x, y, z});
  }
  return points;
}

// The predictor's side of a kernel call.
struct Model {
  qe_ns::CombinedSillModels sills;
  int32_t order[4] = {1, 1, 1, 1};
  int32_t terms[4] = {1, 1, 1, 1};
  int32_t offset[5] = {0, 1, 2, 3, 4};
  double stdDev[4] = {1, 1, 1, 1};
  qe_ns::KrigingSystemModel view;

  Model(qe_ns::CombinedSillModels s, uint32_t variables) : sills(std::move(s)) {
    view.sills = &sills;
    view.nVariables = variables;
    view.trendOrder = order;
    view.trendTermCount = terms;
    view.trendOffset = offset;
    view.variableStdDev = stdDev;
    view.minimumVariance = 1e-14;
    view.generation = qe_ns::NextKrigingModelGeneration();
  }
};

qe_ns::CombinedSillModels MakeSills(int32_t kind, uint32_t variables, double range) {
  qe_ns::CovarianceModelComponent* component =
      kind == qe_ns::KBessel ? static_cast<qe_ns::CovarianceModelComponent*>(
                                   new qe_test::IsotropicComponent(qe_ns::KBessel, range, 1.5))
                             : new qe_test::IsotropicComponent(kind, range);
  double nugget[16] = {};
  double sills[16] = {};
  for (uint32_t i = 0; i < variables; ++i) {
    for (uint32_t j = 0; j < variables; ++j) {
      nugget[i * variables + j] = i == j ? 0.2 : 0.0;
      sills[i * variables + j] = i == j ? 1.0 : 0.6;
    }
  }
  return qe_test::MultivariateModel(variables, nugget, sills, component, 0.0);
}

// System build and solve for one prediction, cycling over 64 prepared
// neighbourhoods.
void BM_Prediction(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const int32_t kind = static_cast<int32_t>(state.range(1));
  const int32_t block = static_cast<int32_t>(state.range(2));
  const uint32_t variables = static_cast<uint32_t>(state.range(3));
  const double size = 1000.0;
  const Model model(MakeSills(kind, variables, 150.0), variables);

  std::vector<std::vector<KrigingDatum>> sites;
  std::vector<std::pair<double, double>> where;
  std::vector<std::vector<Pt>> sets;
  for (uint32_t v = 0; v < variables; ++v) sets.push_back(RandomPoints(20000, size, 100 + v));
  std::vector<BucketGrid> grids;
  for (uint32_t v = 0; v < variables; ++v) grids.emplace_back(sets[v], size, 70);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(100.0, 900.0);
  std::vector<std::pair<double, size_t>> found;
  for (int s = 0; s < 64; ++s) {
    const double x = u(rng);
    const double y = u(rng);
    std::vector<KrigingDatum> data;
    for (uint32_t v = 0; v < variables; ++v) {
      grids[v].Nearest(x, y, k, &found);
      for (const auto& f : found) {
        KrigingDatum d;
        d.record = static_cast<int64_t>(f.second);
        d.x = sets[v][f.second].x;
        d.y = sets[v][f.second].y;
        d.rx = d.x - x;
        d.ry = d.y - y;
        d.value = sets[v][f.second].z;
        d.variable = static_cast<int32_t>(v);
        data.push_back(d);
      }
    }
    sites.push_back(std::move(data));
    where.emplace_back(x, y);
  }

  qe_ns::KrigingWorkspace work;
  const double step[2] = {2.5, 2.5};
  const int32_t count[2] = {block, block};
  size_t next = 0;
  for (auto _ : state) {
    const auto& site = sites[next];
    qe_ns::CoKrigingPredictionParameters p;
    p.x = where[next].first;
    p.y = where[next].second;
    const double origin[2] = {p.x - (block - 1) * step[0] / 2, p.y - (block - 1) * step[1] / 2};
    p.blockOrigin = origin;
    p.blockStep = step;
    p.blockCount = count;
    work.data.assign(site.begin(), site.end());
    const int code = qe_ns::CalculateCoKriging(work, model.view, p);
    if (code != 0) {
      state.SkipWithError("kriging failed");
      break;
    }
    benchmark::DoNotOptimize(p.prediction);
    benchmark::DoNotOptimize(p.standardError);
    next = (next + 1) % sites.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(kind == qe_ns::KBessel ? "K-Bessel" : kind == qe_ns::Exponential ? "exponential" : "spherical") +
                 (block > 1 ? ", 4x4 block" : ", point") + (variables > 1 ? ", 4 variables" : ", 1 variable"));
}

BENCHMARK(BM_Prediction)
    ->ArgNames({"neighbours", "kind", "block", "variables"})
    ->ArgsProduct({{16, 64, 256}, {qe_ns::Spherical}, {1}, {1}})
    ->ArgsProduct({{16, 64, 256}, {qe_ns::Exponential}, {1}, {1}})
    ->ArgsProduct({{16, 64, 256}, {qe_ns::KBessel}, {1}, {1}})
    ->ArgsProduct({{16, 64, 256}, {qe_ns::Spherical}, {4}, {1}})
    ->ArgsProduct({{16, 64}, {qe_ns::Spherical}, {1}, {4}})
    ->Unit(benchmark::kMicrosecond);

// One covariance of a pair of data, as the matrix fill asks for it (the
// model's components through CombinedSillModels), over lags up to 1.5
// ranges: spherical, exponential and K-Bessel (order 1.5, from its table);
// "definition" evaluates the K-Bessel correlation from Boost's K_nu for
// every pair, as before the tables.
void BM_PairCovariance(benchmark::State& state) {
  const int32_t kind = static_cast<int32_t>(state.range(0));
  const bool definition = state.range(1) != 0;
  const double range = 150.0;
  const qe_ns::CombinedSillModels sills = MakeSills(kind, 1, range);
  std::vector<std::pair<double, double>> lags;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.06 * range, 1.06 * range);
  for (int i = 0; i < 1024; ++i) lags.emplace_back(u(rng), u(rng));
  const double a = qe_ns::KBesselScaleFactor(1.5);
  size_t next = 0;
  double sum = 0.0;
  for (auto _ : state) {
    const double lag[2] = {lags[next].first, lags[next].second};
    if (definition) {
      const double h = std::sqrt(lag[0] * lag[0] + lag[1] * lag[1]) / range;
      sum += 0.2 * (h == 0.0) + qe_ns::MaternCorrelationDefinition(a * h, 1.5);
    } else {
      sum += sills.Covariance(0, 0, lag, qe_ns::NuggetOptionMicroScale, 0.0);
    }
    next = (next + 1) & 1023;
  }
  benchmark::DoNotOptimize(sum);
  state.SetLabel(definition ? "K-Bessel from the definition"
                            : kind == qe_ns::KBessel ? "K-Bessel" : kind == qe_ns::Exponential ? "exponential" : "spherical");
}

BENCHMARK(BM_PairCovariance)
    ->ArgNames({"kind", "definition"})
    ->Args({qe_ns::Spherical, 0})
    ->Args({qe_ns::Exponential, 0})
    ->Args({qe_ns::KBessel, 0})
    ->Args({qe_ns::KBessel, 1})
    ->Unit(benchmark::kNanosecond);

// The ordinary kriging system of one neighbourhood of k data (exponential
// with nugget), filled by the kernel: the matrix (k + 1 rows) and the
// right-hand side.
struct FilledSystem {
  qe_ns::KrigingWorkspace work;
  uint32_t n = 0;

  explicit FilledSystem(size_t k) : model_(MakeSills(qe_ns::Exponential, 1, 150.0), 1) {
    const std::vector<Pt> points = RandomPoints(20000, 1000.0, 100);
    const BucketGrid grid(points, 1000.0, 70);
    std::vector<std::pair<double, size_t>> found;
    grid.Nearest(500.0, 500.0, k, &found);
    for (const auto& f : found) {
      KrigingDatum d;
      d.record = static_cast<int64_t>(f.second);
      d.x = points[f.second].x;
      d.y = points[f.second].y;
      d.rx = d.x - 500.0;
      d.ry = d.y - 500.0;
      d.value = points[f.second].z;
      work.data.push_back(d);
    }
    qe_ns::CoKrigingPredictionParameters p;
    p.x = p.y = 500.0;
    if (qe_ns::CalculateCoKriging(work, model_.view, p) != 0) std::abort();
    n = static_cast<uint32_t>(work.nData);
  }

 private:
  Model model_;
};

// The solve alone on the same matrices: ours (the covariance block
// factored, the unbiasedness row bordered on, one right-hand side) against a
// bare LAPACK dpotrf + dpotrs of the covariance block (one right-hand side,
// no trend), both from a copy of the matrix; "plain" is our own
// factorisation at any size, as used below KrigingSolver::kLapackFactorFrom.
void BM_Solve(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const int method = static_cast<int>(state.range(1));
  const FilledSystem system(k);
  const uint32_t n = system.n;
  const double* const* a = system.work.matrix;
  qe_ns::KrigingSolver solver;
  std::vector<double> x(n + 1);
  std::vector<double> factor(static_cast<size_t>(n) * n);
  std::vector<double> inverse(n);
  std::vector<double> multipliers(n);
  for (auto _ : state) {
    if (method == 3) {
      if (solver.FactorAndSolve(a, n, 1, system.work.rhs, x.data()) != 0) {
        state.SkipWithError("solve failed");
        break;
      }
    } else if (method == 0) {
      if (solver.FactorCovariance(a, n) != 0 || solver.FactorTrend(a, 1) != 0) {
        state.SkipWithError("solve failed");
        break;
      }
      solver.Solve(system.work.rhs, x.data());
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = 0; j < n; ++j) factor[static_cast<size_t>(i) * n + j] = a[i][j];
      }
      if (method == 1) {
        for (uint32_t i = 0; i < n; ++i) x[i] = system.work.rhs[i];
        const int32_t size = static_cast<int32_t>(n);
        if (qe_platform::LapackCholesky(size, factor.data(), size) != 0 ||
            qe_platform::LapackCholeskySolve(size, 1, factor.data(), size, x.data(), size) != 0) {
          state.SkipWithError("dpotrf failed");
          break;
        }
      } else if (qe_ns::KrigingSolver::FactorInPlace(factor.data(), n, n, inverse.data(), multipliers.data()) != 0) {
        state.SkipWithError("factorisation failed");
        break;
      }
    }
    benchmark::DoNotOptimize(x.data());
    benchmark::DoNotOptimize(factor.data());
  }
  state.SetLabel(method == 0   ? "ours"
                 : method == 1 ? "dpotrf+dpotrs"
                 : method == 2 ? "plain factorisation only"
                               : "ours, factored and solved in one");
}

BENCHMARK(BM_Solve)
    ->ArgNames({"neighbours", "method"})
    ->ArgsProduct({{16, 32, 48, 64, 128, 256}, {0, 1, 2}})
    ->ArgsProduct({{16, 32}, {3}})
    ->Unit(benchmark::kMicrosecond);

constexpr const char* kRscript = "/usr/bin/Rscript";

bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  return std::system("/usr/bin/Rscript -e 'suppressMessages(library(gstat))' >/dev/null 2>&1") == 0;
}

// gstat's krige on the same data and grid; seconds of the krige call, or a
// negative value when it could not run.
double GstatSeconds(const std::vector<Pt>& points, int grid, double spacing, double first) {
  char folder[] = "/tmp/qe-bench-gstat-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return -1.0;
  const std::string base(folder);
  {
    std::ofstream out(base + "/data.txt");
    out << "x y z\n";
    char line[128];
    for (const Pt& p : points) {
      std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", p.x, p.y, p.z);
      out << line;
    }
  }
  {
    std::ofstream r(base + "/run.R");
    r << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
      << "d <- read.table('" << base << "/data.txt', header = TRUE); coordinates(d) <- ~x+y\n"
      << "g <- expand.grid(x = " << first << " + (0:" << grid - 1 << ") * " << spacing << ", y = " << first
      << " + (0:" << grid - 1 << ") * " << spacing << "); coordinates(g) <- ~x+y\n"
      << "m <- vgm(1, 'Exp', 150/3, nugget = 0.2)\n"
      << "t <- system.time(p <- krige(z ~ 1, d, g, m, nmax = 16, debug.level = 0))\n"
      << "writeLines(sprintf('%.6f', t[['elapsed']]), '" << base << "/time.txt')\n";
  }
  const std::string command = std::string(kRscript) + " " + base + "/run.R >/dev/null 2>&1";
  double seconds = -1.0;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(base + "/time.txt");
    in >> seconds;
  }
  std::system(("rm -rf " + base).c_str());
  return seconds;
}

struct GridSetup {
  static constexpr int kGrid = 300;
  static constexpr double kSize = 1000.0;
  const double spacing = kSize / kGrid;
  const double first = spacing / 2;
  const std::vector<Pt> points = RandomPoints(100000, kSize, 42);
  const BucketGrid buckets{points, kSize, 158};
  const Model model{MakeSills(qe_ns::Exponential, 1, 150.0), 1};
  // The same points in the library's point storage (in memory), searched
  // nearest first as the storage-based neighbour finders do; original[r] is
  // the point behind record r (the build reorders the records), and
  // byRecord[r] that point itself: a host keeps its values with the
  // storage's records, so neighbours that lie together are read together.
  std::unique_ptr<qe_ns::DataStorage2D> storage;
  std::vector<size_t> original;
  std::vector<Pt> byRecord;

  GridSetup() {
    storage = std::make_unique<qe_ns::DataStorage2D>(true);
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kValue};
    storage->Init(1, ids, nullptr);
    storage->SetnRecords(static_cast<int64_t>(points.size()), false);
    for (size_t i = 0; i < points.size(); ++i) {
      const double record[3] = {points[i].x, points[i].y, static_cast<double>(i)};
      storage->SetRecord(static_cast<int64_t>(i), reinterpret_cast<const char*>(record));
    }
    if (!storage->BuildNodes(nullptr)) std::abort();
    original.resize(points.size());
    for (size_t r = 0; r < points.size(); ++r) {
      double record[3];
      storage->GetRecord(static_cast<int64_t>(r), reinterpret_cast<char*>(record));
      original[r] = static_cast<size_t>(record[2]);
    }
    byRecord.resize(points.size());
    for (size_t r = 0; r < points.size(); ++r) byRecord[r] = points[original[r]];
  }

  // The k nearest records by the storage's nearest-first query, as
  // (squared distance, point index) with the record in the high bits.
  void StorageNearest(qe_ns::DataStorage2D::RecordPos& pos, double x, double y, int k,
                      std::vector<std::pair<double, size_t>>* out) const {
    out->clear();
    const double centre[2] = {x, y};
    storage->InitQuery(pos, -1, false, centre, 1.0, 0.0, true, k, false);
    double d = 0.0;
    double offsets[2];
    for (int64_t r; (r = storage->NextRecord(pos, &d, offsets)) >= 0;) out->emplace_back(d, static_cast<size_t>(r));
  }
};

// FNV-1a over the bytes of the values' bits, in order: any change of a
// predicted bit by a faster fill, solve or search shows in the hash.
uint64_t HashBits(const std::vector<double>& values) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (double v : values) {
    uint64_t word;
    std::memcpy(&word, &v, sizeof word);
    for (int b = 0; b < 8; ++b) {
      hash ^= (word >> (8 * b)) & 0xFF;
      hash *= 0x100000001B3ull;
    }
  }
  return hash;
}

// The bits of the 300 x 300 grid's predictions and standard errors (the
// kernel path with the storage's search, in grid order) and of the
// predictor's predictions: the benchmarks fail when they change.
constexpr uint64_t kKernelGridBits = 0x1B077FE9A2585E49ull;
constexpr uint64_t kPredictorGridBits = 0x56B07FCEFB3E1676ull;

// Labels the benchmark with the hash, or fails it when the hash is not the
// pinned one.
bool SameGridBits(benchmark::State& state, const char* what, uint64_t bits, uint64_t pinned) {
  char text[96];
  if (bits == pinned) {
    std::snprintf(text, sizeof text, "%s bits %016llx", what, static_cast<unsigned long long>(bits));
    state.SetLabel(text);
    return true;
  }
  std::snprintf(text, sizeof text, "the %s grid's bits changed: %016llx", what, static_cast<unsigned long long>(bits));
  state.SkipWithError(text);
  return false;
}

// Predicts the whole grid on this thread; the seconds taken (search and
// kriging), and in *krigingSeconds the kriging alone (the same predictions
// from neighbour lists found beforehand). Negative on failure. *bits: the
// hash of the predictions and standard errors, the same in both passes (0
// when they differ).
double OursGridSeconds(const GridSetup& g, bool useStorage, double* checksum, double* krigingSeconds,
                       uint64_t* bits) {
  const int n = GridSetup::kGrid;
  // Both passes' predictions and standard errors, hashed after the clocks.
  std::vector<double> values[2];
  for (auto& v : values) v.reserve(2 * static_cast<size_t>(n) * n);
  std::vector<double>* out = &values[0];
  // Room for every list before the clock starts: keeping them for the
  // second pass allocates nothing in the first.
  std::vector<std::vector<std::pair<double, size_t>>> lists(static_cast<size_t>(n) * n,
                                                            std::vector<std::pair<double, size_t>>(16));
  auto predict = [&](qe_ns::KrigingWorkspace& work, int ix, int iy,
                     const std::vector<std::pair<double, size_t>>& found) {
    qe_ns::CoKrigingPredictionParameters p;
    p.x = g.first + ix * g.spacing;
    p.y = g.first + iy * g.spacing;
    work.data.clear();
    const std::vector<Pt>& points = useStorage ? g.byRecord : g.points;
    for (const auto& f : found) {
      const Pt& at = points[f.second];
      KrigingDatum d;
      d.record = static_cast<int64_t>(f.second);
      d.x = at.x;
      d.y = at.y;
      d.rx = d.x - p.x;
      d.ry = d.y - p.y;
      d.value = at.z;
      work.data.push_back(d);
    }
    if (qe_ns::CalculateCoKriging(work, g.model.view, p) != 0) return false;
    *checksum += p.prediction + p.standardError;
    out->push_back(p.prediction);
    out->push_back(p.standardError);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  {
    qe_ns::KrigingWorkspace work;
    qe_ns::DataStorage2D::RecordPos pos;
    for (int iy = 0; iy < n; ++iy) {
      for (int ix = 0; ix < n; ++ix) {
        const double x = g.first + ix * g.spacing;
        const double y = g.first + iy * g.spacing;
        // Found straight into the node's list, kept for the second pass.
        std::vector<std::pair<double, size_t>>& found = lists[static_cast<size_t>(iy) * n + ix];
        if (useStorage) {
          g.StorageNearest(pos, x, y, 16, &found);
        } else {
          g.buckets.Nearest(x, y, 16, &found);
        }
        if (!predict(work, ix, iy, found)) return -1.0;
      }
    }
  }
  const auto middle = std::chrono::steady_clock::now();
  out = &values[1];
  {
    qe_ns::KrigingWorkspace work;
    const auto again = std::chrono::steady_clock::now();
    for (int iy = 0; iy < n; ++iy) {
      for (int ix = 0; ix < n; ++ix) {
        if (!predict(work, ix, iy, lists[static_cast<size_t>(iy) * n + ix])) return -1.0;
      }
    }
    *krigingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
  }
  const uint64_t first = HashBits(values[0]);
  *bits = first == HashBits(values[1]) ? first : 0;
  return std::chrono::duration<double>(middle - start).count();
}

// The grid's values as the predictor reads them: record r of the storage is
// point original[r].
class GridValues final : public qe_ns::DataModificator {
 public:
  explicit GridValues(const GridSetup& g) : g_(g) {}
  void AddState(qe_ns::StreamSaverKeeper*) const override {}
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return static_cast<int64_t>(g_.points.size()); }
  double GetValue(int64_t record) const override { return g_.byRecord[static_cast<size_t>(record)].z; }
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const GridSetup& g_;
};

// The exported predictor over the grid's data: ordinary kriging with the
// 16 nearest neighbours.
struct GridPredictor {
  qe_ns::DataModificatorsManager manager;
  qe_ns::Kriging2D model;
  bool ready = false;

  explicit GridPredictor(const GridSetup& g) {
    manager.AddDataSet(g.storage.get());
    manager.AddDataLayer(new GridValues(g));
    model.dataManager = &manager;
    model.sillModels = g.model.sills;
    model.outputFlags = 16;
    if (model.PrepareDataForResult() != 0) return;
    NeighboursSearchParam search;
    search.a = search.b = 1e9;
    search.minNeighbours = search.maxNeighbours = 16;
    ready = model.SetNeighborFinderParam(0, &search) == 0;
  }

  // Row iy of the grid with a status of the caller's; false on failure.
  // With values, the predictions are appended to it.
  bool PredictRow(const GridSetup& g, sb_ns::BaseClassStatus* status, int iy, double* checksum,
                  std::vector<double>* values = nullptr) {
    for (int ix = 0; ix < GridSetup::kGrid; ++ix) {
      const double xy[2] = {g.first + ix * g.spacing, g.first + iy * g.spacing};
      int err = 0;
      const double value = model.InPointFunc(status, xy, err, false);
      if (err != 0) return false;
      *checksum += value;
      if (values != nullptr) values->push_back(value);
    }
    return true;
  }
};

// The grid through the exported predictor on this thread: seconds, or a
// negative value on failure; *bits, the hash of the predictions.
double PredictorGridSeconds(const GridSetup& g, double* checksum, uint64_t* bits) {
  GridPredictor p(g);
  if (!p.ready) return -1.0;
  std::unique_ptr<sb_ns::BaseClassStatus> status(p.model.CreateNeighborWeightsStatus());
  std::vector<double> values;
  values.reserve(static_cast<size_t>(GridSetup::kGrid) * GridSetup::kGrid);
  const auto start = std::chrono::steady_clock::now();
  for (int iy = 0; iy < GridSetup::kGrid; ++iy) {
    if (!p.PredictRow(g, status.get(), iy, checksum, &values)) return -1.0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *bits = HashBits(values);
  return seconds;
}

const GridSetup& Grid() {
  static const GridSetup* setup = new GridSetup();
  return *setup;
}

// Ours alone, repeated: the steady per-prediction cost.
void BM_Grid(benchmark::State& state) {
  const GridSetup& g = Grid();
  const bool useStorage = state.range(0) != 0;
  double checksum = 0.0;
  double seconds = 0.0;
  double kriging = 0.0;
  uint64_t bits = 0;
  for (auto _ : state) {
    seconds = OursGridSeconds(g, useStorage, &checksum, &kriging, &bits);
    if (seconds < 0) {
      state.SkipWithError("kriging failed");
      return;
    }
  }
  benchmark::DoNotOptimize(checksum);
  // The bucket grid finds the same neighbours in another order when
  // distances tie, so only the storage's search is pinned.
  if (useStorage && !SameGridBits(state, "kernel", bits, kKernelGridBits)) return;
  state.counters["us_per_prediction"] = seconds * 1e6 / (GridSetup::kGrid * GridSetup::kGrid);
  state.counters["kriging_us_per_prediction"] = kriging * 1e6 / (GridSetup::kGrid * GridSetup::kGrid);
}

BENCHMARK(BM_Grid)->ArgName("storage")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GridPredictor(benchmark::State& state) {
  const GridSetup& g = Grid();
  double checksum = 0.0;
  double seconds = 0.0;
  uint64_t bits = 0;
  for (auto _ : state) {
    seconds = PredictorGridSeconds(g, &checksum, &bits);
    if (seconds < 0) {
      state.SkipWithError("prediction failed");
      return;
    }
  }
  benchmark::DoNotOptimize(checksum);
  if (!SameGridBits(state, "predictor", bits, kPredictorGridBits)) return;
  state.counters["us_per_prediction"] = seconds * 1e6 / (GridSetup::kGrid * GridSetup::kGrid);
}

BENCHMARK(BM_GridPredictor)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GridAgainstGstat(benchmark::State& state) {
  const GridSetup& g = Grid();
  double checksum = 0.0;
  double oursSeconds = 0.0;
  double kriging = 0.0;
  uint64_t bits = 0;
  // With the library's own point storage doing the search.
  for (auto _ : state) oursSeconds = OursGridSeconds(g, true, &checksum, &kriging, &bits);
  benchmark::DoNotOptimize(checksum);
  if (oursSeconds < 0) {
    state.SkipWithError("kriging failed");
    return;
  }
  if (!SameGridBits(state, "kernel", bits, kKernelGridBits)) return;
  state.counters["ours_s"] = oursSeconds;
  state.counters["ours_kriging_s"] = kriging;
  state.counters["us_per_prediction"] = oursSeconds * 1e6 / (GridSetup::kGrid * GridSetup::kGrid);
  uint64_t predictorBits = 0;
  const double predictorSeconds = PredictorGridSeconds(g, &checksum, &predictorBits);
  if (predictorSeconds > 0 && !SameGridBits(state, "predictor", predictorBits, kPredictorGridBits)) return;
  if (predictorSeconds > 0) state.counters["predictor_s"] = predictorSeconds;
  if (HaveGstat()) {
    const double gstat = GstatSeconds(g.points, GridSetup::kGrid, g.spacing, g.first);
    if (gstat > 0) {
      state.counters["gstat_s"] = gstat;
      state.counters["speedup"] = gstat / oursSeconds;
      if (predictorSeconds > 0) state.counters["predictor_speedup"] = gstat / predictorSeconds;
    }
  }
}

BENCHMARK(BM_GridAgainstGstat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

namespace {

// User plus system time of the whole process so far, from /proc/self/stat
// (fields 14 and 15, in clock ticks); negative when unreadable.
double ProcessCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return -1.0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // The text after the name starts with field 3.
  for (int k = 3; k <= 15 && (fields >> field); ++k) {
    if (k == 14) user = std::stoull(field);
    if (k == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using RowSlot = qe_ns::TaskSlot<int32_t, sb_ns::BaseClassStatus>;

// The 300 x 300 grid through the predictor on all workers of the process's
// pool, one task per row; then the process waits: its processor time over
// 5 s from one second after the work, as a share of one core (goal: below
// 1 %). Covers the pool's idle workers and OpenBLAS's threads.
void BM_IdleAfterGrid(benchmark::State& state) {
  const GridSetup& g = Grid();
  GridPredictor p(g);
  if (!p.ready) {
    state.SkipWithError("prediction failed");
    return;
  }
  double gridSeconds = 0.0;
  uint32_t workers = 0;
  for (auto _ : state) {
    std::vector<double> sums(qe_ns::kMaxPoolThreads, 0.0);
    std::atomic<bool> failed{false};
    auto row = [&](RowSlot& slot, qe_ns::CancelPointer volatile&) -> int32_t {
      if (!slot.state) slot.state.reset(p.model.CreateNeighborWeightsStatus());
      double sum = 0.0;
      if (!p.PredictRow(g, slot.state.get(), slot.payload, &sum)) failed = true;
      return 0;
    };
    const auto start = std::chrono::steady_clock::now();
    {
      qe_ns::ThreadTaskGroup<RowSlot> group;
      workers = group.ThreadCount();
      for (int32_t iy = 0; iy < GridSetup::kGrid; ++iy) group.Run(iy, row);
      group.Wait();
    }
    gridSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) {
      state.SkipWithError("prediction failed");
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double after = ProcessCpuSeconds();
  state.counters["workers"] = workers;
  state.counters["grid_s"] = gridSeconds;
  if (before >= 0.0 && after >= 0.0) state.counters["idle_cpu_percent"] = (after - before) / 5.0 * 100.0;
}

BENCHMARK(BM_IdleAfterGrid)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The solve of BM_Solve at 64 and 256 data, ours and bare dpotrf + dpotrs
// timed side by side in one run: the ratio ours / LAPACK (goal: at most 1.5).
void BM_SolveAgainstLapack(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const FilledSystem system(k);
  const uint32_t n = system.n;
  const double* const* a = system.work.matrix;
  const int32_t size = static_cast<int32_t>(n);
  qe_ns::KrigingSolver solver;
  std::vector<double> x(n + 1);
  std::vector<double> factor(static_cast<size_t>(n) * n);
  double ours = 0.0;
  double lapack = 0.0;
  for (auto _ : state) {
    // Alternating rounds, so that both see the same load.
    for (int round = 0; round < 2; ++round) {
      const int repeats = k > 100 ? 5 : 50;
      auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) {
        if (solver.FactorCovariance(a, n) != 0 || solver.FactorTrend(a, 1) != 0) {
          state.SkipWithError("solve failed");
          return;
        }
        solver.Solve(system.work.rhs, x.data());
        benchmark::DoNotOptimize(x.data());
      }
      auto middle = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) {
        for (uint32_t i = 0; i < n; ++i) {
          for (uint32_t j = 0; j < n; ++j) factor[static_cast<size_t>(i) * n + j] = a[i][j];
          x[i] = system.work.rhs[i];
        }
        if (qe_platform::LapackCholesky(size, factor.data(), size) != 0 ||
            qe_platform::LapackCholeskySolve(size, 1, factor.data(), size, x.data(), size) != 0) {
          state.SkipWithError("dpotrf failed");
          return;
        }
        benchmark::DoNotOptimize(x.data());
      }
      auto end = std::chrono::steady_clock::now();
      ours += std::chrono::duration<double>(middle - start).count() / repeats;
      lapack += std::chrono::duration<double>(end - middle).count() / repeats;
    }
  }
  state.counters["ours_us"] = benchmark::Counter(ours * 1e6 / 2, benchmark::Counter::kAvgIterations);
  state.counters["lapack_us"] = benchmark::Counter(lapack * 1e6 / 2, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ours / lapack;
}

BENCHMARK(BM_SolveAgainstLapack)->ArgName("neighbours")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
