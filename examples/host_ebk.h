// Empirical Bayesian kriging in the example host: the model set up from the
// command line (subsets, simulations, semivariogram kind, transformation,
// the neighbour search; on the sphere the WGS 84 parameters), built over the
// data set, and one thread's grid predictions with their standard errors.
#pragma once

#include <cstdint>
#include <memory>

#include "host_options.h"
#include "qeengine/base_class_status.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/progress_bar.h"

namespace host {

// The geodesic model's parameters for a spheroid of semi-major axis
// semiMajor and squared eccentricity e2, with locations in units of
// radiansPerUnit: [0] the semi-major axis, [1] e2, [2] 1 / (1 - e2), [3]
// the data set's longitude origin -180, [4] radiansPerUnit.
void SetGeodesicParams(qe_ns::EmpiricalBayesianKriging_3D& model, double semiMajor, double e2,
                       double radiansPerUnit);

// Configures the model, sets its search, prints what it is and builds it
// over storage (the progress of the build to progress, which may be null).
// kExitOk, or the exit code after printing why.
int PrepareEbk(qe_ns::EmpiricalBayesianKriging_2D& model, qe_ns::DataStorage2D& storage, const HostOptions& o,
               const NeighboursSearchParam& search, int64_t n, share_ns::ProgressBar* progress);
int PrepareEbk(qe_ns::EmpiricalBayesianKriging_3D& model, qe_ns::DataStorage3DGeodesic& storage,
               const HostOptions& o, const NeighboursSearchParam& search, int64_t n, share_ns::ProgressBar* progress);

// One thread's predictions of a built model: the prediction and its
// standard error. The model answers one output per call, so the standard
// errors come from a copy of it (the copy shares the built state).
class EbkPredictor {
 public:
  // prediction and errors: the built model and its copy set to the
  // standard error; both outlive the predictor.
  EbkPredictor(InWApproximator& prediction, InWApproximator& errors);
  bool Ready() const { return valueStatus_ != nullptr && errorStatus_ != nullptr; }
  // 0 with the values; a node without a value gets both NaN; else the code
  // of a hard failure.
  int Predict(const double* at, double& value, double& standardError);

 private:
  InWApproximator& prediction_;
  InWApproximator& errors_;
  std::unique_ptr<sb_ns::BaseClassStatus> valueStatus_;
  std::unique_ptr<sb_ns::BaseClassStatus> errorStatus_;
};

}  // namespace host
