#include "qeengine/data_storage_3d_base.h"

#include "storage/spheroid_conversions.h"

namespace qe_ns {

DataStorage3DBase::DataStorage3DBase(double a, double e2, double leftLongitude, double radiansPerUnit,
                                     const wchar_t* angularUnitName)
    : a_(a),
      e2_(e2),
      left_longitude_(leftLongitude),
      radians_per_unit_(radiansPerUnit),
      angular_unit_name_(angularUnitName != nullptr ? angularUnitName : L"") {}

DataStorage3DBase& DataStorage3DBase::operator=(const DataStorage3DBase& other) {
  a_ = other.a_;
  e2_ = other.e2_;
  left_longitude_ = other.left_longitude_;
  radians_per_unit_ = other.radians_per_unit_;
  if (this != &other) angular_unit_name_ = other.angular_unit_name_;
  return *this;
}

DataStorage3DBase::~DataStorage3DBase() = default;

const wchar_t* DataStorage3DBase::GetAngularUnitName() const {
  return angular_unit_name_.empty() ? nullptr : angular_unit_name_.c_str();
}

bool DataStorage3DBase::ConvertInternal(double u, double v, double xyz[3]) const {
  return PositionToCartesian(a_, e2_, radians_per_unit_, u, v, xyz);
}

bool DataStorage3DBase::ConvertDegreeToDistanceInternal(double& distance, double angle) const {
  return AngleToChord(a_, radians_per_unit_, distance, angle);
}

bool DataStorage3DBase::ConvertDistanceToDegreeInternal(double& angle, double distance) const {
  return ChordToAngle(a_, radians_per_unit_, angle, distance);
}

}  // namespace qe_ns
