// The spheroid of the data sets on the earth (qe_ns::DataStorage3D and
// qe_ns::DataStorage3DGeodesic): semi-major axis a, squared eccentricity
// e2, the left longitude and the angular unit of the host's positions
// (radians per unit and its name), with the conversions of an angular
// position to the cartesian point on the spheroid and of angles to chords
// and back.
//
// The parameters are fixed by the constructor and travel with copies and
// save sets. The left longitude and the unit's name are kept and returned;
// no conversion uses them. The chord conversions treat the spheroid as the
// sphere of radius a. A data set constructed without parameters has NaN
// for all four and an empty name: its conversions answer false (see
// storage/spheroid_conversions.h for every rule).
//
// Thread safety: the object is immutable after construction except by
// assignment and loading; its conversions may run from any number of
// threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "qeengine/export.h"
#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace qe_ns {

class QE_EXPORT DataStorage3DBase {
 public:
  DataStorage3DBase(const DataStorage3DBase& other) = default;
  // Copies the four parameters and the name (assignment to itself keeps
  // everything).
  DataStorage3DBase& operator=(const DataStorage3DBase& other);
  virtual ~DataStorage3DBase();

  double GetA() const { return a_; }
  double GetE2() const { return e2_; }
  double GetLeftLongitude() const { return left_longitude_; }
  double GetRadiansPerUnit() const { return radians_per_unit_; }
  // The unit's name, or null when it is empty.
  const wchar_t* GetAngularUnitName() const;

 protected:
  // A null name gives the empty name.
  DataStorage3DBase(double a, double e2, double leftLongitude, double radiansPerUnit,
                    const wchar_t* angularUnitName);

  // Latitude u and longitude v in the host's unit to the cartesian point.
  // False with xyz untouched for a latitude beyond the pole tolerance, a
  // non-finite position or an unusable spheroid.
  bool ConvertInternal(double u, double v, double xyz[3]) const;
  // Angle (host unit) to chord, and chord to angle: false with a bounded
  // substitute for an angle or distance outside the range, false with the
  // output untouched for an unusable spheroid.
  bool ConvertDegreeToDistanceInternal(double& distance, double angle) const;
  bool ConvertDistanceToDegreeInternal(double& angle, double distance) const;

  // Save sets: the int32 version 6, the tag "DataStorage3DBase", the four
  // parameters (8 bytes each, bits unchanged) and the name as an int32 count
  // of UTF-16 units followed by the units. A load checks the count against
  // the bytes left before it takes the name; on any failure the object keeps
  // its parameters and name.
  bool RegisterInternal(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                        StatusSaver::Operation op);

  static constexpr int32_t kRegisterVersion = 6;
  static constexpr const wchar_t* kRegisterTag = L"DataStorage3DBase";

 private:
  double a_;
  double e2_;
  double left_longitude_;
  double radians_per_unit_;
  std::wstring angular_unit_name_;
};

}  // namespace qe_ns
