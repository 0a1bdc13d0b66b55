#include "transform/kernel_mixture_table.h"

#include <algorithm>
#include <cmath>

#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"
#include "transform/chord_fit.h"
#include "transform/transform_constants.h"

namespace qe_ns {

namespace {

// Bounds of the searches: far beyond what a mixture of finite kernels needs.
constexpr int kMaxRangeSteps = 10000;
constexpr size_t kMaxBreakpoints = 1000000;
constexpr int kMaxStepTrials = 100000;
// The largest deviation from a chord accepted, in probability.
constexpr double kChordTolerance = 5e-5;

}  // namespace

int KernelIntervalTest(const GaussianKernels* kernels, size_t count, double xLo, double xHi, bool* accepted) {
  *accepted = false;
  const double fLo = KernelMixtureCdf(kernels, count, xLo);
  const double fHi = KernelMixtureCdf(kernels, count, xHi);
  const double d = fHi - fLo;
  if (d > 0.01) return kSuccess;
  if (d <= 5e-5) {
    *accepted = true;
    return kSuccess;
  }
  const double yLo = Laplace_1(fLo);
  const double yHi = Laplace_1(fHi);
  if (!std::isfinite(yLo) || !std::isfinite(yHi)) return kUnspecifiedError;
  bool scoreAxis = false;
  if (int code = ChordFitTest(&kStandardNormalKernel, 1, yLo, fLo, yHi, fHi, scoreAxis)) return code;
  if (!scoreAxis) return kSuccess;
  bool dataAxis = false;
  if (int code = ChordFitTest(kernels, count, xLo, fLo, xHi, fHi, dataAxis)) return code;
  if (!dataAxis) return kSuccess;
  // The Taylor model about the midpoint does not see a kernel much narrower
  // than the interval: its step would pass unnoticed. F is also compared with
  // the chord at the mean of every kernel and two standard deviations to
  // either side, where such a step deviates most, when they lie inside.
  const double slope = (fHi - fLo) / (xHi - xLo);
  for (size_t k = 0; k < count; ++k) {
    if (!(kernels[k].weight > 0.0)) continue;
    const double m = kernels[k].mean;
    const double s = kernels[k].sd;
    for (const double x : {m - 2.0 * s, m, m + 2.0 * s}) {
      if (!(x > xLo && x < xHi)) continue;
      const double F = KernelMixtureCdf(kernels, count, x);
      if (std::fabs(F - (fLo + (x - xLo) * slope)) > kChordTolerance) return kSuccess;
    }
  }
  *accepted = true;
  return kSuccess;
}

int FindKernelMixtureRange(const GaussianKernels* kernels, size_t count, double mean, double sd, double* lo,
                           double* hi) {
  double base = mean;
  double step = 10.0 * sd;
  bool settled = false;
  for (int i = 0; i < kMaxRangeSteps; ++i) {
    const double x = base - step;
    const double F = KernelMixtureCdf(kernels, count, x);
    if (!std::isfinite(F)) return kUnspecifiedError;
    if (F < 1e-7) {
      step /= 2.0;
      continue;
    }
    base = x;
    if (F > 1e-6) {
      step *= 3.0;
      continue;
    }
    settled = true;
    break;
  }
  if (!settled) return kUnspecifiedError;
  *lo = base;

  base = mean;
  step = 10.0 * sd;
  settled = false;
  for (int i = 0; i < kMaxRangeSteps; ++i) {
    const double x = base + step;
    const double F = KernelMixtureCdf(kernels, count, x);
    if (!std::isfinite(F)) return kUnspecifiedError;
    if (F > 0.9999999) {
      step /= 2.0;
      continue;
    }
    base = x;
    if (F < 0.999999) {
      step *= 3.0;
      continue;
    }
    settled = true;
    break;
  }
  if (!settled) return kUnspecifiedError;
  *hi = base;
  return kSuccess;
}

int PlaceKernelBreakpoints(const GaussianKernels* kernels, size_t count, double lo, double hi, double sd,
                           std::vector<double>* breakpoints) {
  std::vector<double>& z = *breakpoints;
  z.assign(1, lo);
  double h = 0.1 * sd;
  while (z.back() < hi) {
    if (z.size() >= kMaxBreakpoints) return kUnspecifiedError;
    const double from = z.back();
    bool shrunk = false;
    bool forced = false;
    double x = from;
    int trials = 0;
    for (;;) {
      if (++trials > kMaxStepTrials || !std::isfinite(h)) return kUnspecifiedError;
      x = from + h;
      if (x == from) {
        // The step is below the resolution of the breakpoint.
        h = std::max(h, kSmallestNormalDouble) * 10.0;
        forced = true;
        continue;
      }
      if (x > hi) {
        x = hi;
        h = hi - from;
        shrunk = true;
      }
      if (forced) break;
      bool accepted = false;
      if (int code = KernelIntervalTest(kernels, count, from, x, &accepted)) return code;
      if (!accepted) {
        h *= 0.75;
        shrunk = true;
        continue;
      }
      if (!shrunk) {
        // Grow while the interval keeps passing.
        h *= 1.5;
        continue;
      }
      break;
    }
    z.push_back(x);
  }
  return kSuccess;
}

}  // namespace qe_ns
