/*
 * Turns the finite records into candidates holding an offset and a squared distance, cuts these
 * down to a stream, and walks the stream once against the sector quotas. Each stage keeps the
 * order of the one before, so the stream's order decides both which records win a place and how
 * the result is ordered. Distances stay squared until a hit is stored.
 */
#include "storage_finder_oracle.h"

#include <algorithm>
#include <cmath>

#include "qeengine/query_geometry.h"

namespace qe_test {
namespace {

struct Candidate {
  int64_t record;
  double d2;
  double u;
  double v;
};

}  // namespace

std::vector<StorageFinderHit> ExpectedStorageNeighbours(const std::vector<std::array<double, 2>>& points,
                                                        const NeighboursSearchParam& p, bool distance_unit,
                                                        const double* q, int64_t excluded, int* code) {
  *code = 0;
  // Bit 0 of flags widens the radius: t = 0.5 gives hi = 1.5 and hi2 = 2.25.
  const bool taper = (p.flags & 1) != 0;
  const double hi = taper ? 1.0 + p.t : 1.0;
  const double hi2 = hi * hi;
  const bool ellipse = !(p.a == p.b);
  // An angle of 30 becomes 60, and 120 becomes -30 and then 330.
  double turn = 90.0 - p.angle;
  if (turn < 0.0) turn += 360.0;
  const double theta = turn * 0.017453292519943295;
  const double r2 = distance_unit ? hi2 : p.a * p.a * hi2;
  const double limit = ellipse ? hi2 : r2;
  const double inverse_scale = 1.0 / (distance_unit ? p.a : 1.0);
  const share_ns::EllipseMatrix m = share_ns::query_geometry::MakeEllipseMatrix(p.a, p.b, theta);

  std::vector<Candidate> all;
  all.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<int64_t>(i) == excluded) continue;
    const auto& pt = points[i];
    // A NaN distance would break the ordering partial_sort relies on. The record number stays the
    // index in points, so skipping does not renumber the rest.
    if (!std::isfinite(pt[0]) || !std::isfinite(pt[1])) continue;
    Candidate c{static_cast<int64_t>(i), 0.0, 0.0, 0.0};
    if (ellipse) {
      const auto t = share_ns::query_geometry::ApplyEllipse({pt[0], pt[1]}, q, m);
      c.u = t.x, c.v = t.y;
    } else {
      c.u = (pt[0] - q[0]) * inverse_scale;
      c.v = (pt[1] - q[1]) * inverse_scale;
    }
    c.d2 = c.u * c.u + c.v * c.v;
    all.push_back(c);
  }

  const int64_t n = static_cast<int64_t>(points.size());
  // With minNeighbours 0 and 5 points, maxNeighbours 4 sorts the stream while 5 leaves it in index
  // order. n also counts excluded and non-finite points.
  const bool ordered = p.minNeighbours > 0 || static_cast<int64_t>(p.maxNeighbours) < n;
  const int type = p.sectorType;
  int64_t record_limit;
  int64_t count;
  if (type == 0) {
    record_limit = p.maxNeighbours;
    count = p.minNeighbours;
  } else {
    // With a minimum set, the limit must not cut the stream, because a distant record may still be
    // needed by an unfilled sector.
    count = p.minNeighbours != 0 ? 2147483647 : 0;
    // For maxNeighbours 5 this is 200 records for types 1 and 2, and 400 for type 3.
    record_limit = 10 * static_cast<int64_t>(p.maxNeighbours) * (type == 1 || type == 2 ? 4 : type == 3 ? 8 : 1);
  }
  // The stream, of which the finder reads at most record_limit records.
  std::vector<Candidate> stream;
  const int64_t wanted = std::max<int64_t>(0, record_limit);
  if (ordered) {
    // Equal distances fall back to the record number, since partial_sort is not stable.
    auto nearer = [](const Candidate& a, const Candidate& b) { return a.d2 < b.d2 || (a.d2 == b.d2 && a.record < b.record); };
    const size_t k = static_cast<size_t>(std::min<int64_t>(wanted, static_cast<int64_t>(all.size())));
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end(), nearer);
    for (size_t i = 0; i < k; ++i) {
      if (static_cast<int64_t>(i) >= count && !(all[i].d2 <= limit)) break;
      stream.push_back(all[i]);
    }
  } else {
    for (const Candidate& c : all) {
      if (static_cast<int64_t>(stream.size()) >= wanted) break;
      if (c.d2 <= limit) stream.push_back(c);
    }
  }

  std::vector<StorageFinderHit> out;
  if (type == 0) {
    for (const Candidate& c : stream) out.push_back({c.record, std::sqrt(c.d2)});
    return out;
  }
  // With minNeighbours 0 both counters start at 0: the first record outside ends the walk, and
  // max_remaining drops below 0 without ending it.
  const int32_t fill = p.minNeighbours == 0 ? 0 : (type == 3 ? 8 : 4);
  int32_t min_remaining = fill, max_remaining = fill;
  int32_t in_sector[8] = {};
  for (const Candidate& c : stream) {
    const bool inside = r2 >= c.d2;
    if (min_remaining == 0 && !inside) break;
    double u = c.u, v = c.v;
    if (!ellipse) {
      const double uu = u * std::cos(theta) + v * std::sin(theta);
      const double vv = -u * std::sin(theta) + v * std::cos(theta);
      u = uu, v = vv;
    }
    int s;
    if (type == 1) {
      s = (v < 0 ? 2 : 0) + (u < 0 ? 1 : 0);
    } else if (type == 2) {
      // Quadrants centred on the axes: (1, 0) gives 0, (0, 1) gives 1, (0, -1) gives 2 and (-1, 0)
      // gives 3.
      s = (-v > u ? 2 : 0) + (v > u ? 1 : 0);
    } else if (type == 3) {
      // Octants: (2, 1) gives 0, (1, 2) gives 1, (-2, 1) gives 2 and (-1, 2) gives 3.
      s = (((v > u) != (-v > u)) ? 1 : 0) + (v < 0 ? 4 : 0) + (u < 0 ? 2 : 0);
    } else {
      *code = 1;
      return {};
    }
    // With a minimum of 2 and a maximum of 4, a sector takes its first two at any distance and two
    // more only from inside.
    if (!(in_sector[s] < p.minNeighbours || (inside && in_sector[s] < p.maxNeighbours))) continue;
    out.push_back({c.record, std::sqrt(c.d2)});
    ++in_sector[s];
    if (in_sector[s] == p.minNeighbours) --min_remaining;
    if (in_sector[s] == p.maxNeighbours && --max_remaining == 0) break;
  }
  return out;
}

}  // namespace qe_test
