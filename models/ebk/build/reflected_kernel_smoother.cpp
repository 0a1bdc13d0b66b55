/*
 * Sums a weighted, decaying kernel over sorted points with two linear recursions, then reads the
 * sum at any x from the nearest stored state on each side. Run stores the rate, bounds and
 * normaliser, sizes both state arrays and fills forward_ from the left and backward_ from the
 * right; Evaluate combines one of each. At a finite bound the end state of one pass seeds the
 * other, so the order of passes matters. Changing points after a build calls for a new one, as
 * Evaluate compares only their number.
 */
#include "models/ebk/build/reflected_kernel_smoother.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "runtime/result_codes.h"

namespace qe_ns {

KernelState PropagateKernelState(KernelState state, double distance) {
  const double e = std::exp(-distance);
  // An infinite distance would otherwise multiply 0 by infinity and leave a NaN in s1.
  if (e == 0.0) return {0.0, 0.0};
  return {e * state.s0, e * (state.s1 + distance * state.s0)};
}

int ReflectedKernelSmoother::BuildPilot(double rate, double a, double b, CancelPointer cancel) {
  return Run(rate, a, b, 0.25, cancel);
}

int ReflectedKernelSmoother::Build(double rate, double a, double b, CancelPointer cancel) {
  return Run(rate, a, b, rate / 4.0, cancel);
}

bool ReflectedKernelSmoother::Forward(bool seeded, KernelState seed, CancelPointer cancel) {
  const size_t n = points.size();
  KernelState state = seeded ? seed : KernelState{0.0, 0.0};
  for (size_t i = 0; i < n; ++i) {
    if (IsFlagRaised(cancel)) return false;
    // The first point takes the seed unmoved, so a seed must already be the state as seen from
    // that end point.
    if (i > 0) state = PropagateKernelState(state, rate_ * (points[i].value - points[i - 1].value));
    state.s0 += points[i].weight;
    forward_[i] = state;
  }
  return true;
}

bool ReflectedKernelSmoother::Backward(bool seeded, KernelState seed, CancelPointer cancel) {
  const size_t n = points.size();
  KernelState state = seeded ? seed : KernelState{0.0, 0.0};
  for (size_t i = n; i-- > 0;) {
    if (IsFlagRaised(cancel)) return false;
    if (i + 1 < n) state = PropagateKernelState(state, rate_ * (points[i + 1].value - points[i].value));
    state.s0 += points[i].weight;
    backward_[i] = state;
  }
  return true;
}

KernelState ReflectedKernelSmoother::SumPeriodicImages(KernelState state, double period) {
  for (;;) {
    const KernelState p = PropagateKernelState(state, period);
    if (p.s0 == 0.0 && p.s1 == 0.0) return state;
    const KernelState sum{state.s0 + p.s0, state.s1 + p.s1};
    if (sum.s0 == state.s0 && sum.s1 == state.s1) return state;
    state = sum;
    // Each round adds the whole sum one period on, so doubling the period brings in images 0-1,
    // then 0-3, then 0-7.
    period *= 2.0;
  }
}

int ReflectedKernelSmoother::Run(double rate, double a, double b, double normaliser, CancelPointer cancel) {
  rate_ = rate;
  a_ = a;
  b_ = b;
  normaliser_ = normaliser;
  const size_t n = points.size();
  try {
    forward_.assign(n, KernelState{0.0, 0.0});
    backward_.assign(n, KernelState{0.0, 0.0});
  } catch (const std::bad_alloc&) {
    return kNotEnoughMemory;
  }
  if (n == 0) return kSuccess;
  const bool hasA = std::isfinite(a), hasB = std::isfinite(b);
  // Seeds: the images about b enter the backward pass, those about a the
  // forward pass.
  auto seedFromB = [&] { return PropagateKernelState(forward_[n - 1], 2.0 * rate * (b - points[n - 1].value)); };
  auto seedFromA = [&] { return PropagateKernelState(backward_[0], 2.0 * rate * (points[0].value - a)); };
  bool ok;
  if (!hasA) {
    ok = Forward(false, {}, cancel) && (!hasB ? Backward(false, {}, cancel) : Backward(true, seedFromB(), cancel));
  } else if (!hasB) {
    ok = Backward(false, {}, cancel) && Forward(true, seedFromA(), cancel);
  } else {
    ok = Backward(false, {}, cancel) && Forward(true, seedFromA(), cancel);
    if (ok) {
      // The last forward state now holds the points and their images about a, one full period;
      // repeating it gives everything to the left, from which both passes are then redone.
      forward_[n - 1] = SumPeriodicImages(forward_[n - 1], 2.0 * rate * (b - a));
      ok = Backward(true, seedFromB(), cancel) && Forward(true, seedFromA(), cancel);
    }
  }
  return ok ? kSuccess : kCancelled;
}

double ReflectedKernelSmoother::Evaluate(double x) const {
  const size_t n = points.size();
  if (n == 0 || forward_.size() != n) return 0.0;
  const size_t i = static_cast<size_t>(
      std::lower_bound(points.begin(), points.end(), x,
                       [](const DensityPoint& p, double v) { return p.value < v; }) -
      points.begin());
  // Beyond the outermost point the far side's sum is mirrored: with a = 0, first point 2 and x =
  // 1, the distance is 2 + 1 = 3.
  KernelState left{0.0, 0.0}, right{0.0, 0.0};
  if (i > 0)
    left = PropagateKernelState(forward_[i - 1], rate_ * (x - points[i - 1].value));
  else if (std::isfinite(a_))
    left = PropagateKernelState(backward_[0], rate_ * ((points[0].value - a_) + (x - a_)));
  if (i < n)
    right = PropagateKernelState(backward_[i], rate_ * (points[i].value - x));
  else if (std::isfinite(b_))
    right = PropagateKernelState(forward_[n - 1], rate_ * ((b_ - x) + (b_ - points[n - 1].value)));
  return normaliser_ * ((left.s0 + right.s0) * coefficient0_ + (left.s1 + right.s1) * coefficient1_);
}

}  // namespace qe_ns
