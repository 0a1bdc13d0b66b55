// The per-worker records of the two build phases of the empirical Bayesian
// model: each holds a context slot (on which every value of its tasks is
// made, and whose id selects the worker's spill data files) and a buffer for
// the members of the subset at hand, reused for every subset the worker takes
// in a phase. The build task's record also keeps the fit's status, made by
// its first task, and the board through which idle workers share the
// running subsets' work. A record is used by one worker at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_help_board.h"
#include "models/ebk/build/subregion_records.h"
#include "qeengine/base_class_status.h"
#include "qeengine/empirical_bayesian_kriging.h"

namespace qe_ns {

template <class TStorage, class TSubsets, int nRec, int nDim>
class EmpiricalBayesianKriging<TStorage, TSubsets, nRec, nDim>::ThreadDataTestSubregion : public ContextSlotHolder {
 public:
  int64_t subsetIndex = -1;
  std::vector<MemberRecord> records;
};

template <class TStorage, class TSubsets, int nRec, int nDim>
class EmpiricalBayesianKriging<TStorage, TSubsets, nRec, nDim>::ThreadDataBuildSubregion : public ContextSlotHolder {
 public:
  std::unique_ptr<sb_ns::BaseClassStatus> status;
  int64_t subsetIndex = -1;  // -1: a helper's task (see ebk_help_board.h)
  std::vector<MemberRecord> records;
  // The parallel build's board of shared subsets, or null.
  EbkHelpBoard* board = nullptr;
};

}  // namespace qe_ns
