// The records the subset builders keep in their storage files, read later by
// the subset tasks and the merge. They are file formats of the saved
// divisions: little-endian, packed without gaps.
//
// A subregion's members are positions [begin[memberList], end[memberList])
// of index list memberList; its core is [begin[0], end[0]) of list 0.
#pragma once

#include <cstddef>
#include <cstdint>

// One planar data record as the division reads it.
struct SubregionPoint {
  double x;
  double y;
  double value;   // value 0 of field 1
  double field2;  // field 2, or 1.0 when the table has none
};
static_assert(sizeof(SubregionPoint) == 32);

// One record of a data set on the sphere (three cartesian coordinates).
struct GeodesicSubregionPoint {
  double x;
  double y;
  double z;
  double value;
  double field2;
};
static_assert(sizeof(GeodesicSubregionPoint) == 40);

struct SubregionRecord {
  uint32_t coreList;    // always 0
  uint32_t memberList;  // 0: the members are the core; 1: own range in list 1
  int64_t begin[2];
  int64_t end[2];
  double spread;  // mean squared distance of the members from their centroid over the dimension count
  double minValue;
  double maxValue;
};
static_assert(sizeof(SubregionRecord) == 64);
static_assert(offsetof(SubregionRecord, begin) == 8);
static_assert(offsetof(SubregionRecord, end) == 24);
static_assert(offsetof(SubregionRecord, spread) == 40);
static_assert(offsetof(SubregionRecord, maxValue) == 56);
