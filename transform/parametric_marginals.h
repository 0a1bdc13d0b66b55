// The marginal distributions set from the data's moments: Student t, log-
// normal, gamma and normal (kinds 0, 1, 2 and 256 of MarginalDistribution).
//
// Each keeps its parameters and the derived constants its evaluations use,
// NaN until set; each state block is an int32 version followed by those
// doubles in field order. The log-normal and gamma are defined for x > 0:
// below (and at 0) their distribution function is 0 and their log-density
// minus infinity. Same threading rules as MarginalDistribution.
#pragma once

#include <limits>
#include <memory>

#include "transform/marginal_distribution.h"

namespace qe_ns {

inline constexpr double kMarginalNaN = std::numeric_limits<double>::quiet_NaN();
// ln sqrt(2 pi) and ln sqrt(pi).
inline constexpr double kLogSqrtTwoPi = 0.9189385332046728;
inline constexpr double kLogSqrtPi = 0.5723649429247001;

// Student t with nu >= 3 degrees of freedom, location m and scale a chosen so
// that the variance is sd^2. Block version 2.
class StudentTDistribution final : public MarginalDistribution {
 public:
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override;
  int32_t Kind() const override { return kMarginalStudentT; }
  int32_t ExtraParameterCount() const override { return 1; }
  bool UsesThirdParameter() const override { return true; }
  // 47 for nu < 3 (a NaN nu is taken as it is).
  int SetFromMoments(double mean, double sd, double nu) override;
  double LogDensity(double x) const override;
  double Cdf(double x) const override;
  double Quantile(double p) const override;
  std::unique_ptr<MarginalDistribution> Clone() const override;

  double nu() const { return nu_; }
  double location() const { return m_; }
  double scale() const { return a_; }

 private:
  double nu_ = kMarginalNaN;
  double inverseNu_ = kMarginalNaN;
  double exponent_ = kMarginalNaN;  // -(nu + 1) / 2
  double m_ = kMarginalNaN;
  double a_ = kMarginalNaN;
  double inverseA_ = kMarginalNaN;
  double c_ = kMarginalNaN;  // log-normaliser
};

// Log-normal with the given mean and standard deviation. Block version 6.
class LogNormalDistribution final : public MarginalDistribution {
 public:
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override;
  int32_t Kind() const override { return kMarginalLogNormal; }
  // Never fails (the moments are not checked).
  int SetFromMoments(double mean, double sd, double df) override;
  double LogDensity(double x) const override;
  double Cdf(double x) const override;
  // exp(mu + sigma * Laplace_1(p)).
  double Quantile(double p) const override;
  std::unique_ptr<MarginalDistribution> Clone() const override;

  double mu() const { return mu_; }
  double sigma() const { return sigma_; }

 private:
  double mu_ = kMarginalNaN;
  double sigma_ = kMarginalNaN;
  double inverseSigma_ = kMarginalNaN;
  double halfInverseVariance_ = kMarginalNaN;  // -0.5 / sigma^2
  double c_ = kMarginalNaN;
};

// Gamma with shape k = (mean / sd)^2 and scale theta = sd^2 / mean. Block
// version 4.
class GammaDistribution final : public MarginalDistribution {
 public:
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override;
  int32_t Kind() const override { return kMarginalGamma; }
  // 47 for a shape below 0.1 (theta is then already stored).
  int SetFromMoments(double mean, double sd, double df) override;
  double LogDensity(double x) const override;
  double Cdf(double x) const override;
  double Quantile(double p) const override;
  std::unique_ptr<MarginalDistribution> Clone() const override;

  double shape() const { return k_; }
  double theta() const { return theta_; }

 private:
  double theta_ = kMarginalNaN;
  double inverseTheta_ = kMarginalNaN;
  double k_ = kMarginalNaN;
  double kMinusOne_ = kMarginalNaN;
  double c_ = kMarginalNaN;
};

// Normal with the given mean and standard deviation. Block version 4.
class NormalDistribution final : public MarginalDistribution {
 public:
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) override;
  int32_t Kind() const override { return kMarginalNormal; }
  int SetFromMoments(double mean, double sd, double df) override;
  double LogDensity(double x) const override;
  double Cdf(double x) const override;
  // mean + sd * Laplace_1(p).
  double Quantile(double p) const override;
  std::unique_ptr<MarginalDistribution> Clone() const override;

 private:
  double mean_ = kMarginalNaN;
  double sd_ = kMarginalNaN;
  double inverseSd_ = kMarginalNaN;
  double c_ = kMarginalNaN;
};

}  // namespace qe_ns
