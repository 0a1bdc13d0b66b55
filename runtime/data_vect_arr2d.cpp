#include "qeengine/data_vect_arr2d.h"

#include <cstring>
#include <limits>

#include "runtime/md5.h"
#include "runtime/result_codes.h"

// Out of line so that the class has one vtable, in the library.
DataVectArr2d::~DataVectArr2d() = default;

namespace {

// One pass over the values for the extremes when the statistics members are
// not valid; NaN values are passed over, as CalculateMinMaxMean does.
void ScanExtremes(const DataVectArr& a, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -std::numeric_limits<double>::infinity();
  const uint32_t n = a.GetCount();
  for (uint32_t i = 0; i < n; ++i) {
    const double v = a.GetValue(i);
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
}

}  // namespace

double DataVectArr2d::GetMinValue() const {
  if (minMaxFlag) return min;
  double lo, hi;
  ScanExtremes(*this, lo, hi);
  return lo;
}

double DataVectArr2d::GetMaxValue() const {
  if (minMaxFlag) return max;
  double lo, hi;
  ScanExtremes(*this, lo, hi);
  return hi;
}

int DataVectArr2d::GetMD5(uint8_t (&digest)[16]) const {
  // The tag, the record count, then each record's x, y, value and weight as
  // little-endian doubles, so that equal data give equal digests whatever
  // the array class.
  qe_ns::Md5Context md5;
  static constexpr char kTag[] = "DataVectArr2d";
  md5.Update(kTag, sizeof kTag);
  const int32_t n = GetnRecords();
  md5.Update(&n, sizeof n);
  for (int32_t i = 0; i < n; ++i) {
    double record[4];
    GetLocation(i, record);
    record[2] = GetValue(static_cast<uint32_t>(i));
    record[3] = GetWeight(i);
    md5.Update(record, sizeof record);
  }
  md5.Final(digest);
  return qe_ns::kSuccess;
}
