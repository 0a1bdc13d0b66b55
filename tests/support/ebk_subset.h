// A data subset prepared as the subset build task prepares it (float
// coordinates and values, optional variance factors, the trend adapter and
// its whitening), random subsets with a fixed seed, and long-double oracles
// of the empirical Bayesian likelihoods: the Gaussian log-likelihood of the
// data in the full space, the restricted one of the trend-free data, and the
// generalised-least-squares trend.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/whitening.h"

namespace qe_test {

struct SubsetPoints {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> values;
  std::vector<double> varianceFactors;  // empty: none
};

// n points uniform in [-extent/2, extent/2)², values from a smooth field plus noise,
// all fixed by the seed.
SubsetPoints RandomSubset(uint32_t n, double extent, uint64_t seed);

// The subset of the build task: data and whitening on one slot.
class EbkSubset {
 public:
  // dataType 1 (constant), 3 (linear) or 6 (quadratic) on the plane.
  EbkSubset(qe_ns::ContextSlot& slot, const SubsetPoints& points, int32_t dataType);

  qe_ns::EBK_DataBase<float>& Data() { return data_; }
  const qe_ns::WhiteningState<float>& Whitening() const { return whitening_; }
  int WhiteningCode() const { return whiteningCode_; }
  const SubsetPoints& Points() const { return points_; }
  // The design of the trend at the points (unweighted), as the adapter has it.
  std::vector<std::vector<long double>> Design() const;

 private:
  SubsetPoints points_;
  qe_ns::EBK_DataBase<float> data_;
  qe_ns::WhiteningState<float> whitening_;
  int whiteningCode_ = 0;
};

using LongDoubleMatrix = std::vector<std::vector<long double>>;

// The kind's structured covariance at lag h (kinds 1-5 the generalised
// covariances), in long double.
long double KindCovariance(int32_t kind, long double h, long double a, long double b);

// Σ = nugget I + partialSill G with G the kind's covariance (kinds 1-5 the
// negated semivariograms) of the points, weighted by 1/sqrt(v) on both sides
// when variance factors are given. Kinds 1, 2, 3, 6 and 7-11 through the
// closed forms or Boost in long double.
LongDoubleMatrix ModelCovariance(const SubsetPoints& points, int32_t kind, long double a, long double b,
                                 long double nugget, long double partialSill);

// ln N(y; 0, Σ).
long double GaussianLogLikelihood(const LongDoubleMatrix& sigma, const std::vector<long double>& y);
// ln of the density of the trend-free part of y (any orthonormal basis of
// the complement of the columns of X) under that part of Σ.
long double RestrictedLogLikelihood(const LongDoubleMatrix& sigma, const LongDoubleMatrix& x,
                                    const std::vector<long double>& y);
// X β with β = (Xᵀ Σ⁻¹ X)⁻¹ Xᵀ Σ⁻¹ y: the trend at the points.
std::vector<long double> GlsTrend(const LongDoubleMatrix& sigma, const LongDoubleMatrix& x,
                                  const std::vector<long double>& y);

// ln of a MantissaExponent value.
long double LogOf(int32_t exponent, float mantissa);

}  // namespace qe_test
