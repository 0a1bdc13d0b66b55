/*
 * Implements four marginal distributions that are set from a mean and a standard deviation, the
 * Student t also from its degrees of freedom. SetFromMoments must come first: it solves for the
 * parameters and stores reciprocals and the log of the normalising factor, which LogDensity, Cdf
 * and Quantile then use without recomputing them. SaveLoad streams these derived values along with
 * the parameters, so a loaded object is ready without another SetFromMoments.
 */
#include "transform/parametric_marginals.h"

#include <cmath>
#include <initializer_list>

#include "qeengine/normal_distribution.h"
#include "runtime/result_codes.h"
#include "transform/marginal_distribution_functions.h"

namespace qe_ns {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// {int32 version, the fields in order}.
int SaveLoadFields(int32_t version, std::initializer_list<double*> fields, StreamCursor* cursor, uint32_t* size,
                   int mode) {
  if (!SaveLoadCheckInt32(version, cursor, size, mode)) return kStreamMismatch;
  // The pointers lead to the object's own members, so one list serves both directions and its
  // order fixes the layout.
  for (double* field : fields) {
    if (int code = SaveLoadDouble(*field, cursor, size, mode)) return code;
  }
  return kSuccess;
}

}  // namespace

// Student t.

int StudentTDistribution::SetFromMoments(double mean, double sd, double nu) {
  // Tested before any field is written, so a refused call keeps the old state. For nu = 4 and sd =
  // 2 the scale becomes sqrt(2 / 4) * 2 = 1.414, and the variance a^2 * nu / (nu - 2) is 2 * 2 = 4
  // again.
  if (nu < 3.0) return kNoOptimumParameters;
  nu_ = nu;
  inverseNu_ = 1.0 / nu;
  exponent_ = -(nu + 1.0) / 2.0;
  m_ = mean;
  // The scale that gives the distribution the variance sd^2.
  a_ = std::sqrt((nu - 2.0) / nu) * sd;
  inverseA_ = 1.0 / a_;
  c_ = marginal_math::LogGamma(nu / 2.0 + 0.5) - kLogSqrtPi - marginal_math::LogGamma(nu / 2.0) -
       (0.5 * std::log(nu) + std::log(a_));
  return kSuccess;
}

double StudentTDistribution::LogDensity(double x) const {
  const double z = (x - m_) * inverseA_;
  // log1p keeps its precision near the centre, where z^2 / nu is tiny and adding it to 1 would
  // lose digits.
  return c_ + exponent_ * std::log1p(z * z * inverseNu_);
}

double StudentTDistribution::Cdf(double x) const {
  const double z = (x - m_) * inverseA_;
  // Also catches a distribution that was never set, as its fields are still NaN.
  if (std::isnan(z)) return kMarginalNaN;
  const double z2 = z * z;
  if (z >= 0.0) {
    // (1 + I_x(1/2, nu/2)) / 2 with x = z^2 / (nu + z^2).
    return (1.0 + marginal_math::IBeta(0.5, 0.5 * nu_, z2 / (nu_ + z2))) / 2.0;
  }
  // (1 - I_x(1/2, nu/2)) / 2, taken as I_(1-x)(nu/2, 1/2) / 2 so that the
  // lower tail keeps its relative precision.
  if (std::isinf(z2)) return 0.0;
  return marginal_math::IBeta(0.5 * nu_, 0.5, nu_ / (nu_ + z2)) / 2.0;
}

double StudentTDistribution::Quantile(double p) const {
  // Written as a negated range test so that a NaN p is refused too.
  if (!(p >= 0.0 && p <= 1.0)) return kMarginalNaN;
  // w with I_w(1/2, nu/2) = |p - 0.5| * 2, reached through its complement
  // 2 min(p, 1 - p) so that 1 - w keeps its precision in the tails.
  const double tail = p < 0.5 ? p : 1.0 - p;
  double oneMinusW = 0.0;
  const double w = marginal_math::IBetaComplementInverse(0.5, 0.5 * nu_, 2.0 * tail, &oneMinusW);
  // Solves w = t^2 / (nu + t^2) for t: nu = 4 and w = 0.5 give t = 2. At p = 0 or 1 nothing is
  // left of 1 - w, and the result is infinite instead of a division by zero.
  double t = oneMinusW > 0.0 ? std::sqrt(w * nu_ / oneMinusW) : kInfinity;
  if (p < 0.5) t = -t;
  return m_ + a_ * t;
}

int StudentTDistribution::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  return SaveLoadFields(2, {&nu_, &inverseNu_, &exponent_, &m_, &a_, &inverseA_, &c_}, cursor, size, mode);
}

