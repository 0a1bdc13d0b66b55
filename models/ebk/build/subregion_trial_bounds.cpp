#include "models/ebk/build/subregion_trial_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "models/ebk/build/storage_order.h"
#include "models/ebk/build/subregion_key_select.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {
namespace {

using Source = share_ns::AbstractStorage<SplitTrialEntry, int64_t>;
// Two doubles, and two lane masks (all ones or zero), of one SSE register.
typedef double Lanes __attribute__((vector_size(16)));
typedef int64_t LaneMasks __attribute__((vector_size(16)));

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kUnit = 0x1p-53;  // the unit roundoff of double
// Below this many points a split's trials are cheap enough to run them all.
constexpr int64_t kFewestPoints = 32;
// Coordinates beyond this keep every square and sum far from overflow.
constexpr double kLargestCoordinate = 1e100;
// Every rounding bound is widened by this factor: the bounds below are
// first-order estimates with generous constants, and a wider interval only
// costs an ordered trial more now and then.
constexpr double kMargin = 1024.0;
constexpr int64_t kReferencePoints = 64;

// The classical bound k u / (1 - k u) on the relative error of k roundings.
double Gamma(double k) { return k * kUnit / (1.0 - k * kUnit); }

// Sums of offsets from the reference point over one part of a trial.
struct PartSums {
  double x;
  double y;
  double r;  // of dx² + dy²
  int64_t count;
};

PartSums Plus(const PartSums& a, double dx, double dy) {
  return {a.x + dx, a.y + dy, a.r + (dx * dx + dy * dy), a.count + 1};
}

PartSums Minus(const PartSums& a, const PartSums& b) {
  return {a.x - b.x, a.y - b.y, a.r - b.r, a.count - b.count};
}

// What bounds every part of the range: the reference point, the largest
// |x| + |y| and |dx| + |dy|, and the sums over all points.
struct RangeFacts {
  double rx;
  double ry;
  double largest;
  double offsetLargest;
  PartSums total;
  int64_t n;
  // Bounds on the rounding of any part's x (or y) and r sums, made from the
  // totals, from a part's own sum or by subtraction.
  double sumError;
  double squareError;
  // The rounding of one rotated coordinate in a trial.
  double rotationError;
};

// The interval on the spread (W_R / m + ...) / 2 that the ordered trial
// computes for one part, where W_R is the part's sum of squared deviations
// after the rotation of norm² 1 ± rho.
void SpreadBounds(double& low, double& high, const PartSums& s, const RangeFacts& f, double rho) {
  const double m = static_cast<double>(s.count);
  // The part's mean squared deviation from its sums, and its rounding.
  const double norm2 = (s.x * s.x + s.y * s.y) / m;
  const double w = s.r - norm2;
  const double ex = f.sumError, er = f.squareError;
  const double wError =
      er + (2.0 * (std::fabs(s.x) + std::fabs(s.y)) * ex + 2.0 * ex * ex) / m + 4.0 * kUnit * (std::fabs(s.r) + norm2);
  // The offsets as rounded move each exact point by at most u |offset| per
  // coordinate, so the root of W moves by at most sqrt(2m) u D.
  const double shift = std::sqrt(2.0 * m) * kUnit * f.offsetLargest;
  const double rootLow = std::max(std::sqrt(std::max(w - wError, 0.0)) - shift, 0.0);
  const double rootHigh = std::sqrt(std::max(w + wError, 0.0)) + shift;
  const double wLow = rootLow * rootLow / m * (1.0 - rho), wHigh = rootHigh * rootHigh / m * (1.0 + rho);
  // The ordered trial: its rotated coordinates move the root of W by at most
  // sqrt(m) delta per axis; its centroid's rounding g adds m g² per axis;
  // its sums of squares and the division round by gamma(m + 5).
  const double delta = f.rotationError;
  const double g = Gamma(m + 2.0) * f.largest * 1.01 + delta;
  const double cross = 2.0 * std::sqrt(2.0 * wHigh) * delta;
  const double gm = Gamma(m + 5.0);
  low = 0.5 * (wLow - cross) * (1.0 - gm);
  high = 0.5 * (wHigh + cross + 2.0 * delta * delta + 2.0 * g * g) * (1.0 + gm);
}

// The interval on the cost of the trial that cuts off lower (the rest being
// upper).
TrialCostInterval CostBounds(const PartSums& lower, const PartSums& upper, const RangeFacts& f, double rho) {
  double lowA, highA, lowB, highB;
  SpreadBounds(lowA, highA, lower, f, rho);
  SpreadBounds(lowB, highB, upper, f, rho);
  return {(lowA + lowB) * (1.0 - 2.0 * kUnit), (highA + highB) * (1.0 + 2.0 * kUnit)};
}

TrialCostInterval Widened(const TrialCostInterval& t) {
  const double centre = 0.5 * (t.low + t.high), half = 0.5 * (t.high - t.low) * kMargin;
  return {centre - half, centre + half};
}

// Where the ordered trial puts an odd middle point: +1 surely with the lower
// part, -1 surely with the upper part, 0 when rounding could decide. It
// joins the lower part when the upper part's centroid is strictly farther.
int MiddlePlacement(const PartSums& lower, const PartSums& above, double mx, double my, const RangeFacts& f,
                    double rho) {
  const double hl = static_cast<double>(lower.count), ha = static_cast<double>(above.count);
  const double ax = mx - lower.x / hl, ay = my - lower.y / hl;
  const double bx = mx - above.x / ha, by = my - above.y / ha;
  const double da = std::sqrt(ax * ax + ay * ay), db = std::sqrt(bx * bx + by * by);
  // The trial's centroids and middle point against the exact ones, and
  // those of these sums against the exact ones.
  const double trialError = std::sqrt(2.0) * (2.0 * (Gamma(static_cast<double>(f.n) + 2.0) * f.largest * 1.01 +
                                                     f.rotationError));
  const double sumsError =
      std::sqrt(2.0) * (f.sumError / std::min(hl, ha) + 2.0 * kUnit * f.offsetLargest);
  const double bound = kMargin * (2.0 * (trialError + sumsError) + (rho + 8.0 * kUnit) * (da + db));
  if (db - da > bound) return 1;
  if (da - db > bound) return -1;
  return 0;
}

// The facts of the range, reading the points once.
bool FindFacts(RangeFacts& f, const Source& source, int64_t n, const volatile int32_t& cancel) {
  double sx = 0.0, sy = 0.0;
  const int64_t few = std::min(n, kReferencePoints);
  ForEachRun(source, 0, few, [&](const SplitTrialEntry* e, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      sx += e[i].u;
      sy += e[i].v;
    }
  });
  f.rx = sx / static_cast<double>(few);
  f.ry = sy / static_cast<double>(few);
  f.n = n;
  double largest = 0.0, offsetLargest = 0.0;
  PartSums total{0.0, 0.0, 0.0, n};
  bool cancelled = false;
  ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
    if (IsFlagRaised(&cancel)) cancelled = true;
    for (int64_t i = 0; i < count && !cancelled; ++i) {
      const double dx = e[i].u - f.rx, dy = e[i].v - f.ry;
      largest = std::max(largest, std::fabs(e[i].u) + std::fabs(e[i].v));
      offsetLargest = std::max(offsetLargest, std::fabs(dx) + std::fabs(dy));
      total.x += dx;
      total.y += dy;
      total.r += dx * dx + dy * dy;
    }
  });
  f.largest = largest;
  f.offsetLargest = offsetLargest;
  f.total = total;
  const double m = static_cast<double>(n);
  // A part's sum, the total, and their difference: three sums of at most
  // n terms each and one subtraction.
  f.sumError = 4.0 * Gamma(m + 4.0) * m * offsetLargest;
  f.squareError = 4.0 * Gamma(m + 4.0) * total.r;
  f.rotationError = 2.1 * kUnit * largest;
  return !cancelled;
}

