/*
 * Computes the expected neighbours by visiting every point, with no grid or early stop.
 * SectorFrame turns the settings into a rotated, stretched frame in which the search ellipse is a
 * circle of squared radius a2(). ExpectedSectorNeighbours locates each point in it, keeps the
 * nearest few per sector and then cuts each sector to the size its mode allows.
 */
#include "sector_search_oracle.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qe_test {

SectorFrame::SectorFrame(const NeighboursSearchParam& param) {
  double a = param.a, b = param.b, angle = param.angle;
  // Makes a the longer axis while describing the same ellipse: a = 2, b = 5, angle 300 becomes a =
  // 5, b = 2, angle 30.
  if (b > a) {
    std::swap(a, b);
    angle = std::fmod(angle + 90.0, 360.0);
  }
  if ((param.flags & 1) != 0) {
    a *= 1.0 + param.t;
    b *= 1.0 + param.t;
  }
  a2_ = a * a;
  double turn = 90.0 - angle;
  if (turn < 0.0) turn += 360.0;
  const double theta = -turn * 3.14159265358979323846 / 180.0;
  cos_ = std::cos(theta);
  sin_ = std::sin(theta);
  // Stretching v by a / b turns the ellipse into a circle of radius a, so one comparison with a2_
  // decides membership. A zero b falls back to no stretch.
  r_ = b > 0.0 ? a / b : 1.0;
  aligned_ = turn == 0.0;
  type_ = param.sectorType;
  sectors_ = type_ == 0 ? 1 : (type_ == 3 ? 8 : 4);
}

void SectorFrame::Locate(double dx, double dy, double* d2, int* sector) const {
  double u = dx, v = r_ * dy;
  if (!aligned_) {
    u = cos_ * dx - sin_ * dy;
    v = r_ * (sin_ * dx + cos_ * dy);
  }
  *d2 = u * u + v * v;
  // Sectors are judged after the stretch. Type 1 splits at the axes: (u, v) = (-1, 2) is sector 1.
  // Type 2 splits at the diagonals: (1, 3) is sector 1 and (-3, 1) is sector 3. The default splits
  // at both: (1, 3) is 1 and (-3, 1) is 2.
  switch (type_) {
    case 0: *sector = 0; break;
    case 1: *sector = (v < 0 ? 2 : 0) + (u < 0 ? 1 : 0); break;
    case 2: *sector = (-v > u ? 2 : 0) + (v > u ? 1 : 0); break;
    default: *sector = (((v > u) != (-v > u)) ? 1 : 0) + (v < 0 ? 4 : 0) + (u < 0 ? 2 : 0); break;
  }
}

namespace {

// Equal distances are settled by the lower index, so the result does not depend on the order of
// insertion.
bool Nearer(const SectorHit& a, const SectorHit& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index); }

}  // namespace

std::vector<SectorHit> ExpectedSectorNeighbours(const std::vector<std::array<double, 2>>& points,
                                                const NeighboursSearchParam& param, const double* query,
                                                int64_t excluded) {
  const SectorFrame frame(param);
  const int64_t n = static_cast<int64_t>(points.size());
  const int64_t most = std::max<int64_t>(0, std::min<int64_t>(n, param.maxNeighbours));
  const int64_t least = std::max<int64_t>(0, std::min<int64_t>(n, param.minNeighbours));
  // The larger of both limits, so the heap always holds enough for the mode 3 cut below.
  const size_t keep = static_cast<size_t>(std::max(most, least));
  // Per sector: the `keep` nearest in a max-heap, the count of candidates
  // and of those strictly inside the ellipse.
  struct Sector {
    std::vector<SectorHit> heap;
    int64_t size = 0;
    int64_t inside = 0;
  };
  std::vector<Sector> sectors(static_cast<size_t>(frame.sectors()));
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<int64_t>(i) == excluded) continue;
    if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1])) continue;
    SectorHit hit{static_cast<int64_t>(i), 0.0, 0};
    frame.Locate(points[i][0] - query[0], points[i][1] - query[1], &hit.d2, &hit.sector);
    // The boundary counts as inside here, while the count for mode 3 below is strict. The negated
    // form also drops a NaN distance.
    if (param.searchMode == 2 && !(hit.d2 <= frame.a2())) continue;
    Sector& s = sectors[static_cast<size_t>(hit.sector)];
    ++s.size;
    if (hit.d2 < frame.a2()) ++s.inside;
    if (keep == 0) continue;
    if (s.heap.size() < keep) {
      s.heap.push_back(hit);
      std::push_heap(s.heap.begin(), s.heap.end(), Nearer);
    } else if (Nearer(hit, s.heap.front())) {
      std::pop_heap(s.heap.begin(), s.heap.end(), Nearer);
      s.heap.back() = hit;
      std::push_heap(s.heap.begin(), s.heap.end(), Nearer);
    }
  }
  std::vector<SectorHit> out;
  for (Sector& s : sectors) {
    int64_t take = std::min(s.size, most);
    // With least 3, most 8 and 20 candidates, 5 points inside give 5 neighbours, while 1 inside
    // still gives 3.
    if (param.searchMode == 3) take = std::min(s.size, std::max(least, std::min(most, s.inside)));
    std::sort_heap(s.heap.begin(), s.heap.end(), Nearer);
    out.insert(out.end(), s.heap.begin(), s.heap.begin() + take);
  }
  return out;
}

}  // namespace qe_test
