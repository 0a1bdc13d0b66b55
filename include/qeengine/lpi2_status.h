// LPI2Status: the per-thread working state of one local polynomial
// prediction (qe_ns::LPI2, lpi2.h).
//
// The model hands one out through CreateNeighborWeightsStatus; the caller
// owns it, uses it on one thread at a time and deletes it through the
// virtual destructor. It holds what the last prediction produced (the
// neighbours with their final weights, which SetNeighboursAtStart and
// NextNeighbourWeight iterate, and the diagnostics of the local plane) and
// the buffers a prediction reuses. Buffers keep their capacity, so repeated
// predictions allocate nothing once the largest neighbourhood was seen.
//
// It owns the inner finder's status it was made with. A copy takes the
// arrays and numbers but never the finder status: a copy has none and
// queries through the finder's embedded one.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_table_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class QE_EXPORT LPI2Status : public sb_ns::BaseClassStatus {
 public:
  // One neighbour: its coordinates, its weight (kernel times record weight,
  // normalised and, for the local plane, turned into the plane's equivalent
  // weight), its kernel weight (the same without the record weight) and its
  // record.
  struct Neighbour {
    double x;
    double y;
    double weight;
    double kernelWeight;
    int64_t record;
  };

  explicit LPI2Status(sb_ns::BaseClassStatus* finderStatus = nullptr) : finderStatus(finderStatus) {}
  LPI2Status(const LPI2Status& other);
  LPI2Status& operator=(const LPI2Status& other);
  ~LPI2Status() override;

  // Room for count means, reallocated only when the count differs; false
  // when memory runs out (no means then).
  bool ReserveMeans(int32_t count);

  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // The location; after the local plane its offset from the neighbours'
  // weighted centre in their principal axes.
  double point[2] = {kNaN, kNaN};
  std::vector<Neighbour> neighbours;
  // Neighbour coordinates minus the weighted centre, in the principal axes.
  std::vector<double> offsets;  // x, y per neighbour
  int32_t meansCount = 0;
  std::unique_ptr<double[]> means;
  // Value c of neighbour i at i * value count + c, minus its mean.
  std::vector<double> centredValues;
  double slope2 = kNaN;
  double ownWeight = kNaN;
  double bias2 = kNaN;
  double varianceFactor = kNaN;
  double absoluteWeightSum = kNaN;
  int32_t cursor = -1;
  // Owned; deleted with this status.
  sb_ns::BaseClassStatus* finderStatus = nullptr;
  // The record cursor of one prediction.
  share_ns::DataTableStatus reader;
};

}  // namespace qe_ns
