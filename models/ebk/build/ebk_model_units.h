// The fitted models of a subset back in data units. The fit works on
// coordinates divided by L and values divided by s (Prepare); this turns one
// model's weight, nugget, sill, range and shape from those units into the
// weight, nugget, partial sill, range and shape the prediction reads, by
// semivariogram kind, and brings a transformation curve back the same way.
#pragma once

#include <cstdint>

#include "matrix/fillet_curve.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/whitening.h"

namespace qe_ns {

// 0, or 1 for a kind outside 0 to 11 (out untouched).
int ModelToDataUnits(EbkModelSummary<double>& out, const EbkModelSummary<float>& in, int32_t kind, double L,
                     double s);

// The widened curve with its input knots v s + m and its output knots, arc
// radii and centre offsets v s; slopes and angles stay.
FilletCurve<double> CurveToDataUnits(const FilletCurve<float>& curve, double s, double m);

// The stored trend state from the fit's: flag, rank, term count, W and the
// centre and scale widened to double, then brought to data units: the centre
// becomes subsetCentre + L x centre, a finite scale is divided by L. Returns
// whether the scale was finite.
bool TrendStateToDataUnits(WhiteningState<double>& stored, const WhiteningState<float>& fitted,
                           const SharedMatrix& subsetCentre, double L);

}  // namespace qe_ns
