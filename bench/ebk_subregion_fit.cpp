// The empirical Bayesian fit of one subset: EbkFitSubregion for kinds 2, 6
// and 8 with and without a transformation (n = 100 points, M = 100
// simulations), its eigen-decompositions and objective calls, the cost of a
// cached objective evaluation beside one decomposition of the same order,
// and the fit on 1 and 15 threads at once.
//
// Goals: one decomposition per distinct parameter point (decompositions ==
// distinctPoints), a cached evaluation at most 1/20 of a decomposition, and
// 15 workers at least 12 times the throughput of one.
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "matrix/dense_kernels.h"
#include "matrix/covariance_operations.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_unary.h"
#include "matrix/log_bins.h"
#include "models/ebk/fit/fit_objective.h"
#include "models/ebk/fit/lattice_search.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/model_expressions.h"
#include "models/ebk/fit/whitening.h"

namespace {

using qe_ns::EbkVariogramKind;

constexpr uint32_t kPoints = 100;

struct Points {
  std::vector<float> xy;
  std::vector<float> values;
};

Points MakePoints(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-5.0, 5.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  Points p;
  for (uint32_t i = 0; i < kPoints; ++i) {
    const double x = u(rng);
    const double y = u(rng);
    p.xy.push_back(static_cast<float>(x));
    p.xy.push_back(static_cast<float>(y));
    p.values.push_back(static_cast<float>(10.0 + std::sin(x * 0.3) + std::cos(y * 0.2) + noise(rng)));
  }
  return p;
}

// A subset with a constant mean, as the build task prepares it.
class Subset {
 public:
  Subset(qe_ns::ContextSlot& slot, const Points& p)
      : whitening_(slot, qe_ns::DataGridAdapterFor<float>(1, 2)) {
    data_.coordinates.CreateMatrixNode<float>(slot);
    data_.coordinates.Matrix<float>().Resize(kPoints, 2);
    for (uint32_t i = 0; i < 2 * kPoints; ++i) data_.coordinates.Matrix<float>().Values()[i] = p.xy[i];
    data_.values.CreateVectorNode<float>(slot);
    data_.values.Vector<float>().Assign(kPoints, p.values.data());
    qe_ns::WhitenByEigen<float>(whitening_, data_.coordinates, qe_ns::SharedMatrix(), 1000.0f);
  }
  qe_ns::EBK_DataBase<float>& Data() { return data_; }
  const qe_ns::WhiteningState<float>& Whitening() const { return whitening_; }

 private:
  qe_ns::EBK_DataBase<float> data_;
  qe_ns::WhiteningState<float> whitening_;
};

EbkVariogramKind<float> KindRecord(int32_t kind) {
  return EbkVariogramKind<float>::Make(kind, std::numeric_limits<float>::quiet_NaN(), 0.5f);
}

int FitOnce(qe_ns::ContextSlot& slot, const Points& p, int32_t kind, int32_t mode, uint32_t m,
            uint32_t* decompositions) {
  Subset subset(slot, p);
  qe_ns::EbkSubregionModels<float> models(slot, false, mode);
  qe_ns::LogBinTable bins;
  const int code = qe_ns::EbkFitSubregion(models, bins, m, m, subset.Data(), subset.Whitening(), mode, slot, nullptr,
                                          1.0, KindRecord(kind));
  // Counted while the subset lives: its decompositions are still cached.
  if (decompositions != nullptr) *decompositions = qe_ns::SymmetricEigenMemo<float>::TableOf(slot).Count();
  return code;
}

// Counts the objective's calls and the distinct parameter points of one
// search of the real data.
struct Counting {
  explicit Counting(qe_ns::LatticeObjectiveContext* c) : context(c) {}
  qe_ns::LatticeObjectiveContext* context;
  uint64_t calls = 0;
  std::set<std::pair<float, float>> points;

