/*
 * Copies, frees and sizes the buffers of a fit's status. Assignment duplicates the arrays before
 * changing anything and then swaps them in, so a failed allocation leaves the target as it was.
 * The finder status is owned by one object and deleted with it, which is why copies do not share
 * it.
 */
#include "qeengine/lpi2_status.h"

#include <cstring>
#include <new>

namespace qe_ns {

LPI2Status::LPI2Status(const LPI2Status& other) : sb_ns::BaseClassStatus() { *this = other; }

LPI2Status& LPI2Status::operator=(const LPI2Status& other) {
  if (this == &other) return *this;
  std::unique_ptr<double[]> copied;
  if (other.means != nullptr && other.meansCount > 0) {
    copied.reset(new double[static_cast<size_t>(other.meansCount)]);
    std::memcpy(copied.get(), other.means.get(), sizeof(double) * static_cast<size_t>(other.meansCount));
  }
  std::vector<Neighbour> n(other.neighbours);
  std::vector<double> o(other.offsets), c(other.centredValues);
  point[0] = other.point[0];
  point[1] = other.point[1];
  neighbours.swap(n);
  offsets.swap(o);
  centredValues.swap(c);
  meansCount = copied != nullptr ? other.meansCount : 0;
  means = std::move(copied);
  slope2 = other.slope2;
  ownWeight = other.ownWeight;
  bias2 = other.bias2;
  varianceFactor = other.varianceFactor;
  absoluteWeightSum = other.absoluteWeightSum;
  cursor = other.cursor;
  // The finder status and the record cursor stay this status's own.
  return *this;
}

LPI2Status::~LPI2Status() { delete finderStatus; }

bool LPI2Status::ReserveMeans(int32_t count) {
  // Reuses a buffer of the same size without clearing it, so callers must fill it, as LocalFit
  // does.
  if (count == meansCount && (means != nullptr || count == 0)) return true;
  means.reset();
  // Zeroed first so that a failed allocation leaves an empty buffer with a matching count.
  meansCount = 0;
  if (count <= 0) return true;
  means.reset(new (std::nothrow) double[static_cast<size_t>(count)]);
  if (means == nullptr) return false;
  meansCount = count;
  return true;
}

}  // namespace qe_ns
