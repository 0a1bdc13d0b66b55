// The stored records of a point storage's spatial tree: one fixed-size node
// per tree node (part "ds02" of a save set) and the coincident runs (part
// "ds03"), little-endian and unpadded.
//
// Node record: first record index covered, end record index (exclusive),
// child 0 and child 1 (-1 for a leaf), all signed 64-bit; then the box of
// every point of the covered records (minimum corner, then maximum corner,
// nDim values of T each); for two-point records also the box of the records'
// average points. Nodes are stored in pre-order, node 0 being the root.
#pragma once

#include <cstddef>
#include <cstdint>

namespace share_ns {

template <class T, int nDim, bool kAverageBox>
struct DataStorageNodeLayout {
  int64_t first;
  int64_t end;
  int64_t child[2];
  T box[2][nDim];
};
template <class T, int nDim>
struct DataStorageNodeLayout<T, nDim, true> {
  int64_t first;
  int64_t end;
  int64_t child[2];
  T box[2][nDim];
  T average_box[2][nDim];
};

template <class T, int nRec, int nDim>
struct DataStorageNode : DataStorageNodeLayout<T, nDim, (nRec > 1)> {
  bool IsLeaf() const { return this->child[0] < 0; }
  // The box the tree splits on: the average-point box for two-point records.
  const T (*SplitBox() const)[nDim] {
    if constexpr (nRec > 1) {
      return this->average_box;
    } else {
      return this->box;
    }
  }
};

static_assert(sizeof(DataStorageNode<double, 1, 2>) == 64);
static_assert(sizeof(DataStorageNode<double, 2, 2>) == 96);
static_assert(sizeof(DataStorageNode<double, 1, 3>) == 80);
static_assert(sizeof(DataStorageNode<int32_t, 1, 2>) == 48);
static_assert(sizeof(DataStorageNode<int32_t, 2, 2>) == 64);
using PlanarSegmentNodeLayout = DataStorageNodeLayout<double, 2, true>;
using CellSegmentNodeLayout = DataStorageNodeLayout<int32_t, 2, true>;
static_assert(offsetof(PlanarSegmentNodeLayout, box) == 32);
static_assert(offsetof(PlanarSegmentNodeLayout, average_box) == 64);
static_assert(offsetof(CellSegmentNodeLayout, average_box) == 48);

// A run of records with exactly equal average points: [first, end).
struct CoincidentRun {
  int64_t first;
  int64_t end;
};
static_assert(sizeof(CoincidentRun) == 16);

}  // namespace share_ns
