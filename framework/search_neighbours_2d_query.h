// The query scans of SearchNeighbours2D: one instantiation per search mode,
// distance family and sector type, selected by SetParam, so that the ring
// scan has no indirect call per point beyond reading it from the data set.
#pragma once

#include <cstdint>

#include "qeengine/search_neighbours_2d.h"

namespace qe_ns {

// Distance families: 0 circle (angle 90, a = b), 1 ellipse (angle 90),
// 2 turned ellipse.
inline constexpr int32_t kCircleFamily = 0;
inline constexpr int32_t kEllipseFamily = 1;
inline constexpr int32_t kTurnedEllipseFamily = 2;

struct SectorSearch {
  using QueryRoutine = int (*)(const SearchNeighbours2D& finder, SearchNeighbours2Dstate& status);

  // The scan for mode 0..3, family 0..2 and sector type 0..3.
  static QueryRoutine Select(int32_t mode, int32_t family, int32_t sector_type);

  // One query's ring scan (the status is prepared: tables reset, query point,
  // bounds and excluded index stored). 0 or 2.
  template <int Mode, int Family, int SectorType>
  static int Query(const SearchNeighbours2D& finder, SearchNeighbours2Dstate& status);
};

}  // namespace qe_ns
