// The bounds on the two-way trials' costs: every cost the ordered trial can
// compute (its parts' sums taken in any order, the odd middle point placed by
// its rule) lies inside the interval, on benign and on badly conditioned
// points; ties at the median and tiny ranges give no bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "models/ebk/build/split_scratch.h"
#include "models/ebk/build/subregion_trial_bounds.h"

namespace {

using qe_ns::SplitTrialEntry;
using qe_ns::TrialCostInterval;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
constexpr int kDirections = 18;
const volatile int32_t kNoCancel = 0;

struct Directions {
  double cosines[kDirections];
  double sines[kDirections];
};

// The trial directions as the split makes them: a rotation by 10° at a time.
Directions MakeDirections() {
  Directions d;
  const double stepCos = std::cos(kPi / kDirections), stepSin = std::sin(kPi / kDirections);
  double c = 1.0, s = 0.0;
  for (int i = 0; i < kDirections; ++i) {
    d.cosines[i] = c;
    d.sines[i] = s;
    const double nc = c * stepCos - s * stepSin;
    s = s * stepCos + c * stepSin;
    c = nc;
  }
  return d;
}

struct Uv {
  double u;
  double v;
};

void Add(double (&sum)[2], const Uv& e) {
  sum[0] += e.u;
  sum[1] += e.v;
}

// The cost of a trial whose entries stand in this order, summed in entry
// order as the split sums them: [0, h) low, an odd middle entry at h joining
// the lower part when the upper centroid is strictly farther.
double OrderedCost(const std::vector<Uv>& e) {
  const size_t n = e.size(), h = n / 2;
  double lower[2] = {0.0, 0.0}, upper[2] = {0.0, 0.0}, above[2] = {0.0, 0.0};
  for (size_t i = 0; i < h; ++i) Add(lower, e[i]);
  size_t split = h;
  if (n % 2 == 1) {
    Add(upper, e[h]);
    for (size_t i = h + 1; i < n; ++i) {
      Add(upper, e[i]);
      Add(above, e[i]);
    }
    const double m = static_cast<double>(h), ma = static_cast<double>(n - h - 1);
    const double ax = e[h].u - lower[0] / m, ay = e[h].v - lower[1] / m;
    const double bx = e[h].u - above[0] / ma, by = e[h].v - above[1] / ma;
    if (bx * bx + by * by > ax * ax + ay * ay) {
      split = h + 1;
      Add(lower, e[h]);
      upper[0] = above[0];
      upper[1] = above[1];
    }
  } else {
    for (size_t i = h; i < n; ++i) Add(upper, e[i]);
  }
  auto spread = [&](size_t first, size_t last, const double (&sum)[2]) {
    const double m = static_cast<double>(last - first);
    const double cu = sum[0] / m, cv = sum[1] / m;
    double su = 0.0, sv = 0.0;
    for (size_t i = first; i < last; ++i) {
      su += (e[i].u - cu) * (e[i].u - cu);
      sv += (e[i].v - cv) * (e[i].v - cv);
    }
    return (0.0 + su + sv) / (2.0 * m);
  };
  return spread(0, split, lower) + spread(split, n, upper);
}

struct Points {
  std::vector<double> x;
  std::vector<double> y;
};

// The intervals from the selected medians, or from the directions' u
// orders (ties shuffled, as any order of them is allowed).
std::vector<TrialCostInterval> Bounds(const Points& p, qe_ns::SplitScratch& scratch, const Directions& d,
                                      bool fromOrders = false) {
  const int64_t n = static_cast<int64_t>(p.x.size());
  auto* source = scratch.source.Acquire(n);
  auto* keys = scratch.keys.Acquire(3 * n);
  for (int64_t i = 0; i < n; ++i) source->SetValue(i, SplitTrialEntry{i, p.x[i], p.y[i]});
  std::vector<TrialCostInterval> intervals(kDirections);
  if (!fromOrders) {
    EXPECT_TRUE(
        qe_ns::BoundTrialCosts(intervals.data(), d.cosines, d.sines, kDirections, *source, n, keys, kNoCancel));
    return intervals;
  }
  std::vector<int32_t> orders(static_cast<size_t>(kDirections * n));
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  for (int k = 0; k < kDirections; ++k) {
    int32_t* o = orders.data() + static_cast<size_t>(k * n);
    for (int64_t i = 0; i < n; ++i) o[i] = static_cast<int32_t>(i);
    std::shuffle(o, o + n, rng);
    const auto u = [&](int32_t i) { return p.x[i] * d.cosines[k] - p.y[i] * d.sines[k]; };
    std::stable_sort(o, o + n, [&](int32_t a, int32_t b) { return u(a) < u(b); });
  }
  EXPECT_TRUE(qe_ns::BoundTrialCostsFromOrders(intervals.data(), d.cosines, d.sines, kDirections, *source, n,
                                               orders.data(), kNoCancel));
  return intervals;
}

struct Shape {
  const char* name;
  int64_t n;
  double offsetX;    // added to every x
  double width;      // x range
  double height;     // y range
  bool clustered;
  bool narrowBounds;  // whether the intervals must be tight
};

Points MakeShape(const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 0.02);
  Points p;
  for (int64_t i = 0; i < shape.n; ++i) {
    double a = unit(rng), b = unit(rng);
    if (shape.clustered) {
      const double cx = i % 2 == 0 ? 0.2 : 0.7, cy = i % 3 == 0 ? 0.3 : 0.8;
      a = cx + g(rng);
      b = cy + g(rng);
    }
    p.x.push_back(shape.offsetX + shape.width * a);
    p.y.push_back(shape.height * b);
  }
  return p;
}

