// EmpiricalDistribution: the marginal of the multi-skew fit in which a
// flexible curve h of the data (kind 3) or of their logarithm (kind 4) is
// normal: G(x) = Phi((h(x') - c1) * c2) with x' = x or ln x.
//
// The fit places the curve's five knots at the data's extremes and quartile
// positions (spread towards even spacing when two nearly coincide) and tries
// the 439 coefficient vectors b = 0.1 * (n_0, n_1, n_2) with entries of one
// sign summing to e = -9 .. 9, keeping the one of greatest weighted
// log-likelihood. The quantile inverts h through the curve's table. With the
// log flag the distribution is 0 for x <= 0 (log-density minus infinity).
// Where h is not finite or not increasing the log-density is minus infinity.
//
// State block: version 2, "EmpiricalDistribution", "Log" or the empty tag,
// the parameters block, the curve block. Same threading rules as
// MarginalDistribution.
#pragma once

#include <memory>

#include "transform/flexible_curve.h"
#include "transform/marginal_distribution.h"

namespace qe_ns {

class EmpiricalDistribution final : public MarginalDistribution {
 public:
  explicit EmpiricalDistribution(bool logFlag) : logFlag_(logFlag ? 1 : 0) {}

  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override;
  int32_t Kind() const override { return logFlag_ != 0 ? kMarginalLogEmpirical : kMarginalEmpirical; }
  // The curve's piece count (3 after a fit, 0 before).
  int32_t ExtraParameterCount() const override { return static_cast<int32_t>(parameters_.alpha.k); }
  // 0; 72 for a value below the smallest normal float with the log flag; 25
  // when cancelled (tested before each value and each step of the search);
  // 2 for memory. Without a finite best candidate (data without variance)
  // the parameters stay NaN and every evaluation is NaN or minus infinity.
  int FitFromData(uint32_t n, const double* values, const double* weights,
                  const CancelPointer volatile& cancel) override;
  double LogDensity(double x) const override;
  double Cdf(double x) const override;
  double Quantile(double p) const override;
  std::unique_ptr<MarginalDistribution> Clone() const override;

  const EmpiricalFunctionParameters& parameters() const { return parameters_; }
  const FlexibleCurveFunction& curve() const { return curve_; }

 private:
  // z = (h(x') - c1) * c2 and h'(x'), x' = ln x with the log flag.
  void Standardise(double x, double* z, double* slope) const;

  uint8_t logFlag_;
  EmpiricalFunctionParameters parameters_;
  FlexibleCurveFunction curve_;
};

}  // namespace qe_ns
