/*
 * Chooses class breaks with geometrically changing widths so that the classes hold sample counts
 * as equal as possible. Run lists the breaks of each candidate split, called a state, as fractions
 * of the range, counts the samples below them in one pass, and turns the state with the least
 * squared error into breaks. StateBreaks decodes a state number and must agree with the state
 * count set in the constructor.
 */
#include "framework/geometric_interval_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Below this range every break is spread evenly.
constexpr double kTinyRange = 2.2250738585072014e-302;

struct Candidate {
  double position;
  int32_t state;
};

struct StateCost {
  double cost;
  double last;
};

}  // namespace

// At the largest ratio the widths differ by a factor of 100000 from the first class to the last;
// with 5 classes that is about 17.8 per step. State 0 is the even split, and an even count from 4
// up adds states with two equal middle classes. classes must be at least 2, as inner is a divisor.
GeometricIntervalSearch::GeometricIntervalSearch(int32_t classes) : classes_(classes) {
  const int32_t inner = classes - 1;
  ratio_step_ = std::pow(100000.0, 1.0 / (static_cast<double>(steps_per_class_) * inner));
  states_ = 1 + 2 * steps_per_class_ * inner;
  if (classes >= 4 && classes % 2 == 0) states_ += 2 * steps_per_class_;
}

// Widths change by r per step away from class a: for 4 classes, a = 1 and r = 2 they are 2, 1, 2,
// 4 and the fractions 2/9, 3/9, 5/9. An odd k inverts r. The last class is never the sole start,
// since that would repeat class 0 with the inverse ratio.
void GeometricIntervalSearch::StateBreaks(int32_t state, double* fractions) {
  const int32_t c = classes_;
  const int32_t inner = c - 1;
  int32_t a = 0, b = 0;
  double r = 1.0;
  if (state != 0) {
    const int32_t t = state - 1;
    int32_t k;
    if (t < 2 * steps_per_class_ * inner) {
      a = b = t % inner;
      k = t / inner;
    } else {
      k = t - 2 * steps_per_class_ * inner;
      a = c / 2 - 1;
      b = c / 2;
    }
    r = std::pow(ratio_step_, k / 2 + 1);
    if (k % 2 != 0) r = 1.0 / r;
  }
  scratch_.assign(static_cast<size_t>(c), 0.0);
  double* w = scratch_.data();
  w[a] = 1.0;
  w[b] = 1.0;
  for (int32_t i = a - 1; i >= 0; --i) w[i] = w[i + 1] * r;
  for (int32_t i = b + 1; i < c; ++i) w[i] = w[i - 1] * r;
  for (int32_t i = 1; i < c; ++i) w[i] += w[i - 1];
  for (int32_t i = 0; i < inner; ++i) fractions[i] = w[i] / w[c - 1];
}

int GeometricIntervalSearch::Run(const double* x, size_t m, double* breaks, const volatile int32_t* cancel) {
  const int32_t c = classes_;
  const int32_t inner = c - 1;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < m; ++i) {
    if (IsFlagRaised(cancel)) return kCancelled;
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  const double range = hi - lo;
  // Also keeps a zero range away from the division further down.
  if (range < kTinyRange) {
    for (int32_t j = 0; j < c; ++j) breaks[j] = j * range / c + lo;
    breaks[c] = hi;
  } else {
    try {
      // (C - 1) inner breaks per state, counted in 64 bits.
      const uint64_t count = static_cast<uint64_t>(inner) * static_cast<uint64_t>(states_);
      if (count > std::numeric_limits<size_t>::max() / sizeof(Candidate)) return kNotEnoughMemory;
      std::vector<Candidate> candidates(static_cast<size_t>(count));
      std::vector<double> fractions(static_cast<size_t>(inner));
      for (int32_t s = 0; s < states_; ++s) {
        StateBreaks(s, fractions.data());
        for (int32_t i = 0; i < inner; ++i) {
          candidates[static_cast<size_t>(s) * inner + i] = Candidate{fractions[static_cast<size_t>(i)], s};
        }
      }
      // Ties go by state, so the order is fully determined. The sweep below needs the breaks of a
      // state in rising order.
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
        return l.position < r.position || (l.position == r.position && l.state < r.state);
      });
      std::vector<double> positions(candidates.size());
      for (size_t i = 0; i < candidates.size(); ++i) positions[i] = candidates[i].position;

      // One pass over the samples: bin = the candidates at or below u.
      std::vector<double> histogram(candidates.size() + 1, 0.0);
      for (size_t i = 0; i < m; ++i) {
        if (IsFlagRaised(cancel)) return kCancelled;
        const double u = (x[i] - lo) / range;
        const size_t bin = static_cast<size_t>(std::upper_bound(positions.begin(), positions.end(), u) - positions.begin());
        histogram[bin] += 1.0;
      }
      // Entry i: the samples below candidate i.
      for (size_t i = 1; i < histogram.size(); ++i) histogram[i] += histogram[i - 1];

      const double n = static_cast<double>(m);
      const double e = n / c;
      std::vector<StateCost> costs(static_cast<size_t>(states_), StateCost{0.0, 0.0});
      // One sweep serves all states, each remembering its own last count. With 12 samples in 3
      // classes e is 4; 3 and 8 samples below the breaks add 1 and 1, and the closing class adds
      // 0, for a cost of 2.
      for (size_t i = 0; i < candidates.size(); ++i) {
        StateCost& sc = costs[static_cast<size_t>(candidates[i].state)];
        const double d = histogram[i] - sc.last - e;
        sc.cost += d * d;
        sc.last = histogram[i];
      }
      int32_t best = 0;
      for (int32_t s = 0; s < states_; ++s) {
        StateCost& sc = costs[static_cast<size_t>(s)];
        const double d = n - sc.last - e;
        sc.cost += d * d;
        // Strictly less, so a tie keeps the lower state, and the even split before all others.
        if (sc.cost < costs[static_cast<size_t>(best)].cost) best = s;
      }
      // fractions still holds the last state listed, so those of the best one are worked out
      // again.
      StateBreaks(best, fractions.data());
      breaks[0] = lo;
      for (int32_t i = 0; i < inner; ++i) breaks[i + 1] = lo + fractions[static_cast<size_t>(i)] * range;
      breaks[c] = hi;
    } catch (const std::bad_alloc&) {
      return kNotEnoughMemory;
    }
  }
  // Rounding may put a break above its successor; raising the successor keeps the breaks in order.
  for (int32_t j = 0; j < c; ++j) {
    if (breaks[j] > breaks[j + 1]) breaks[j + 1] = breaks[j];
  }
  return 0;
}

}  // namespace qe_ns