std::unique_ptr<MarginalDistribution> StudentTDistribution::Clone() const {
  return std::make_unique<StudentTDistribution>(*this);
}

// Log-normal.

int LogNormalDistribution::SetFromMoments(double mean, double sd, double) {
  // Inverts mean = exp(mu + sigma^2 / 2) and its variance formula: mean 1 and sd 1 give sigma^2 =
  // ln 2 = 0.693 and mu = -0.347. The third argument is ignored.
  const double ratio = sd / mean;
  sigma_ = std::sqrt(std::log1p(ratio * ratio));  // ln((s / m)^2 + 1)
  mu_ = std::log(mean) - sigma_ * sigma_ / 2.0;
  inverseSigma_ = 1.0 / sigma_;
  halfInverseVariance_ = -0.5 / (sigma_ * sigma_);
  c_ = -kLogSqrtTwoPi - std::log(sigma_);
  return kSuccess;
}

double LogNormalDistribution::LogDensity(double x) const {
  if (x <= 0.0) return -kInfinity;
  const double l = std::log(x);
  const double d = l - mu_;
  // The last term, -ln x, is the derivative of the logarithm; without it this would be the density
  // of ln x.
  return d * d * halfInverseVariance_ + c_ - l;
}

double LogNormalDistribution::Cdf(double x) const {
  if (x <= 0.0) return 0.0;
  return Laplace((std::log(x) - mu_) * inverseSigma_);
}

double LogNormalDistribution::Quantile(double p) const { return std::exp(mu_ + sigma_ * Laplace_1(p)); }

int LogNormalDistribution::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  return SaveLoadFields(6, {&mu_, &sigma_, &inverseSigma_, &halfInverseVariance_, &c_}, cursor, size, mode);
}

std::unique_ptr<MarginalDistribution> LogNormalDistribution::Clone() const {
  return std::make_unique<LogNormalDistribution>(*this);
}

// Gamma.

int GammaDistribution::SetFromMoments(double mean, double sd, double) {
  // Follows from mean = k * theta and variance = k * theta^2: mean 6 and sd 3 give theta = 1.5 and
  // k = 4.
  theta_ = sd * sd / mean;
  inverseTheta_ = 1.0 / theta_;
  const double ratio = mean / sd;
  const double k = ratio * ratio;
  if (k < 0.1) return kNoOptimumParameters;
  k_ = k;
  kMinusOne_ = k - 1.0;
  c_ = -std::log(theta_) - marginal_math::LogGamma(k);
  return kSuccess;
}

double GammaDistribution::LogDensity(double x) const {
  if (x <= 0.0) return -kInfinity;
  const double scaled = x * inverseTheta_;
  // Works on x / theta; the -ln theta held in c_ turns the result back into a density of x.
  return kMinusOne_ * std::log(scaled) - scaled + c_;
}

double GammaDistribution::Cdf(double x) const {
  if (x <= 0.0) return 0.0;
  return marginal_math::GammaP(k_, x * inverseTheta_);
}

double GammaDistribution::Quantile(double p) const {
  if (!(p >= 0.0 && p <= 1.0)) return kMarginalNaN;
  // The inverse is for unit scale, so theta only multiplies the result.
  return theta_ * marginal_math::GammaPInverse(k_, p);
}

int GammaDistribution::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  return SaveLoadFields(4, {&theta_, &inverseTheta_, &k_, &kMinusOne_, &c_}, cursor, size, mode);
}

std::unique_ptr<MarginalDistribution> GammaDistribution::Clone() const {
  return std::make_unique<GammaDistribution>(*this);
}

// Normal.

int NormalDistribution::SetFromMoments(double mean, double sd, double) {
  mean_ = mean;
  sd_ = sd;
  inverseSd_ = 1.0 / sd;
  // The -ln(sd) term accounts for the change from x to z, so LogDensity needs no further scaling.
  c_ = -kLogSqrtTwoPi - std::log(sd);
  return kSuccess;
}

double NormalDistribution::LogDensity(double x) const {
  const double z = (x - mean_) * inverseSd_;
  return c_ - 0.5 * z * z;
}

double NormalDistribution::Cdf(double x) const { return Laplace((x - mean_) * inverseSd_); }

double NormalDistribution::Quantile(double p) const { return mean_ + sd_ * Laplace_1(p); }

int NormalDistribution::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  return SaveLoadFields(4, {&mean_, &sd_, &inverseSd_, &c_}, cursor, size, mode);
}

std::unique_ptr<MarginalDistribution> NormalDistribution::Clone() const {
  return std::make_unique<NormalDistribution>(*this);
}

}  // namespace qe_ns
