#include "qeengine/test_bivariate_distribution_variogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/owens_t.hpp>

#include "qeengine/normal_distribution.h"

namespace qe_ns {

using Bivariate = TestBivariateDistributionVariogram<2>;

static_assert(sizeof(Bivariate::Series) == 16 && offsetof(Bivariate::Series, coefficients) == 8,
              "the series is {uint32 count, double* coefficients}");

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kLength = Bivariate::kSeriesLength;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kInvTwoPi = 0.15915494309189535;

// Power series of kLength coefficients (ascending powers).
struct PowerSeries {
  double c[kLength] = {};
};

// a x b truncated to kLength terms, each coefficient summed by ascending
// power of a.
PowerSeries Multiply(const PowerSeries& a, const PowerSeries& b) {
  PowerSeries r;
  for (uint32_t k = 0; k < kLength; ++k) {
    double sum = 0.0;
    for (uint32_t i = 0; i <= k; ++i) sum += a.c[i] * b.c[k - i];
    r.c[k] = sum;
  }
  return r;
}

double Horner(const double* c, uint32_t n, double x) {
  double value = 0.0;
  for (uint32_t k = n; k-- > 0;) value = value * x + c[k];
  return value;
}

// The series in theta of (1 / (2 pi)) times the integral from theta to pi/2
// of exp(-t^2 / (1 + cos u)) du, built term by term as the stored series has
// always been formed: 1 / (1 + cos x), scaled by -t^2, composed into the
// exponential series (the composition is summed to the last term although
// its argument has a constant term), integrated and anchored at pi/2.
void BuildSeries(double t, double* s) {
  double inverseFactorial[kLength];
  double factorial = 1.0;
  for (uint32_t k = 0; k < kLength; ++k) {
    if (k > 0) factorial *= static_cast<double>(k);
    inverseFactorial[k] = 1.0 / factorial;
  }
  PowerSeries cosine;  // 1 + cos x
  for (uint32_t k = 0; k < kLength; k += 2) cosine.c[k] = ((k / 2) % 2 == 0 ? 1.0 : -1.0) * inverseFactorial[k];
  cosine.c[0] += 1.0;

  PowerSeries reciprocal;
  PowerSeries rest;
  rest.c[0] = 1.0;
  for (uint32_t m = 0; m < kLength; ++m) {
    reciprocal.c[m] = rest.c[m] / cosine.c[0];
    for (uint32_t k = m + 1; k < kLength; ++k) rest.c[k] -= reciprocal.c[m] * cosine.c[k - m];
  }
  for (double& r : reciprocal.c) r = -(t * t) * r;

  PowerSeries composed;
  composed.c[0] = inverseFactorial[0];
  PowerSeries power;
  power.c[0] = 1.0;
  for (uint32_t k = 1; k < kLength; ++k) {
    power = Multiply(power, reciprocal);
    for (uint32_t i = 0; i < kLength; ++i) composed.c[i] += inverseFactorial[k] * power.c[i];
  }

  s[0] = 0.0;
  for (uint32_t k = 1; k < kLength; ++k) s[k] = -composed.c[k - 1] / static_cast<double>(k);
  s[0] = -Horner(s, kLength, kHalfPi);
  for (uint32_t k = 0; k < kLength; ++k) s[k] *= kInvTwoPi;
}

bool IsVariable(unsigned i) { return i < kMaxCokrigingVariables; }

// Phi^-1(p) to full precision where Laplace_1 accepts p (NaN elsewhere): the
// rational approximation is good to 1.5e-8 only, which would show in the
// exact bivariate probability.
double Threshold(double p) {
  if (!std::isfinite(Laplace_1(p))) return kNaN;
  if (p == 0.5) return 0.0;
  return -1.4142135623730951 * boost::math::erfc_inv(2.0 * p);
}

}  // namespace

Bivariate::TestBivariateDistributionVariogram() : probability(kNaN) {}

Bivariate::TestBivariateDistributionVariogram(const TestBivariateDistributionVariogram& other)
    : model(other.model), probability(other.probability) {
  AssignSeries(other.series);
}

Bivariate& Bivariate::operator=(const TestBivariateDistributionVariogram& other) {
  if (this != &other) {
    model = other.model;
    probability = other.probability;
    AssignSeries(other.series);
  }
  return *this;
}

