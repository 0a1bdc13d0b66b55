// Local polynomial interpolation in the example host: the barriers read
// from a line layer into the library's feature storage, the model set up
// from the command line (kernel, order, neighbourhood, and for the local
// plane the error terms of its standard errors), and one thread's grid
// predictions with their standard errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host_options.h"
#include "qeengine/base_class_status.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/li.h"

namespace host {

// Every segment of every line of the layer at path as one barrier record;
// the count of segments. False with a message.
bool LoadBarriers(const std::string& path, qe_ns::FeatureStorage2D& barriers, int64_t& segments,
                  std::string& error);

// Configures the model over storage (and barriers, null for none), builds
// its search, computes the error terms for order 1 and prints what it is.
// kExitOk, or the exit code after printing why.
int PrepareLpi(qe_ns::LI& model, qe_ns::DataStorage2D& storage, qe_ns::FeatureStorage2D* barriers,
               int64_t segments, const HostOptions& o, int64_t n);

// One thread's predictions: the value and, for the local plane, its
// standard error (NaN without one).
class LpiPredictor {
 public:
  explicit LpiPredictor(qe_ns::LI& model);
  bool Ready() const { return status_ != nullptr; }
  // 0 with the values; for a node without a value both NaN and its code in
  // missing; else the code of a hard failure.
  int Predict(const double* at, double& value, double& standardError, int& missing);

 private:
  qe_ns::LI& model_;
  std::unique_ptr<sb_ns::BaseClassStatus> status_;
};

}  // namespace host
