// Brute-force references for the geodesic point storage: WGS 84 point sets,
// circle and nearest-first queries by scanning every point, and a checker of
// the invariants of a built tree of spherical triangles.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qeengine/data_storage_geodesic.h"
#include "qeengine/data_table.h"
#include "qeengine/geodesic_node.h"

namespace qe_test {

using Point3 = std::array<double, 3>;

inline constexpr double kWgs84A = 6378137.0;
inline constexpr double kWgs84E2 = 0.00669437999014;

// n points spread uniformly over the WGS 84 spheroid.
std::vector<Point3> UniformWgsPoints(size_t n, uint64_t seed);
// n points in a few tight clusters (some of them at the poles and across the
// date line), with runs of exactly repeated points.
std::vector<Point3> ClusteredWgsPoints(size_t n, uint64_t seed);
// A point on the spheroid at latitude and longitude in degrees.
Point3 WgsPoint(double latitude, double longitude);

// The normalised distance the storage uses: |p - c| x (1/a).
double NormalisedDistance(const Point3& p, const double centre[3], double inv_a);

// A record to leave out, as the queries take it.
struct Exclusion {
  int64_t value = -1;
  bool by_field = false;
  const std::vector<int64_t>* field24 = nullptr;  // by_field: each record's field 24
  bool Excludes(int64_t record) const;
};

// The records within a circle query (n x n < max x max), in increasing index.
std::vector<int64_t> BruteCircle(const std::vector<Point3>& points, const double centre[3], double a,
                                 double limit, const Exclusion& exclusion = {});

// The normalised distances a sorted query returns, in order: the `count`
// smallest whatever their size, then every further one below max.
std::vector<double> BruteSortedDistances(const std::vector<Point3>& points, const double centre[3], double a,
                                         double limit, int32_t count, const Exclusion& exclusion = {});

// Both answers in one scan: the circle's records (as BruteCircle) and the
// `count` smallest normalised distances in order (as BruteSortedDistances
// with limit 0).
struct BruteAnswers {
  std::vector<int64_t> circle;
  std::vector<double> nearest;
};
BruteAnswers BruteCircleAndNearest(const std::vector<Point3>& points, const double centre[3], double a, double limit,
                                   int32_t count);

// Checks a built tree over the points in their reordered sequence: the root
// covers [0, n); nodes are in pre-order with child 0 right after its parent;
// the children partition their parent's range; every child lies on its side
// of the split that made it; each sphere is the mean of its finite points
// and covers them; leaves exceed the capacity only when they could not be
// divided; leaves are sorted; the runs are exactly the leaves' runs of
// equal points. Returns "" or the first violation found.
std::string CheckGeodesicTree(const std::vector<share_ns::DataStorageGeodesicNode>& nodes,
                              const std::vector<Point3>& points,
                              const std::vector<share_ns::CoincidentRun>& runs, double k);

// Declares fields 1 (a double) and 24 (an int64 link) and appends one record
// per point with both fields set to the point's index, through the
// storage's own Init. False when any step fails.
template <class Storage>
bool FillPointTable(Storage& storage, const std::vector<Point3>& points) {
  using Id = share_ns::FieldStorageBase::eFieldID;
  const Id ids[] = {share_ns::FieldStorageBase::kValue, share_ns::FieldStorageBase::kLinkIndex};
  if (!storage.Init(2, ids, nullptr) || !storage.SetnRecords(static_cast<int64_t>(points.size()), false)) return false;
  for (size_t i = 0; i < points.size(); ++i) {
    const int64_t r = static_cast<int64_t>(i);
    const double value = static_cast<double>(i);
    if (!storage.SetCoordinates(r, points[i].data(), 0) || !storage.SetField(r, ids[0], &value, 0) ||
        !storage.SetField(r, ids[1], &r, 0)) {
      return false;
    }
  }
  return true;
}

// The points of every record, in record order.
std::vector<Point3> ReadPoints(share_ns::DataTable<double, 1, 3>& table);
// Field 24 of every record, in record order.
std::vector<int64_t> ReadLinks(const share_ns::DataTable<double, 1, 3>& table);
// The nodes and coincident runs of a built geodesic storage.
std::vector<share_ns::DataStorageGeodesicNode> ReadNodes(const share_ns::DataStorageGeodesic<double>& storage);
std::vector<share_ns::CoincidentRun> ReadRuns(const share_ns::DataStorageGeodesic<double>& storage);

}  // namespace qe_test
