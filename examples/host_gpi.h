// The example host's global polynomial interpolation (--model gpi): one
// trend surface of degree --power through every planar point, fitted
// plainly or robustly, with its residual variance for standard errors, and
// the per-thread predictors of the grid (value and standard error of each
// node).
//
// The data set is borrowed and must outlive the surface. Fit runs once on
// the host's thread; afterwards any number of Nodes predict at once, each on
// its own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "host_options.h"
#include "qeengine/base_class_status.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/gpi2_2d.h"
#include "value_view.h"

namespace host {

class GpiSurface {
 public:
  explicit GpiSurface(qe_ns::DataStorage2D& storage);

  // The fit of the options' power (robust with --robust), then the
  // residual variance. 0, or the library's code of the step FailedStep()
  // names.
  int Fit(const HostOptions& options);
  const char* FailedStep() const { return failedStep_; }
  // "Global polynomial interpolation, power 2 (6 terms), robust fit, 500
  // planar points" and, once fitted, the coefficients.
  void PrintDescription(const HostOptions& options, int64_t n);

  // The model the cross-validation table is built from (its rows carry
  // standard errors).
  qe_ns::GPI2_2D& Model() { return model_; }

  // One thread's predictions of grid nodes: the surface and its standard
  // error, each from its own model (the result type is the model's).
  class Nodes {
   public:
    explicit Nodes(GpiSurface& surface);
    bool Ready() const { return valueStatus_ != nullptr && errorStatus_ != nullptr; }
    // 0, or the code of a failed prediction.
    int Predict(const double* at, double& value, double& standardError);

   private:
    GpiSurface& surface_;
    std::unique_ptr<sb_ns::BaseClassStatus> valueStatus_;
    std::unique_ptr<sb_ns::BaseClassStatus> errorStatus_;
  };

 private:
  StorageValueView values_;
  qe_ns::DataStorage2D& storage_;
  qe_ns::GPI2_2D model_;
  qe_ns::GPI2_2D errors_;  // a copy of the fitted model answering standard errors
  const char* failedStep_ = "";
};

}  // namespace host
