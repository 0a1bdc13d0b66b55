// An independent reference for disjunctive kriging: each Hermite order n is
// kriged on its own by simple kriging with the correlations of the
// covariance model raised to the power n (assembled entry by entry and
// solved in long double), and the kriged polynomials are summed with the
// coefficients of the expansion. The polynomials and the indicator and
// lognormal coefficients are computed here from their textbook forms.
// Slow and plain on purpose; for small cases in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/combined_sill_models.h"
#include "support/kriging_oracle.h"

namespace qe_test {

// H_n(y) = (-1)^n He_n(y) / sqrt(n!), He the probabilists' polynomials.
long double NormalisedHermite(int32_t n, long double y);

// The expansion of the indicator of Y below y, and of exp(mu + sigma Y).
std::vector<double> IndicatorCoefficients(int32_t count, double y);
std::vector<double> LognormalCoefficients(int32_t count, double mu, double sigma);

// prediction[k] and variance[k]: the sums over the orders below k (k = 2 ..
// coefficients.size(), both ends included; entries 0 and 1 hold the sums with
// order 1 alone)
// of c_n P_n and of (SE_n^2 - 1) c_n^2, started at c_0 and at residual.
// Data values are scores; the polynomials are taken at value / stdDev and
// the correlations are covariances / stdDev^2 (the block variance with the
// full nugget when nuggetInBlockVariance).
struct DisjunctiveOracleResult {
  bool solved = false;
  std::vector<double> prediction;
  std::vector<double> variance;
};

DisjunctiveOracleResult DisjunctiveKriging(const qe_ns::CombinedSillModels& model,
                                           const std::vector<OracleDatum>& data, const OracleRequest& request,
                                           double stdDev, const std::vector<double>& coefficients, double residual);

}  // namespace qe_test
