/*
 * Keeps four doubles and the name of an angular unit, and passes the doubles to free functions
 * that do the actual conversions. RegisterInternal writes the same state to a save file or reads
 * it back, with one sequence of field calls serving both directions. After construction the
 * members change only through assignment or a load.
 */
#include "qeengine/data_storage_3d_base.h"

#include <string>

#include "platform/wide_text.h"
#include "storage/spheroid_conversions.h"
#include "storage/status_saver_fields.h"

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

// An empty name comes back as null, so a unit given as null and one given as empty text look
// alike. The pointer refers to the member string, so do not keep it across an assignment, a load
// or the object's destruction.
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

bool DataStorage3DBase::RegisterInternal(const wchar_t*, share_ns::FileStorage2<char, int64_t, 1>& file,
                                         int64_t& offset, StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  // A load fills these copies, and the members follow only after the name has been read too, so a
  // load that returns false leaves the object as it was.
  double a = a_;
  double e2 = e2_;
  double left_longitude = left_longitude_;
  double radians_per_unit = radians_per_unit_;
  if (!RegisterInt32Checked(file, offset, kRegisterVersion, op) || !RegisterTag(file, offset, kRegisterTag, op) ||
      !RegisterInt64(file, offset, a, op) || !RegisterInt64(file, offset, e2, op) ||
      !RegisterInt64(file, offset, left_longitude, op) || !RegisterInt64(file, offset, radians_per_unit, op)) {
    return false;
  }
  if (op == kSave) {
    std::u16string units = qe_platform::ToUtf16(angular_unit_name_);
    // Keeps the byte length, twice the count, within int32 as well: at most 2147483646.
    if (units.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
    int32_t count = static_cast<int32_t>(units.size());
    return RegisterInt32(file, offset, count, op) && TransferField(file, offset, units.data(), 2 * units.size(), op);
  }
  int32_t count = 0;
  if (!RegisterInt32(file, offset, count, op)) return false;
  // The count is outside input: it must fit in the bytes that follow.
  const int64_t left = file.size() - offset;
  // Checked before the string is allocated, so a damaged count cannot ask for more memory than the
  // file could fill. With 7 bytes left, 3 units pass and 4 fail.
  if (count < 0 || left < 0 || static_cast<int64_t>(count) > left / 2) return false;
  std::u16string units(static_cast<size_t>(count), u'\0');
  if (!TransferField(file, offset, units.data(), 2 * units.size(), op)) return false;
  a_ = a;
  e2_ = e2;
  left_longitude_ = left_longitude;
  radians_per_unit_ = radians_per_unit;
  angular_unit_name_ = qe_platform::FromUtf16(units);
  return true;
}

}  // namespace qe_ns