// The interval of the trial along (c, s) whose lower part (u below the
// unique median) has the sums lower, the middle point (rank n / 2) being at
// offset (mx, my).
TrialCostInterval IntervalOf(const PartSums& lower, double mx, double my, const RangeFacts& f, double c, double s) {
  const double rho = std::fabs((c * c + s * s) - 1.0) + 4.0 * kUnit;
  const PartSums upper = Minus(f.total, lower);
  if (f.n % 2 == 0) return Widened(CostBounds(lower, upper, f, rho));
  // The odd middle point stays up, or joins the lower part.
  const PartSums above = Minus(upper, PartSums{mx, my, mx * mx + my * my, 1});
  const TrialCostInterval up = CostBounds(lower, upper, f, rho);
  const TrialCostInterval down = CostBounds(Plus(lower, mx, my), above, f, rho);
  const int placement = MiddlePlacement(lower, above, mx, my, f, rho);
  TrialCostInterval t = placement > 0 ? down : up;
  if (placement == 0) t = {std::min(up.low, down.low), std::max(up.high, down.high)};
  return Widened(t);
}

}  // namespace

bool BoundTrialCosts(TrialCostInterval* intervals, const double* cosines, const double* sines, int directions,
                     const Source& source, int64_t n, share_ns::AbstractStorage<double, int64_t>* keys,
                     const volatile int32_t& cancel) {
  for (int d = 0; d < directions; ++d) intervals[d] = {-kInfinity, kInfinity};
  if (n < kFewestPoints || keys == nullptr) return true;
  RangeFacts f;
  if (!FindFacts(f, source, n, cancel)) return false;
  if (!(f.largest < kLargestCoordinate)) return true;
  double* key = nullptr;
  int64_t windowFirst = 0, windowEnd = 0;
  const auto token = keys->QueryPointer(key, windowFirst, windowEnd, 0);
  if (windowFirst != 0 || windowEnd < 3 * n) {
    keys->ReleaseLock(token);
    return true;
  }
  const int64_t h = n >> 1;
  bool cancelled = false;
  try {
    // The keys exactly as the trial computes its u; each direction's sums
    // pass writes the next direction's keys.
    {
      const double c = cosines[0], s = sines[0];
      int64_t p = 0;
      ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
        for (int64_t i = 0; i < count; ++i) key[p + i] = e[i].u * c - e[i].v * s;
        p += count;
      });
    }
    for (int d = 0; d < directions && !cancelled; ++d) {
      if (IsFlagRaised(&cancel)) {
        cancelled = true;
        break;
      }
      const double c = cosines[d], s = sines[d];
      const bool next = d + 1 < directions;
      const double nc = next ? cosines[d + 1] : 0.0, ns = next ? sines[d + 1] : 0.0;
      const double median = SelectKey(key, key + n, key + 2 * n, n, h);
      PartSums lower{0.0, 0.0, 0.0, 0};
      int64_t equal = 0;
      double mx = 0.0, my = 0.0;
      int64_t p = 0;
      ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
        if (IsFlagRaised(&cancel)) cancelled = true;
        // Two points at a time in the lanes of one vector (each lane's
        // products and differences are those of the scalar trial); a weight
        // of 1 or 0 rather than a branch, the side being a coin toss.
        const Lanes cv = {c, c}, sv = {s, s}, ncv = {nc, nc}, nsv = {ns, ns};
        const Lanes mv = {median, median}, rxv = {f.rx, f.rx}, ryv = {f.ry, f.ry}, one = {1.0, 1.0};
        Lanes lx = {0.0, 0.0}, ly = {0.0, 0.0}, lr = {0.0, 0.0};
        LaneMasks below = {0, 0};
        double* out = key + p;
        int64_t i = 0;
        for (; i + 1 < count; i += 2) {
          const Lanes x = {e[i].u, e[i + 1].u}, y = {e[i].v, e[i + 1].v};
          const Lanes u = x * cv - y * sv;
          const Lanes dx = x - rxv, dy = y - ryv;
          const LaneMasks in = u < mv;
          const Lanes w = reinterpret_cast<Lanes>(in & reinterpret_cast<LaneMasks>(one));
          lx += w * dx;
          ly += w * dy;
          lr += w * (dx * dx + dy * dy);
          below -= in;
          const LaneMasks same = u == mv;
          if ((same[0] | same[1]) != 0) [[unlikely]] {
            const int lane = same[0] != 0 ? 0 : 1;
            equal += (same[0] != 0 ? 1 : 0) + (same[1] != 0 ? 1 : 0);
            mx = dx[lane];
            my = dy[lane];
          }
          const Lanes next = x * ncv - y * nsv;
          out[i] = next[0];
          out[i + 1] = next[1];
        }
        double tx = lx[0] + lx[1], ty = ly[0] + ly[1], tr = lr[0] + lr[1];
        int64_t tb = below[0] + below[1];
        if (i < count) {
          const double u = e[i].u * c - e[i].v * s;
          const double dx = e[i].u - f.rx, dy = e[i].v - f.ry;
          if (u < median) {
            tx += dx;
            ty += dy;
            tr += dx * dx + dy * dy;
            ++tb;
          }
          if (u == median) {
            ++equal;
            mx = dx;
            my = dy;
          }
          out[i] = e[i].u * nc - e[i].v * ns;
        }
        lower = {lower.x + tx, lower.y + ty, lower.r + tr, lower.count + tb};
        p += count;
      });
      // A tie in u at the median leaves the parts to the order of the values.
      if (cancelled || lower.count != h || equal != 1) continue;
      intervals[d] = IntervalOf(lower, mx, my, f, c, s);
    }
  } catch (...) {
    keys->ReleaseLock(token);
    throw;
  }
  keys->ReleaseLock(token);
  return !cancelled;
}

}  // namespace qe_ns

