// qe_ns::GeostatDataGrid<2>: a planar areal data set on a grid whose origin
// is (0, 0): cell (i, j) is centred at (i sx, j sy) and spans half a cell to
// each side. Each record is either a raster record (a box of cells with one
// or two masks of per-cell values) or a point record (one location), and
// carries a row of values whose items depend on the data type:
//
//   type 0 geometry only: no value
//   type 1 continuous:    GetData = K, GetArea = A
//   type 2 rate counts:   K / N, A, GetK = K, GetNT = N (population)
//   type 3 event counts:  K / (N A), A, K, GetNT = N A, GetTime = N (time)
//
// The queries check no record index; records are numbered 0 to
// GetnRecords() - 1. The value queries this class defaults answer NaN.
//
// CalculateMean computes the mean from the virtual queries alone, so it
// serves every grid data set; it runs while nothing else uses the object.
// Queries are const and safe from several threads.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/geostat_data.h"

namespace qe_ns {

template <int nDim>
class GeostatDataGrid;

template <>
class QE_EXPORT GeostatDataGrid<2> : public GeostatData {
 public:
  enum DataType : int32_t {
    kGeometryOnly = 0,
    kContinuous = 1,
    kRate = 2,
    kEvent = 3,
  };

  // The mean is NaN until CalculateMean sets it.
  GeostatDataGrid();
  GeostatDataGrid(const GeostatDataGrid& other);
  GeostatDataGrid& operator=(const GeostatDataGrid& other);
  ~GeostatDataGrid() override;

  int GetnDimensions() const override { return 2; }
  GeostatDataType GetType() const override { return kGeostatDataGrid; }

  virtual bool IsRaster(int64_t record) const = 0;
  // The cell-index box {{i0, j0}, {i1, j1}} of a raster record (upper bounds
  // exclusive); its cells are numbered row by row, (j - j0) (i1 - i0) + (i - i0).
  virtual void QueryBox(int64_t record, int64_t (*const box)[2]) const = 0;
  // The two cell sizes sx, sy.
  virtual void QueryStep(double* const step) const = 0;
  // The location of a point record.
  virtual void QueryPoint(int64_t record, double* const point) const = 0;
  virtual unsigned GetnMasks() const { return 1; }
  // The cell values of mask m (below GetnMasks()) of a raster record, in
  // cell-number order; out holds one double per cell of the box.
  virtual void QueryMask(unsigned m, int64_t record, double* out) const = 0;
  virtual DataType GetDataType() const { return kContinuous; }
  virtual double GetData(int64_t record) const = 0;
  virtual double GetArea(int64_t record) const = 0;
  virtual double GetK(int64_t record) const;
  virtual double GetNT(int64_t record) const;
  virtual double GetTime(int64_t record) const;

  // Type 1: the mean of the values weighted by area / largest area (equal
  // weights when every area is 0); types 2 and 3: the pooled rate, sum of K
  // over sum of NT; type 0: 0 and the mean untouched. 25 cancelled (the flag
  // is read before each record), 3 when the result is not finite, 1 for a
  // type above 3; the mean keeps its value on every non-zero code.
  int CalculateMean(const volatile int32_t& cancel);
  double GetMean() const { return mean_; }

 private:
  double mean_;
};

}  // namespace qe_ns
