// The recursive spatial division of list 0 into the cores of the planar
// subsets: two-way median cuts and three-way angular sectors, each chosen
// among its candidates by the smallest sum of the parts' spreads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "models/ebk/build/data_storage_construct_subregions.h"
#include "models/ebk/build/storage_order.h"
#include "models/ebk/build/subregion_key_select.h"
#include "models/ebk/build/subregion_trial_bounds.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace {

using Subregions = DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2>;
using namespace qe_ns;
template <class E>
using Store = share_ns::AbstractStorage<E, int64_t>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kTenDegrees = 0.17453292519943295;
constexpr int kCoarseDirections = 4;
constexpr int kFineDirections = 18;

// Ascending by (u, value, field 2); the value and field 2 are read from the
// points only when the u are equal.
struct TrialBefore {
  const Store<SubregionPoint>* points;
  bool operator()(const SplitTrialEntry& a, const SplitTrialEntry& b) const {
    if (a.u != b.u) [[likely]]
      return a.u < b.u;
    return TieBefore(a.id, b.id);
  }
  [[gnu::noinline]] bool TieBefore(int64_t a, int64_t b) const {
    if (a == b) return false;  // an entry met with itself (the pivot)
    const SubregionPoint pa = points->GetValue(a), pb = points->GetValue(b);
    if (pa.value != pb.value) return pa.value < pb.value;
    return pa.field2 < pb.field2;
  }
};

struct AngleBefore {
  bool operator()(const SplitAngleEntry& a, const SplitAngleEntry& b) const {
    return a.angle < b.angle || (a.angle == b.angle && a.id < b.id);
  }
};

struct ValueBefore {
  bool operator()(double a, double b) const { return a < b; }
};

// Adds the u and v of trial entries [first, last), in order, to sum; false
// when cancelled.
bool AddTrialSums(double (&sum)[2], const Store<SplitTrialEntry>& trial, int64_t first, int64_t last,
                  const volatile int32_t& cancel) {
  double su = sum[0], sv = sum[1];
  bool cancelled = false;
  ForEachRun(trial, first, last, [&](const SplitTrialEntry* e, int64_t count) {
    for (int64_t i = 0; i < count && !cancelled; ++i) {
      if (IsFlagRaised(&cancel)) cancelled = true;
      su += e[i].u;
      sv += e[i].v;
    }
  });
  sum[0] = su;
  sum[1] = sv;
  return !cancelled;
}

// Adds the u and v of trial entries [first, last), in order, to both sums,
// so that two sums that start differently share one pass.
bool AddTrialSumsTwice(double (&sum)[2], double (&other)[2], const Store<SplitTrialEntry>& trial, int64_t first,
                       int64_t last, const volatile int32_t& cancel) {
  double su = sum[0], sv = sum[1], ou = other[0], ov = other[1];
  bool cancelled = false;
  ForEachRun(trial, first, last, [&](const SplitTrialEntry* e, int64_t count) {
    for (int64_t i = 0; i < count && !cancelled; ++i) {
      if (IsFlagRaised(&cancel)) cancelled = true;
      su += e[i].u;
      sv += e[i].v;
      ou += e[i].u;
      ov += e[i].v;
    }
  });
  sum[0] = su;
  sum[1] = sv;
  other[0] = ou;
  other[1] = ov;
  return !cancelled;
}

// (0 + Σ(u - ū)² + Σ(v - v̄)²) / (2m) about the set's centroid c.
bool TrialSpread(double& spread, const Store<SplitTrialEntry>& trial, int64_t first, int64_t last,
                 const double (&c)[2], const volatile int32_t& cancel) {
  double su = 0.0, sv = 0.0;
  bool cancelled = false;
  ForEachRun(trial, first, last, [&](const SplitTrialEntry* e, int64_t count) {
    for (int64_t i = 0; i < count && !cancelled; ++i) {
      if (IsFlagRaised(&cancel)) cancelled = true;
      const double du = e[i].u - c[0], dv = e[i].v - c[1];
      su += du * du;
      sv += dv * dv;
    }
  });
  if (cancelled) return false;
  spread = (0.0 + su + sv) / (2.0 * static_cast<double>(last - first));
  return true;
}

void Centroid(double (&c)[2], const double (&sum)[2], int64_t count) {
  const double m = static_cast<double>(count);
  c[0] = sum[0] / m;
  c[1] = sum[1] / m;
}

