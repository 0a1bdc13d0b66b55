// DataVectArr2d: the host's array of planar points (a DataVectArr whose
// records carry point coordinates). The host implements it; the library only
// reads it, through the virtual operations below, and never keeps a
// pointer to it beyond the object that was given it (the sector search
// borrows it). Further operations of the shared declaration follow these in
// the order of the interface when their users need them.
//
// Reads must be safe from several threads at once while the array is not
// being changed.
#pragma once

#include "qeengine/descriptive_statistics.h"
#include "qeengine/export.h"

class QE_EXPORT DataVectArr2d : public DataVectArr {
 public:
  ~DataVectArr2d() override;

  // The number of records (points).
  virtual int GetnRecords() const = 0;
  // The location of record index, 0 <= index < GetnRecords(): x into xy[0]
  // and y into xy[1].
  virtual void GetLocation(int index, double* xy) const = 0;
  // The bounding box of the points.
  virtual void QueryExtent(double* xmin, double* ymin, double* xmax, double* ymax) const = 0;

 protected:
  DataVectArr2d() = default;
  DataVectArr2d(const DataVectArr2d&) = default;
  DataVectArr2d& operator=(const DataVectArr2d&) = default;
};
