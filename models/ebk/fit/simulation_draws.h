// Simulated data sets of one fitted model: standard normal vectors and
// chi-square values drawn from the fit's random stream, and the two
// simulators the subset fit calls once per simulated model (trend-free
// residuals without a transformation; values on the data scale through the
// inverse curve with one).
//
// Draws happen in a fixed order (the normal vector, then the chi-square
// value), so the stream's state after a simulation depends only on its seed
// and the calls made. A failed draw throws BadAllocation ("bad allocation").
// The simulators return 0, or 73 when the model's covariance has no
// positive eigenvalue (nothing is drawn then).
#pragma once

#include <cstdint>

#include "matrix/fillet_curve.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "qeengine/mkl_random_generator.h"

namespace qe_ns {

// A new float vector of n standard normals (inverse distribution function).
SharedMatrix DrawStandardNormals(uint32_t n, IntelMKLRandomGenerator& stream, ContextSlot& slot);

// A chi-square value of k degrees of freedom: k = 0 draws nothing, 1 squares
// one normal, 2 takes one exponential of scale 2, more invert the regularised
// incomplete gamma function at one 23-bit uniform midpoint.
float ChiSquareDraw(IntelMKLRandomGenerator& stream, uint64_t k);

struct SimulatedValues {
  SharedMatrix vector;
  float replicateSumOfSquares = 0.0f;
};

// n - p values with covariance nugget I + partialSill G' of the trend-free
// coordinates.
int SimulateResiduals(SimulatedValues& out, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                      float nugget, float partialSill, const EbkVariogramKind<float>& kind,
                      IntelMKLRandomGenerator& stream, ContextSlot& slot);

// n values: nugget I + partialSill G in the full space, plus the trend (c,
// and t when given), mapped through the inverse of the curve.
int SimulateTransformedValues(SimulatedValues& out, const EBK_DataBase<float>& data, float nugget, float partialSill,
                              float trendConstant, const SharedMatrix& trendVector, int32_t transformMode,
                              const FilletCurve<float>& curve, const EbkVariogramKind<float>& kind,
                              IntelMKLRandomGenerator& stream, ContextSlot& slot);

}  // namespace qe_ns
