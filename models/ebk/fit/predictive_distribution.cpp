#include "models/ebk/fit/predictive_distribution.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "qeengine/mkl_random_generator.h"
#include "qeengine/normal_distribution.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {
namespace {

// The curve's value at y, located among the knots as FilletCurve::Evaluate does.
double CurveValue(const EbkMergedModel* models, uint32_t i, double y) {
  if (models == nullptr) return y;
  double value = 0.0;
  FilletCurve<double>::Evaluate(models[i].curve, y, &value, nullptr);
  return value;
}

double CurveInverse(const EbkMergedModel* models, uint32_t i, double t) {
  return models == nullptr ? t : FilletCurve<double>::Invert(models[i].curve, t);
}

// P(X <= y) on the working scale (y already the logarithm when needed).
double CdfOnWorkingScale(uint32_t n, const EbkMixtureComponent* components, const EbkMergedModel* curves, double y) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const EbkMixtureComponent& c = components[i];
    const double t = CurveValue(curves, i, y);
    if (c.sdDistribution == 0.0) {
      // A component without spread is a point mass: (t - mean) / 0 would be
      // NaN at the mean and drop it from the sum.
      if (t >= c.mean) sum += c.weight;
      continue;
    }
    const double z = (t - c.mean) / c.sdDistribution;
    sum += c.weight * (1.0 + std::erf(z * 0.7071067811865476)) / 2.0;
  }
  return sum;
}

std::atomic<int> tableState{0};  // 0 not built, 1 building, 2 ready
StandardNormalTable tableRecord{0, 0, nullptr};

void FreeTable() {
  delete[] tableRecord.values;
  tableRecord.values = nullptr;
}

void BuildTable() {
  std::unique_ptr<float[]> values(new float[StandardNormalTable::kSize]);
  // Throws "bad allocation" or "vslNewStream" when the stream cannot open.
  IntelMKLRandomGenerator stream(StandardNormalTable::kSeed, nullptr);
  // The fill's status is not looked at: the stream opened, and the draw of
  // an open stream does not fail.
  (void)stream.vsRngGaussian(StandardNormalTable::kSize, values.get());
  tableRecord.size = StandardNormalTable::kSize;
  tableRecord.mask = StandardNormalTable::kSize - 1;
  tableRecord.values = values.release();
  std::atexit(FreeTable);
}

}  // namespace

double GaussianMixtureCdf(uint32_t n, const EbkMixtureComponent* components, bool logarithmic,
                          const EbkMergedModel* curves, double x) {
  double y = x;
  if (logarithmic) {
    if (x <= 0.0) return 0.0;
    y = std::log(x);
  }
  return CdfOnWorkingScale(n, components, curves, y);
}

double GaussianMixtureQuantile(uint32_t n, const EbkMixtureComponent* components, double p, bool logarithmic,
                               const EbkMergedModel* curves) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double z = Laplace_1(p);
  if (std::isnan(z)) return nan;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (uint32_t i = 0; i < n; ++i) {
    const double y = CurveInverse(curves, i, components[i].mean + components[i].sdDistribution * z);
    if (y < lo) lo = y;
    if (y > hi) hi = y;
  }
  // Without finite ends the bisection below would not end.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return nan;
  double m = SafeMidpoint(lo, hi);
  while (lo < m && m < hi) {
    const double f = CdfOnWorkingScale(n, components, curves, m);
    if (p <= f) {
      hi = m;
    } else {
      lo = m;
    }
    m = SafeMidpoint(lo, hi);
  }
  return logarithmic ? std::exp(m) : m;
}

const StandardNormalTable* StandardNormalTable::Instance() {
  for (;;) {
    int state = tableState.load(std::memory_order_acquire);
    if (state == 2) return &tableRecord;
    if (state == 0 && tableState.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
      try {
        BuildTable();
      } catch (...) {
        tableState.store(0, std::memory_order_release);
        return nullptr;
      }
      tableState.exchange(2, std::memory_order_acq_rel);
      return &tableRecord;
    }
    std::this_thread::yield();
  }
}

}  // namespace qe_ns
