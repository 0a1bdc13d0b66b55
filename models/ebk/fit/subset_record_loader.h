// Copies the data records of one subset out of the subset builders'
// storages: the subset's entry (64 bytes) names one of two position lists
// and the range [first, end) of the subset's positions in it; each position
// is the number of a data record (32 bytes for planar data, 40 for
// geodesic data), copied unchanged in list order.
//
// Storage failures throw as the storage layer does (the integer 1); so does
// an entry that names a list other than 0 and 1, or positions and record
// numbers outside their storages.
#pragma once

#include <cstdint>

#include "qeengine/abstract_storage.h"

namespace qe_ns {

struct SubsetEntry {
  uint32_t word0;
  uint32_t list;  // 0 or 1
  uint64_t first[2];
  uint64_t end[2];
  uint8_t rest[24];
};
static_assert(sizeof(SubsetEntry) == 64, "the subset entry is 64 bytes");

struct PlanarSubsetRecord {
  uint8_t bytes[32];
};
struct GeodesicSubsetRecord {
  uint8_t bytes[40];
};

// destination holds room for end - first records.
template <class Record>
void LoadSubregionRecords(const share_ns::AbstractStorage<SubsetEntry, int64_t>& entries,
                          const share_ns::AbstractStorage<uint64_t, int64_t>* const (&lists)[2],
                          const share_ns::AbstractStorage<Record, int64_t>& records, Record* destination,
                          int64_t subsetIndex) {
  if (subsetIndex < 0 || subsetIndex >= entries.size()) throw 1;
  const SubsetEntry entry = entries.GetValue(subsetIndex);
  if (entry.list > 1) throw 1;
  const share_ns::AbstractStorage<uint64_t, int64_t>& list = *lists[entry.list];
  const uint64_t first = entry.first[entry.list];
  const uint64_t last = entry.end[entry.list];
  if (first < last && last > static_cast<uint64_t>(list.size())) throw 1;
  auto position = list.begin() + static_cast<int64_t>(first);
  for (uint64_t p = first; p < last; ++p, ++position) {
    const uint64_t r = *position;
    if (r >= static_cast<uint64_t>(records.size())) throw 1;
    *destination++ = records.GetValue(static_cast<int64_t>(r));
  }
}

}  // namespace qe_ns
