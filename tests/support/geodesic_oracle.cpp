/*
 * Makes test points on the WGS 84 ellipsoid, answers circle and nearest-point queries by scanning
 * every record, and checks the structure of a geodesic tree. The brute-force searches share one
 * distance function and skip records with a non-finite coordinate. CheckGeodesicTree walks the
 * nodes and rebuilds the expected runs of coincident points from the leaves. The Read functions
 * copy a table or storage into plain vectors, the form the checker and the searches take.
 */
#include "support/geodesic_oracle.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "platform/projection.h"
#include "storage/geodesic_geometry.h"
#include "storage/geodesic_tree_build.h"

namespace qe_test {
namespace {

Point3 FromRadians(double latitude, double longitude) {
  Point3 p{};
  qe_platform::qv_curv_to_cart(kWgs84A, kWgs84E2, latitude, longitude, 0.0, &p[0], &p[1], &p[2]);
  return p;
}

bool Finite(const Point3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

Point3 WgsPoint(double latitude, double longitude) {
  constexpr double kDegree = std::numbers::pi / 180;
  return FromRadians(latitude * kDegree, longitude * kDegree);
}

// The arcsine of a uniform draw spreads points evenly by area on a sphere, and nearly so on the
// ellipsoid, where uniform latitudes would crowd the poles. A draw of 0.5 gives latitude 30°, so
// about a quarter of the points lie north of it.
std::vector<Point3> UniformWgsPoints(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Point3> points(n);
  for (Point3& p : points) {
    const double latitude = std::asin(unit(random));
    const double longitude = std::numbers::pi * unit(random);
    p = FromRadians(latitude, longitude);
  }
  return points;
}

std::vector<Point3> ClusteredWgsPoints(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> spread(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Cluster {
    double latitude, longitude, degrees;
  };
  // The centres include a pole, points near the other pole and on both sides of the 180° meridian,
  // with spreads from 2 degrees down to 1e-7.
  const Cluster clusters[] = {{90, 0, 0.5},   {-89.9, 45, 0.01}, {0, 180, 0.2},  {0.0, -179.99, 0.001},
                              {47.4, 8.5, 1e-4}, {-33.9, 151.2, 2}, {0, 0, 1e-7}};
  std::vector<Point3> points;
  points.reserve(n);
  while (points.size() < n) {
    const Cluster& c = clusters[random() % std::size(clusters)];
    // Draws beyond a pole are clamped onto it, so about half of the first cluster has latitude
    // exactly 90.
    const double latitude = std::clamp(c.latitude + c.degrees * spread(random), -90.0, 90.0);
    // A longitude past 180 is left unwrapped, as only its sine and cosine matter.
    const double longitude = c.longitude + c.degrees * spread(random);
    const Point3 p = WgsPoint(latitude, longitude);
    // Every tenth point is repeated a few times.
    const size_t copies = unit(random) < 0.1 ? 1 + random() % 6 : 1;
    // A repeated point appears 1 to 6 times, and the size test cuts the run off at n.
    for (size_t i = 0; i < copies && points.size() < n; ++i) points.push_back(p);
  }
  return points;
}

// The result is in units of a. Multiplying by the reciprocal can differ from a division in the
// last bit, which matters where distances are compared exactly.
double NormalisedDistance(const Point3& p, const double centre[3], double inv_a) {
  const double dx = p[0] - centre[0];
  const double dy = p[1] - centre[1];
  const double dz = p[2] - centre[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) * inv_a;
}

// Without by_field the value is a record index, and that one record is left out. Otherwise every
// record whose field equals the value is left out, and a null field excludes nothing.
bool Exclusion::Excludes(int64_t record) const {
  if (!by_field) return record == value;
  return field24 != nullptr && (*field24)[static_cast<size_t>(record)] == value;
}

std::vector<int64_t> BruteCircle(const std::vector<Point3>& points, const double centre[3], double a,
                                 double limit, const Exclusion& exclusion) {
  // The limit is a squared distance in units of a: 0.04 means a radius of 0.2. A negative limit
  // gives radius 0, which matches nothing because the comparison below is strict.
  const double max = limit >= 0 ? std::sqrt(limit) : 0.0;
  const double inv_a = 1.0 / a;
  std::vector<int64_t> found;
  for (size_t i = 0; i < points.size(); ++i) {
    if (exclusion.Excludes(static_cast<int64_t>(i)) || !Finite(points[i])) continue;
    const double n = NormalisedDistance(points[i], centre, inv_a);
    // The root is squared again instead of using limit itself, so the threshold carries the
    // rounding of that round trip. A point exactly on it is outside.
    if (n * n < max * max) found.push_back(static_cast<int64_t>(i));
  }
  return found;
}

std::vector<double> BruteSortedDistances(const std::vector<Point3>& points, const double centre[3], double a,
                                         double limit, int32_t count, const Exclusion& exclusion) {
  const double max = limit >= 0 ? std::sqrt(limit) : 0.0;
  const double inv_a = 1.0 / a;
  std::vector<double> distances;
  size_t within = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (exclusion.Excludes(static_cast<int64_t>(i)) || !Finite(points[i])) continue;
    const double d = NormalisedDistance(points[i], centre, inv_a);
    distances.push_back(d);
    // Plain distances are compared here, not squares as in BruteCircle, so a point within rounding
    // of the limit may be judged differently by the two.
    if (d < max) ++within;
  }
  // The result is the smallest max(count, within) distances, in order.
  const size_t keep = std::min(distances.size(), std::max(within, static_cast<size_t>(std::max(count, 0))));
  // Only the kept part is sorted. With count 5, 8 points within the limit keep 8 distances and 3
  // within keep 5, if that many records are eligible. Keeping all makes the middle iterator the
  // end, which is allowed.
  std::nth_element(distances.begin(), distances.begin() + static_cast<ptrdiff_t>(keep), distances.end());
  distances.resize(keep);
  std::sort(distances.begin(), distances.end());
  return distances;
}

BruteAnswers BruteCircleAndNearest(const std::vector<Point3>& points, const double centre[3], double a, double limit,
                                   int32_t count) {
  const double max = limit >= 0 ? std::sqrt(limit) : 0.0;
  const double inv_a = 1.0 / a;
  BruteAnswers answers;
  // A max-heap of the count smallest distances seen so far.
  std::vector<double>& best = answers.nearest;
  // A negative count is treated as 0 and leaves the nearest list empty. The limit restricts only
  // the circle, not the nearest distances.
  const size_t k = static_cast<size_t>(std::max(count, 0));
  for (size_t i = 0; i < points.size(); ++i) {
    if (!Finite(points[i])) continue;
    const double n = NormalisedDistance(points[i], centre, inv_a);
    if (n * n < max * max) answers.circle.push_back(static_cast<int64_t>(i));
    // The heap's front is the largest distance kept. With k = 2 and distances 3, 1, 2, the first
    // two fill the heap and 2 then replaces 3.
    if (best.size() < k) {
      best.push_back(n);
      std::push_heap(best.begin(), best.end());
    } else if (k > 0 && n < best.front()) {
      std::pop_heap(best.begin(), best.end());
      // pop_heap has moved the old maximum to the back, where it is overwritten.
      best.back() = n;
      std::push_heap(best.begin(), best.end());
    }
  }
  // Turns the heap into ascending order, also when fewer than count points were found.
  std::sort_heap(best.begin(), best.end());
  return answers;
}

// Returns a message for the first broken rule, or an empty string when all checks hold. Each node
// is checked for its place in the order, its record range, its sphere and, from level 4, its
// triangle. After that a leaf is checked for size and sorting, an inner node for how it divides
// its records.
std::string CheckGeodesicTree(const std::vector<share_ns::DataStorageGeodesicNode>& nodes,
                              const std::vector<Point3>& points,
                              const std::vector<share_ns::CoincidentRun>& runs, double k) {
  using qe_ns::geodesic::AbovePlane;
  std::ostringstream error;
  const int64_t n = static_cast<int64_t>(points.size());
  if (n == 0) return nodes.empty() && runs.empty() ? "" : "an empty table has nodes or runs";
  if (nodes.empty()) return "no nodes";
  if (nodes[0].first != 0 || nodes[0].end != n) return "the root does not cover the records";
  std::vector<share_ns::CoincidentRun> expected_runs;
  // Pre-order walk: the node visited next must be the next index.
  int64_t next = 0;
  std::vector<int64_t> stack{0};
  while (!stack.empty()) {
    const int64_t index = stack.back();
    stack.pop_back();
    // The counter rises by one per visit, so a node reached twice or out of turn fails here, and a
    // cycle of child links cannot loop for ever.
    if (index != next++) {
      error << "node " << index << " is not in pre-order";
      return error.str();
    }
    const auto& node = nodes[static_cast<size_t>(index)];
    if (node.first >= node.end) {
      error << "node " << index << " is empty";
      return error.str();
    }
    // The sphere: mean of the finite points, covering them.
    double sum[3] = {0, 0, 0};
    int64_t finite = 0;
    for (int64_t r = node.first; r < node.end; ++r) {
      const Point3& p = points[static_cast<size_t>(r)];
      if (!Finite(p)) continue;
      for (int d = 0; d < 3; ++d) sum[d] += p[d];
      ++finite;
    }
    // With no finite point there is no mean, and the radius must be NaN to say so.
    if (finite == 0) {
      if (!std::isnan(node.radius)) return "a node without finite points has a sphere";
    } else {
      for (int d = 0; d < 3; ++d) {
        const double mean = sum[d] / static_cast<double>(finite);
        // The tolerance is relative for large means and absolute near 0: a mean of 6,000,000 may
        // be off by about 0.006.
        if (std::fabs(mean - node.centroid[d]) > 1e-9 * (1 + std::fabs(mean))) {
          error << "node " << index << " centroid is not the mean";
          return error.str();
        }
      }
      for (int64_t r = node.first; r < node.end; ++r) {
        const Point3& p = points[static_cast<size_t>(r)];
        if (!Finite(p)) continue;
        const double d = std::sqrt(qe_ns::geodesic::Distance2(p.data(), node.centroid));
        // No tolerance is given: the radius must reach every finite point as Distance2 measures
        // it.
        if (d > node.radius) {
          error << "node " << index << " radius " << node.radius << " misses record " << r << " at " << d;
          return error.str();
        }
      }
    }
    if (node.level >= 4) {
      for (const auto& corner : node.corner) {
        // Corners satisfy x² + y² + k z² = 1, the ellipsoid scaled to unit equatorial radius.
        const double surface = corner[0] * corner[0] + corner[1] * corner[1] + k * corner[2] * corner[2];
        if (std::fabs(surface - 1) > 1e-12) return "a corner is off the unit surface";
      }
      // Orientation is only decidable for triangles well above rounding.
      unsigned edge = 0;
      qe_ns::geodesic::FindLongestEdge(edge, node.corner);
      // An edge is numbered by the corner opposite it, so edge 2 joins corners 0 and 1.
      const double longest2 =
          edge == qe_ns::geodesic::kNoEdge
              ? 0.0
              : qe_ns::geodesic::Distance2(node.corner[(edge + 1) % 3], node.corner[(edge + 2) % 3]);
      // The threshold is on the squared length, so triangles whose longest edge is 1e-4 or shorter
      // are not tested.
      if (longest2 > 1e-8 && !qe_ns::geodesic::IsCounterClockWise(node.corner[0], node.corner[1], node.corner[2])) {
        error << "node " << index << " triangle is not counter-clockwise";
        return error.str();
      }
    }
    if (node.IsLeaf()) {
      if (node.child[1] != -1) return "a leaf has a second child";
      // A leaf may exceed the capacity only when its level is past the maximum or, from level 3
      // on, when its triangle has no long edge left to divide.
      if (node.end - node.first > qe_ns::geodesic::kLeafCapacity && node.level <= qe_ns::geodesic::kMaxLevel) {
        unsigned edge = 0;
        qe_ns::geodesic::FindLongestEdge(edge, node.corner);
        if (node.level < 3 || edge != qe_ns::geodesic::kNoEdge) {
          error << "leaf " << index << " holds " << (node.end - node.first) << " records but could divide";
          return error.str();
        }
      }
      for (int64_t r = node.first + 1; r < node.end; ++r) {
        const Point3& a = points[static_cast<size_t>(r - 1)];
        const Point3& b = points[static_cast<size_t>(r)];
        if (qe_ns::geodesic::PointLess(b.data(), 1, a.data(), 0)) {
          error << "leaf " << index << " is not sorted at " << r;
          return error.str();
        }
      }
      // Sorting has put equal points side by side, so each run is a stretch matching its first
      // record. Equal records 4, 5 and 6 give the run {4, 7}; a lone record gives none.
      int64_t p = node.first;
      while (p < node.end) {
        int64_t q = p + 1;
        while (q < node.end && qe_ns::geodesic::SamePoint(points[static_cast<size_t>(p)].data(),
                                                          points[static_cast<size_t>(q)].data())) {
          ++q;
        }
        if (q > p + 1) expected_runs.push_back({p, q});
        p = q;
      }
      continue;
    }
    const int64_t c0 = node.child[0];
    const int64_t c1 = node.child[1];
    // In pre-order the first child directly follows its parent and the second comes after the
    // whole first subtree. The bound on c1 also covers the smaller c0, so both can be used as
    // indices below.
    if (c0 != index + 1 || c1 <= c0 || c1 >= static_cast<int64_t>(nodes.size())) {
      error << "node " << index << " has children " << c0 << ", " << c1;
      return error.str();
    }
    const auto& child0 = nodes[static_cast<size_t>(c0)];
    const auto& child1 = nodes[static_cast<size_t>(c1)];
    if (child0.first != node.first || child1.end != node.end || child0.end != child1.first) {
      error << "the children of node " << index << " do not partition it";
      return error.str();
    }
    // Levels must rise but may skip: a child can be more than one level below its parent.
    if (child0.level <= node.level || child1.level <= node.level) return "children levels are wrong";
    // The split happened at the parent's stored level, with its stored
    // triangle.
    const unsigned split_level = node.level;
    // Levels 0 to 2 halve space by the sign of x, y and z in turn. The second child holds the
    // positive half and has that level's bit set, the first has it clear; level 1 uses mask 2.
    if (split_level < 3 && ((child1.bits & (1u << split_level)) == 0 || (child0.bits & (1u << split_level)) != 0)) {
      return "octant bits of the children are wrong";
    }
    double e_corner[3] = {0, 0, 0};
    double m[3] = {0, 0, 0};
    // From level 3 the longest edge is divided: the side test uses the corner opposite it and the
    // point that Between gives for its two ends.
    if (split_level >= 3) {
      unsigned edge = qe_ns::geodesic::kNoEdge;
      qe_ns::geodesic::FindLongestEdge(edge, node.corner);
      if (edge == qe_ns::geodesic::kNoEdge) return "a node without a long edge was split";
      for (int d = 0; d < 3; ++d) e_corner[d] = node.corner[edge][d];
      qe_ns::geodesic::Between(m, node.corner[(edge + 1) % 3], node.corner[(edge + 2) % 3], k);
    }
    for (int64_t r = node.first; r < node.end; ++r) {
      const double* p = points[static_cast<size_t>(r)].data();
      const bool upper = r >= child1.first;
      // A coordinate of exactly 0 is not above, and neither is NaN, so in the octant levels such
      // records belong to the first child.
      const bool above = split_level < 3 ? p[split_level] > 0.0 : AbovePlane(e_corner, m, p);
      if (above != upper) {
        error << "record " << r << " lies on the wrong side of node " << index << "'s split";
        return error.str();
      }
    }
    // The second child is pushed first so that the first is popped next, as pre-order demands.
    stack.push_back(c1);
    stack.push_back(c0);
  }
  // A smaller count means that some nodes cannot be reached from the root.
  if (next != static_cast<int64_t>(nodes.size())) return "nodes outside the tree";
  if (runs.size() != expected_runs.size()) {
    error << runs.size() << " runs, expected " << expected_runs.size();
    return error.str();
  }
  // Leaves are visited in record order, so the expected runs are ascending and can be compared
  // index by index.
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].first != expected_runs[i].first || runs[i].end != expected_runs[i].end) {
      error << "run " << i << " differs";
      return error.str();
    }
  }
  return "";
}

