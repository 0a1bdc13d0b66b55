// qe_ns::Kriging2D: the kriging and cokriging model the host constructs for
// planar data sets. Everything it does is qe_ns::Geostat2InWApproximator's
// (geostat2_in_w_approximator.h); the final class gives the host a class of
// its own to create, copy, assign and destroy. Copies are deep: a copy owns
// finders of its own with the same search settings.
//
// Road of one request:
//   qe_ns::DataModificatorsManager manager;   // the host's, borrowed
//   manager.AddDataSet(&points);               // variable 0's data set
//   manager.AddDataLayer(valueModificator);    // variable 0's chain
//   qe_ns::Kriging2D model;
//   model.dataManager = &manager;
//   model.sillModels = covarianceModel;
//   model.PrepareDataForResult();              // then the searches:
//   model.SetNeighborFinderParam(0, &search);
//   double value = model.InPointFunc(status, xy, err, false);
#pragma once

#include "qeengine/export.h"
#include "qeengine/geostat2_in_w_approximator.h"

namespace qe_ns {

class QE_EXPORT Kriging2D final : public Geostat2InWApproximator {
 public:
  Kriging2D();
  Kriging2D(const Kriging2D& other);
  Kriging2D& operator=(const Kriging2D& other);
  ~Kriging2D() override;
};

}  // namespace qe_ns
