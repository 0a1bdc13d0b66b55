// The weights of the last prediction, neighbour by neighbour, for the host's
// display of a prediction's neighbourhood: each datum's signed weight c
// lambda and its share of the absolute weights, the shares of the other
// variables scaled into the variable's own units by the standard deviations.
//
// The cursor lives in the thread's status next to the workspace it reads.
#pragma once

#include <cstdint>
#include <limits>

#include "models/kriging/kriging_system.h"

namespace qe_ns {

struct NeighbourWeightCursor {
  int32_t variable = -1;
  uint32_t position = 0;
  double normaliser = std::numeric_limits<double>::quiet_NaN();
  bool valid = false;
};

// Restarts the cursor on the data of variable. -1 when the last prediction
// did not succeed (valid false) or the variable is not in the model; else the
// number of that variable's data. The normaliser is the sum over all data of
// |c lambda| s(v) divided by s(variable); NaN for kriging type 5.
int32_t StartNeighbourWeights(const KrigingWorkspace& work, const KrigingSystemModel& model, int32_t krigingType,
                              int32_t variable, bool valid, NeighbourWeightCursor* cursor);

// The next datum of the cursor's variable: returns |c lambda| / normaliser (0
// when the normaliser is not positive, NaN when it is not finite) and writes
// the signed weight, the record and the datum (any pointer may be null).
// After the last datum, or without a valid start: NaN, weight NaN, record -1,
// datum null.
double NextNeighbourWeightOf(const KrigingWorkspace& work, NeighbourWeightCursor* cursor, double* weight,
                             int64_t* record, const KrigingDatum** datum);

}  // namespace qe_ns
