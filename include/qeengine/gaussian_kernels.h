// GaussianKernels: one normal kernel of a mixture {weight, mean, standard
// deviation}. The chord test of the normal-score tables evaluates mixtures of
// them (the standard normal distribution is the kernel {1, 0, 1}); the
// kernel-mixture normalizer stores its fitted kernels as these records. A
// removed kernel has weight 0 and NaN mean and sd. Plain record.
#pragma once

#include <cstddef>

struct GaussianKernels {
  double weight;
  double mean;
  double sd;
};
static_assert(sizeof(GaussianKernels) == 24);
static_assert(offsetof(GaussianKernels, weight) == 0);
static_assert(offsetof(GaussianKernels, mean) == 8);
static_assert(offsetof(GaussianKernels, sd) == 16);
