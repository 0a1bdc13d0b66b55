/*
 * Walks the data of one variable in the workspace of the last prediction and gives each datum's
 * share of the absolute weights. The start call sums over all data once and stores the normaliser
 * in the cursor; each further call moves the cursor on and divides by it. The workspace must
 * therefore stay unchanged between the start and the last step.
 */
#include "models/kriging/neighbour_weights.h"

#include <cmath>

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

int32_t StartNeighbourWeights(const KrigingWorkspace& work, const KrigingSystemModel& model, int32_t krigingType,
                              int32_t variable, bool valid, NeighbourWeightCursor* cursor) {
  *cursor = NeighbourWeightCursor();
  if (!valid || variable < 0 || static_cast<uint32_t>(variable) >= model.nVariables ||
      static_cast<uint32_t>(variable) >= kMaxCokrigingVariables) {
    return -1;
  }
  cursor->valid = true;
  cursor->variable = variable;
  int32_t count = 0;
  double sum = 0.0;
  for (int32_t i = 0; i < work.nData; ++i) {
    const KrigingDatum& d = work.data[static_cast<size_t>(i)];
    // With deviations 2 and 4 and signed weights 0.5 (variable 0) and -0.25 (variable 1) the sum
    // is 1 + 1 = 2. Variable 0 then has normaliser 2 / 2 = 1 and share 0.5; variable 1 has 2 / 4 =
    // 0.5 and share 0.25 / 0.5 = 0.5.
    sum += std::fabs(d.weight * work.weights[i]) * model.variableStdDev[d.variable];
    if (d.variable == variable) ++count;
  }
  cursor->normaliser = krigingType == 5 ? kNaN : sum / model.variableStdDev[variable];
  return count;
}

double NextNeighbourWeightOf(const KrigingWorkspace& work, NeighbourWeightCursor* cursor, double* weight,
                             int64_t* record, const KrigingDatum** datum) {
  if (cursor->valid) {
    while (cursor->position < static_cast<uint32_t>(work.nData)) {
      const uint32_t i = cursor->position++;
      const KrigingDatum& d = work.data[i];
      if (d.variable != cursor->variable) continue;
      const double signed_ = d.weight * work.weights[i];
      if (weight != nullptr) *weight = signed_;
      if (record != nullptr) *record = d.record;
      // The pointer goes into work.data and dies when that vector is resized or refilled.
      if (datum != nullptr) *datum = &d;
      const double n = cursor->normaliser;
      if (!std::isfinite(n)) return kNaN;
      if (!(n > 0.0)) return 0.0;
      return std::fabs(signed_) / n;
    }
  }
  if (weight != nullptr) *weight = kNaN;
  if (record != nullptr) *record = -1;
  if (datum != nullptr) *datum = nullptr;
  return kNaN;
}

}  // namespace qe_ns
