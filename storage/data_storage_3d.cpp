/*
 * Defines two storages of three-dimensional points, one over the plain DataStorage and one over
 * DataStorageGeodesic, each joined with DataStorage3DBase. That base holds the conversions, so
 * both classes forward to the same code and differ in the storage beneath. Their save sets share
 * one pattern: version, tag, the storage's own part, then the base's part.
 */
#include "qeengine/data_storage_3d.h"

#include "storage/status_saver_fields.h"

namespace qe_ns {

// ---- DataStorage3D ------------------------------------------------------------------

DataStorage3D::DataStorage3D(bool inMemory, double a, double e2, double leftLongitude, double radiansPerUnit,
                             const wchar_t* angularUnitName)
    : share_ns::DataStorage<double, 1, 3>(inMemory),
      DataStorage3DBase(a, e2, leftLongitude, radiansPerUnit, angularUnitName) {}

DataStorage3D::DataStorage3D(const DataStorage3D& other) = default;
DataStorage3D& DataStorage3D::operator=(const DataStorage3D& other) = default;
DataStorage3D::~DataStorage3D() = default;

bool DataStorage3D::Convert2Dto3D(double u, double v, double* const xyz) const { return ConvertInternal(u, v, xyz); }

// The result comes first and the input second; ConvertDistanceToDegree keeps that order, so the
// two calls take distance and angle in opposite places.
bool DataStorage3D::ConvertDegreeToDistance(double& distance, double angle) const {
  return ConvertDegreeToDistanceInternal(distance, angle);
}

bool DataStorage3D::ConvertDistanceToDegree(double& angle, double distance) const {
  return ConvertDistanceToDegreeInternal(angle, distance);
}

bool DataStorage3D::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                             StatusSaver::Operation op) {
  using namespace StatusSaver;
  // The storage's Register refuses memory tables too, but only after the version and tag would
  // have been written; testing here leaves file and offset untouched.
  if (IsMemory()) return false;
  // Each part advances the shared offset, so a load must read the parts in the order the save
  // wrote them. A failed part stops the chain.
  return RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
         share_ns::DataStorage<double, 1, 3>::Register(name, file, offset, op) &&
         RegisterInternal(name, file, offset, op);
}

// ---- DataStorage3DGeodesic -------------------------------------------------------------

DataStorage3DGeodesic::DataStorage3DGeodesic(bool inMemory, double a, double e2, double leftLongitude,
                                             double radiansPerUnit, const wchar_t* angularUnitName)
    : share_ns::DataStorageGeodesic<double>(e2, inMemory),
      DataStorage3DBase(a, e2, leftLongitude, radiansPerUnit, angularUnitName) {}

DataStorage3DGeodesic::DataStorage3DGeodesic(const DataStorage3DGeodesic& other) = default;
DataStorage3DGeodesic& DataStorage3DGeodesic::operator=(const DataStorage3DGeodesic& other) = default;
DataStorage3DGeodesic::~DataStorage3DGeodesic() = default;

bool DataStorage3DGeodesic::Convert2Dto3D(double u, double v, double* const xyz) const {
  return ConvertInternal(u, v, xyz);
}

bool DataStorage3DGeodesic::ConvertDegreeToDistance(double& distance, double angle) const {
  return ConvertDegreeToDistanceInternal(distance, angle);
}

bool DataStorage3DGeodesic::ConvertDistanceToDegree(double& angle, double distance) const {
  return ConvertDistanceToDegreeInternal(angle, distance);
}

bool DataStorage3DGeodesic::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file,
                                     int64_t& offset, StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (IsMemory()) return false;
  // This class's own version and tag come first, so a set saved under another tag is refused
  // before any records are loaded.
  return RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
         share_ns::DataStorageGeodesic<double>::Register(name, file, offset, op) &&
         RegisterInternal(name, file, offset, op);
}

}  // namespace qe_ns
