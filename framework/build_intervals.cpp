/*
 * Computes class breaks, where the size of the breaks vector on entry sets their number and s
 * breaks bound s - 1 classes. Powers of ten need only a property of the model; the other methods
 * fetch samples, drop those that are not finite and then work from the rest. For equal intervals
 * the vector is input too, as its first and last entries may give the range. BuildIntervals wraps
 * this and turns a failed allocation into a result code; 0 means success.
 */
#include "qeengine/build_intervals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "framework/geometric_interval_search.h"
#include "runtime/floating_point_reset.h"
#include "runtime/order_statistics.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::kNotEnoughMemory;

// n quantiles at q = (i + 1) / (n + 1), position m q - 0.5 clamped to
// [0, m - 1], interpolated between the two ranks around it. The samples are
// partly reordered. 0, 2 or 25.
int Quantiles(std::vector<double>& samples, size_t n, double* out, const volatile int32_t* cancel) {
  // Needs at least one sample, because m - 1 would wrap at zero; Build returns earlier for an
  // empty set.
  const size_t m = samples.size();
  struct Slot {
    double position;
    size_t lower;
    size_t upper;
  };
  std::vector<Slot> slots(n);
  std::vector<size_t> ranks;
  ranks.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double q = static_cast<double>(i + 1) / static_cast<double>(n + 1);
    // With m = 10 and n = 3 the positions are 2, 4.5 and 7. The middle one lies halfway between
    // ranks 4 and 5; the others hit one rank, so lower equals upper and f is 0.
    double position = static_cast<double>(m) * q - 0.5;
    // With few samples the position can leave the range: m = 1 and n = 3 give -0.25 for the first
    // quantile, which becomes rank 0.
    position = std::clamp(position, 0.0, static_cast<double>(m - 1));
    slots[i] = Slot{position, static_cast<size_t>(std::floor(position)), static_cast<size_t>(std::ceil(position))};
    ranks.push_back(slots[i].lower);
    ranks.push_back(slots[i].upper);
  }
  // Neighbouring quantiles can share ranks, so the selection gets each rank once, in ascending
  // order.
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  std::vector<double*> wanted(ranks.size());
  for (size_t i = 0; i < ranks.size(); ++i) wanted[i] = samples.data() + ranks[i];
  // The selection works in place and puts the value of each wanted rank at that index, which is
  // why samples can be indexed by rank below without a full sort.
  if (int code = qe_ns::SelectOrderStatistics(samples.data(), samples.data() + m, wanted.size(), wanted.data(), cancel)) {
    return code;
  }
  for (size_t i = 0; i < n; ++i) {
    const double f = slots[i].position - static_cast<double>(slots[i].lower);
    out[i] = (1.0 - f) * samples[slots[i].lower] + f * samples[slots[i].upper];
  }
  return 0;
}

int32_t Build(InWApproximator* model, enumIntervalType type, std::vector<double>& breaks,
              const volatile int32_t& cancel) {
  const size_t s = breaks.size();
  if (type == ePowersOfTenIntervals) {
    if (s >= 1) breaks[0] = 1.0;
    if (s >= 2) {
      // The breaks span twice the order in decades. With s = 5 and order 2 the factor is 10,
      // giving 1, 10, 100, 1000, 10000.
      const double f = std::pow(10.0, 2.0 * model->GetResultTypeOrder() / static_cast<double>(s - 1));
      for (size_t i = 1; i < s; ++i) breaks[i] = breaks[i - 1] * f;
    }
    return 0;
  }
  // A single break has no interval; a single class no geometric search.
  const bool has_algorithm = type == eEqualIntervals || type == eGeometricIntervals || type == eQuantileIntervals;
  if (has_algorithm && (s < 2 || (type == eGeometricIntervals && s < 3))) return qe_ns::kInputValueOutOfRange;

  std::vector<double> samples;
  // Asks for one sample per class; the inner maximum keeps s = 0 from wrapping, and the cap keeps
  // the cast within 32 bits.
  const unsigned wanted = static_cast<unsigned>(std::min<size_t>(std::max<size_t>(s, 2) - 1, 0xFFFFFFFFu));
  if (int code = model->FillSamplesCache(samples, wanted, cancel)) return code;
  // Values that are not finite numbers are no data.
  std::erase_if(samples, [](double v) { return !std::isfinite(v); });
  if (samples.empty()) return qe_ns::kSourceDatasetsProblem;
  const size_t m = samples.size();
  // With s = 9, four samples are refused and five are enough. Equal intervals are exempt because
  // they use only the range.
  if (2 * m < s && type != eEqualIntervals) return qe_ns::kInternalResultOutOfRange;

  const auto [min_it, max_it] = std::minmax_element(samples.begin(), samples.end());
  double lo = *min_it, hi = *max_it;
  if (type == eEqualIntervals) {
    // A range is given when its ends differ; a NaN end is not given.
    const double first = breaks[0], last = breaks[s - 1];
    if (!std::isnan(first) && !std::isnan(last)) {
      // For samples from 3 to 47, given ends 0 and 50 replace the range, while 0 and 0 leave it at
      // 3 to 47. If only the first is NaN, the range is 3 to 50.
      if (first != last) lo = first, hi = last;
    } else {
      if (!std::isnan(first)) lo = first;
      if (!std::isnan(last)) hi = last;
    }
    for (size_t i = 0; i < s; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(s - 1);
      // This form gives finite ends exactly, at t = 0 and t = 1, without a rounded step adding up.
      breaks[i] = (1.0 - t) * lo + t * hi;
    }
    return 0;
  }
  if (type == eQuantileIntervals) {
    breaks[0] = lo;
    // The samples are reordered here, but lo and hi are copies and stay right. The last break is
    // then replaced by the maximum.
    const int code = Quantiles(samples, s - 1, breaks.data() + 1, &cancel);
    breaks[s - 1] = hi;
    return code;
  }
  if (type == eGeometricIntervals) {
    // From 2^24 classes on, the state count leaves 32 bits and the candidate
    // list alone would pass 2^55 entries.
    if (s - 1 >= (size_t{1} << 24)) return kNotEnoughMemory;
    qe_ns::GeometricIntervalSearch search(static_cast<int32_t>(s - 1));
    return search.Run(samples.data(), m, breaks.data(), &cancel);
  }
  return qe_ns::kUnspecifiedError;
}

}  // namespace

int32_t BuildIntervals(InWApproximator* model, enumIntervalType type, std::vector<double>& breaks,
                       const volatile int32_t& cancel) {
  try {
    // Only a failed allocation is caught; other exceptions reach the caller. After a nonzero code
    // breaks may be partly overwritten.
    return Build(model, type, breaks, cancel);
  } catch (const std::bad_alloc&) {
    qe_ns::ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}
