// qe_ns::GPI2_2D: the global polynomial model the host constructs for
// planar points (qe_ns::DataStorage2D). Everything it does is qe_ns::GPI2's
// (gpi2.h); the final class fixes the storage and gives the host a class of
// its own to create, copy, assign and destroy. Copies are deep.
//
// Road of one request:
//   qe_ns::GPI2_2D model;
//   model.SetData(&points, &values);     // a built DataStorage2D and its value modificator, borrowed
//   model.SetPower(2);                   // a quadratic trend surface, 6 terms
//   model.InitGPI2(cancel);              // or InitGPI2Robust
//   model.CalculateErrorCache(cancel);   // for standard errors
//   double value = model.InPointFunc(status, xy, err, false);
#pragma once

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/gpi2.h"

extern template class qe_ns::GPI2<qe_ns::DataStorage2D, -1, 2>;

namespace qe_ns {

class QE_EXPORT GPI2_2D final : public GPI2<DataStorage2D, -1, 2> {
 public:
  GPI2_2D();
  GPI2_2D(const GPI2_2D& other);
  GPI2_2D& operator=(const GPI2_2D& other);
  ~GPI2_2D() override;
};

}  // namespace qe_ns