namespace qe_ns {

bool BoundTrialCostsFromOrders(TrialCostInterval* intervals, const double* cosines, const double* sines,
                               int directions, const Source& source, int64_t n, const int32_t* orders,
                               const volatile int32_t& cancel) {
  for (int d = 0; d < directions; ++d) intervals[d] = {-kInfinity, kInfinity};
  if (n < kFewestPoints) return true;
  RangeFacts f;
  if (!FindFacts(f, source, n, cancel)) return false;
  if (!(f.largest < kLargestCoordinate)) return true;
  // Each point's offsets from the reference, its squared distance and its
  // coordinates, read by position for every direction.
  const std::unique_ptr<double[]> points(new double[5 * static_cast<size_t>(n)]);
  {
    double* out = points.get();
    ForEachRun(source, 0, n, [&](const SplitTrialEntry* e, int64_t count) {
      for (int64_t i = 0; i < count; ++i, out += 5) {
        const double dx = e[i].u - f.rx, dy = e[i].v - f.ry;
        out[0] = dx;
        out[1] = dy;
        out[2] = dx * dx + dy * dy;
        out[3] = e[i].u;
        out[4] = e[i].v;
      }
    });
  }
  const double* at = points.get();
  const int64_t h = n >> 1;
  for (int d = 0; d < directions; ++d) {
    if (IsFlagRaised(&cancel)) return false;
    const double c = cosines[d], s = sines[d];
    const int32_t* o = orders + static_cast<size_t>(d) * static_cast<size_t>(n);
    const auto key = [&](int64_t rank) {
      const double* p = at + 5 * static_cast<size_t>(o[rank]);
      return p[3] * c - p[4] * s;
    };
    const double median = key(h);
    // A tie in u at the median leaves the parts to the order of the values.
    if (!(key(h - 1) < median) || (h + 1 < n && !(median < key(h + 1)))) continue;
    // The lower part in two interleaved sums, any order being allowed.
    double x[2] = {0.0, 0.0}, y[2] = {0.0, 0.0}, r[2] = {0.0, 0.0};
    int64_t i = 0;
    for (; i + 1 < h; i += 2) {
      const double* a = at + 5 * static_cast<size_t>(o[i]);
      const double* b = at + 5 * static_cast<size_t>(o[i + 1]);
      x[0] += a[0];
      y[0] += a[1];
      r[0] += a[2];
      x[1] += b[0];
      y[1] += b[1];
      r[1] += b[2];
    }
    if (i < h) {
      const double* a = at + 5 * static_cast<size_t>(o[i]);
      x[0] += a[0];
      y[0] += a[1];
      r[0] += a[2];
    }
    const PartSums lower{x[0] + x[1], y[0] + y[1], r[0] + r[1], h};
    const double* m = at + 5 * static_cast<size_t>(o[h]);
    intervals[d] = IntervalOf(lower, m[0], m[1], f, c, s);
  }
  return true;
}

}  // namespace qe_ns
