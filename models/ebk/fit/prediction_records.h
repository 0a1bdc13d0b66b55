// The records of one empirical Bayesian prediction: the merged subset model
// (one per simulated model of the subsets around the location, weights
// summing to 1), the component each model adds to the predictive mixture,
// and the caller's request and answer.
//
// Records are plain values owned by the orchestration; the prediction only
// reads the models and writes the results.
#pragma once

#include <cstdint>
#include <limits>

#include "matrix/fillet_curve.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/whitening.h"

namespace qe_ns {

struct EbkMergedModel {
  uint32_t drawIndex = 0;  // selects the model's block of standard normal numbers
  // Regression form: the model's own trend terms and coefficients.
  const WhiteningState<double>* terms = nullptr;
  SharedMatrix coefficients;
  double weight = 0.0;
  double nugget = 0.0;
  double partialSill = 0.0;
  double parameterA = std::numeric_limits<double>::quiet_NaN();
  double parameterB = std::numeric_limits<double>::quiet_NaN();
  FilletCurve<double> curve;  // meaningful when the data are transformed
};

// One normal component of the mixture, on the model's working scale:
// sdDistribution is the spread of the predictive distribution, sdSpread the
// one of the standard error (equal in the trend form).
struct EbkMixtureComponent {
  double weight;
  double mean;
  double sdSpread;
  double sdDistribution;
};

struct EmpiricalBayesianKrigingResults {
  uint8_t wantValue = 0;
  double value = std::numeric_limits<double>::quiet_NaN();
  uint8_t wantStandardError = 0;
  double standardError = std::numeric_limits<double>::quiet_NaN();
  uint8_t wantProbability = 0;
  double threshold = std::numeric_limits<double>::quiet_NaN();
  double probabilityExceed = std::numeric_limits<double>::quiet_NaN();
  double probabilityNotExceed = std::numeric_limits<double>::quiet_NaN();
  uint8_t wantQuantile1 = 0;
  uint8_t wantQuantile2 = 0;
  double p1 = std::numeric_limits<double>::quiet_NaN();
  double p2 = std::numeric_limits<double>::quiet_NaN();
  double q1 = std::numeric_limits<double>::quiet_NaN();
  double q2 = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace qe_ns
