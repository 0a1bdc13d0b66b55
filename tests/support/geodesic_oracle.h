// Brute-force references for the geodesic point storage: WGS 84 point sets,
// circle and nearest-first queries by scanning every point, and a checker of
// the invariants of a built tree of spherical triangles.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// Checks a built tree over the points in their reordered sequence: the root
// covers [0, n); nodes are in pre-order with child 0 right after its parent;
// the children partition their parent's range; every child lies on its side
// of the split that made it; each sphere is the mean of its finite points
// and covers them; leaves exceed the capacity only when they could not be
// divided; leaves are sorted; the runs are exactly the leaves' runs of
// equal points. Returns "" or the first violation found.
std::string CheckGeodesicTree(const std::vector<share_ns::DataStorageGeodesicNode>& nodes,
                              const std::vector<Point3>& points,
                              const std::vector<share_ns::DataStorageGeodesicRun>& runs, double k);

}  // namespace qe_test
