/*
 * Fits one polynomial surface to all points and predicts values and standard errors from it. Fit
 * must succeed before Nodes are made: it copies the fitted model into errors_, and each Nodes
 * takes one status from either model.
 */
#include "host_gpi.h"

#include <cstdio>
#include <vector>

namespace host {

GpiSurface::GpiSurface(qe_ns::DataStorage2D& storage) : values_(&storage), storage_(storage) {
  // The model gets the address of this object's own values_, which is declared before model_ and
  // so is destroyed after it.
  model_.SetData(&storage_, &values_);
}

int GpiSurface::Fit(const HostOptions& options) {
  const int32_t noCancel = 0;
  // The cast drops any fraction; CheckGpiOptions has already refused such powers.
  model_.SetPower(static_cast<int>(options.power));
  // Set ahead of each step, so an early return leaves the name of the step that failed.
  failedStep_ = options.robust ? "the robust polynomial fit" : "the polynomial fit";
  int code = options.robust ? model_.InitGPI2Robust(noCancel) : model_.InitGPI2(noCancel);
  if (code != 0) return code;
  failedStep_ = "the residual variance";
  if ((code = model_.CalculateErrorCache(noCancel)) != 0) return code;
  // Copied only now, so that the copy carries both the fit and the residual variance.
  errors_ = model_;
  errors_.SetResultType(1);
  failedStep_ = "";
  return 0;
}

void GpiSurface::PrintDescription(const HostOptions& options, int64_t n) {
  const int terms = model_.GetnBasisFunctions();
  std::printf("Global polynomial interpolation, power %d (%d term%s), %s fit, %lld planar points\n",
              model_.GetnPower(), terms, terms == 1 ? "" : "s", options.robust ? "robust" : "least-squares",
              static_cast<long long>(n));
  double centre[2];
  model_.QueryCenter(centre);
  // One slot per term: power P in two variables has (P + 1)(P + 2) / 2 terms, so power 2 gives 6.
  std::vector<double> c(static_cast<size_t>(terms));
  model_.QueryCoefficients(c.data());
  std::printf("Surface: u = (x - %.9g) * %.9g, v = (y - %.9g) * %.9g; coefficients of 1, u, v, u^2, uv, v^2, ...:",
              centre[0], model_.GetRadiusMult(), centre[1], model_.GetRadiusMult());
  for (double v : c) std::printf(" %.9g", v);
  // In full: a check of the standard errors needs every digit.
  std::printf("\nResidual variance: %.17g\n", model_.GetResidualVariance());
}

GpiSurface::Nodes::Nodes(GpiSurface& surface)
    : surface_(surface),
      valueStatus_(surface.model_.CreateNeighborWeightsStatus()),
      errorStatus_(surface.errors_.CreateNeighborWeightsStatus()) {}

int GpiSurface::Nodes::Predict(const double* at, double& value, double& standardError) {
  int err = 0;
  value = surface_.model_.InPointFunc(valueStatus_.get(), at, err, false);
  if (err != 0) return err;
  standardError = surface_.errors_.InPointFunc(errorStatus_.get(), at, err, false);
  return err;
}

}  // namespace host
