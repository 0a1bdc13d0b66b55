// IDW2Status: the per-thread working state of an inverse distance model.
//
// The model hands one out through CreateNeighborWeightsStatus; the caller
// owns it, uses it on one thread at a time and deletes it through the
// virtual destructor. It holds what one prediction produces (the neighbour
// items with their normalised weights, which SetNeighboursAtStart and
// NextNeighbourWeight iterate), the buffers a prediction reuses (neighbour
// values, the values of every component, the record cursor), and the
// finder's own status, which it owns and deletes.
//
// Buffers only grow: once a status has served a prediction with n
// neighbours, later predictions with at most n neighbours allocate nothing.
// A status is never shared: CopyResultsFrom takes another status's items
// and cursor, never its buffers or its finder status.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_table_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class QE_EXPORT IDW2Status : public sb_ns::BaseClassStatus {
 public:
  // One neighbour of the last prediction: its normalised weight and record.
  struct Item {
    double weight;
    int64_t record;
  };

  // An empty status owning finderStatus (may be null: the model's own status
  // then uses the finder's embedded one).
  explicit IDW2Status(sb_ns::BaseClassStatus* finderStatus = nullptr) : finderStatus(finderStatus) {}
  ~IDW2Status() override;

  // Takes the items and the cursor of other; keeps this status's buffers and
  // finder status. False (items emptied) when memory runs out.
  bool CopyResultsFrom(const IDW2Status& other);

  // Forgets the last prediction's items (capacity kept).
  void ClearItems() {
    itemCount = 0;
    cursor = 0;
  }
  // Room for n items; false when memory runs out (items then empty).
  bool ReserveItems(uint32_t n);
  // Room for n doubles of neighbour values, growing to 2n; false when memory
  // runs out (the old buffer is kept).
  bool ReserveScratch(uint64_t n);
  // Room for n doubles of predicted components; false when memory runs out.
  bool ReserveComponents(uint32_t n);

  // The last prediction's neighbours: items[0 .. itemCount).
  std::vector<Item> items;
  uint32_t itemCount = 0;
  // Neighbour values of one prediction, scratchCapacity doubles.
  uint64_t scratchCapacity = 0;
  std::unique_ptr<double[]> scratch;
  // The predicted components of a cross-validation prediction.
  uint32_t componentCapacity = 0;
  std::unique_ptr<double[]> components;
  // The next item NextNeighbourWeight returns.
  int32_t cursor = 0;
  // Owned; deleted with this status.
  sb_ns::BaseClassStatus* finderStatus = nullptr;
  // The record cursor of one prediction: attached at its start, its frame
  // given back at every exit.
  share_ns::DataTableStatus reader;
};

}  // namespace qe_ns
