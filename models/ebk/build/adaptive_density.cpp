/*
 * Build sorts and merges the points, resolves the plotting range, lays out a grid of kernel rates
 * and splits each point's weight between two neighbouring rates chosen by pilot estimates. The
 * smoothers this fills are then built, and Evaluate sums them. Evaluate therefore reflects a
 * complete estimate only after Build returned kSuccess, since an error or cancellation can leave
 * smoothers filled but unbuilt.
 */
#include "models/ebk/build/adaptive_density.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxRates = 1024;
constexpr double kRateRatio = 1.05;

}  // namespace

void AdaptiveDensity::ResolveRange(double q) {
  lo_ = a_;
  hi_ = b_;
  if (std::isfinite(lo_) && std::isfinite(hi_)) return;
  const size_t n = points_.size();
  if (n == 1) {
    if (!std::isfinite(lo_)) lo_ = points_[0].value;
    if (!std::isfinite(hi_)) hi_ = points_[0].value;
    return;
  }
  // Cumulative weights C_0 .. C_(n-2); the last point's weight is left out.
  std::vector<double> cumulative(n - 1);
  double sum = 0.0;
  for (size_t k = 0; k + 1 < n; ++k) cumulative[k] = sum += points_[k].weight;
  // The two searches differ only when a cumulative weight equals p exactly; the result is then
  // midway between neighbours. With weights 0.25, 0.25, 0.5 and p = 0.25 they find points 0 and 1.
  // If no sum reaches p, the last point is used. Sums are not normalised, so p presumes weights
  // totalling 1.
  auto quantile = [&](double p) {
    size_t atLeast = n - 1, above = n - 1;
    for (size_t k = 0; k + 1 < n; ++k)
      if (cumulative[k] >= p) {
        atLeast = k;
        break;
      }
    for (size_t k = 0; k + 1 < n; ++k)
      if (cumulative[k] > p) {
        above = k;
        break;
      }
    return SafeMidpoint(points_[atLeast].value, points_[above].value);
  };
  if (!std::isfinite(lo_)) lo_ = quantile(q);
  if (!std::isfinite(hi_)) hi_ = quantile(1.0 - q);
}

int AdaptiveDensity::Build(const std::vector<DensityPoint>& points, double count, double a, double b, double factor,
                           double q, CancelPointer cancel) {
  a_ = a;
  b_ = b;
  lo_ = hi_ = kNaN;
  smoothers_.clear();
  rates_.clear();
  points_.clear();
  if (points.empty()) return kSuccess;
  try {
    std::vector<DensityPoint> sorted(points);
    // Breaking ties by weight fixes the order in which equal values are summed, so the rounding
    // does not depend on input order.
    std::sort(sorted.begin(), sorted.end(), [](const DensityPoint& x, const DensityPoint& y) {
      return x.value < y.value || (x.value == y.value && x.weight < y.weight);
    });
    for (const DensityPoint& p : sorted) {
      if (!points_.empty() && points_.back().value == p.value)
        points_.back().weight += p.weight;
      else
        points_.push_back(p);
    }
    ResolveRange(q);
    if (hi_ - lo_ == 0.0) return kSuccess;
    const double scale = std::sqrt(16.0) / (hi_ - lo_);
    const double first = scale / 100.0;
    // A NaN width passes the zero test above and is caught here.
    if (!std::isfinite(first) || !std::isfinite(1000.0 * scale)) return kSuccess;
    rates_.push_back(first);
    // The grid spans a factor of 10000, which at ratio 1.05 takes 190 rates, well under the cap.
    while (static_cast<int>(rates_.size()) < kMaxRates && rates_.back() <= 100.0 * scale)
      rates_.push_back(kRateRatio * rates_.back());
    if (rates_.size() < 2) return kUnspecifiedError;
    const double share = std::pow(count, -1.0 / 3.0) * factor;

    std::vector<std::unique_ptr<ReflectedKernelSmoother>> pilots(rates_.size());
    int failure = kSuccess;
    // Pilots are built on first use and kept for later points, as a bisection visits only a few
    // rates. An error is passed out through failure, so callers must test it after each call.
    auto pilot = [&](size_t k, double x) {
      if (!pilots[k]) {
        auto made = std::make_unique<ReflectedKernelSmoother>();
        made->points = points_;
        failure = made->BuildPilot(rates_[k], a_, b_, cancel);
        if (failure != kSuccess) return kNaN;
        pilots[k] = std::move(made);
      }
      return pilots[k]->Evaluate(x);
    };
    for (const DensityPoint& p : points_) {
      if (IsFlagRaised(cancel)) return kCancelled;
      size_t lo = 0, hi = rates_.size() - 1;
      double vLo = kNaN, vHi = kNaN;
      // Assumes the pilot value falls as the rate rises. The end rates are not evaluated here, so
      // their values may still be NaN afterwards.
      while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        const double v = pilot(mid, p.value);
        if (failure != kSuccess) return failure;
        if (v <= share) {
          hi = mid;
          vHi = v;
        } else {
          lo = mid;
          vLo = v;
        }
      }
      if (!std::isfinite(vLo)) vLo = pilot(lo, p.value);
      if (failure != kSuccess) return failure;
      if (!std::isfinite(vHi)) vHi = pilot(hi, p.value);
      if (failure != kSuccess) return failure;
      double c = share;
      // Clamping keeps t within 0 to 1 when the share lies beyond the grid.
      if (c < vHi) c = vHi;
      if (c > vLo) c = vLo;
      // With vLo = 0.12, vHi = 0.08 and share 0.09, t is 0.75: a quarter of the weight goes to lo,
      // the rest to hi.
      const double t = vLo > vHi ? (vLo - c) / (vLo - vHi) : 0.5;
      // Skipping negligible parts avoids creating a smoother for them.
      if ((1.0 - t) * p.weight > DBL_EPSILON)
        smoothers_[static_cast<int>(lo)].points.push_back({p.value, (1.0 - t) * p.weight});
      if (t * p.weight > DBL_EPSILON) smoothers_[static_cast<int>(hi)].points.push_back({p.value, t * p.weight});
    }
    pilots.clear();
    for (auto& [k, smoother] : smoothers_) {
      const int code = smoother.Build(rates_[static_cast<size_t>(k)], a_, b_, cancel);
      if (code != kSuccess) return code;
    }
    return kSuccess;
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
}

double AdaptiveDensity::Evaluate(double x) const {
  if (smoothers_.empty()) return 1.0;
  double sum = 0.0;
  for (const auto& [k, smoother] : smoothers_) sum += smoother.Evaluate(x);
  return sum;
}

}  // namespace qe_ns
