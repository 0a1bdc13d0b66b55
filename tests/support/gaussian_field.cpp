/*
 * Draws positions, builds and factorises their exponential covariance, then turns independent
 * normals into correlated values. One generator serves positions, normals and noise in that order,
 * so a change in the draws alters the field of every seed.
 */
#include "support/gaussian_field.h"

#include <cmath>
#include <random>
#include <stdexcept>

namespace qe_test {

GaussianField SimulateGaussianField(const GaussianFieldSettings& settings) {
  const size_t n = settings.count;
  GaussianField field;
  field.x.resize(n);
  field.y.resize(n);
  field.values.assign(n, settings.mean);
  std::mt19937_64 rng(settings.seed);
  std::uniform_real_distribution<double> position(0.0, settings.side);
  for (size_t i = 0; i < n; ++i) {
    field.x[i] = position(rng);
    field.y[i] = position(rng);
  }
  // Lower triangle of the covariance of the correlated part, row by row,
  // factorised in place (L Lᵀ = C).
  std::vector<double> l(n * (n + 1) / 2);
  // Row i starts at i (i + 1) / 2, so (2, 1) is element 4. Callers must keep j <= i.
  auto at = [&l](size_t i, size_t j) -> double& { return l[i * (i + 1) / 2 + j]; };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      const double h = std::hypot(field.x[i] - field.x[j], field.y[i] - field.y[j]);
      at(i, j) = settings.partialSill * std::exp(-3.0 * h / settings.practicalRange);
    }
  }
  // Each covariance entry is read once before its factor entry replaces it, and only finished
  // entries to its left are used.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double s = at(i, j);
      const double* ri = &at(i, 0);
      const double* rj = &at(j, 0);
      for (size_t k = 0; k < j; ++k) s -= ri[k] * rj[k];
      if (i == j) {
        if (!(s > 0.0)) throw std::runtime_error("the field's covariance is not positive definite");
        at(i, i) = std::sqrt(s);
      } else {
        at(i, j) = s / at(j, j);
      }
    }
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> z(n);
  for (double& v : z) v = normal(rng);
  const double noise = std::sqrt(settings.nugget);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t k = 0; k <= i; ++k) s += at(i, k) * z[k];
    // The nugget is absent from the matrix and enters here as independent noise.
    field.values[i] += s + noise * normal(rng);
  }
  return field;
}

}  // namespace qe_test
