// qe_ns::TestBivariateDistributionVariogram2D: the indicator covariance and
// indicator semivariogram that a bivariate Gaussian random function with a
// given covariance model of its normal scores implies at one quantile p.
// The host compares these curves with the empirical indicator variograms of
// its data to judge whether the data are bivariate normal.
//
// For a standard normal pair with correlation rho and the threshold
// t = Phi^-1(p), the indicator covariance is P(Y1 <= t, Y2 <= t) - p^2, which
// equals p (1 - p) - 2 T(t, sqrt((1 - rho) / (1 + rho))) with T Owen's
// function; the class evaluates it so, exactly in the tails and at negative
// correlation. `series` keeps the degree-14 polynomial in theta = acos(rho)
// that Build also forms, for callers that read it; the evaluations do not use
// it beyond telling whether Build has succeeded.
//
// The host sets `model` and owns what it passes; the object owns the model's
// components (deleted with it) and the series. Copies are deep. Build
// changes the object; the evaluations only read it and may run from several
// threads at once when the model's components allow it.
#pragma once

#include <cstdint>

#include "qeengine/combined_sill_models.h"
#include "qeengine/covariance_model.h"
#include "qeengine/export.h"

namespace qe_ns {

template <int Dimensions>
class TestBivariateDistributionVariogram;

template <>
class QE_EXPORT TestBivariateDistributionVariogram<2> {
 public:
  // Coefficients of ascending powers of theta: {count, coefficients}, owned.
  struct Series {
    uint32_t count = 0;
    double* coefficients = nullptr;
  };
  static constexpr uint32_t kSeriesLength = 15;

  TestBivariateDistributionVariogram();
  // Copies the model (components cloned; the integer 1 is thrown when a clone
  // fails), the probability and the series (left empty when its allocation
  // fails).
  TestBivariateDistributionVariogram(const TestBivariateDistributionVariogram& other);
  TestBivariateDistributionVariogram& operator=(const TestBivariateDistributionVariogram& other);

  // Stores p in `probability` and builds `series` for the threshold
  // Laplace_1(p). False when the threshold is not finite (p outside the open
  // interval 0 to 1; `series` is left as it was, and when it holds an
  // earlier series the evaluations give NaN until a Build succeeds) or memory
  // runs out (`series` is then empty).
  bool Build(double p);

  // groupOfVariable[i] == groupOfVariable[j]; false for an index above 3.
  bool IsSameDataSet(unsigned i, unsigned j) const;
  // model.IsIsotropicPair(i, j, 1); false for an index above 3.
  bool IsIsotropic(unsigned i, unsigned j) const;

  // The indicator covariance of variables i and j at the lag vector, from the
  // correlation CovarianceBetween(i, j, lag, option) / sqrt(Variance(i, i, 2)
  // Variance(j, j, 2)) clamped to [-1, 1]. 0.0 while `series` is empty; NaN
  // for an index above 3, a correlation that is not a number (a model without
  // variance) or after a failed Build.
  double CalcCovariance(unsigned i, unsigned j, const double* lag, NuggetOptionEnum option) const;
  // The same at zero lag, with Variance(i, j, option) as the covariance.
  virtual double CalcVariance(unsigned i, unsigned j, NuggetOptionEnum option) const;
  // p (1 - p) - CalcCovariance: NaN before the first Build.
  double CalcSemiVariogram(unsigned i, unsigned j, const double* lag, NuggetOptionEnum option) const;

  virtual ~TestBivariateDistributionVariogram();

  CombinedSillModels model;
  double probability;
  Series series;

 private:
  double CalcBivariateCovariance(double varianceI, double varianceJ, double covariance) const;
  void AssignSeries(const Series& other);
};

class QE_EXPORT TestBivariateDistributionVariogram2D final : public TestBivariateDistributionVariogram<2> {
 public:
  TestBivariateDistributionVariogram2D();
  TestBivariateDistributionVariogram2D(const TestBivariateDistributionVariogram2D& other);
  TestBivariateDistributionVariogram2D& operator=(const TestBivariateDistributionVariogram2D& other);
  ~TestBivariateDistributionVariogram2D() override;
};

}  // namespace qe_ns
