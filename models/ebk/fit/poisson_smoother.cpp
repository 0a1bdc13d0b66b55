/*
 * Carries a pair of weights along sorted points, decaying and mixing them over each gap. Both
 * passes use the same recurrence in opposite directions and need n >= 1, since the first state is
 * written before the loop.
 */
#include "models/ebk/fit/poisson_smoother.h"

#include <cmath>

#include "runtime/result_codes.h"

namespace qe_ns {

void PoissonStatePropagate(PoissonState& out, const PoissonState& in, double L) {
  const double e = std::exp(-L);
  // Negated so that a NaN, which fails every comparison, also takes this branch.
  if (!(e > 0.0)) {
    out = {0.0, 0.0};
    return;
  }
  const double p0 = in.p0;  // out may be in
  out.p0 = e * p0;
  // From (1, 0) with L = 2 the result is (e^-2, 2 e^-2).
  out.p1 = e * (in.p1 + L * p0);
}

int PoissonStateSmoother::Forward(PoissonState* states, uint32_t n, const PoissonPoint* points, bool hasStart,
                                  const PoissonState& start, CancelPointer cancel, double rate, double startGap) {
  if (hasStart) {
    PoissonStatePropagate(states[0], start, rate * startGap);
  } else {
    states[0] = {0.0, 0.0};
  }
  // Added after the carry, so a point's own y is not decayed by the gap before it.
  states[0].p0 += points[0].y;
  for (uint32_t i = 1; i < n; ++i) {
    if (IsFlagRaised(cancel)) return kCancelled;
    PoissonStatePropagate(states[i], states[i - 1], (points[i].x - points[i - 1].x) * rate);
    states[i].p0 += points[i].y;
  }
  return kSuccess;
}

int PoissonStateSmoother::Backward(PoissonState* states, uint32_t n, const PoissonPoint* points, bool hasStart,
                                   const PoissonState& start, CancelPointer cancel, double rate, double startGap) {
  // Pointers at the last entries: index down from 0.
  if (hasStart) {
    PoissonStatePropagate(states[0], start, rate * startGap);
  } else {
    states[0] = {0.0, 0.0};
  }
  states[0].p0 += points[0].y;
  for (uint32_t k = 1; k < n; ++k) {
    if (IsFlagRaised(cancel)) return kCancelled;
    // Signed, because the offsets from the last entry are negative.
    const int64_t i = -static_cast<int64_t>(k);
    PoissonStatePropagate(states[i], states[i + 1], (points[i + 1].x - points[i].x) * rate);
    states[i].p0 += points[i].y;
  }
  return kSuccess;
}

}  // namespace qe_ns