TEST(SubregionTrialBounds, HoldEveryOrderedCost) {
  const Shape shapes[] = {
      {"uniform even", 1000, 0.0, 1000.0, 1000.0, false, true},
      {"uniform odd", 1001, 0.0, 1000.0, 1000.0, false, true},
      {"fewest points", 32, 0.0, 10.0, 10.0, false, false},
      {"odd few", 33, 5.0, 1.0, 1.0, false, false},
      {"far from the origin", 257, 1e7, 14.0, 14.0, false, false},
      {"very far", 200, 1e12, 100.0, 50.0, false, false},
      {"clustered", 5001, 0.0, 100.0, 100.0, true, true},
      {"thin strip", 301, 0.0, 1000.0, 1e-3, false, false},
      {"large", 40000, 3e5, 1e3, 2e3, false, true},
  };
  const Directions d = MakeDirections();
  qe_ns::SplitScratch scratch;
  std::mt19937_64 rng(11);
  for (const bool fromOrders : {false, true})
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.name << (fromOrders ? ", from orders" : ", from medians"));
    const Points p = MakeShape(shape, 7 + static_cast<uint64_t>(shape.n));
    const std::vector<TrialCostInterval> bounds = Bounds(p, scratch, d, fromOrders);
    int bounded = 0;
    for (int k = 0; k < kDirections; ++k) {
      const TrialCostInterval& t = bounds[k];
      if (t.low == -kInf && t.high == kInf) continue;
      ++bounded;
      std::vector<Uv> e(p.x.size());
      for (size_t i = 0; i < e.size(); ++i)
        e[i] = {p.x[i] * d.cosines[k] - p.y[i] * d.sines[k], p.x[i] * d.sines[k] + p.y[i] * d.cosines[k]};
      std::sort(e.begin(), e.end(), [](const Uv& a, const Uv& b) { return a.u < b.u; });
      const size_t h = e.size() / 2;
      for (int order = 0; order < 12; ++order) {
        // Any order within each part (the middle entry stays at h).
        std::shuffle(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(h), rng);
        std::shuffle(e.begin() + static_cast<std::ptrdiff_t>(h + e.size() % 2), e.end(), rng);
        const double cost = OrderedCost(e);
        EXPECT_LE(t.low, cost) << "direction " << k;
        EXPECT_GE(t.high, cost) << "direction " << k;
        if (shape.narrowBounds) {
          EXPECT_LE(t.high - t.low, 1e-6 * cost) << "direction " << k;
        }
      }
    }
    // Distinct coordinates leave a bound in every direction.
    EXPECT_EQ(bounded, kDirections);
  }
}

TEST(SubregionTrialBounds, TiesAtTheMedianAndTinyRangesGiveNoBound) {
  const Directions d = MakeDirections();
  qe_ns::SplitScratch scratch;
  // A 10 x 10 grid: along x (direction 0) ten points share the median u.
  Points grid;
  for (int i = 0; i < 100; ++i) {
    grid.x.push_back(i % 10);
    grid.y.push_back(0.37 * (i / 10) + 0.001 * i);
  }
  Points few = MakeShape({"few", 31, 0.0, 1.0, 1.0, false, false}, 3);
  Points huge = MakeShape({"huge", 64, 1e200, 1e190, 1e190, false, false}, 5);
  for (const bool fromOrders : {false, true}) {
    SCOPED_TRACE(fromOrders ? "from orders" : "from medians");
    const std::vector<TrialCostInterval> bounds = Bounds(grid, scratch, d, fromOrders);
    EXPECT_EQ(bounds[0].low, -kInf);
    EXPECT_EQ(bounds[0].high, kInf);
    // Below 32 points no direction is bounded.
    for (const TrialCostInterval& t : Bounds(few, scratch, d, fromOrders)) {
      EXPECT_EQ(t.low, -kInf);
      EXPECT_EQ(t.high, kInf);
    }
    // Coordinates too large to square safely.
    for (const TrialCostInterval& t : Bounds(huge, scratch, d, fromOrders)) EXPECT_EQ(t.high, kInf);
  }
}

TEST(SubregionTrialBounds, ARaisedCancelFlagStops) {
  const Directions d = MakeDirections();
  qe_ns::SplitScratch scratch;
  const Points p = MakeShape({"uniform", 500, 0.0, 1.0, 1.0, false, false}, 9);
  const int64_t n = static_cast<int64_t>(p.x.size());
  auto* source = scratch.source.Acquire(n);
  for (int64_t i = 0; i < n; ++i) source->SetValue(i, SplitTrialEntry{i, p.x[i], p.y[i]});
  TrialCostInterval intervals[kDirections];
  const volatile int32_t cancel = 1;
  EXPECT_FALSE(qe_ns::BoundTrialCosts(intervals, d.cosines, d.sines, kDirections, *source, n,
                                      scratch.keys.Acquire(3 * n), cancel));
}

}  // namespace
