// Radial basis functions in the example host: the host's own data array
// over the measured points, the sector search over it, and the model
// configured from the command line (the kernel parameter given, or
// optimised and printed). Grid threads each predict with a copy of the
// model and its own copy of the search, since the model keeps its working
// state in itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_options.h"
#include "point_csv.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/rbf.h"
#include "qeengine/search_neighbours_2d.h"

namespace host {

class RbfPoints;

// One grid thread's model.
class RbfThreadModel {
 public:
  // The value at the location, or NaN with the code of a node without one
  // (6) in missing; any other code is a failure of the run.
  int Predict(const double* at, double& value, int& missing);

 private:
  friend class RbfSetup;
  SearchNeighbours2D finder_;
  Rbf model_;
};

class RbfSetup {
 public:
  RbfSetup();
  ~RbfSetup();

  // Builds everything and prints the model's line: kExitOk, or the exit
  // code after printing why.
  int Configure(const HostOptions& o, std::vector<MeasuredPoint> points, const NeighboursSearchParam& search);
  Rbf& model() { return model_; }
  // A copy for a grid thread, or null when memory runs out.
  std::unique_ptr<RbfThreadModel> MakeThreadModel() const;

 private:
  std::unique_ptr<RbfPoints> points_;
  SearchNeighbours2D finder_;
  Rbf model_;
};

}  // namespace host
