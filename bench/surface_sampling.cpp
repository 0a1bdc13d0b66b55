// Throughput of QueryAreaData2: lattice points predicted per second on the
// pool, for a cheap analytic surface (the driver's own overhead: task hand-off,
// statuses, filtering) and for an inverse-distance surface over a sector
// search of 10^5 points (a realistic model box), at 10^4, 10^5 and 10^6
// wanted points.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/query_area_data.h"
#include "qeengine/search_neighbours_2d.h"

namespace {

class Points final : public DataVectArr2d {
 public:
  explicit Points(size_t n) : xy_(n), v_(n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    for (size_t i = 0; i < n; ++i) xy_[i] = {u(rng), u(rng)}, v_[i] = std::sin(xy_[i][0] * 0.01) + xy_[i][1] * 0.001;
  }
  uint32_t GetCount() const override { return static_cast<uint32_t>(xy_.size()); }
  double GetValue(uint32_t i) const override { return v_[i]; }
  int GetnRecords() const override { return static_cast<int>(xy_.size()); }
  void GetLocation(int i, double* xy) const override {
    xy[0] = xy_[static_cast<size_t>(i)][0];
    xy[1] = xy_[static_cast<size_t>(i)][1];
  }
  void QueryExtent(double* x0, double* y0, double* x1, double* y1) const override {
    *x0 = 0.0, *y0 = 0.0, *x1 = 1000.0, *y1 = 1000.0;
  }

 private:
  std::vector<std::array<double, 2>> xy_;
  std::vector<double> v_;
};

// The smallest model the driver can run: a status per thread, no finder.
class BenchModel : public InWApproximator {
 public:
  explicit BenchModel(const Points* points = nullptr) : points_(points) {
    if (points_ != nullptr) {
      finder_.SetDataSet(points_, 0.0);
      if (finder_.Init() != 0) std::abort();
      NeighboursSearchParam p;
      // Four per quadrant within 15 units (about 70 points in the circle):
      // the bounded mode, as lattice points on the box's edge would make the
      // unbounded one scan the whole grid for its outward quadrants.
      p.a = p.b = 15.0;
      p.angle = 90.0;
      p.maxNeighbours = 4;
      p.sectorType = 1;
      p.searchMode = 2;
      if (finder_.SetParam(&p) != 0) std::abort();
    }
  }
  int getCurState(unsigned char (&digest)[16]) const override {
    for (auto& b : digest) b = 0;
    return 0;
  }
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override {
    return points_ != nullptr ? finder_.CreateNeighborFinderStatus() : new sb_ns::BaseClassStatus;
  }
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool) override {
    err = 0;
    if (points_ == nullptr) return std::sin(xy[0] * 0.01) * std::cos(xy[1] * 0.01);
    if (finder_.FindNeighbors(status, xy, -1, false, nullptr) != 0) return err = 2, 0.0;
    finder_.SetAtStart(status);
    double num = 0.0, den = 0.0, d;
    for (int64_t r; (r = finder_.NextNeighbour(status, &d, nullptr, nullptr)) >= 0;) {
      const double w = 1.0 / (d * d + 1e-12);
      num += w * points_->GetValue(static_cast<uint32_t>(r));
      den += w;
    }
    return den > 0.0 ? num / den : std::nan("");
  }
  int GetResultType() override { return 0; }
  int GetMinMax(double* lo, double* hi) override { return *lo = 0.0, *hi = 1.0, 0; }
  int QueryOriginalDataBox(double (*const box)[2]) const override {
    box[0][0] = box[0][1] = 0.0, box[1][0] = box[1][1] = 1000.0;
    return 0;
  }
  int FillSamples(std::vector<double>& s, unsigned, const volatile int32_t&) override { return s.clear(), 0; }

 private:
  const Points* points_;
  SearchNeighbours2D finder_;
};

void Run(benchmark::State& state, BenchModel& model) {
  const double box[2][2] = {{0.0, 0.0}, {1000.0, 1000.0}};
  const volatile int32_t cancel = 0;
  std::vector<double> values;
  int64_t points = 0;
  for (auto _ : state) {
    if (QueryAreaData2(values, box, &model, static_cast<unsigned>(state.range(0)), cancel) != 0) std::abort();
    points += static_cast<int64_t>(values.size());
  }
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

void BM_AnalyticSurface(benchmark::State& state) {
  BenchModel model;
  Run(state, model);
}

void BM_InverseDistanceSurface(benchmark::State& state) {
  static const Points* points = new Points(100000);
  static BenchModel* model = new BenchModel(points);
  Run(state, *model);
}

BENCHMARK(BM_AnalyticSurface)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InverseDistanceSurface)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