// The odd middle entry m joins the lower part when the upper part's centroid
// is strictly farther from it.
bool MiddleGoesLow(const SplitTrialEntry& m, const double (&lower)[2], int64_t lowerCount, const double (&above)[2],
                   int64_t aboveCount) {
  double a[2], b[2];
  Centroid(a, lower, lowerCount);
  Centroid(b, above, aboveCount);
  const double da = (m.u - a[0]) * (m.u - a[0]) + (m.v - a[1]) * (m.v - a[1]);
  const double db = (m.u - b[0]) * (m.u - b[0]) + (m.v - b[1]) * (m.v - b[1]);
  return db > da;
}

// The cost of the two parts of an ordered trial, through the store's
// windows: every sum is one pass in entry order.
bool StoreTrialCost(double& cost, int64_t& split, const Store<SplitTrialEntry>& trial, int64_t n,
                    const volatile int32_t& cancel) {
  const int64_t h = n >> 1;
  split = h;
  // The sums of the parts in entry order: [0, h), and for the upper part
  // both [h, n) and [h + 1, n), so that either placement of an odd middle
  // element is summed from sums already made.
  double lower[2] = {0.0, 0.0}, upper[2] = {0.0, 0.0};
  if (!AddTrialSums(lower, trial, 0, h, cancel)) return false;
  if (n % 2 == 1) {
    // The middle element joins the half whose centroid is strictly nearer.
    const SplitTrialEntry m = trial.GetValue(h);
    double above[2] = {0.0, 0.0};
    upper[0] += m.u;
    upper[1] += m.v;
    if (!AddTrialSumsTwice(above, upper, trial, h + 1, n, cancel)) return false;
    if (MiddleGoesLow(m, lower, h, above, n - h - 1)) {
      split = h + 1;
      lower[0] += m.u;
      lower[1] += m.v;
      upper[0] = above[0];
      upper[1] = above[1];
    }
  } else if (!AddTrialSums(upper, trial, h, n, cancel)) {
    return false;
  }
  double a[2], b[2];
  Centroid(a, lower, split);
  Centroid(b, upper, n - split);
  double spreadLower, spreadUpper;
  if (!TrialSpread(spreadLower, trial, 0, split, a, cancel) || !TrialSpread(spreadUpper, trial, split, n, b, cancel))
    return false;
  cost = spreadLower + spreadUpper;
  return true;
}

// The same sums as StoreTrialCost, each in the same order, over a plain
// array: the lower and the upper part's sums advance in one loop, so that
// their two dependent chains of additions overlap.
bool ArrayTrialCost(double& cost, int64_t& split, const SplitTrialEntry* e, int64_t n,
                    const volatile int32_t& cancel) {
  const int64_t h = n >> 1;
  const SplitTrialEntry* above = e + (n - h);  // the h entries after the middle (or after [0, h))
  split = h;
  double lu = 0.0, lv = 0.0, au = 0.0, av = 0.0, uu = 0.0, uv = 0.0;
  const bool odd = n % 2 == 1;
  if (odd) {
    uu += e[h].u;
    uv += e[h].v;
  }
  for (int64_t i = 0; i < h; ++i) {
    if (IsFlagRaised(&cancel)) return false;
    lu += e[i].u;
    lv += e[i].v;
    au += above[i].u;
    av += above[i].v;
    uu += above[i].u;
    uv += above[i].v;
  }
  // Even: [h, n) is `above`, summed from zero.
  if (!odd) {
    uu = au;
    uv = av;
  }
  double lower[2] = {lu, lv}, upper[2] = {uu, uv};
  if (odd) {
    const SplitTrialEntry m = e[h];
    const double aboveSums[2] = {au, av};
    if (MiddleGoesLow(m, lower, h, aboveSums, h)) {
      split = h + 1;
      lower[0] += m.u;
      lower[1] += m.v;
      upper[0] = au;
      upper[1] = av;
    }
  }
  double a[2], b[2];
  Centroid(a, lower, split);
  Centroid(b, upper, n - split);
  double ls = 0.0, lt = 0.0, us = 0.0, ut = 0.0;
  // An odd middle entry that stays up starts the upper part's deviations.
  if (odd && split == h) {
    const double du = e[h].u - b[0], dv = e[h].v - b[1];
    us += du * du;
    ut += dv * dv;
  }
  for (int64_t i = 0; i < h; ++i) {
    if (IsFlagRaised(&cancel)) return false;
    const double du = e[i].u - a[0], dv = e[i].v - a[1];
    ls += du * du;
    lt += dv * dv;
    const double eu = above[i].u - b[0], ev = above[i].v - b[1];
    us += eu * eu;
    ut += ev * ev;
  }
  // An odd middle entry that goes down ends the lower part's deviations.
  if (odd && split == h + 1) {
    const double du = e[h].u - a[0], dv = e[h].v - a[1];
    ls += du * du;
    lt += dv * dv;
  }
  const double spreadLower = (0.0 + ls + lt) / (2.0 * static_cast<double>(split));
  const double spreadUpper = (0.0 + us + ut) / (2.0 * static_cast<double>(n - split));
  cost = spreadLower + spreadUpper;
  return true;
}

