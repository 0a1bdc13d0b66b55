// The objective the lattice search maximises when a subset's model is
// chosen: a lattice point becomes the kind's parameters (a power exponent or
// a range, a shape or mixing fraction) and, with three transform axes, a
// monotone fillet curve of the data; the variance components are fitted
// (the overall variance in closed form, the nugget share by a search over
// the covariance's condition number) and the value is the concentrated
// Gaussian likelihood of the (transformed) data times the transform's
// Jacobian, without the constant (2 pi e)^(-N/2).
//
// Everything is single precision on the data's slot and memoised there, so
// a parameter point costs one eigen-decomposition; nothing is kept between
// calls but the thread's eigenvalue products (determinant_memo.h), which
// give the values the product loop gives. Codes: 0 (the value set; zero for a rejected point), 25 on cancel,
// 73 when the trend-projected model matrix vanishes or the fraction's trace
// balance is not positive, or the data's trend-free residuals are all zero;
// exceptions of the operations pass.
#pragma once

#include <cstdint>

#include "matrix/mantissa_exponent.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

struct LatticeObjectiveContext {
  int32_t transformAxis = -1;  // first of the three offset axes (a, b, c)
  int32_t powerAxis = -1;      // kinds 2 and 5
  int32_t rangeAxis = -1;      // kinds 6-11; read only without a power axis
  int32_t secondAxis = -1;     // shape (kinds 8, 11) or fraction (4, 5)
  const EBK_DataBase<float>* data = nullptr;
  const WhiteningState<float>* whitening = nullptr;
  const EbkVariogramKind<float>* kindRecord = nullptr;  // its scale and shape serve absent axes
  void* status = nullptr;                               // not read
};

// Power exponents of the coordinates 0..24 (symmetric about 1).
extern const double PowerExponentTable[25];
// 2^((k - 6) / 2), k = 0..10, in float.
extern const float ShapeTable[11];

// The variance-component fit's working record.
struct LikelihoodContext {
  uint32_t count = 0;        // n eigenvalues
  SharedMatrix eigenvalues;  // λ >= 0
  SharedMatrix squares;      // z²
  float largest = 0.0f;      // w > 0
  uint64_t replicateCount = 0;
  float replicateSum = 0.0f;
  uint64_t total = 0;          // N = n + m
  float inverseTotal = 0.0f;   // 1 / N in float
};

// The model parameters the objective evaluates at a point, when they do
// not depend on the data (no transform axes; no trace-balanced fraction of
// kinds 4, 5); false otherwise.
bool EbkLatticePointKind(EbkVariogramKind<float>& parameters, const int32_t* point,
                         const LatticeObjectiveContext& context);
// The objective function of the lattice search (see lattice_search.h).
int EbkLatticeObjective(MantissaExponent& value, EbkModelFit& record, const int32_t* point, void* context,
                        CancelPointer cancel);
// One model: offsets points to (a, b, c) or is null (no transform).
int EbkEvaluateModelPoint(MantissaExponent& value, EbkModelFit& record, const EBK_DataBase<float>& data,
                          const WhiteningState<float>& whitening, const int32_t* offsets,
                          const EbkVariogramKind<float>& parameters, CancelPointer cancel);
// Fits nugget and partial sill; 0, 25 or 73.
int EbkProfileLikelihood(MantissaExponent& value, EbkModelFit& record, const EBK_DataBase<float>& data,
                         const WhiteningState<float>& whitening, const EbkVariogramKind<float>& parameters,
                         CancelPointer cancel);
// v^(-N/2) with v the mean square (replicates included) as the nugget.
int NuggetOnlyLikelihood(MantissaExponent& value, float& nugget, const SharedMatrix& squares, uint64_t m, float s);
// The nugget share maximising the concentrated likelihood among condition
// numbers 1 .. 10^4, refined geometrically to a spacing of about ln(1 +
// 1e-5); ties keep the candidate evaluated first. 0 or 25.
int ConditionNumberSearch(MantissaExponent& value, float& nugget, float& partialSill, const SharedMatrix& eigenvalues,
                          const SharedMatrix& squares, float largest, uint64_t m, float s, CancelPointer cancel);
// [σ²^N Π(a + b λ_i) a^m]^(-1/2), σ² fitted; a and b multiplied by σ².
// Throws std::overflow_error("Division by zero") when the product is zero.
int ConcentratedLikelihood(const LikelihoodContext& context, MantissaExponent& value, float& a, float& b);
// The mixing weight that gives the kind-3 component the share t of the
// projected trace (t = 0 and 1 unchanged); 0 or 73.
int TraceBalancedFraction(float& fraction, const SharedMatrix& coordinates, const SharedMatrix& inverseSqrt,
                          const WhiteningState<float>& whitening, float s);
float ProjectedModelTrace(const SharedMatrix& coordinates, const SharedMatrix& inverseSqrt,
                          const WhiteningState<float>& whitening, const EbkVariogramKind<float>& parameters);

}  // namespace qe_ns
