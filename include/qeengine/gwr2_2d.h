// qe_ns::GWR22D: the second-generation geographically weighted regression
// the host constructs for planar points. Everything it does is
// qe_ns::GWR2's (gwr2.h); the final class fixes the template's parameters.
// Copies are deep: each has its own finder, basis and default status (the
// copy's default status keeps the entries and results of the source's last
// fit, and creates its own buffers at its first fit).
//
// Road of one request:
//   qe_ns::GWR22D model;
//   model.SetData(&points, &modificator);
//   static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&search);
//   model.SetPower(1);
//   model.SetWeightFunction(qe_ns::eWeightFunction3, 1.0);
//   model.InitGWR2(cancel);
//   model.CalculateErrorCache(false, cancel);      // sigma², for standard errors
//   model.SetResultType(0, 0, 0);                  // predictions
//   double z = model.InPointFunc(status, xy, err, false);
#pragma once

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/gwr2.h"

namespace qe_ns {

class QE_EXPORT GWR22D final : public GWR2<DataStorage2D, -1, 2> {
 public:
  GWR22D();
  GWR22D(const GWR22D& other);
  GWR22D& operator=(const GWR22D& other);
  ~GWR22D() override;
};

}  // namespace qe_ns
