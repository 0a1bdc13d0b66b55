// The coordinate interface of every record table and point storage: the
// points of a record, its average point, its bounding box, and the
// conversions that only the spherical storages support.
//
// CoordinatesQuery<T, nRec, nDim> describes records of nRec points (0, 1 or
// 2) of nDim coordinates of type T. Implementations supply the two reads
// (GetCoordinates, GetCoordinate); the defaults here derive the average point
// and the box from them: for one point, the point itself; for two points p0
// and p1, (0 + p0 + p1) x 0.5 per axis and the per-axis minimum and maximum.
// Records without points answer false. Any failed read answers false (the
// output may then hold partial values). The conversions answer false and
// leave their outputs untouched.
//
// The interface holds no data. Thread safety is that of the implementation's
// reads.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qeengine/export.h"

namespace share_ns {

// What GetType of a table or storage answers.
enum enumDataTableType : int32_t {
  kDataTableType = 0,           // a plain record table
  kDataStorageType = 1,         // a point storage with a box tree
  kDataStorageGeodesicType = 4, // the geodesic point storage
};

template <class T, int nRec, int nDim>
class QE_EXPORT CoordinatesQuery {
  static_assert(nRec >= 0 && nRec <= 2, "a record holds 0, 1 or 2 points");
  static_assert(nDim >= 1 && nDim <= 3, "a point has 1, 2 or 3 coordinates");

 public:
  // Integer coordinates are summed in double, which holds any sum of two
  // 32-bit values exactly.
  using Sum = std::conditional_t<std::is_integral_v<T>, double, T>;

  CoordinatesQuery() = default;
  CoordinatesQuery(const CoordinatesQuery&) = default;
  CoordinatesQuery& operator=(const CoordinatesQuery&) = default;
  virtual ~CoordinatesQuery() = default;

  // Point k of the record into out[0..nDim).
  virtual bool GetCoordinates(int64_t record, T* const out, unsigned k) = 0;
  // Coordinate d of point k of the record.
  virtual bool GetCoordinate(int64_t record, int d, T& out, unsigned k) = 0;

  // The average point of the record.
  virtual bool GetAverageCoordinates(int64_t record, T* const out) {
    if constexpr (nRec == 1) {
      return GetCoordinates(record, out, 0);
    } else if constexpr (nRec == 2) {
      // out serves as scratch for each point in turn.
      Sum sum[nDim];
      for (int d = 0; d < nDim; ++d) sum[d] = Sum(0);
      for (unsigned k = 0; k < 2; ++k) {
        if (!GetCoordinates(record, out, k)) return false;
        for (int d = 0; d < nDim; ++d) sum[d] += out[d];
      }
      for (int d = 0; d < nDim; ++d) out[d] = static_cast<T>(sum[d] * 0.5);
      return true;
    } else {
      (void)record;
      (void)out;
      return false;
    }
  }

  // Coordinate d of the average point.
  virtual bool GetAverageCoordinate(int64_t record, int d, T& out) {
    if constexpr (nRec == 1) {
      return GetCoordinate(record, d, out, 0);
    } else if constexpr (nRec == 2) {
      Sum sum = Sum(0);
      for (unsigned k = 0; k < 2; ++k) {
        if (!GetCoordinate(record, d, out, k)) return false;
        sum += out;
      }
      out = static_cast<T>(sum * 0.5);
      return true;
    } else {
      (void)record;
      (void)d;
      (void)out;
      return false;
    }
  }

  // box[0] = per-axis minimum, box[1] = per-axis maximum over the record's
  // points.
  virtual bool GetBox(int64_t record, T (*const box)[nDim]) {
    if constexpr (nRec == 0) {
      (void)record;
      (void)box;
      return false;
    } else {
      if (!GetCoordinates(record, box[0], 0)) return false;
      for (int d = 0; d < nDim; ++d) box[1][d] = box[0][d];
      if constexpr (nRec == 2) {
        T point[nDim];
        if (!GetCoordinates(record, point, 1)) return false;
        for (int d = 0; d < nDim; ++d) {
          if (point[d] < box[0][d]) {
            box[0][d] = point[d];
          } else if (point[d] > box[1][d]) {
            box[1][d] = point[d];
          }
        }
      }
      return true;
    }
  }

  // Conversions of the spherical storages; false here.
  virtual bool Convert2Dto3D(double, double, double* const) const { return false; }
  virtual bool ConvertDegreeToDistance(double&, double) const { return false; }
  virtual bool ConvertDistanceToDegree(double&, double) const { return false; }
};

}  // namespace share_ns
