/*
 * Holds the mean of a two-dimensional grid, which starts as NaN and is set by CalculateMean from
 * the records. Continuous data gets an area-weighted mean, the other accepted types a ratio of
 * totals. A run that fails or is cancelled leaves the earlier mean in place.
 */
#include "qeengine/geostat_data_grid.h"

#include <cmath>
#include <limits>

#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

GeostatData::~GeostatData() = default;

namespace qe_ns {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

GeostatDataGrid<2>::GeostatDataGrid() : mean_(kNaN) {}
GeostatDataGrid<2>::GeostatDataGrid(const GeostatDataGrid& other) : GeostatData(other), mean_(other.mean_) {}
GeostatDataGrid<2>& GeostatDataGrid<2>::operator=(const GeostatDataGrid& other) {
  mean_ = other.mean_;
  return *this;
}
GeostatDataGrid<2>::~GeostatDataGrid() = default;

double GeostatDataGrid<2>::GetK(int64_t) const { return kNaN; }
double GeostatDataGrid<2>::GetNT(int64_t) const { return kNaN; }
double GeostatDataGrid<2>::GetTime(int64_t) const { return kNaN; }

int GeostatDataGrid<2>::CalculateMean(const volatile int32_t& cancel) {
  const DataType type = GetDataType();
  // Geometry without data has no mean, so this succeeds and leaves mean_ as it was.
  if (type == kGeometryOnly) return 0;
  if (type > kEvent || type < kGeometryOnly) return kUnspecifiedError;
  const int64_t n = GetnRecords();
  double mean;
  if (type == kContinuous) {
    // Weights relative to the largest area keep the sums in range.
    double amax = 0.0;
    for (int64_t r = 0; r < n; ++r) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const double a = GetArea(r);
      if (a > amax) amax = a;
    }
    double sw = 0.0, s = 0.0;
    for (int64_t r = 0; r < n; ++r) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      // With areas 2 and 4 and data 10 and 40, the weights are 0.5 and 1, giving 45 / 1.5 = 30. If
      // no area is above zero, each record weighs 1.
      const double w = amax == 0.0 ? 1.0 : GetArea(r) / amax;
      sw += w;
      s += w * GetData(r);
    }
    mean = s / sw;
  } else {
    // The pooled rate.
    double k = 0.0, nt = 0.0;
    for (int64_t r = 0; r < n; ++r) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      k += GetK(r);
      nt += GetNT(r);
    }
    mean = k / nt;
  }
  // Zero records or a zero NT total also end here, since the division then gives NaN or infinity.
  if (!std::isfinite(mean)) return kInternalResultOutOfRange;
  mean_ = mean;
  return 0;
}

}  // namespace qe_ns