  static int Objective(qe_ns::MantissaExponent& value, qe_ns::EbkModelFit& record, const int32_t* point,
                       void* self, qe_ns::CancelPointer cancel) {
    Counting& c = *static_cast<Counting*>(self);
    ++c.calls;
    const int code = qe_ns::EbkLatticeObjective(value, record, point, c.context, cancel);
    // Rejected transform points carry no parameters (NaN).
    if (!value.IsZero() && !std::isnan(record.parameterA)) {
      c.points.insert({record.parameterA, std::isnan(record.parameterB) ? -1.0f : record.parameterB});
    }
    return code;
  }
};

void BM_FitSubregion(benchmark::State& state) {
  const int32_t kind = static_cast<int32_t>(state.range(0));
  const int32_t mode = static_cast<int32_t>(state.range(1));
  const Points p = MakePoints(7);
  uint32_t decompositions = 0;
  for (auto _ : state) {
    qe_ns::ContextSlotHolder holder;  // a fresh slot: nothing cached from earlier runs
    if (FitOnce(holder.Slot(), p, kind, mode, 100, &decompositions) != 0) state.SkipWithError("fit failed");
  }
  state.counters["decompositions"] = decompositions;
  // The search of the real data alone, with its objective counted.
  qe_ns::ContextSlotHolder holder;
  Subset subset(holder.Slot(), p);
  const auto k = KindRecord(kind);
  qe_ns::LatticeObjectiveContext context;
  qe_ns::LatticeAxis axes[8];
  int n = 0;
  if (mode != 0) {
    context.transformAxis = 0;
    for (int i = 0; i < 3; ++i) axes[n++] = qe_ns::LatticeAxis{0, -7, 7, -4, 4, 4};
  }
  if (kind == 2) {
    context.powerAxis = n;
    axes[n++] = qe_ns::LatticeAxis{0, 0, 24, 0, 24, 2};
  } else {
    int32_t lo = 0;
    int32_t mid = 0;
    int32_t hi = 0;
    bool ok = false;
    const auto d = qe_ns::SharedOps::SqrtSymmetric<float>(
        qe_ns::SharedOps::PairwiseSquaredDistances<float>(subset.Data().coordinates));
    qe_ns::MatrixOperationCache::DistanceExponentRange<float>(ok, lo, mid, hi, d, 4.328085f, holder.Slot());
    context.rangeAxis = n;
    axes[n++] = qe_ns::LatticeAxis{0, lo, hi, lo, hi, 2};
  }
  if (kind == 8) {
    context.secondAxis = n;
    axes[n++] = qe_ns::LatticeAxis{0, 0, 10, 0, 10, 2};
  }
  context.data = &subset.Data();
  context.whitening = &subset.Whitening();
  context.kindRecord = &k;
  Counting counting{&context};
  qe_ns::EbkModelFit fit;
  qe_ns::RunLatticeSearch(fit, axes, n, &Counting::Objective, &counting, nullptr);
  state.counters["objectiveCalls"] = static_cast<double>(counting.calls);
  state.counters["distinctPoints"] = static_cast<double>(counting.points.size());
  state.counters["searchDecompositions"] = qe_ns::SymmetricEigenMemo<float>::TableOf(holder.Slot()).Count();
}
BENCHMARK(BM_FitSubregion)
    ->ArgsProduct({{2, 6, 8}, {0, 1}})
    ->ArgNames({"kind", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One decomposition of the order of the subset, uncached.
void BM_Decomposition(benchmark::State& state) {
  qe_ns::ContextSlotHolder holder;
  Subset subset(holder.Slot(), MakePoints(9));
  const auto g = qe_ns::BuildModelCovariance(subset.Data().coordinates, qe_ns::SharedMatrix(),
                                             EbkVariogramKind<float>::Make(6, 3.0f, 0.5f));
  for (auto _ : state) {
    qe_ns::AlignedMatrix<float> v;
    qe_ns::AlignedVector<float> w;
    qe_ns::SymmetricEigen(v, w, g.Packed<float>());
    benchmark::DoNotOptimize(w.Data());
  }
}
BENCHMARK(BM_Decomposition)->Unit(benchmark::kMicrosecond);

// An objective evaluation whose decomposition is cached: the projection and
// the condition-number search alone.
void BM_CachedEvaluation(benchmark::State& state) {
  qe_ns::ContextSlotHolder holder;
  Subset subset(holder.Slot(), MakePoints(9));
  const auto k = EbkVariogramKind<float>::Make(6, 3.0f, 0.5f);
  qe_ns::EbkModelFit record;
  qe_ns::MantissaExponent value;
  qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), nullptr, k, nullptr);
  for (auto _ : state) {
    qe_ns::EbkEvaluateModelPoint(value, record, subset.Data(), subset.Whitening(), nullptr, k, nullptr);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CachedEvaluation)->Unit(benchmark::kMicrosecond);

// Every thread fits its own subset on its own slot; compare the item rates
// of 1 and 15 threads.
void BM_FitThreads(benchmark::State& state) {
  const Points p = MakePoints(11 + static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    qe_ns::ContextSlotHolder holder;
    if (FitOnce(holder.Slot(), p, 6, 0, 20, nullptr) != 0) state.SkipWithError("fit failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FitThreads)->Threads(1)->Threads(15)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