// The same median as MedianOfRange over the n > 2 projections in keys
// (3n elements of room), selected over the plain array; the projections
// are made again from the offsets for the lower middle of an even count.
double MedianOfKeys(double* keys, const Store<SplitTrialEntry>& offsets, int64_t n, double c, double s) {
  const int64_t h = n >> 1;
  const double upper = SelectKey(keys, keys + n, keys + 2 * n, n, h);
  if (n % 2 == 1) return upper;
  // The lower middle: the largest smaller value when h values are smaller,
  // else a copy of the upper one.
  double lower = -std::numeric_limits<double>::infinity();
  int64_t smaller = 0;
  ForEachRun(offsets, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
    for (int64_t q = 0; q < count; ++q) {
      const double p = e[q].u * c - e[q].v * s;
      if (p < upper) {
        ++smaller;
        lower = std::max(lower, p);
      }
    }
  });
  if (smaller < h) lower = upper;
  return (lower + upper) * 0.5;
}

// Ranges up to this size keep their fine directions' orders (18 * 4 bytes
// a point), for data sets whose records' positions (4 bytes each) stay
// below the scratch memory limit.
// Puts a[0, n), already counted into buckets that never decrease with the
// key, in exact order by insertion: only entries of one bucket can be out of
// order. When one bucket holds too many (the moves pass 16·n), sorts whole.
template <class T, class Less>
void OrderWithinBuckets(T* a, int64_t n, const Less& less) {
  int64_t moves = 0;
  for (int64_t i = 1; i < n; ++i) {
    const T v = a[i];
    int64_t j = i;
    for (; j > 0 && less(v, a[j - 1]); --j) a[j] = a[j - 1];
    a[j] = v;
    moves += i - j;
    if (moves > 16 * n) {
      std::sort(a, a + n, less);
      break;
    }
  }
}

constexpr int64_t kOrderedRange = 8192;
constexpr int64_t kOrderedRecords = static_cast<int64_t>(kScratchMemoryLimit / sizeof(int32_t));

// The u orders of every direction over the n points of source: the points
// are counted into buckets of equal width in u, in list order, and then put
// in exact order by insertion. A bucket never decreases with u, however it
// rounds, so only points of one bucket can be out of order; when they are
// too many the block is sorted instead. False when cancelled.
[[gnu::noinline]] bool MakeOrders(int32_t* order, const double* cosines, const double* sines, int directions,
                                  const Store<SplitTrialEntry>& source, int64_t n, const volatile int32_t& cancel) {
  const int64_t buckets = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(n)));
  const std::unique_ptr<double[]> u(new double[static_cast<size_t>(n)]);
  const std::unique_ptr<int32_t[]> bucket(new int32_t[static_cast<size_t>(n)]);
  std::vector<int32_t> starts(static_cast<size_t>(buckets));
  const double* key = u.get();
  const auto exact = [key](int32_t a, int32_t b) { return key[a] < key[b]; };
  for (int d = 0; d < directions; ++d) {
    if (IsFlagRaised(&cancel)) return false;
    const double c = cosines[d], s = sines[d];
    int64_t p = 0;
    ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
      double* out = u.get() + p;
      for (int64_t i = 0; i < count; ++i) out[i] = e[i].u * c - e[i].v * s;
      p += count;
    });
    double low = key[0], high = key[0];
    for (int64_t i = 1; i < n; ++i) {
      low = key[i] < low ? key[i] : low;
      high = key[i] > high ? key[i] : high;
    }
    // An infinite or zero width puts every point in bucket 0.
    const double width = high - low;
    const double scale = width > 0.0 && width < std::numeric_limits<double>::infinity()
                             ? static_cast<double>(buckets - 1) / width
                             : 0.0;
    const int32_t last = static_cast<int32_t>(buckets - 1);
    std::fill(starts.begin(), starts.end(), 0);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t b = std::min(static_cast<int32_t>((key[i] - low) * scale), last);
      bucket[static_cast<size_t>(i)] = b;
      ++starts[static_cast<size_t>(b)];
    }
    int32_t start = 0;
    for (int32_t& e : starts) {
      const int32_t count = e;
      e = start;
      start += count;
    }
    int32_t* o = order + static_cast<size_t>(d) * static_cast<size_t>(n);
    for (int64_t i = 0; i < n; ++i)
      o[starts[static_cast<size_t>(bucket[static_cast<size_t>(i)])]++] = static_cast<int32_t>(i);
    OrderWithinBuckets(o, n, exact);
  }
  return true;
}

