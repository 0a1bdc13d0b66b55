// The planar point data set that the host hands to the planar models: a
// share_ns::DataStorage<double, 1, 2> (one point per record, the measured
// fields after it) with nothing added. Filled, built, queried and saved
// through the inherited interfaces; the host owns it and models borrow it.
// A default-constructed data set keeps its records in a temporary file; only
// file-backed data sets can be saved. Thread safety is that of the storage.
#pragma once

#include "qeengine/data_storage.h"
#include "qeengine/export.h"

namespace qe_ns {

class QE_EXPORT DataStorage2D : public share_ns::DataStorage<double, 1, 2> {
 public:
  explicit DataStorage2D(bool inMemory = false);
  DataStorage2D(const DataStorage2D& other);
  DataStorage2D& operator=(const DataStorage2D& other);
  ~DataStorage2D() override;
};

}  // namespace qe_ns
