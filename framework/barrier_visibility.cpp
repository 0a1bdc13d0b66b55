/*
 * Answers questions about barrier segments around a point or along a line. VertexWedge gathers the
 * directions of the segments that meet at a point; StoreVertex packs such a wedge into a fixed
 * record, and ContextOf unpacks it into the form VertexVisible takes. VertexVisible asks the two
 * end wedges first, which needs no storage, and only then queries the segments near the line. The
 * queries use the cursor in the caller's SegmentAccess, so Attach comes first and one access
 * object serves one query at a time.
 */
#include "framework/barrier_visibility.h"

namespace qe_ns {
namespace {

// The direction stored as a wrapped 32-bit difference, back in 64 bits.
IntVector StoredDirection(int32_t origin, int32_t dx, int32_t originY, int32_t dy) {
  // Unsigned addition wraps where signed addition would be undefined. From origin 2000000000 to a
  // far end at -2000000000 the difference is -4000000000, stored as 294967296. Adding that to the
  // origin wraps back to -2000000000, and the 64-bit subtraction gives -4000000000 again.
  const auto far_x = static_cast<int32_t>(static_cast<uint32_t>(origin) + static_cast<uint32_t>(dx));
  const auto far_y = static_cast<int32_t>(static_cast<uint32_t>(originY) + static_cast<uint32_t>(dy));
  return {int64_t{far_x} - origin, int64_t{far_y} - originY};
}

int32_t Wrapped(int64_t d) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(d))); }

bool Equal(IntPoint a, IntPoint b) { return a.x == b.x && a.y == b.y; }

}  // namespace

BarrierVertex StoreVertex(IntPoint point, int32_t directionCount, const Wedge& wedge) {
  BarrierVertex v{point.x, point.y, directionCount, Wrapped(wedge.dir0.x), Wrapped(wedge.dir0.y), 0, 0};
  // A single direction leaves dir1 meaningless; it is stored as zero.
  if (directionCount == 2) {
    v.dir1x = Wrapped(wedge.dir1.x);
    v.dir1y = Wrapped(wedge.dir1.y);
  }
  return v;
}

VertexContext ContextOf(const BarrierVertex& vertex) {
  VertexContext c;
  c.point = {vertex.x, vertex.y};
  c.directionCount = vertex.directionCount;
  c.wedge.dir0 = StoredDirection(vertex.x, vertex.dir0x, vertex.y, vertex.dir0y);
  // For a single direction this gives the zero vector, so dir1 may be used only when the count is
  // 2, as VertexVisible does.
  c.wedge.dir1 = StoredDirection(vertex.x, vertex.dir1x, vertex.y, vertex.dir1y);
  return c;
}

void SegmentAccess::Attach(const CellSegments* storage) {
  segments = storage;
  if (storage != nullptr) {
    storage->InitStatus(table);
  } else {
    table.Attach(nullptr);
  }
}

bool SegmentAccess::ReadSegment(int64_t record, IntPoint& s0, IntPoint& s1) {
  int32_t a[2], b[2];
  // The outputs are written only after both ends have been read, so a failure leaves s0 and s1 as
  // they were.
  if (!segments->GetCoordinates(record, a, 0, table) || !segments->GetCoordinates(record, b, 1, table)) return false;
  s0 = {a[0], a[1]};
  s1 = {b[0], b[1]};
  return true;
}

bool VertexWedge(SegmentAccess& access, IntPoint p, int& state, Wedge& wedge, CancelPointer cancel) {
  state = 0;
  if (access.segments == nullptr) return true;
  const int32_t at[2] = {p.x, p.y};
  access.segments->InitQuery(access.pos, -1, false, at);
  for (;;) {
    const int64_t record = access.segments->NextRecord(access.pos, nullptr, nullptr);
    // The error code is tested before the general negative case, which means a normal end of the
    // query.
    if (record == share_ns::kQueryError) return false;
    if (record < 0) return true;
    if (IsFlagRaised(cancel)) return false;
    IntPoint s0, s1;
    if (!access.ReadSegment(record, s0, s1)) return false;
    if (Equal(s0, s1)) continue;
    const IntVector a = Difference(s0, p);
    const IntVector b = Difference(s1, p);
    if (a.x == 0 && a.y == 0) {
      // The direction points away from p, to the other end of the segment. When accumulating
      // returns false, the state it left is final and the remaining segments are not read.
      if (!WedgeAccumulate(state, wedge, b)) return true;
    } else if (b.x == 0 && b.y == 0) {
      if (!WedgeAccumulate(state, wedge, a)) return true;
    } else if (OppositeCollinear(a, b)) {
      // p lies strictly inside a segment: a straight run, no bend.
      state = 0;
      return true;
    }
  }
}

