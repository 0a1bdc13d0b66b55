// The records of fitted models of one data subset: the working record of
// one lattice point (EbkModelFit, headed by LatticeObjectiveValue), the
// summary kept per simulated model, and the record that collects a subset's
// simulated models for the prediction (EbkSubregionModels, single precision
// from the fit, double precision in the spill).
//
// Records are values: copying an EbkModelFit shares its coefficients handle
// (one more reference) and copies the rest. Index j of summaries, curves and
// trendCoefficients refers to the same simulated model. A record is used by
// the thread that holds its slot.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "matrix/fillet_curve.h"
#include "matrix/mantissa_exponent.h"
#include "matrix/shared_matrix.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

struct LatticeObjectiveValue {
  MantissaExponent value = MantissaExponent::Zero();  // never written by the search or the objective
  SharedMatrix coefficients;                          // the chosen model's trend coefficients
};

struct EbkModelFit {
  LatticeObjectiveValue objective;
  float score = -std::numeric_limits<float>::infinity();
  float nugget = std::numeric_limits<float>::quiet_NaN();
  float partialSill = std::numeric_limits<float>::quiet_NaN();
  float parameterA = std::numeric_limits<float>::quiet_NaN();
  float parameterB = std::numeric_limits<float>::quiet_NaN();
  FilletCurve<float> curve;  // all NaN unless a transformation is fitted
};

// score (later the normalised weight) to parameterB of an EbkModelFit.
template <class T>
struct EbkModelSummary {
  T weight;
  T nugget;
  T partialSill;
  T parameterA;
  T parameterB;
};

// Transformation modes of the data.
inline constexpr int32_t kTransformNone = 0;
inline constexpr int32_t kTransformCurve = 1;
inline constexpr int32_t kTransformLogThenCurve = 2;

template <class T>
struct EbkSubregionModels {
  // The build task's record: no models yet; curves are kept exactly when a
  // transformation is in use.
  EbkSubregionModels(ContextSlot& taskSlot, bool ownRegression, int32_t transformMode)
      : slot(&taskSlot), optionByte(ownRegression ? 1 : 0), keepCurves(transformMode != kTransformNone ? 1 : 0) {}

  // The double record's block: optionByte, keepCurves, then the u32 count
  // and entries of trendCoefficients (optional vectors, made on `slot` when
  // read), summaries (five doubles each) and curves (40 doubles each). The
  // working arrays are emptied by every pass. A count read is checked
  // against the bytes left before an array grows. 0; 29 for a short or
  // inconsistent block (the arrays keep what was passed); 2 when an array
  // cannot grow.
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);

  ContextSlot* slot;
  uint16_t reserved = 0;
  uint8_t optionByte;
  uint8_t keepCurves;
  std::vector<const void*> working[2];  // the orchestration's; never saved
  std::vector<SharedMatrix> trendCoefficients;
  std::vector<EbkModelSummary<T>> summaries;
  std::vector<FilletCurve<T>> curves;
};

}  // namespace qe_ns
