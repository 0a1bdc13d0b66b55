// The per-thread status of empirical Bayesian prediction and
// cross-validation: the context slot on which every value of the thread's
// merges and predictions is made, the last merged location with its
// neighbours and mixture, the trend states kept between merges, and the
// statuses of the prediction and the neighbour finder.
//
// Owned by the caller of CreateNeighborWeightsStatus, used by one thread,
// deleted through its virtual destructor (which frees the trend states both
// maps own).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/prediction_records.h"
#include "models/ebk/fit/whitening.h"
#include "qeengine/base_class_status.h"
#include "qeengine/empirical_bayesian_kriging.h"
#include "runtime/uint64_hash_map.h"

namespace qe_ns {

template <class TStorage, class TSubsets, int nRec, int nDim>
class EmpiricalBayesianKriging<TStorage, TSubsets, nRec, nDim>::Status : public sb_ns::BaseClassStatus,
                                                                         public ContextSlotHolder {
 public:
  using TermsMap = UInt64HashMap<WhiteningState<double>*, int64_t>;

  Status() {
    for (double& v : location) v = kNaN;
  }
  ~Status() override {
    for (TermsMap* map : {&currentTerms, &previousTerms}) {
      for (auto& entry : map->entries()) delete entry.value;
      map->clear();
    }
  }

  double location[kDimensions];
  std::vector<int64_t> neighbourIds;
  int32_t neighbourCursor = -1;
  UInt64HashMap<double, int64_t> subsetWeights;
  double mergedSpread = kNaN;
  double mergedMinimum = kNaN;
  double mergedMaximum = kNaN;
  // Subset id to an owned trend state.
  TermsMap currentTerms;
  TermsMap previousTerms;
  std::vector<EbkMergedModel> components;
  std::unique_ptr<LogBinTable> mergedBins;
  std::unique_ptr<sb_ns::BaseClassStatus> predictionStatus;
  std::unique_ptr<sb_ns::BaseClassStatus> finderStatus;
};

}  // namespace qe_ns
