/*
 * Grows and copies the storage of a prediction's results, reporting a failed allocation as false.
 * Buffers only grow here, and a request that already fits returns at once.
 */
#include "qeengine/idw2_status.h"

#include <new>

namespace qe_ns {

IDW2Status::~IDW2Status() { delete finderStatus; }

bool IDW2Status::ReserveItems(uint32_t n) {
  if (n <= items.size()) return true;
  try {
    items.resize(n);
    return true;
  } catch (...) {
    ClearItems();
    return false;
  }
}

bool IDW2Status::ReserveScratch(uint64_t n) {
  if (n <= scratchCapacity) return true;
  // A request for 100 doubles beyond capacity allocates 200, so slowly rising requests seldom
  // reallocate. Old contents are not carried over.
  const uint64_t grown = 2 * n;
  std::unique_ptr<double[]> bigger(new (std::nothrow) double[grown]);
  if (bigger == nullptr) return false;
  scratch = std::move(bigger);
  scratchCapacity = grown;
  return true;
}

bool IDW2Status::ReserveComponents(uint32_t n) {
  if (n <= componentCapacity) return true;
  std::unique_ptr<double[]> bigger(new (std::nothrow) double[n]);
  if (bigger == nullptr) return false;
  components = std::move(bigger);
  componentCapacity = n;
  return true;
}

bool IDW2Status::CopyResultsFrom(const IDW2Status& other) {
  // Copying onto itself must stop here, before ClearItems touches the source.
  if (this == &other) return true;
  ClearItems();
  if (!ReserveItems(other.itemCount)) return false;
  for (uint32_t i = 0; i < other.itemCount; ++i) items[i] = other.items[i];
  itemCount = other.itemCount;
  cursor = other.cursor;
  return true;
}

}  // namespace qe_ns