// Angle orders of up to this many points are made by buckets.
constexpr int64_t kBucketSortedAngles = int64_t{1} << 20;

// Sorts a[0, n) by AngleBefore, a total order, so that the result is the
// one of any other sort: counted into buckets of equal width in angle (a
// bucket never decreases with the angle, however it rounds), then put in
// exact order by insertion, or sorted when one bucket holds too many. False
// when no memory could be had.
bool SortAnglesByBuckets(SplitAngleEntry* a, int64_t n) {
  try {
    const int64_t buckets = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(n)));
    std::vector<int32_t> starts(static_cast<size_t>(buckets) + 1, 0);
    std::vector<int32_t> bucket(static_cast<size_t>(n));
    std::vector<SplitAngleEntry> copy(a, a + n);
    double low = a[0].angle, high = a[0].angle;
    for (int64_t i = 1; i < n; ++i) {
      low = a[i].angle < low ? a[i].angle : low;
      high = a[i].angle > high ? a[i].angle : high;
    }
    const double width = high - low;
    const double scale = width > 0.0 && width < std::numeric_limits<double>::infinity()
                             ? static_cast<double>(buckets - 1) / width
                             : 0.0;
    const int32_t last = static_cast<int32_t>(buckets - 1);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t b = std::min(static_cast<int32_t>((copy[static_cast<size_t>(i)].angle - low) * scale), last);
      bucket[static_cast<size_t>(i)] = b;
      ++starts[static_cast<size_t>(b) + 1];
    }
    for (int64_t b = 0; b < buckets; ++b) starts[static_cast<size_t>(b) + 1] += starts[static_cast<size_t>(b)];
    for (int64_t i = 0; i < n; ++i) a[starts[static_cast<size_t>(bucket[static_cast<size_t>(i)])]++] = copy[static_cast<size_t>(i)];
    const AngleBefore before;
    OrderWithinBuckets(a, n, before);
    return true;
  } catch (...) {
    return false;
  }
}

// The parts' orders from the range's: each block filtered in order, every
// position renumbered by its place in the winner's arrangement.
[[gnu::noinline]] void HandDownOrders(const int32_t* order, const Store<SplitTrialEntry>& winner,
                                      int64_t first, int64_t n, int64_t split, int directions, SplitOrders& orders) {
  try {
    const std::unique_ptr<int32_t[]> place(new int32_t[static_cast<size_t>(n)]);
    int32_t q = 0;
    ForEachRun(winner, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
      for (int64_t i = 0; i < count; ++i, ++q)
        place[static_cast<size_t>(orders.positions[static_cast<size_t>(e[i].id)])] = q;
    });
    const size_t lowCount = static_cast<size_t>(split), highCount = static_cast<size_t>(n - split);
    // One spare entry each: a filtered position is written to both parts.
    const size_t lowSize = static_cast<size_t>(directions) * lowCount;
    const size_t highSize = static_cast<size_t>(directions) * highCount;
    std::unique_ptr<int32_t[]> low(new int32_t[lowSize + 1]);
    std::unique_ptr<int32_t[]> high(new int32_t[highSize + 1]);
    const int32_t cut = static_cast<int32_t>(split);
    for (int d = 0; d < directions; ++d) {
      const int32_t* o = order + static_cast<size_t>(d) * static_cast<size_t>(n);
      int32_t* a = low.get() + static_cast<size_t>(d) * lowCount;
      int32_t* b = high.get() + static_cast<size_t>(d) * highCount;
      const int32_t* where = place.get();
      for (int64_t i = 0; i < n; ++i) {
        const int32_t at = where[o[i]];
        // 1 below the cut, else 0, by arithmetic: the side is a coin toss.
        const uint32_t below = static_cast<uint32_t>(at - cut) >> 31;
        *a = at;
        *b = at - cut;
        a += below;
        b += 1 - below;
      }
    }
    orders.ranges.push_back(RangeOrders{first + split, first + n, highSize, std::move(high)});
    orders.ranges.push_back(RangeOrders{first, first + split, lowSize, std::move(low)});
  } catch (...) {
    // Without orders the parts select their medians.
  }
}

}  // namespace

