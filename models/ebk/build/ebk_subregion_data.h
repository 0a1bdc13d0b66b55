// The working record of one subset inside a build task: the subset's members
// normalised for the single-precision fit. Coordinates become (X - centre) / L
// with L a power of two (so scaling back is exact), values (v - mean) / s, or
// v / spread when they are taken multiplicatively (the logarithmic
// transformation), and the numbers needed to bring the fitted models back to
// data units are kept beside them.
//
// On the sphere the subset may first be centred on the spheroid (its
// centroid pushed out to the surface, giving the reference direction and the
// extent test) and projected onto the plane tangent there; the projection is
// made whenever it is asked for, so that the planar trend terms of the
// projected kinds always meet two columns.
//
// Values live on the task's context slot; the record belongs to one task.
#pragma once

#include <cstdint>
#include <limits>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/build/subregion_records.h"
#include "models/ebk/fit/ebk_data_base.h"

namespace qe_ns {

class SubregionData : public EBK_DataBase<float> {
 public:
  explicit SubregionData(ContextSlot& taskSlot) : slot(&taskSlot) {}

  // Normalises the members [first, last). 0 (usable tells whether the values
  // vary enough to fit); 73 when the members coincide; 205 on the sphere when
  // the centroid cannot be pushed to the surface (at the centre, or without
  // a finite radius and axis ratio), when a member lies farther than
  // sqrt(maxExtent2) from it (only with centreOnSphere) or the projection
  // fails. Allocation failures throw.
  template <class TPoint>
  int Prepare(const TPoint* first, const TPoint* last, bool multiplicative, bool centreOnSphere, bool projectToPlane,
              double radius, double axisRatio2, double maxExtent2);

  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  ContextSlot* slot;
  bool usable = false;
  SharedMatrix referenceDirection;  // float, on the sphere only
  SharedMatrix centre;              // double: the members' mean coordinates
  double coordinateScale = kNaN;    // L
  double valueShift = kNaN;         // m
  double valueScale = kNaN;         // s
  double valueSpread = kNaN;
  int32_t recordCount = 0;
};

// The power of two L with rms < L <= 2 rms.
double CoordinateScaleOf(double rms);

extern template int SubregionData::Prepare(const SubregionPoint*, const SubregionPoint*, bool, bool, bool, double,
                                           double, double);
extern template int SubregionData::Prepare(const GeodesicSubregionPoint*, const GeodesicSubregionPoint*, bool, bool,
                                           bool, double, double, double);

}  // namespace qe_ns