std::vector<Point3> ReadPoints(share_ns::DataTable<double, 1, 3>& table) {
  std::vector<Point3> points(static_cast<size_t>(table.GetnRecords()));
  share_ns::DataTableStatus cursor;
  // The cursor must be initialised before the first read; the same one then serves every record.
  table.InitStatus(cursor);
  for (size_t i = 0; i < points.size(); ++i) table.GetCoordinates(static_cast<int64_t>(i), points[i].data(), 0, cursor);
  return points;
}

std::vector<int64_t> ReadLinks(const share_ns::DataTable<double, 1, 3>& table) {
  // Starting from -1 leaves that value wherever GetField writes nothing.
  std::vector<int64_t> links(static_cast<size_t>(table.GetnRecords()), -1);
  for (size_t i = 0; i < links.size(); ++i) {
    table.GetField(static_cast<int64_t>(i), share_ns::FieldStorageBase::kLinkIndex, &links[i], 0);
  }
  return links;
}

std::vector<share_ns::DataStorageGeodesicNode> ReadNodes(const share_ns::DataStorageGeodesic<double>& storage) {
  std::vector<share_ns::DataStorageGeodesicNode> nodes(static_cast<size_t>(storage.GetnNodes()));
  for (size_t i = 0; i < nodes.size(); ++i) storage.GetNode(static_cast<int64_t>(i), nodes[i]);
  return nodes;
}

std::vector<share_ns::CoincidentRun> ReadRuns(const share_ns::DataStorageGeodesic<double>& storage) {
  std::vector<share_ns::CoincidentRun> runs;
  for (int64_t i = 0; i < storage.GetnCoincident(); ++i) {
    const auto run = storage.GetCoincident(i);
    // The stored pairs are converted to the run type that CheckGeodesicTree takes, with their
    // order kept.
    runs.push_back({run.first, run.second});
  }
  return runs;
}

}  // namespace qe_test
