// DataVectArr2d: the host's array of planar points (a DataVectArr whose
// records carry point coordinates). The host implements it; the library only
// reads it, through the virtual operations below, and never keeps a
// pointer to it beyond the object that was given it (the sector search
// borrows it). Further operations of the shared declaration follow these in
// the order of the interface when their users need them.
//
// The weight, coordinate and lag operations have the defaults of an
// unweighted planar array (weight 1, the two coordinates of GetLocation, lag
// = coordinates of j minus those of i); a host array overrides them when its
// records carry weights or more coordinates.
//
// The source identifier, the minimum and maximum, the sample values and the
// MD5 digest have defaults as well: the identifier is the record index, the
// extremes come from the statistics members (one pass over the values when
// they are not valid), a sample value is the value, and the digest covers
// every record's location, value and weight.
//
// Reads must be safe from several threads at once while the array is not
// being changed.
#pragma once

#include <cstdint>

#include "qeengine/descriptive_statistics.h"
#include "qeengine/export.h"

class QE_EXPORT DataVectArr2d : public DataVectArr {
 public:
  ~DataVectArr2d() override;

  // The host's identifier of record index (shown in cross-validation rows).
  virtual int32_t GetSourceID(int index) const { return index; }
  // The least and the largest value (+infinity and -infinity for no values).
  virtual double GetMinValue() const;
  virtual double GetMaxValue() const;
  // Item index < GetCount() of the values that sample lists are drawn from.
  virtual double GetSampleValue(uint32_t index) const { return GetValue(index); }
  // The number of records (points).
  virtual int GetnRecords() const = 0;
  // The MD5 digest of the data into digest: 0, or a code when it cannot be
  // computed (2 when memory runs out).
  virtual int GetMD5(uint8_t (&digest)[16]) const;
  // The data weight of record index.
  virtual double GetWeight(int /*index*/) const { return 1.0; }
  // The number of coordinates of a record (lag components).
  virtual int GetnCoordinates() const { return 2; }
  // Coordinate k < GetnCoordinates() of record index.
  virtual double GetCoordinate(int index, int k) const {
    double xy[2];
    GetLocation(index, xy);
    return k == 0 ? xy[0] : xy[1];
  }
  // The lag vector from record i to record j, GetnCoordinates() components.
  virtual void GetLag(int i, int j, double* lag) const {
    const int n = GetnCoordinates();
    for (int k = 0; k < n; ++k) lag[k] = GetCoordinate(j, k) - GetCoordinate(i, k);
  }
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