int Subregions::SplitRange(int64_t begin, int64_t end, int k, int j, SplitScratch& scratch,
                           const volatile int32_t& cancel, share_ns::ProgressBar& progress, uint64_t& counter) {
  const int64_t n = end - begin;
  if (k == 0 && j == 0) {
    SubregionRecord leaf{};
    leaf.begin[0] = begin;
    leaf.end[0] = end;
    const int64_t at = m_Subregions.size();
    m_Subregions.resize(at + 1);
    m_Subregions.SetValue(at, leaf);
    return kSuccess;
  }
  if (j > 4 || k == 0) {
    int64_t offsets[3];
    // The parts are split finely again when they split two ways, not
    // coarsely.
    scratch.orders.keep = k == 0 && j - 1 >= 1 && j - 1 <= 4;
    int code = SplitTwoWay(offsets, begin, end, j > 4, scratch, cancel);
    if (code != kSuccess) return code;
    counter += static_cast<uint64_t>(n);
    progress.SetStep(static_cast<int64_t>(counter));
    for (int part = 0; part < 2; ++part) {
      code = SplitRange(begin + offsets[part], begin + offsets[part + 1], k, j - 1, scratch, cancel, progress, counter);
      if (code != kSuccess) return code;
    }
    return kSuccess;
  }
  double centre[2];
  int code = FindRobustCentre(centre, begin, end, scratch, cancel);
  if (code != kSuccess) return code;
  counter += static_cast<uint64_t>(n);
  progress.SetStep(static_cast<int64_t>(counter));
  int64_t offsets[4];
  code = SplitThreeWay(offsets, begin, end, centre, scratch);
  if (code != kSuccess) return code;
  counter += static_cast<uint64_t>(n);
  progress.SetStep(static_cast<int64_t>(counter));
  for (int part = 0; part < 3; ++part) {
    code = SplitRange(begin + offsets[part], begin + offsets[part + 1], k - 1, j, scratch, cancel, progress, counter);
    if (code != kSuccess) return code;
  }
  return kSuccess;
}

int Subregions::SplitTwoWay(int64_t (&offsets)[3], int64_t first, int64_t last, bool coarse, SplitScratch& scratch,
                            const volatile int32_t& cancel) {
  const int64_t n = last - first;
  Store<SplitTrialEntry>* buffers[2] = {scratch.trial[0].Acquire(n), scratch.trial[1].Acquire(n)};
  Store<SplitTrialEntry>* source = scratch.source.Acquire(n);
  if (buffers[0] == nullptr || buffers[1] == nullptr || source == nullptr) return kNotEnoughMemory;
  SplitOrders& orders = scratch.orders;
  // The fine directions' u orders: handed down by the parent split, or made
  // here when the parts will use them too.
  std::unique_ptr<int32_t[]> order;
  bool ordered = false;
  const bool keep = !coarse && orders.keep && n <= kOrderedRange && m_Points.size() < kOrderedRecords;
  try {
    if (!coarse) {
      for (size_t r = orders.ranges.size(); r-- > 0;) {
        if (orders.ranges[r].first != first || orders.ranges[r].last != last ||
            orders.ranges[r].size != static_cast<size_t>(kFineDirections * n))
          continue;
        order = std::move(orders.ranges[r].entries);
        orders.ranges.erase(orders.ranges.begin() + static_cast<std::ptrdiff_t>(r));
        ordered = true;
        break;
      }
    }
    if (keep && orders.positions.size() != static_cast<size_t>(m_Points.size()))
      orders.positions.assign(static_cast<size_t>(m_Points.size()), 0);
  } catch (...) {
    order.reset();
    ordered = false;
    orders.ranges.clear();
    orders.positions.clear();
  }
  const bool tracked = keep && orders.positions.size() == static_cast<size_t>(m_Points.size());
  {
    Store<SubregionPoint>::const_iterator point(&m_Points, 0);
    int64_t p = first;
    bool cancelled = false;
    ForEachRun(*source, 0, n, [&](SplitTrialEntry* out, int64_t count) {
      Store<int64_t>::const_iterator id(&m_IndexLists[0], p);
      for (int64_t i = 0; i < count && !cancelled; ++i, ++id) {
        if (IsFlagRaised(&cancel)) cancelled = true;
        const int64_t r = *id;
        point.set_position(r);
        out[i] = SplitTrialEntry{r, point->x, point->y};
        if (tracked) orders.positions[static_cast<size_t>(r)] = static_cast<int32_t>(p - first + i);
      }
      p += count;
    });
    if (cancelled) return kCancelled;
  }
  const int directions = coarse ? kCoarseDirections : kFineDirections;
  double cosines[kFineDirections], sines[kFineDirections];
  {
    const double step = kPi / directions;
    const double stepCos = std::cos(step), stepSin = std::sin(step);
    double c = 1.0, s = 0.0;
    for (int d = 0; d < directions; ++d) {
      cosines[d] = c;
      sines[d] = s;
      const double nc = c * stepCos - s * stepSin;
      s = s * stepCos + c * stepSin;
      c = nc;
    }
  }
  // Only the directions whose cost can still be the smallest are ordered:
  // the others would neither win nor change what the winner leaves.
  TrialCostInterval bounds[kFineDirections];
  if (!ordered && tracked) {
    try {
      order.reset(new int32_t[static_cast<size_t>(directions) * static_cast<size_t>(n)]);
      ordered = MakeOrders(order.get(), cosines, sines, directions, *source, n, cancel);
      if (!ordered) return kCancelled;
    } catch (...) {
      order.reset();
      ordered = false;
    }
  }
  if (ordered) {
    if (!BoundTrialCostsFromOrders(bounds, cosines, sines, directions, *source, n, order.get(), cancel))
      return kCancelled;
  } else {
    Store<double>* keys =
        3 * static_cast<uint64_t>(n) * sizeof(double) < kScratchMemoryLimit ? scratch.keys.Acquire(3 * n) : nullptr;
    if (!BoundTrialCosts(bounds, cosines, sines, directions, *source, n, keys, cancel)) return kCancelled;
  }
  double reach = std::numeric_limits<double>::infinity();
  for (int d = 0; d < directions; ++d) reach = std::min(reach, bounds[d].high);
  int candidates = 0;
  for (int d = 0; d < directions; ++d) candidates += bounds[d].low > reach ? 0 : 1;
  // A lone candidate with a finite bound has a finite cost and wins.
  const bool sureWinner = candidates == 1 && reach < std::numeric_limits<double>::infinity();
  double best = std::numeric_limits<double>::infinity();
  int64_t bestSplit = n >> 1;
  int current = 0, bestBuffer = -1;
  for (int d = 0; d < directions; ++d) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    if (bounds[d].low > reach) continue;
    double cost;
    int64_t split;
    const int code =
        TryDirection(cost, split, *buffers[current], *source, n, cosines[d], sines[d], sureWinner, cancel);
    if (code != kSuccess) return code;
    if (cost < best) {
      best = cost;
      bestSplit = split;
      bestBuffer = current;
      current ^= 1;
    }
  }
  // Only non-finite costs: the last trial, cut in the middle.
  if (bestBuffer < 0) bestBuffer = current;
  {
    Store<int64_t>::iterator out(&m_IndexLists[0], first);
    bool cancelled = false;
    ForEachRun(*buffers[bestBuffer], 0, n, [&](const SplitTrialEntry* e, int64_t count) {
      for (int64_t i = 0; i < count && !cancelled; ++i, ++out) {
        if (IsFlagRaised(&cancel)) cancelled = true;
        *out = e[i].id;
      }
    });
    if (cancelled) return kCancelled;
  }
  if (ordered && tracked) HandDownOrders(order.get(), *buffers[bestBuffer], first, n, bestSplit, directions, orders);
  offsets[0] = 0;
  offsets[1] = bestSplit;
  offsets[2] = n;
  return kSuccess;
}

