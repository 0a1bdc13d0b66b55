// qe_ns::GWR2D: the geographically weighted regression the host constructs
// for planar points. Everything it does is qe_ns::GWR's (gwr.h); the final
// class fixes the template's parameters and gives the host a class of its
// own to create, copy, assign and destroy.
//
// Road of one request:
//   qe_ns::GWR2D model;
//   model.SetWeightFunction(eWeightFunction3, h);    // fixed bandwidth h
//   model.InitGWR(&points, nullptr, h, 0.0, 0, 1000, cancel);
//   model.CalcualateErrorAndAICc(aicc, false, &cancel);
//   model.SetResultType(5, j, 0);                    // coefficient j
//   double beta = model.InPointFunc(status, xy, err, false);
#pragma once

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/gwr.h"

namespace qe_ns {

class QE_EXPORT GWR2D final : public GWR<DataStorage2D, 1, 3, 2, FeatureStorage2D> {
 public:
  GWR2D();
  GWR2D(const GWR2D& other);
  GWR2D& operator=(const GWR2D& other);
  ~GWR2D() override;
};

}  // namespace qe_ns
