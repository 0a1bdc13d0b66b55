// The empirical Bayesian prediction at a point: EbkPredictAtPoint with 1, 30
// and 300 merged models on 30 and 100 neighbours in modes 0 and 1, the
// models in groups of ten sharing one (range, shape) and differing in
// nugget and sill; and one decomposition of the same order timed in the
// same run.
//
// Goals: one decomposition per distinct (range, shape) (the counter
// decompositions equals distinctShapes), and each further model at most
// 1/10 of a decomposition (1/4 in mode 1): perModel / decomposition.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "matrix/covariance_operations.h"
#include "matrix/dense_kernels.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_unary.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/prediction_at_point.h"

namespace {

qe_ns::SharedMatrix VectorOf(qe_ns::ContextSlot& slot, const std::vector<double>& v) {
  qe_ns::SharedMatrix h;
  h.CreateVectorNode<double>(slot);
  h.Vector<double>().Resize(static_cast<uint32_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) h.Vector<double>()[static_cast<uint32_t>(i)] = v[i];
  return h;
}

void FillData(qe_ns::EBK_DataBase<double>& d, qe_ns::ContextSlot& slot, uint32_t n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  d.coordinates.CreateMatrixNode<double>(slot);
  d.coordinates.Matrix<double>().Resize(n, 2);
  std::vector<double> z(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double x = u(rng);
    const double y = u(rng);
    d.coordinates.Matrix<double>()[i][0] = x;
    d.coordinates.Matrix<double>()[i][1] = y;
    z[i] = 10.0 + std::sin(x / 30.0) + std::cos(y / 20.0);
  }
  d.values = VectorOf(slot, z);
}

std::vector<qe_ns::EbkMergedModel> Models(uint32_t count) {
  std::vector<qe_ns::EbkMergedModel> models(count);
  const float knots[7] = {8.0f, 9.0f, 9.5f, 10.0f, 10.5f, 11.0f, 12.0f};
  const float slopes[7] = {1.0f, 1.2f, 1.1f, 1.0f, 0.9f, 0.8f, 0.7f};
  const auto curve = qe_ns::FilletCurve<double>::FromFloat(qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes));
  for (uint32_t i = 0; i < count; ++i) {
    qe_ns::EbkMergedModel& m = models[i];
    m.drawIndex = i;
    m.weight = 1.0 / count;
    m.nugget = 0.01 + 0.001 * (i % 10);
    m.partialSill = 0.5 + 0.01 * (i % 10);
    m.parameterA = 20.0 + (i / 10);  // ten models per (range, shape)
    m.parameterB = 0.0;
    m.curve = curve;
  }
  return models;
}

// Args: models, neighbours, mode. Every iteration predicts a new location
// (cache misses for the location's vectors) on the same neighbourhood.
void BM_EbkPredictAtPoint(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const uint32_t n = static_cast<uint32_t>(state.range(1));
  const int32_t mode = static_cast<int32_t>(state.range(2));
  qe_ns::ContextSlotHolder holder;
  qe_ns::EBK_DataBase<double> d;
  FillData(d, holder.Slot(), n);
  const std::vector<qe_ns::EbkMergedModel> models = Models(count);
  const auto* adapter = qe_ns::DataGridAdapterFor<double>(1, 2);
  double x = 0.0;
  for (auto _ : state) {
    qe_ns::EmpiricalBayesianKrigingResults r;
    r.wantValue = r.wantStandardError = 1;
    x += 0.37;
    if (qe_ns::EbkPredictAtPoint(r, adapter, count, models.data(), d,
                                 VectorOf(holder.Slot(), {std::fmod(x, 100.0), 50.0}), mode, 6, false, false,
                                 holder) != 0) {
      state.SkipWithError("prediction failed");
    }
    benchmark::DoNotOptimize(r.value);
  }
  state.counters["decompositions"] = qe_ns::SymmetricEigenMemo<double>::TableOf(holder.Slot()).Count();
  state.counters["distinctShapes"] = (count + 9) / 10;
}
BENCHMARK(BM_EbkPredictAtPoint)->ArgsProduct({{1, 30, 300}, {30, 100}, {0, 1}})->Unit(benchmark::kMicrosecond);

// One symmetric eigen-decomposition of the order of the neighbourhood.
void BM_Decomposition(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  qe_ns::ContextSlotHolder holder;
  qe_ns::EBK_DataBase<double> d;
  FillData(d, holder.Slot(), n);
  const qe_ns::SharedMatrix lags =
      qe_ns::SharedOps::SqrtSymmetric<double>(qe_ns::SharedOps::PairwiseSquaredDistances<double>(d.coordinates));
  const qe_ns::SharedMatrix k = qe_ns::SharedOps::ExponentialModelSymmetric<double>(lags, 20.0);
  for (auto _ : state) {
    qe_ns::AlignedMatrix<double> vectors;
    qe_ns::AlignedVector<double> values;
    qe_ns::SymmetricEigen(vectors, values, k.Packed<double>());
    benchmark::DoNotOptimize(values.Data());
  }
}
BENCHMARK(BM_Decomposition)->Arg(30)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
