// Planar data sets and barrier sets for the tests of the shortest-path
// finders: storages filled from plain vectors with their trees built, random
// fixtures on a small integer lattice (shared ends, collinear runs, touching
// and doubled segments come up often there), and the removal of the graph
// and conversion save sets a test created.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/feature_storage_2d.h"
#include "support/barrier_path_oracle.h"

namespace qe_test {

struct PlanarPoint {
  double x;
  double y;
};
struct PlanarSegment {
  double x0, y0, x1, y1;
};

// With the tree the storage reorders its records (record numbers then no
// longer follow the vector); without it record i is points[i].
void FillPoints(qe_ns::DataStorage2D& data, const std::vector<PlanarPoint>& points, bool tree = true);
void FillSegments(qe_ns::FeatureStorage2D& barriers, const std::vector<PlanarSegment>& segments);

// Up to `segments` segments and `points` points with integer coordinates in
// [0, extent]; segment ends are often reused, so barriers share vertices,
// overlap and run along each other.
struct RandomFixture {
  std::vector<PlanarSegment> segments;
  std::vector<PlanarPoint> points;
};
RandomFixture MakeRandomFixture(std::mt19937_64& random, int segments, int points, int extent);

std::vector<OracleSegment> ToOracle(const std::vector<PlanarSegment>& segments);
std::vector<qe_ns::IntPoint> ToOracle(const std::vector<PlanarPoint>& points);

// A coordinate offset unique to this test process, so that parallel test
// processes never share a graph file or a mutex.
double ProcessSalt();

// Removes the save sets of these names and their lock files.
void RemoveGraphSaveSets(const std::vector<std::wstring>& names);

}  // namespace qe_test
