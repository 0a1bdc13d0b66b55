// GaussianKernels: one normal kernel of a mixture {weight, mean, standard
// deviation}. The chord test of the normal-score tables evaluates mixtures of
// them (the standard normal distribution is the kernel {1, 0, 1}); the
// kernel-mixture normalizer stores its fitted kernels as these records. A
// removed kernel has weight 0 and NaN mean and sd. Plain record.
#pragma once

struct GaussianKernels {
  double weight;
  double mean;
  double sd;
};
static_assert(sizeof(GaussianKernels) == 24);