int Subregions::TryDirection(double& cost, int64_t& split, Store<SplitTrialEntry>& trial,
                             const Store<SplitTrialEntry>& source, int64_t n, double c, double s, bool sureWinner,
                             const volatile int32_t& cancel) {
  {
    int64_t p = 0;
    bool cancelled = false;
    ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
      ForEachRun(trial, p, p + count, [&](SplitTrialEntry* out, int64_t m) {
        for (int64_t i = 0; i < m && !cancelled; ++i) {
          if (IsFlagRaised(&cancel)) cancelled = true;
          const SplitTrialEntry& P = e[i];  // u, v hold x, y
          out[i] = SplitTrialEntry{P.id, P.u * c - P.v * s, P.u * s + P.v * c};
        }
        e += m;
      });
      p += count;
    });
    if (cancelled) return kCancelled;
  }
  const int64_t h = n >> 1;
  split = h;
  if (n > 0) SelectNth(trial, 0, h, n, TrialBefore{&m_Points});
  // A sure winner of even size only needs its order: its cost is not
  // compared, and its cut is the middle.
  if (sureWinner && n % 2 == 0) {
    cost = 0.0;
    return kSuccess;
  }
  // The parts' cost: over the plain array when one window holds the trial.
  {
    const Store<SplitTrialEntry>& entries = trial;
    const SplitTrialEntry* e = nullptr;
    int64_t windowFirst = 0, windowEnd = 0;
    const auto token = n > 0 ? entries.QueryPointer(e, windowFirst, windowEnd, 0) : 0;
    const bool plain = n > 0 && windowEnd >= n;
    const bool done = plain && ArrayTrialCost(cost, split, e - windowFirst, n, cancel);
    if (n > 0) entries.ReleaseLock(token);
    if (plain) return done ? kSuccess : kCancelled;
  }
  return StoreTrialCost(cost, split, trial, n, cancel) ? kSuccess : kCancelled;
}

