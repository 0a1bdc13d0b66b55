// qe_ns::LI: the local polynomial interpolation model the host constructs,
// over planar points (qe_ns::DataStorage2D) with optional line barriers
// (qe_ns::FeatureStorage2D). Everything it does is qe_ns::LPI2's (lpi2.h);
// the final class gives the host a class of its own to create, copy,
// assign and destroy.
#pragma once

#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/lpi2.h"

extern template class qe_ns::LPI2<qe_ns::DataStorage2D, 1, 2, qe_ns::FeatureStorage2D, 0, 0>;

namespace qe_ns {

class QE_EXPORT LI final : public LPI2<DataStorage2D, 1, 2, FeatureStorage2D, 0, 0> {
 public:
  LI();
  LI(const LI& other);
  LI& operator=(const LI& other);
  ~LI() override;
};

}  // namespace qe_ns
