// The search over an integer lattice of model parameters: an exhaustive
// scan of a coarse sub-grid, then a climb from the best point found that
// alternates a direction estimate, a line search along it and a probe of
// the 3^N neighbours of the best point, until a whole pass brings no
// improvement.
//
// Every value met is kept in a memo keyed by the CRC-32C of the point's
// coordinates (from 0xFFFFFFFF, lowest byte first, no final inversion; two
// points of equal CRC share one entry), so the objective never sees a point
// twice in one run. Values are MantissaExponent likelihoods, larger better,
// ordered by MantissaExponent::Less; a zero value never becomes the best and
// among equal values the first evaluated stays. The search object belongs to
// one thread for one run.
//
// Run returns 0 (result = the best point's record, its coefficients handle
// shared), 1 when no scanned point has a non-zero value, 2 when the memo
// cannot grow, 25 on cancel (checked before every evaluation, memo hits
// included), or the objective's first non-zero code; on any code but 0 the
// result is untouched. Exceptions of the objective pass through.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "matrix/mantissa_exponent.h"
#include "models/ebk/fit/model_records.h"
#include "runtime/cancel_flag.h"
#include "runtime/crc32c.h"
#include "runtime/floating_point_reset.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {

struct LatticeAxis {
  uint8_t wraps = 0;  // 1: periodic in [low, high]
  int32_t low = 0;
  int32_t high = 0;
  int32_t scanStart = 0;
  int32_t scanEnd = 0;   // inclusive
  int32_t scanStep = 0;  // >= 1; also the unit of the direction estimate
};

// Sets value (zero for a rejected point) and fills record; 0 or a code.
using LatticeObjective = int (*)(MantissaExponent& value, EbkModelFit& record, const int32_t* point, void* context,
                                 CancelPointer cancel);

inline constexpr int kMaxLatticeAxes = 16;

template <int N>
class LatticeSearch {
 public:
  using Point = std::array<int32_t, N>;

  LatticeSearch(const LatticeAxis* axes, LatticeObjective objective, void* context)
      : axes_(axes), objective_(objective), context_(context) {}

  int Run(EbkModelFit& result, CancelPointer cancel);

  // The steps of a run, for tests.
  int Evaluate(const Point& point, MantissaExponent& value);
  bool StepAxis(Point& point, int axis, int32_t delta) const;
  int ProbeNeighbours(Point& point, int level);
  int EstimateDirection(Point& point, double* direction);

  const Point& BestPoint() const { return bestPoint_; }
  const MantissaExponent& BestValue() const { return bestValue_; }

 private:
  static uint32_t Key(const Point& point) {
    uint32_t h = kCrc32cStart;
    for (int i = 0; i < N; ++i) h = Crc32cAppendWord(h, static_cast<uint32_t>(point[i]));
    return h;
  }

  const LatticeAxis* axes_;
  LatticeObjective objective_;
  void* context_;
  CancelPointer cancel_ = nullptr;
  std::unordered_map<uint32_t, MantissaExponent> memo_;
  Point bestPoint_{};
  MantissaExponent bestValue_ = MantissaExponent::Zero();
  EbkModelFit bestRecord_;
};

template <int N>
int LatticeSearch<N>::Evaluate(const Point& point, MantissaExponent& value) {
  if (IsFlagRaised(cancel_)) return kCancelled;
  const uint32_t key = Key(point);
  if (auto it = memo_.find(key); it != memo_.end()) {
    value = it->second;
    return kSuccess;
  }
  EbkModelFit record;
  value = MantissaExponent::Zero();
  if (int code = objective_(value, record, point.data(), context_, cancel_)) return code;
  try {
    memo_.emplace(key, value);
  } catch (const std::bad_alloc&) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  if (MantissaExponent::Less(bestValue_, value)) {
    bestPoint_ = point;
    bestValue_ = value;
    bestRecord_ = record;
  }
  return kSuccess;
}

template <int N>
bool LatticeSearch<N>::StepAxis(Point& point, int axis, int32_t delta) const {
  const LatticeAxis& a = axes_[axis];
  point[axis] += delta;
  if (a.wraps == 0) return a.low <= point[axis] && point[axis] <= a.high;
  const int32_t period = a.high - a.low + 1;
  while (point[axis] < a.low) point[axis] += period;
  while (point[axis] > a.high) point[axis] -= period;
  return true;
}