int Subregions::RangeCentroid(double (&centroid)[2], int64_t first, int64_t last, const volatile int32_t& cancel) {
  double sx = 0.0, sy = 0.0;
  Store<int64_t>::const_iterator id(&m_IndexLists[0], first);
  Store<SubregionPoint>::const_iterator point(&m_Points, 0);
  for (int64_t p = first; p < last; ++p, ++id) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    point.set_position(*id);
    sx += point->x;
    sy += point->y;
  }
  const double m = static_cast<double>(last - first);
  centroid[0] = sx / m;
  centroid[1] = sy / m;
  return kSuccess;
}

double Subregions::MedianOfRange(Store<double>& values, int64_t first, int64_t last) {
  const int64_t n = last - first;
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (n == 1) return values.GetValue(first);
  if (n == 2) return (values.GetValue(first) + values.GetValue(first + 1)) * 0.5;
  const int64_t h = first + (n >> 1);
  SelectNth(values, first, h, last, ValueBefore{});
  const double upper = values.GetValue(h);
  if (n % 2 == 1) return upper;
  // The lower middle is the largest value before the selected one.
  double lower = -std::numeric_limits<double>::infinity();
  Store<double>::const_iterator it(&values, first);
  for (int64_t p = first; p < h; ++p, ++it)
    if (*it > lower) lower = *it;
  return (lower + upper) * 0.5;
}

int Subregions::FindRobustCentre(double (&centre)[2], int64_t first, int64_t last, SplitScratch& scratch,
                                 const volatile int32_t& cancel) {
  const int64_t n = last - first;
  double cx[2];
  int code = RangeCentroid(cx, first, last, cancel);
  if (code != kSuccess) return code;
  // Room for the plain-array selection when three times the range fits in
  // memory.
  const bool roomy = 3 * static_cast<uint64_t>(n) * sizeof(double) < kScratchMemoryLimit;
  Store<double>* projections = scratch.projections.Acquire(roomy ? 3 * n : n);
  Store<SplitTrialEntry>* offsets = scratch.source.Acquire(n);
  if (projections == nullptr || offsets == nullptr) return kNotEnoughMemory;
  {
    // The offsets from the centroid, read once in list order for all
    // eighteen directions.
    Store<SubregionPoint>::const_iterator point(&m_Points, 0);
    Store<int64_t>::const_iterator id(&m_IndexLists[0], first);
    bool cancelled = false;
    ForEachRun(*offsets, 0, n, [&](SplitTrialEntry* out, int64_t count) {
      for (int64_t i = 0; i < count && !cancelled; ++i, ++id) {
        if (IsFlagRaised(&cancel)) cancelled = true;
        point.set_position(*id);
        out[i] = SplitTrialEntry{0, point->x - cx[0], point->y - cx[1]};
      }
    });
    if (cancelled) return kCancelled;
  }
  const double stepCos = std::cos(kTenDegrees), stepSin = std::sin(kTenDegrees);
  double c = 1.0, s = 0.0, sumX = 0.0, sumY = 0.0;
  for (int i = 0; i < 18; ++i) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    {
      int64_t p = 0;
      bool cancelled = false;
      ForEachRun(*offsets, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
        ForEachRun(*projections, p, p + count, [&](double* out, int64_t m) {
          for (int64_t q = 0; q < m && !cancelled; ++q) {
            if (IsFlagRaised(&cancel)) cancelled = true;
            out[q] = e[q].u * c - e[q].v * s;
          }
          e += m;
        });
        p += count;
      });
      if (cancelled) return kCancelled;
    }
    bool selected = false;
    double m = 0.0;
    if (roomy && n > 2) {
      double* plain = nullptr;
      int64_t windowFirst = 0, windowEnd = 0;
      const auto token = projections->QueryPointer(plain, windowFirst, windowEnd, 0);
      selected = windowFirst == 0 && windowEnd >= 3 * n;
      if (selected) m = MedianOfKeys(plain, *offsets, n, c, s);
      projections->ReleaseLock(token);
    }
    if (!selected) m = MedianOfRange(*projections, 0, n);
    sumX += m * c;
    sumY += m * -s;
    const double nc = c * stepCos - s * stepSin;
    s = s * stepCos + c * stepSin;
    c = nc;
  }
  // Eighteen directions over half a turn: the sum is nine times the offset.
  centre[0] = cx[0] + (1.0 / 9.0) * sumX;
  centre[1] = cx[1] + (1.0 / 9.0) * sumY;
  return kSuccess;
}