Bivariate::~TestBivariateDistributionVariogram() { delete[] series.coefficients; }

void Bivariate::AssignSeries(const Series& other) {
  if (series.count != other.count) {
    delete[] series.coefficients;
    series.coefficients = nullptr;
    series.count = 0;
    if (other.count == 0) return;
    series.coefficients = new (std::nothrow) double[other.count];
    if (series.coefficients == nullptr) return;
    series.count = other.count;
  }
  std::copy(other.coefficients, other.coefficients + other.count, series.coefficients);
}

bool Bivariate::Build(double p) {
  probability = p;
  const double t = Laplace_1(p);
  if (!std::isfinite(t)) return false;
  if (series.count != kLength) {
    delete[] series.coefficients;
    series.coefficients = nullptr;
    series.count = 0;
    series.coefficients = new (std::nothrow) double[kLength];
    if (series.coefficients == nullptr) return false;
    series.count = kLength;
  }
  BuildSeries(t, series.coefficients);
  return true;
}

bool Bivariate::IsSameDataSet(unsigned i, unsigned j) const {
  return IsVariable(i) && IsVariable(j) && model.groupOfVariable[i] == model.groupOfVariable[j];
}

bool Bivariate::IsIsotropic(unsigned i, unsigned j) const {
  return IsVariable(i) && IsVariable(j) && model.IsIsotropicPair(i, j, 1);
}

double Bivariate::CalcBivariateCovariance(double varianceI, double varianceJ, double covariance) const {
  if (series.count == 0) return 0.0;
  const double p = probability;
  const double t = Threshold(p);
  double rho = covariance / std::sqrt(varianceI * varianceJ);
  if (std::isnan(rho) || !std::isfinite(t)) return kNaN;
  // Rounding can carry a valid model's correlation just past 1.
  rho = std::clamp(rho, -1.0, 1.0);
  // P(Y1 <= t, Y2 <= t) = Phi(t) - 2 T(t, a) with a = sqrt((1 - rho) /
  // (1 + rho)); p stands for Phi(t), so that the covariance at rho = 1 is p (1
  // - p) exactly and the semivariogram 2 T(t, a) keeps its precision in the
  // tails. At rho = -1 (a infinite) 2 T is min(p, 1 - p).
  if (rho == -1.0) return p * (1.0 - p) - std::min(p, 1.0 - p);
  const double a = std::sqrt((1.0 - rho) / (1.0 + rho));
  return p * (1.0 - p) - 2.0 * boost::math::owens_t(t, a);
}

double Bivariate::CalcCovariance(unsigned i, unsigned j, const double* lag, NuggetOptionEnum option) const {
  if (!IsVariable(i) || !IsVariable(j)) return kNaN;
  const double a = model.Variance(i, i, NuggetOptionFull);
  const double b = model.Variance(j, j, NuggetOptionFull);
  const double c = model.CovarianceBetween(i, j, lag, option);
  return CalcBivariateCovariance(a, b, c);
}

double Bivariate::CalcVariance(unsigned i, unsigned j, NuggetOptionEnum option) const {
  if (!IsVariable(i) || !IsVariable(j)) return kNaN;
  const double a = model.Variance(i, i, NuggetOptionFull);
  const double b = model.Variance(j, j, NuggetOptionFull);
  const double c = model.Variance(i, j, option);
  return CalcBivariateCovariance(a, b, c);
}

double Bivariate::CalcSemiVariogram(unsigned i, unsigned j, const double* lag, NuggetOptionEnum option) const {
  const double p = probability;
  return p * (1.0 - p) - CalcCovariance(i, j, lag, option);
}

TestBivariateDistributionVariogram2D::TestBivariateDistributionVariogram2D() = default;
TestBivariateDistributionVariogram2D::TestBivariateDistributionVariogram2D(
    const TestBivariateDistributionVariogram2D& other) = default;
TestBivariateDistributionVariogram2D& TestBivariateDistributionVariogram2D::operator=(
    const TestBivariateDistributionVariogram2D& other) = default;
TestBivariateDistributionVariogram2D::~TestBivariateDistributionVariogram2D() = default;

}  // namespace qe_ns
