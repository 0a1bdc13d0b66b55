// ReflectedKernelSmoother: the kernel sum of one rate over its own sorted
// points, K(d) = (1 + rate |d|) e^(-rate |d|), reflected at finite bounds by
// images (about a, about b, or periodically between both).
//
// Build runs a forward and a backward recursion over a two-component state
// (s0 = sum of w e^(-rate d), s1 = sum of w rate d e^(-rate d); their sum is
// the kernel sum), so a build is O(n) and an evaluation O(log n) instead of
// a pass over the points. Points must be sorted ascending by value before a
// build. One thread builds; evaluations of a built smoother may run on many.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/cancel_flag.h"

namespace qe_ns {

struct DensityPoint {
  double value;
  double weight;
};

struct KernelState {
  double s0;
  double s1;
};

// The state seen a further distance L (in rate units) away: (e^-L s0,
// e^-L (s1 + L s0)), or (0, 0) when e^-L underflows.
KernelState PropagateKernelState(KernelState state, double distance);

class ReflectedKernelSmoother {
 public:
  // Normaliser 0.25 (pilot) or rate / 4 (final, integrating to the points'
  // weight without bounds). Non-finite bounds are absent. 0, 2 when the state
  // arrays cannot be allocated, 25 when cancelled.
  int BuildPilot(double rate, double a, double b, CancelPointer cancel);
  int Build(double rate, double a, double b, CancelPointer cancel);
  // The normalised kernel sum at x; a point equal to x counts as right of it.
  double Evaluate(double x) const;

  std::vector<DensityPoint> points;

 private:
  int Run(double rate, double a, double b, double normaliser, CancelPointer cancel);
  bool Forward(bool seeded, KernelState seed, CancelPointer cancel);
  bool Backward(bool seeded, KernelState seed, CancelPointer cancel);
  // The state plus its images at L, 2L, 3L, ... (until adding changes
  // nothing).
  static KernelState SumPeriodicImages(KernelState state, double period);

  double a_ = 0.0;
  double b_ = 0.0;
  double rate_ = 0.0;
  double coefficient0_ = 1.0;
  double coefficient1_ = 1.0;
  double normaliser_ = 0.0;
  std::vector<KernelState> forward_;
  std::vector<KernelState> backward_;
};

}  // namespace qe_ns
