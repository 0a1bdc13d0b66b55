// The planar line features (barrier segments) the host hands to the
// models: a file-backed share_ns::DataStorage<double, 2, 2> whose records are
// a segment's two end points, with nothing added. Its tree splits on the
// segments' mid points and its nodes also keep the box of all end points;
// queries test each segment through its bounding box. The host owns it and
// models borrow it. Thread safety is that of the storage.
#pragma once

#include "qeengine/data_storage.h"
#include "qeengine/export.h"

namespace qe_ns {

class QE_EXPORT FeatureStorage2D : public share_ns::DataStorage<double, 2, 2> {
 public:
  FeatureStorage2D();
  FeatureStorage2D(const FeatureStorage2D& other);
  FeatureStorage2D& operator=(const FeatureStorage2D& other);
  ~FeatureStorage2D() override;
};

}  // namespace qe_ns
