// The stored records of the geodesic point storage's tree of spherical
// triangles: one 144-byte node per tree node (part "ds28" of a save set),
// little-endian and unpadded. Its coincident runs (part "ds29") are the
// 16-byte CoincidentRun records of the box-tree storages: runs of two or
// more records of one leaf whose three coordinates are equal.
//
// The records are first divided into the eight octants by the signs of x, y
// and z (levels 0 to 2), then each octant's triangle is bisected on its
// longest edge. A node covers the contiguous record range [first, end); its
// children split that range at one index. Nodes are stored in pre-order,
// node 0 being the root. Each node carries the sphere (centroid and radius)
// around its points, which the queries use to prune.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeengine/data_storage_node.h"

namespace share_ns {

struct DataStorageGeodesicNode {
  // Depth of the division: 0 at the root, one more per split step, also for
  // steps that left one side empty.
  uint32_t level;
  // Bit 0 set: x > 0; bit 1: y > 0; bit 2: z > 0 (meaningful past the axis'
  // level).
  uint32_t bits;
  // The triangle's corners A, B, C on the unit surface x^2 + y^2 + k z^2 = 1,
  // counter-clockwise seen from outside. All zero in a node created at level
  // 0 to 3 until its division reaches the octant's triangle (so in every
  // octant node, and in such a node kept as a leaf).
  double corner[3][3];
  int64_t first;
  int64_t end;
  // Mean of the node's points, and the largest distance from it to a point.
  // Both NaN when the node holds no point with finite coordinates.
  double centroid[3];
  double radius;
  // Node indices, -1 when there is none; a leaf has child[0] < 0.
  int64_t child[2];

  bool IsLeaf() const { return child[0] < 0; }
};

static_assert(sizeof(DataStorageGeodesicNode) == 144);
static_assert(offsetof(DataStorageGeodesicNode, level) == 0);
static_assert(offsetof(DataStorageGeodesicNode, bits) == 4);
static_assert(offsetof(DataStorageGeodesicNode, corner) == 8);
static_assert(offsetof(DataStorageGeodesicNode, first) == 80);
static_assert(offsetof(DataStorageGeodesicNode, end) == 88);
static_assert(offsetof(DataStorageGeodesicNode, centroid) == 96);
static_assert(offsetof(DataStorageGeodesicNode, radius) == 120);
static_assert(offsetof(DataStorageGeodesicNode, child) == 128);

}  // namespace share_ns
