// A brute-force oracle for the sector neighbour search (SearchNeighbours2D):
// every point is placed in the search ellipse's frame and sector directly
// from the settings, and the expected neighbours of the order-independent
// search modes are picked by sorting.
//   mode 0: per sector the N nearest;
//   mode 2: per sector the N nearest with d^2 <= a^2;
//   mode 3: per sector the Nmin nearest, extended by nearer-than-a^2 points
//           up to N (Nmin <= N);
// with N = min(point count, maxNeighbours), Nmin = min(point count,
// minNeighbours). Mode 1 depends on the scan order and has no such oracle
// (see sector_search_reference.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qeengine/neighbour_finder_param.h"

namespace qe_test {

struct SectorHit {
  int64_t index;
  double d2;
  int sector;
};

// The search frame derived from the settings (axes swapped when b > a,
// scaled by 1 + t with the taper).
class SectorFrame {
 public:
  explicit SectorFrame(const NeighboursSearchParam& param);
  void Locate(double dx, double dy, double* d2, int* sector) const;
  double a2() const { return a2_; }
  int sectors() const { return sectors_; }

 private:
  double a2_;
  double cos_;
  double sin_;
  double r_;
  bool aligned_;
  int type_;
  int sectors_;
};

// The expected neighbours, sector by sector, each sector ascending.
std::vector<SectorHit> ExpectedSectorNeighbours(const std::vector<std::array<double, 2>>& points,
                                                const NeighboursSearchParam& param, const double* query,
                                                int64_t excluded);

}  // namespace qe_test
