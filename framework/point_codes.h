// The per-point outcome rule of the interpolator interface: not enough
// neighbours (6), weight parameter too small (7) and improper geographic
// coordinates (202) are soft outcomes of one location. InPointFunc turns
// them into NaN with code 0 (the location simply has no value), and
// DoCrossValidationPrediction records them in the row's Included byte
// without failing the table build.
#pragma once

#include <cmath>
#include <limits>

#include "runtime/result_codes.h"

namespace qe_ns {

inline bool IsSoftPointCode(int code) {
  return code == kNotEnoughNeighbours || code == kWeightParameterTooSmall || code == kImproperGeographicCoordinates;
}

// What a model's InPointFunc returns for a prediction that ended with code:
// a soft code becomes NaN with err = 0; any other code stays in err.
inline double FinishPointPrediction(double value, int code, int& err) {
  if (IsSoftPointCode(code)) {
    err = kSuccess;
    return std::numeric_limits<double>::quiet_NaN();
  }
  err = code;
  return value;
}

}  // namespace qe_ns
