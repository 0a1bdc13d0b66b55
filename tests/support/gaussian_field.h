// A simulated stationary Gaussian random field at scattered points, for the
// statistical checks of the empirical Bayesian model: points uniform on a
// square, values mean + a correlated part of exponential covariance + white
// nugget noise. The correlated part is L z with L the Cholesky factor of its
// covariance matrix and z standard normal, so a seed fixes everything.
#pragma once

#include <cstdint>
#include <vector>

namespace qe_test {

struct GaussianFieldSettings {
  uint32_t count = 1000;
  double side = 1.0;  // points uniform on [0, side)²
  double mean = 0.0;
  double nugget = 0.1;
  double partialSill = 1.0;
  // Distance at which the exponential correlation falls to 5 %:
  // C(h) = partialSill exp(-3 h / practicalRange).
  double practicalRange = 1.0 / 3.0;
  uint64_t seed = 20261227;
};

struct GaussianField {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> values;
};

// Throws std::runtime_error when the covariance is not positive definite
// (coincident points without a nugget). O(count³): meant for a few thousand
// points at most.
GaussianField SimulateGaussianField(const GaussianFieldSettings& settings);

}  // namespace qe_test
