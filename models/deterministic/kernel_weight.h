// Kernel weights of a neighbour's distance, and the disc integrals of a
// kernel against a monomial that kernel-orthonormal bases are built from.
// Pure functions without failure: arguments outside a formula's domain
// (NaN, d = 0 with A != 0 for kernels 6 and 7) give NaN or infinite weights
// that callers screen. Safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "qeengine/weight_function_id.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {

// The weight of a neighbour at distance d for kernel id with reference
// distance A and bandwidth (or, for kernel 7, power) h. The special cases
// are exact comparisons of doubles tested before the formula, so a NaN
// argument falls through to it. Inline: the fits weigh every neighbour
// with it.
inline double KernelWeight(eWeightFunctionID id, double A, double d, double h) {
  switch (id) {
    case eWeightFunction1:
      if (h == 0.0) return 1.0;
      return std::exp((A - d) / h);
    case eWeightFunction2: {
      if (h == 0.0) return 1.0;
      const double t = d / h;
      return std::exp(-(t * t));
    }
    case eWeightFunction3: {
      if (d >= h) return 0.0;
      const double t = d / h;
      const double u = 1.0 - t * t;
      return u * u;
    }
    case eWeightFunction4: {
      if (d >= h) return 0.0;
      const double t = d / h;
      return 1.0 - t * t;
    }
    case eWeightFunction5:
      if (d >= h) return 0.0;
      return SmoothTaper(d / h);
    case eWeightFunction6: {
      if (A == d) return 1.0;
      const double r = A / d;
      return r * r;
    }
    case eWeightFunction7:
      if (A == d) return 1.0;
      return std::pow(A / d, h);
    case eWeightFunction9:
      if (h == 0.0) return 1.0;
      return std::exp((A - d) * 3.0 / h);
    case eWeightFunction10: {
      if (h == 0.0) return 1.0;
      const double t = d / h;
      return std::exp((t * t) * -3.0);
    }
    case eWeightFunction8:
    default:
      return 1.0;
  }
}

// The integral over a full turn of cos^p(theta) sin^q(theta); 0 when p or q
// is odd.
double CircleMoment(int32_t p, int32_t q);

// The mean over the disc of radius R of K(|z|) tau(|z|) x^p y^q, with K the
// kernel (A = 0, bandwidth h) and tau 1 up to r0, the smooth taper between
// r0 and R. Integrated by the midpoint rule over 16384 radial steps; 0
// without integrating when p or q is odd.
double KernelDiscMoment(int32_t p, int32_t q, eWeightFunctionID id, double R, double h, double r0);

}  // namespace qe_ns