template <int N>
int LatticeSearch<N>::ProbeNeighbours(Point& point, int level) {
  if (level == N) {
    MantissaExponent v;
    return Evaluate(point, v);
  }
  if (StepAxis(point, level, -1)) {
    if (int code = ProbeNeighbours(point, level + 1)) return code;
  }
  StepAxis(point, level, +1);
  if (int code = ProbeNeighbours(point, level + 1)) return code;
  if (StepAxis(point, level, +1)) {
    if (int code = ProbeNeighbours(point, level + 1)) return code;
  }
  StepAxis(point, level, -1);
  return kSuccess;
}

template <int N>
int LatticeSearch<N>::EstimateDirection(Point& point, double* direction) {
  MantissaExponent v0;
  if (int code = Evaluate(point, v0)) return code;
  for (int i = 0; i < N; ++i) {
    float drop[2] = {0.0f, 0.0f};  // ln(V(-1) / V0), ln(V(+1) / V0); 0 when unknown or better
    for (int side = 0; side < 2; ++side) {
      const int32_t delta = side == 0 ? -1 : +1;
      if (StepAxis(point, i, delta)) {
        MantissaExponent vd;
        if (int code = Evaluate(point, vd)) return code;
        if (!vd.IsZero() && !v0.IsZero() && !MantissaExponent::Less(v0, vd)) {
          float r = vd.mantissa / v0.mantissa;
          int32_t e = vd.exponent - v0.exponent;
          if (r >= 1.0f) {
            r *= 0.5f;
            e += 1;
          }
          drop[side] = LogF(r) + static_cast<float>(e) * 0.6931472f;
        }
      }
      StepAxis(point, i, -delta);
    }
    direction[i] = drop[0] > drop[1] ? -drop[0] : drop[1];
  }
  double m = 0.0;
  for (int i = 0; i < N; ++i) {
    const double v = std::fabs(direction[i] / axes_[i].scanStep);
    if (v > m) m = v;
  }
  if (m >= 2.2250738585072014e-308) {
    for (int i = 0; i < N; ++i) direction[i] *= 0.5 / m;
  }
  return kSuccess;
}

template <int N>
int LatticeSearch<N>::Run(EbkModelFit& result, CancelPointer cancel) {
  cancel_ = cancel;
  memo_.clear();
  bestValue_ = MantissaExponent::Zero();
  MantissaExponent v;
  Point p;
  for (int i = 0; i < N; ++i) p[i] = axes_[i].scanStart;
  if (int code = Evaluate(p, v)) return code;
  for (;;) {
    int i = 0;
    for (; i < N; ++i) {
      p[i] += axes_[i].scanStep;
      if (p[i] <= axes_[i].scanEnd) break;
      p[i] = axes_[i].scanStart;
    }
    if (i == N) break;
    if (int code = Evaluate(p, v)) return code;
  }
  if (bestValue_.IsZero()) return kUnusableInput;
  for (;;) {
    Point start = bestPoint_;
    double direction[N];
    if (int code = EstimateDirection(start, direction)) return code;
    for (double s = 1.0;; s /= 2.0) {
      Point q = start;
      bool inside = true;
      for (int k = 0; k < N && inside; ++k) {
        const int32_t step = static_cast<int32_t>(std::floor(direction[k] * s + 0.5));
        inside = StepAxis(q, k, step);
      }
      if (!inside) continue;
      if (q == start) break;
      if (int code = Evaluate(q, v)) return code;
      if (q == bestPoint_) break;
    }
    if (start != bestPoint_) continue;
    Point probe = bestPoint_;
    const Point before = bestPoint_;
    if (int code = ProbeNeighbours(probe, 0)) return code;
    if (bestPoint_ != before) continue;
    break;
  }
  result = bestRecord_;
  return kSuccess;
}

struct LatticeObjectiveContext;

// Runs the search for n = 1..16 axes with the given objective.
int RunLatticeSearch(EbkModelFit& result, const LatticeAxis* axes, int n, LatticeObjective objective, void* context,
                     CancelPointer cancel);
// The fit's entry: EbkLatticeObjective over the context.
int RunLatticeSearch(EbkModelFit& result, const LatticeAxis* axes, int n, LatticeObjectiveContext& context,
                     CancelPointer cancel);

}  // namespace qe_ns
