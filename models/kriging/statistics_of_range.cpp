/*
 * Computes the requested statistics of part of a paged list and writes them into the caller's map.
 * A first pass finds the extremes and the mean, a second sums powers of the deviations from that
 * mean. The map is both input and output, since a finite mean already in it can replace the first
 * pass.
 */
#include "models/kriging/statistics_of_range.h"

#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pointer stays valid while other keys are inserted, because a std::map does not move its
// elements; null means not requested.
double* Entry(std::map<std::string, double>& requests, const char* key) {
  auto it = requests.find(key);
  return it == requests.end() ? nullptr : &it->second;
}

}  // namespace

int CalculateStatisticsOfRange(std::map<std::string, double>& requests, const volatile int32_t* cancel,
                               size_t first, const PagedDoubleList& values, size_t end) {
  if (end <= first) return kUnusableInput;
  const size_t n = end - first;
  if (requests.count("all") != 0) {
    // Has to run before the lookups below, which would otherwise miss these keys. It also discards
    // a mean the caller supplied.
    for (const char* key : {"min", "max", "mean", "variance", "skewness", "kurtosis"}) requests[key] = kNaN;
  }
  double* min_entry = Entry(requests, "min");
  double* max_entry = Entry(requests, "max");
  double* mean_entry = Entry(requests, "mean");
  double* variance_entry = Entry(requests, "variance");
  double* stddev_entry = Entry(requests, "stddev");
  double* skewness_entry = Entry(requests, "skewness");
  double* kurtosis_entry = Entry(requests, "kurtosis");
  const bool quantiles = requests.count("quantile25") != 0 || requests.count("median") != 0 ||
                         requests.count("quantile75") != 0;
  const bool moments = variance_entry != nullptr || stddev_entry != nullptr || skewness_entry != nullptr ||
                       kurtosis_entry != nullptr;
  double mean = mean_entry != nullptr ? *mean_entry : kNaN;

  if (min_entry != nullptr || max_entry != nullptr || (moments && !std::isfinite(mean))) {
    double lo = values[first], hi = lo, sum = lo;
    for (size_t i = first + 1; i < end; ++i) {
      if (*cancel != 0) return kCancelled;
      const double v = values[i];
      sum += v;
      if (v < lo) {
        lo = v;
      } else if (v > hi) {
        hi = v;
      }
    }
    mean = sum / static_cast<double>(n);
    // A NaN sum (a NaN value) falls back to the minimum as well.
    if (!(mean > lo)) mean = lo;
    // Rounding can leave the range: three values of 0.1 average to slightly more than 0.1.
    // Clamping makes the deviations of equal values exactly 0.
    if (mean > hi) mean = hi;
    if (mean_entry != nullptr) *mean_entry = mean;
    if (min_entry != nullptr) *min_entry = lo;
    if (max_entry != nullptr) *max_entry = hi;
  }

  if (moments) {
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (size_t i = first; i < end; ++i) {
      if (*cancel != 0) return kCancelled;
      const double d = values[i] - mean;
      const double d2 = d * d;
      m2 += d2;
      m3 += d2 * d;
      m4 += d2 * d2;
    }
    const double dn = static_cast<double>(n);
    // One value would make the divisor n - 1 zero.
    const bool single = n == 1;
    if (variance_entry != nullptr) *variance_entry = single ? kNaN : m2 / (dn - 1.0);
    if (stddev_entry != nullptr) *stddev_entry = single ? kNaN : std::sqrt(m2 / (dn - 1.0));
    if (skewness_entry != nullptr) *skewness_entry = single ? kNaN : m3 * std::sqrt(dn / (m2 * m2 * m2));
    // For 1, 2, 3, 6 the mean is 3, m2 = 14 and m4 = 98, so the variance is 14 / 3 and the
    // kurtosis 4 * 98 / 196 = 2. When m2 is 0, skewness and kurtosis come out as NaN.
    if (kurtosis_entry != nullptr) *kurtosis_entry = single ? kNaN : dn * m4 / (m2 * m2);
  }
  return quantiles ? kUnusableInput : kSuccess;
}

}  // namespace qe_ns
