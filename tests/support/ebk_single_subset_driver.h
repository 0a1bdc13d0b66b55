// The empirical Bayesian method on one subset, end to end as the
// orchestration runs it: fit the subset (constant mean, untransformed), widen
// its record to double precision, optionally spill it and its bin table to a
// thread file store and read them back on another slot, merge its models
// (draw index = model index) and predict every location from all points.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "models/ebk/fit/prediction_records.h"
#include "support/ebk_subset.h"

namespace qe_test {

struct SingleSubsetRun {
  int fitCode = -1;
  int spillCode = 0;
  uint32_t modelCount = 0;
  std::vector<int> codes;
  std::vector<qe_ns::EmpiricalBayesianKrigingResults> predictions;  // value and standard error
};

SingleSubsetRun RunSingleSubset(const SubsetPoints& points, int32_t kind, uint32_t simulations,
                                const std::vector<std::pair<double, double>>& locations, bool spill);

}  // namespace qe_test