int Subregions::SplitThreeWay(int64_t (&offsets)[4], int64_t first, int64_t last, const double (&centre)[2],
                              SplitScratch& scratch) {
  const int64_t n = last - first;
  Store<SplitAngleEntry>* angles = scratch.angles.Acquire(n);
  if (angles == nullptr) return kNotEnoughMemory;
  {
    Store<int64_t>::const_iterator id(&m_IndexLists[0], first);
    Store<SubregionPoint>::const_iterator point(&m_Points, 0);
    Store<SplitAngleEntry>::iterator out(angles, 0);
    for (int64_t p = 0; p < n; ++p, ++id, ++out) {
      point.set_position(*id);
      *out = SplitAngleEntry{std::atan2(point->y - centre[1], point->x - centre[0]), *id};
    }
  }
  {
    SplitAngleEntry* plain = nullptr;
    int64_t windowFirst = 0, windowEnd = 0;
    const auto token = n > 0 ? angles->QueryPointer(plain, windowFirst, windowEnd, 0) : 0;
    const bool sorted = n > 0 && n <= kBucketSortedAngles && windowFirst == 0 && windowEnd >= n &&
                        SortAnglesByBuckets(plain, n);
    if (n > 0) angles->ReleaseLock(token);
    if (!sorted) SortRange(*angles, 0, n, AngleBefore{});
  }
  Store<SplitArcSums>* sums = scratch.sums.Acquire(n + 1);
  if (sums == nullptr) return kNotEnoughMemory;
  {
    Store<SplitAngleEntry>::const_iterator in(angles, 0);
    Store<SubregionPoint>::const_iterator point(&m_Points, 0);
    Store<SplitArcSums>::iterator out(sums, 0);
    SplitArcSums running{0.0, 0.0, 0.0, 0.0};
    *out = running;
    ++out;
    for (int64_t p = 0; p < n; ++p, ++in, ++out) {
      point.set_position(in->id);
      const double dx = point->x - centre[0], dy = point->y - centre[1];
      running.dx += dx;
      running.dy += dy;
      running.dx2 += dx * dx;
      running.dy2 += dy * dy;
      *out = running;
    }
  }
  const int64_t q1 = n / 3, q2 = (n - q1) / 2, q3 = n - q1 - q2;
  const double inverse[3] = {1.0 / static_cast<double>(q1), 1.0 / static_cast<double>(q2),
                             1.0 / static_cast<double>(q3)};
  const int64_t sizes[3] = {q1, q2, q3};
  const SplitArcSums total = sums->GetValue(n);
  const int64_t starts = q1 == q3 ? q1 : n;
  Store<SplitArcSums>::const_iterator at[3] = {{sums, 0}, {sums, 0}, {sums, 0}};
  Store<SplitArcSums>::const_iterator wrapped(sums, 0);
  double best = std::numeric_limits<double>::infinity();
  int64_t bestStart = 0;
  for (int64_t s = 0; s < starts; ++s) {
    double cost = 0.0;
    int64_t a = s;
    for (int arc = 0; arc < 3; ++arc) {
      if (a >= n) a -= n;  // arcs are taken cyclically
      const int64_t b = a + sizes[arc];
      at[arc].set_position(a);
      const SplitArcSums lo = *at[arc];
      SplitArcSums sum;
      if (b >= n) {
        wrapped.set_position(b - n);
        const SplitArcSums hi = *wrapped;
        sum = {total.dx - lo.dx + hi.dx, total.dy - lo.dy + hi.dy, total.dx2 - lo.dx2 + hi.dx2,
               total.dy2 - lo.dy2 + hi.dy2};
      } else {
        at[arc].set_position(b);
        const SplitArcSums hi = *at[arc];
        sum = {hi.dx - lo.dx, hi.dy - lo.dy, hi.dx2 - lo.dx2, hi.dy2 - lo.dy2};
      }
      const double w = inverse[arc];
      const double mx = sum.dx * w, my = sum.dy * w;
      cost += (sum.dx2 * w - mx * mx) + (sum.dy2 * w - my * my);
      a = b;
    }
    if (cost < best) {
      best = cost;
      bestStart = s;
    }
  }
  {
    Store<SplitAngleEntry>::const_iterator in(angles, 0);
    Store<int64_t>::iterator out(&m_IndexLists[0], first);
    for (int64_t i = 0; i < n; ++i, ++in) {
      out.set_position(first + (i - bestStart + n) % n);
      *out = in->id;
    }
  }
  offsets[0] = 0;
  offsets[1] = q1;
  offsets[2] = q1 + q2;
  offsets[3] = n;
  return kSuccess;
}
