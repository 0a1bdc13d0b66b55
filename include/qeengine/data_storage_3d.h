// The host's data sets on the earth: points given by latitude and longitude
// on a spheroid, stored as cartesian points.
//
// qe_ns::DataStorage3D is the three-dimensional box-tree storage
// (share_ns::DataStorage<double,1,3>) with the spheroid of
// qe_ns::DataStorage3DBase; qe_ns::DataStorage3DGeodesic is the geodesic
// storage (share_ns::DataStorageGeodesic<double>, built with the same e2,
// so its surface factor is 1 / (1 - e2)) with that spheroid, the storage
// type of the models that work on the sphere. The host converts each
// position with Convert2Dto3D, stores the point with SetCoordinates, and
// builds the tree; search radii in angular units become chords with
// ConvertDegreeToDistance and back with ConvertDistanceToDegree.
//
// Everything else (records, fields, trees, queries, digests) is the
// underlying storage's; see its header for ownership, copies and thread
// safety. Save sets: an in-memory data set refuses; otherwise the int32
// version 2, the tag "DataStorage3D" or "DataStorage3DGeodesic", the
// storage part and the spheroid part.
#pragma once

#include <cstdint>
#include <limits>

#include "qeengine/data_storage.h"
#include "qeengine/data_storage_3d_base.h"
#include "qeengine/data_storage_geodesic.h"
#include "qeengine/export.h"

namespace qe_ns {

class QE_EXPORT DataStorage3D : public share_ns::DataStorage<double, 1, 3>, public DataStorage3DBase {
 public:
  static constexpr int32_t kRegisterVersion = 2;
  static constexpr const wchar_t* kRegisterTag = L"DataStorage3D";

  // The defaults are those of the exported default construction: a
  // file-backed storage without a spheroid (its conversions answer false).
  explicit DataStorage3D(bool inMemory = false, double a = std::numeric_limits<double>::quiet_NaN(),
                         double e2 = std::numeric_limits<double>::quiet_NaN(),
                         double leftLongitude = std::numeric_limits<double>::quiet_NaN(),
                         double radiansPerUnit = std::numeric_limits<double>::quiet_NaN(),
                         const wchar_t* angularUnitName = nullptr);
  DataStorage3D(const DataStorage3D& other);
  DataStorage3D& operator=(const DataStorage3D& other);
  ~DataStorage3D() override;

  // u: latitude, v: longitude in the host's unit; xyz receives x, y, z.
  bool Convert2Dto3D(double u, double v, double* const xyz) const override;
  bool ConvertDegreeToDistance(double& distance, double angle) const override;
  bool ConvertDistanceToDegree(double& angle, double distance) const override;

  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;
};

class QE_EXPORT DataStorage3DGeodesic : public share_ns::DataStorageGeodesic<double>, public DataStorage3DBase {
 public:
  static constexpr int32_t kRegisterVersion = 2;
  static constexpr const wchar_t* kRegisterTag = L"DataStorage3DGeodesic";

  explicit DataStorage3DGeodesic(bool inMemory = false, double a = std::numeric_limits<double>::quiet_NaN(),
                                 double e2 = std::numeric_limits<double>::quiet_NaN(),
                                 double leftLongitude = std::numeric_limits<double>::quiet_NaN(),
                                 double radiansPerUnit = std::numeric_limits<double>::quiet_NaN(),
                                 const wchar_t* angularUnitName = nullptr);
  DataStorage3DGeodesic(const DataStorage3DGeodesic& other);
  DataStorage3DGeodesic& operator=(const DataStorage3DGeodesic& other);
  ~DataStorage3DGeodesic() override;

  bool Convert2Dto3D(double u, double v, double* const xyz) const override;
  bool ConvertDegreeToDistance(double& distance, double angle) const override;
  bool ConvertDistanceToDegree(double& angle, double distance) const override;

  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;
};

}  // namespace qe_ns