bool PointOnBarrier(bool& free, SegmentAccess& access, IntPoint p, CancelPointer cancel) {
  // The return value tells only whether the test ran; the answer is in free. It starts as true, so
  // no barriers or no hits leave the point free, and after a false return it means nothing.
  free = true;
  if (access.segments == nullptr) return true;
  const int32_t at[2] = {p.x, p.y};
  access.segments->InitQuery(access.pos, -1, false, at);
  for (;;) {
    const int64_t record = access.segments->NextRecord(access.pos, nullptr, nullptr);
    if (record == share_ns::kQueryError) return false;
    if (record < 0) return true;
    if (IsFlagRaised(cancel)) return false;
    IntPoint s0, s1;
    if (!access.ReadSegment(record, s0, s1)) return false;
    if (Equal(s0, s1)) continue;
    if (OppositeCollinear(Difference(s0, p), Difference(s1, p))) {
      free = false;
      return true;
    }
  }
}

bool VertexVisible(SegmentAccess& access, const VertexContext& a, const VertexContext& b) {
  if (Equal(a.point, b.point)) return true;
  const IntVector ab = Difference(b.point, a.point);
  const IntVector ba = Difference(a.point, b.point);
  // The value 2 stands for an end without a sector: it matches none of the tests below and leaves
  // both sides open.
  const int sa = a.directionCount == 2 ? SectorClassify(a.wedge.dir0, a.wedge.dir1, ab) : 2;
  if (sa == 0) return false;
  const int sb = b.directionCount == 2 ? SectorClassify(b.wedge.dir0, b.wedge.dir1, ba) : 2;
  if (sb == 0) return false;
  // Leaving a along its dir0 ray puts a's barrier on the right; arriving at
  // b along its dir1 ray puts b's barrier on the right.
  bool right_free = sa != -1 && sb != 1;
  // The signs are swapped between the ends because the line is seen in opposite directions from a
  // and b. With sa = 1 and sb = 2 only the right stays open; with sa = 1 and sb = 1 both close and
  // the line is blocked.
  bool left_free = sa != 1 && sb != -1;
  int n = int{right_free} + int{left_free};
  if (n == 0) return false;
  if (access.segments == nullptr) return true;

  int32_t box[4] = {a.point.x, a.point.y, b.point.x, b.point.y};
  NormaliseBox(box);
  // The box query's maximum is open; the coordinate range leaves room for + 1.
  const int32_t corners[2][2] = {{box[0], box[1]}, {box[2] + 1, box[3] + 1}};
  access.segments->InitQuery(access.pos, -1, false, corners);
  for (;;) {
    const int64_t record = access.segments->NextRecord(access.pos, nullptr, nullptr);
    // Returning false would read as a blocked line, so a failure has to leave by another way.
    if (record == share_ns::kQueryError) throw 1;
    if (record < 0) return true;
    IntPoint s0, s1;
    if (!access.ReadSegment(record, s0, s1)) throw 1;
    if (Equal(s0, s1)) continue;
    const int c0 = SegmentClassify(a.point, b.point, s0);
    const int c1 = SegmentClassify(a.point, b.point, s1);
    // Ends at a or b, or on the line outside ab: the wedges decide those.
    const auto on_line_outside = [](int c) { return c == -2 || c == -1 || c == 1 || c == 2; };
    if (on_line_outside(c0) || on_line_outside(c1)) continue;
    // Codes 3 and -3 are the two sides of the line, so a product of 9 means both ends lie on the
    // same side and the segment cannot touch it.
    if (c0 * c1 == 9) continue;
    if (c0 == 0 || c1 == 0) {
      const int side = c0 == 0 ? c1 : c0;
      // A segment that ends on the line from the right closes the right side, but the path can
      // still pass on the left. A later touch from the left brings n to 0 and blocks it. The flags
      // make repeated touches on one side count once.
      if (side == -3 && right_free) {
        right_free = false;
        --n;
      } else if (side == 3 && left_free) {
        left_free = false;
        --n;
      }
      if (n == 0) return false;
    }
    // Ends on opposite sides of the line are not enough, since the segment may cross it beyond a
    // or b.
    if (SegmentsIntersect(a.point, b.point, s0, s1)) return false;
  }
}

}  // namespace qe_ns
