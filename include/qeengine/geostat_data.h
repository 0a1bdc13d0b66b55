// GeostatData: the root interface of the data sets that the areal models
// read (an areal data set of polygons rasterised on a grid, of the
// kriging family). It names the data set, its dimension and its kind; the
// value queries live in the derived GeostatDataGrid.
//
// Implementations are filled once and then only read: queries are const and
// may run on several threads at once.
#pragma once

#include <cstdint>

#include "qeengine/export.h"

namespace qe_ns {

class StreamSaverKeeper;

// The kind of a data set; grid data sets answer kGeostatDataGrid. The other
// values are not used.
enum GeostatDataType : int32_t {
  kGeostatDataGrid = 1,
};

}  // namespace qe_ns

class QE_EXPORT GeostatData {
 public:
  virtual ~GeostatData();
  // Appends what identifies the data set (its build key) to keeper.
  virtual void AddState(qe_ns::StreamSaverKeeper& keeper) const = 0;
  virtual int GetnDimensions() const = 0;
  virtual qe_ns::GeostatDataType GetType() const = 0;
  // The index the data set was built with (-1: none).
  virtual int GetDataSetIndex() const = 0;
  virtual int64_t GetnRecords() const = 0;
};
