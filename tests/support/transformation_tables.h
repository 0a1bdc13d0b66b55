// Fixtures for the transformation tests: tables filled by hand, the state
// stream of a normalizer as bytes, and a brute-force integral of a score ->
// data table against the normal density.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/normalizer.h"
#include "qeengine/transformation.h"

namespace qe_test {

// A Transformation whose arrays a test sets directly.
class HandTable : public Transformation {
 public:
  explicit HandTable(bool extrapolate) : Transformation(extrapolate) {}
  // Both axes from the given breakpoints (same length), the lines by the
  // interval rule of the table kinds, then FillClassifies; returns its code.
  int Fill(const std::vector<double>& z, const std::vector<float>& y);
  using Transformation::FillIntervalCoefficients;
};

// The state stream of a normalizer (size pass and write pass), or empty with
// a test failure when SaveLoad fails.
std::vector<uint8_t> SavedState(Normalizer& normalizer);
// Reads bytes back into the normalizer; returns SaveLoad's code (29 when it
// ran past the end without reporting it).
int LoadState(Normalizer& normalizer, const std::vector<uint8_t>& bytes);

// The mean and standard deviation of z(Y) for Y normal (m, s > 0), where
// z is line 0 below Y[1], line k on [Y[k], Y[k+1]) and line n - 2 from
// Y[n-2] up: Gauss-Legendre quadrature on pieces no wider than s / 16 and
// never straddling a breakpoint, over m +- 40 s.
void IntegrateTableMoments(const std::vector<float>& Y, const std::vector<NormalizerGaussian_AB>& lines, double m,
                           double s, double& mean, double& sd);

}  // namespace qe_test
