// The covariances between the data of one thread's last kriging
// neighbourhood, kept so that the next neighbourhood evaluates only the pairs
// it does not share with the last one. Neighbouring prediction locations (a
// grid, a contour, a block) share most of their neighbours, and a pair's
// covariance does not depend on where the prediction is (its lag is taken
// from the absolute coordinates), so a reused value is bit for bit the value
// a fresh evaluation would give: results never depend on what a thread
// predicted before.
//
// A datum is recognised by its data set, variable, record and exact
// coordinates; values are kept only for the same model generation (a number
// the predictor draws anew whenever it is prepared; 0 turns reuse off). At
// most kMaxCachedData data are kept. Belongs to one thread's workspace.
#pragma once

#include <cstdint>
#include <vector>

#include "models/kriging/kriging_system.h"

namespace qe_ns {

class PairCovarianceCache {
 public:
  static constexpr uint32_t kMaxCachedData = 256;

  // Starts a neighbourhood of n data. False (and nothing reused or kept) when
  // the generation is 0, n exceeds the limit or memory is short.
  bool Begin(uint64_t generation, const KrigingDatum* data, uint32_t n);
  // The position of datum i in the last neighbourhood, or -1.
  int32_t Previous(uint32_t i) const { return previousIndex_[i]; }
  // The covariance of two distinct data of the last neighbourhood.
  double PreviousValue(int32_t p, int32_t q) const { return previous_[static_cast<size_t>(p) * previousN_ + q]; }
  // Records the covariance of two distinct data i and j of this
  // neighbourhood. The values are kept as a whole symmetric square (cells
  // (i, j) and (j, i)), so that a lookup needs no ordering of its pair.
  void Store(uint32_t i, uint32_t j, double c) {
    current_[static_cast<size_t>(i) * currentN_ + j] = c;
    current_[static_cast<size_t>(j) * currentN_ + i] = c;
  }
  // The arrays behind Previous, PreviousValue and Store, for a fill's inner
  // loop: positions in the last neighbourhood, the last neighbourhood's rows
  // of PreviousCount() values, and this neighbourhood's rows (a fill writes
  // both cells of a pair, as Store does).
  const int32_t* PreviousIndices() const { return previousIndex_.data(); }
  const double* PreviousValues() const { return previous_.data(); }
  uint32_t PreviousCount() const { return previousN_; }
  double* CurrentValues() { return current_.data(); }
  uint32_t CurrentCount() const { return currentN_; }
  // True when the neighbourhood begun holds exactly the last one's data in
  // the same order.
  bool SameAsPrevious() const;
  // This neighbourhood becomes the last one.
  void Finish();
  // Ends a neighbourhood found the same as the last one without storing its
  // values: the last one's stay.
  void KeepPrevious() { currentN_ = 0; }
  // Forgets everything.
  void Clear();

 private:
  struct Key {
    int64_t record;
    int32_t variable;
    int32_t dataSet;
    double x;
    double y;
  };
  static bool Same(const Key& a, const Key& b);
  static bool SameAllFields(const Key& a, const Key& b);
  static uint64_t Hash(const Key& k);

  uint64_t generation_ = 0;
  uint32_t previousN_ = 0;
  uint32_t currentN_ = 0;
  std::vector<Key> previousKeys_;  // from cell 1 on; cell 0 is the lookups' spare
  std::vector<Key> currentKeys_;
  std::vector<double> previous_;
  std::vector<double> current_;
  std::vector<int32_t> previousIndex_;
  std::vector<int32_t> table_;         // open addressing over previousKeys_ (a power of two), positions + 1
  std::vector<int32_t> currentTable_;  // the same over currentKeys_, built by Begin
  uint32_t shift_ = 0;                 // a key's slot in table_: its Hash shifted right so far
  uint32_t currentShift_ = 0;          // the same for currentTable_
};

}  // namespace qe_ns
