// The two-state Poisson propagation of the density code of the empirical
// Bayesian method: the weights of no event and of one event carried over a
// step with L expected events, and the forward and backward passes over
// points sorted by x that add each point's y to the no-event weight.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/cancel_flag.h"

namespace qe_ns {

struct PoissonState {
  double p0;  // no event
  double p1;  // one event
};

struct PoissonPoint {
  double x;
  double y;
};

// out = e^-L (in.p0, in.p1 + L in.p0); (0, 0) when e^-L is not above 0 (an
// underflow or a NaN L). out may be in.
void PoissonStatePropagate(PoissonState& out, const PoissonState& in, double L);

struct PoissonStateSmoother {
  // states[0..n-1] over points[0..n-1] ascending: the start state (when
  // given) carried over rate × startGap into the first, then each state
  // carried over rate × the x gap into the next. 0, or 25 when the cancel
  // flag is raised before a step (the states already made stay).
  static int Forward(PoissonState* states, uint32_t n, const PoissonPoint* points, bool hasStart,
                     const PoissonState& start, CancelPointer cancel, double rate, double startGap);
  // The mirror: states and points point at the LAST entries and the pass
  // walks down.
  static int Backward(PoissonState* states, uint32_t n, const PoissonPoint* points, bool hasStart,
                      const PoissonState& start, CancelPointer cancel, double rate, double startGap);
};

// The value of one entry of the density code's smoother cache: its key, the
// points and the forward and backward state arrays of the passes (n pairs
// each, made with the non-throwing array new; null when absent). The entry
// owns the arrays.
struct PoissonSmootherEntry {
  PoissonSmootherEntry() = default;
  PoissonSmootherEntry(const PoissonSmootherEntry&) = delete;
  PoissonSmootherEntry& operator=(const PoissonSmootherEntry&) = delete;
  ~PoissonSmootherEntry() {
    delete[] forward;
    forward = nullptr;
    delete[] backward;
    backward = nullptr;
  }

  double key = 0.0;
  std::vector<PoissonPoint> points;
  PoissonState* forward = nullptr;
  PoissonState* backward = nullptr;
};

}  // namespace qe_ns
