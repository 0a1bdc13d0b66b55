// How points and barrier vertices relate to the line barriers of a
// shortest-path neighbourhood: which directions the barrier occupies at one
// of its vertices (VertexWedge), whether a point lies on a barrier
// (PointOnBarrier) and whether a straight line may join two points without
// passing through a barrier (VertexVisible).
//
// Barriers are an integer segment storage with its node tree; a segment
// whose two ends are equal is ignored by every test, and a null storage
// means no barriers. The tests read the storage through a SegmentAccess,
// the per-thread cursor pair (tree query and record reads) that the caller
// owns and reuses, so that warm tests allocate nothing.
//
// Threads: the tests keep their state in locals and the caller's access
// object and only read the storage; several threads may test one storage at
// once, each with its own access object.
#pragma once

#include <cstdint>

#include "framework/segment_geometry.h"
#include "qeengine/data_storage.h"
#include "qeengine/data_table_status.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

using CellPoints = share_ns::DataStorage<int32_t, 1, 2>;
using CellSegments = share_ns::DataStorage<int32_t, 2, 2>;

// A barrier vertex as the graph stores it (28 bytes): the point, its
// direction count (1 or 2) and the directions to the far ends of its two
// outermost segments. A direction is stored as its difference modulo 2^32:
// equal to the difference whenever that fits int32, and exact in any case,
// since the far end is recovered as the int32 x + dir (wrapping).
struct BarrierVertex {
  int32_t x;
  int32_t y;
  int32_t directionCount;
  int32_t dir0x;
  int32_t dir0y;
  int32_t dir1x;
  int32_t dir1y;
};
static_assert(sizeof(BarrierVertex) == 28);

// A point with the barrier directions at it, as the tests use it: a stored
// vertex (count 1 or 2), a data record or a free query point (count 0).
struct VertexContext {
  IntPoint point;
  int32_t directionCount = 0;
  Wedge wedge{};
};

BarrierVertex StoreVertex(IntPoint point, int32_t directionCount, const Wedge& wedge);
VertexContext ContextOf(const BarrierVertex& vertex);

// Cursor pair over one segment storage; attach before use.
struct SegmentAccess {
  const CellSegments* segments = nullptr;
  CellSegments::RecordPos pos;
  share_ns::DataTableStatus table;

  void Attach(const CellSegments* storage);
  // False when a record cannot be read.
  bool ReadSegment(int64_t record, IntPoint& s0, IntPoint& s1);
};

// The wedge of the barrier segments at p. False only when cancelled or an
// end cannot be read; else state 0, 1 or 2 (0 also when a segment passes
// through p or the directions fill a half-plane).
bool VertexWedge(SegmentAccess& access, IntPoint p, int& state, Wedge& wedge, CancelPointer cancel);

// free = p lies on no barrier segment (ends included). False only when
// cancelled or an end cannot be read.
bool PointOnBarrier(bool& free, SegmentAccess& access, IntPoint p, CancelPointer cancel);

// The straight line from a to b is usable: outside both end wedges, crossed
// properly by no segment and not touched from both sides. Symmetric. A
// storage failure throws the integer 1.
bool VertexVisible(SegmentAccess& access, const VertexContext& a, const VertexContext& b);

}  // namespace qe_ns
