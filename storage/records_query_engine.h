// The query engine of the box-tree point storages: starting a query on a
// cursor and producing its records, over a published tree.
//
// Unsorted kinds walk the tree depth first with child 0 first and iterate
// the record range of every leaf that is not rejected (and of every node
// that lies wholly inside the query, without visiting its subtree), so
// records come in increasing index order. Sorted kinds run a best-first
// search over a binary min-heap of nodes and records ordered by distance;
// a circle with a count up to kAheadLargeLimit is answered ahead by a pruned
// depth-first search whenever that gives the heap's records in the heap's
// order (see "answered ahead" below).
// Node and record tests are plain inline arithmetic over the windows of the
// cursor: no virtual call and no allocation once the cursor's buffers have
// grown.
//
// Distances follow the query geometry; in place of its DBL_MAX rejection
// value the engine keeps an accept flag, so that a distance equal to DBL_MAX
// or overflowing to infinity is still a distance: while a sorted query's
// count is positive every finite record is reachable. NaN distances are
// never accepted. Nodes with an empty box (the leaf of non-finite records)
// are never entered.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qeengine/data_storage_record_pos.h"
#include "qeengine/query_geometry.h"
#include "qeengine/records_query.h"
#include "storage/data_storage_tree.h"
#include "storage/distance_places.h"

namespace qe_ns {

template <class T, int nRec, int nDim>
class RecordsQueryEngine {
 public:
  using Extra = share_ns::DataStorageRecordPosExtra<T, nRec, nDim>;
  using Query = share_ns::RecordsQuery<T, nDim, Extra>;
  using Pos = typename Query::RecordPos;
  using Entry = typename Query::QueueEntry;
  using Tree = DataStorageTree<T, nRec, nDim>;
  using Node = typename Tree::Node;

  static void Attach(const std::shared_ptr<Tree>& tree, Pos& pos) { published_tree::AttachCursor(tree, pos); }

  static void InitBox(const std::shared_ptr<Tree>& tree, Pos& pos, int64_t excluded, bool by_field,
                      const T (*box)[nDim]) {
    Common(tree, pos, excluded, by_field, Query::Box);
    for (int k = 0; k < nDim; ++k) {
      pos.parameters[k] = static_cast<double>(box[0][k]);
      pos.parameters[nDim + k] = static_cast<double>(box[1][k]);
    }
    StartUnsorted(pos);
  }

  static void InitAtPoint(const std::shared_ptr<Tree>& tree, Pos& pos, int64_t excluded, bool by_field,
                          const T* point) {
    Common(tree, pos, excluded, by_field, Query::AtPoint);
    for (int k = 0; k < nDim; ++k) pos.parameters[k] = static_cast<double>(point[k]);
    StartUnsorted(pos);
  }

  static void InitCircle(const std::shared_ptr<Tree>& tree, Pos& pos, int64_t excluded, bool by_field,
                         const double* centre, double a, double limit, bool sorted, int count, bool abs_sum) {
    Common(tree, pos, excluded, by_field, sorted ? Query::SortedCircle : Query::Circle);
    pos.absoluteSum = abs_sum;
    for (int k = 0; k < nDim; ++k) pos.centre[k] = centre[k];
    pos.limit = limit;
    pos.count = count;
    pos.parameters[0] = a;
    pos.parameters[1] = 1.0 / a;  // offsets are multiplied by the reciprocal
    if (sorted) {
      StartSorted(pos);
      if (nRec == 1 && count > 0 && count <= kAheadLargeLimit && pos.queue.count == 1)
        pos.extra.ahead.state = share_ns::NearestAhead::kPending;
    } else {
      StartUnsorted(pos);
    }
  }

  static void InitEllipse(const std::shared_ptr<Tree>& tree, Pos& pos, int64_t excluded, bool by_field,
                          const double* centre, double a, double b, double angle, double limit, bool sorted,
                          int count) {
    Common(tree, pos, excluded, by_field, sorted ? Query::SortedEllipse : Query::Ellipse);
    for (int k = 0; k < nDim; ++k) pos.centre[k] = centre[k];
    pos.limit = limit;
    pos.count = count;
    const share_ns::EllipseMatrix m = share_ns::query_geometry::MakeEllipseMatrix(a, b, angle);
    const double block[7] = {a, b, angle, m.m00, m.m01, m.m10, m.m11};
    std::memcpy(pos.parameters, block, sizeof(block));
    if (sorted) {
      StartSorted(pos);
    } else {
      StartUnsorted(pos);
    }
  }

  static int64_t Next(Pos& pos, double* distance, double* offsets) {
    const Tree* tree = static_cast<const Tree*>(pos.extra.anchor.get());
    if (tree == nullptr) return pos.kind >= Query::Box && pos.kind <= Query::AtPoint ? -1 : share_ns::kQueryError;
    if (tree->Retired()) return share_ns::kQueryError;
    // The records answered ahead wait in order: handed out without the
    // dispatch below.
    share_ns::NearestAhead& a = pos.extra.ahead;
    if (a.state == share_ns::NearestAhead::kActive && a.next < a.end) {
      const Entry& entry = pos.queue.data[a.next++];
      if (pos.count > 0) --pos.count;
      Emit(entry, distance, offsets);
      return entry.tag;
    }
    return NextSearched(*tree, pos, distance, offsets);
  }

  // How many records answered ahead still wait (0 when none or the query
  // goes on by its heap).
  static int32_t Waiting(const Pos& pos) {
    const share_ns::NearestAhead& a = pos.extra.ahead;
    return a.state == share_ns::NearestAhead::kActive && a.next < a.end ? a.end - a.next : 0;
  }

  // The records answered ahead that still wait, up to n of them, handed to
  // take(entry) in the order and with the distances and offsets Next would
  // give them, as if Next had been called once for each; how many were
  // handed. 0 when none wait (Next then goes on as before).
  template <class Take>
  static int32_t TakeAhead(Pos& pos, int32_t n, const Take& take) {
    share_ns::NearestAhead& a = pos.extra.ahead;
    if (a.state != share_ns::NearestAhead::kActive || a.next >= a.end || n <= 0) return 0;
    const Tree* tree = static_cast<const Tree*>(pos.extra.anchor.get());
    if (tree == nullptr || tree->Retired()) return 0;
    const int32_t taken = a.end - a.next < n ? a.end - a.next : n;
    const Entry* const entries = pos.queue.data + a.next;
    for (int32_t i = 0; i < taken; ++i) take(entries[i]);
    a.next += taken;
    if (pos.count > 0) pos.count = pos.count > taken ? pos.count - taken : 0;
    return taken;
  }

 private:
  // Next past the records answered ahead: out of line, so that handing
  // those out needs none of the searches' registers and frame.
  [[gnu::noinline]] static int64_t NextSearched(const Tree& tree, Pos& pos, double* distance, double* offsets) {
    try {
      switch (pos.kind) {
        case Query::SortedCircle:
          return NextSorted<true>(tree, pos, distance, offsets);
        case Query::SortedEllipse:
          return NextSorted<false>(tree, pos, distance, offsets);
        case Query::Box:
          return NextUnsorted<Query::Box>(tree, pos, distance, offsets);
        case Query::Circle:
          return NextUnsorted<Query::Circle>(tree, pos, distance, offsets);
        case Query::Ellipse:
          return NextUnsorted<Query::Ellipse>(tree, pos, distance, offsets);
        case Query::AtPoint:
          return NextUnsorted<Query::AtPoint>(tree, pos, distance, offsets);
        default:
          return share_ns::kQueryError;
      }
    } catch (...) {
      // A window that cannot be mapped (the storage raised its error flag).
      pos.nodeStack.count = 0;
      pos.queue.count = 0;
      pos.inRange = false;
      return share_ns::kQueryError;
    }
  }

  using Box = double[2][nDim];

  static void Common(const std::shared_ptr<Tree>& tree, Pos& pos, int64_t excluded, bool by_field,
                     typename Query::QueryKind kind) {
    // The reach is a fact about the tree held until now (see NearestReach).
    if (pos.extra.anchor.get() != tree.get()) {
      pos.extra.reach.within = 0;
      pos.extra.start.depth = 0;
      pos.extra.lastNearest.count = 0;
      pos.extra.lastExcluded = -1;
    }
    Attach(tree, pos);
    pos.excluded = excluded;
    pos.excludeByField = by_field;
    pos.absoluteSum = false;
    pos.kind = kind;
    for (int k = 0; k < nDim; ++k) pos.centre[k] = 0;
    pos.limit = 0;
    pos.count = 0;
    pos.extra.ahead = share_ns::NearestAhead{};
  }

  static bool HasTree(const Pos& pos) {
    const Tree* tree = static_cast<const Tree*>(pos.extra.anchor.get());
    return tree != nullptr && tree->nodes->size() > 0;
  }

  static void StartUnsorted(Pos& pos) {
    if (!HasTree(pos)) return;
    if (!pos.nodeStack.Reserve(1)) throw 1;
    pos.nodeStack.data[pos.nodeStack.count++] = 0;
  }

  static void StartSorted(Pos& pos) {
    if (!HasTree(pos)) return;
    if (!pos.queue.Reserve(1)) throw 1;
    const Node root = *pos.extra.nodes.At(0);
    Entry entry;
    if (NodeDistance(pos, root, pos.count != 0, entry)) {
      entry.tag = -1;
      pos.queue.data[pos.queue.count++] = entry;
    }
  }

  // ---- geometry over the cursor's parameters --------------------------------

  static void ToDouble(const T (*box)[nDim], Box& out) {
    for (int k = 0; k < nDim; ++k) {
      out[0][k] = static_cast<double>(box[0][k]);
      out[1][k] = static_cast<double>(box[1][k]);
    }
  }

  static bool EmptyBox(const Node& node) { return !(node.box[0][0] <= node.box[1][0]); }

  static share_ns::EllipseMatrix Matrix(const Pos& pos) {
    return share_ns::EllipseMatrix{pos.parameters[3], pos.parameters[4], pos.parameters[5], pos.parameters[6]};
  }

  static bool Accept(double d, bool unlimited, double limit) { return unlimited ? !std::isnan(d) : d <= limit; }

  // The circle distance of a box (0 inside it), with the per-axis offsets.
  static double BoxDistance(const Pos& pos, const Box& box, double* offsets) {
    const double s = pos.parameters[1];
    double sum = 0.0;
    for (int k = 0; k < nDim; ++k) {
      const double c = pos.centre[k];
      double term = 0.0;
      if (box[0][k] > c) {
        term = (box[0][k] - c) * s;
      } else if (c > box[1][k]) {
        term = (box[1][k] - c) * s;
      }
      offsets[k] = term;
      sum += pos.absoluteSum ? std::fabs(term) : term * term;
    }
    return sum;
  }

  // The circle distance of a point: the signed scaled offsets, summed.
  static double PointDistance(const Pos& pos, const double* p, double* offsets) {
    const double s = pos.parameters[1];
    double sum = 0.0;
    for (int k = 0; k < nDim; ++k) {
      const double term = (p[k] - pos.centre[k]) * s;
      offsets[k] = term;
      sum += pos.absoluteSum ? std::fabs(term) : term * term;
    }
    return sum;
  }

  // The ellipse distance of a box (0 when the centre lies in it).
  static double EllipseBoxDistance(const Pos& pos, const Box& box) {
    const double xy[2][2] = {{box[0][0], box[0][1]}, {box[1][0], box[1][1]}};
    return share_ns::query_geometry::EllipseBoxDistanceByEdges2(xy, pos.centre, Matrix(pos));
  }

  // Node boxes and record points of an ellipse query are measured by
  // different formulas; the node's key is lowered by a margin far above
  // their rounding errors, so that it never exceeds the distance of a
  // record inside the node (no record is pruned or comes out of order).
  static constexpr double kNodeMargin = 1.0 - 0x1p-45;

  static double EllipsePointDistance(const Pos& pos, const double* p, double* t) {
    const share_ns::query_geometry::Point q =
        share_ns::query_geometry::ApplyEllipse(share_ns::query_geometry::Point{p[0], p[1]}, pos.centre, Matrix(pos));
    t[0] = q.x;
    t[1] = q.y;
    return q.x * q.x + q.y * q.y;
  }

  // Distance of a node for the sorted kinds; false when it is rejected.
  static bool NodeDistance(const Pos& pos, const Node& node, bool unlimited, Entry& entry) {
    if (EmptyBox(node)) return false;
    Box box;
    ToDouble(node.box, box);
    if (pos.kind == Query::SortedCircle) {
      entry.distance = BoxDistance(pos, box, entry.offset);
    } else {
      entry.distance = EllipseBoxDistance(pos, box) * kNodeMargin;
      for (int k = 0; k < nDim; ++k) entry.offset[k] = 0.0;
    }
    return Accept(entry.distance, unlimited, pos.limit);
  }

  // ---- records ---------------------------------------------------------------

  static void ReadPoints(const Tree& tree, Pos& pos, int64_t r, double (&points)[nRec][nDim]) {
    if constexpr (std::is_same_v<T, double>) {
      pos.extra.records.Read(r * static_cast<int64_t>(tree.record_size), points, sizeof(points));
    } else {
      T raw[nRec][nDim];
      pos.extra.records.Read(r * static_cast<int64_t>(tree.record_size), raw, sizeof(raw));
      for (int p = 0; p < nRec; ++p)
        for (int k = 0; k < nDim; ++k) points[p][k] = static_cast<double>(raw[p][k]);
    }
  }

  // The record's box: both corners at point 0, widened by point 1.
  static void RecordBox(const double (&points)[nRec][nDim], Box& box) {
    for (int k = 0; k < nDim; ++k) {
      box[0][k] = points[0][k];
      box[1][k] = points[0][k];
      if constexpr (nRec > 1) {
        if (points[1][k] < box[0][k]) {
          box[0][k] = points[1][k];
        } else if (points[1][k] > box[1][k]) {
          box[1][k] = points[1][k];
        }
      }
    }
  }

  static bool Excluded(const Tree& tree, Pos& pos, int64_t r) {
    if (!pos.excludeByField) return r == pos.excluded;
    if (tree.field24_offset < 0) return false;
    int64_t value;
    pos.extra.records.Read(r * static_cast<int64_t>(tree.record_size) + tree.field24_offset, &value, 8);
    return value == pos.excluded;  // bit for bit
  }

  // ---- sorted kinds ------------------------------------------------------------

  [[gnu::always_inline]] static bool Push(Pos& pos, const Entry& entry) {
    auto& q = pos.queue;
    if (q.count == q.capacity && !q.Reserve(q.count + 1)) return false;
    uint32_t i = q.count++;
    Entry* heap = q.data;
    while (i > 0) {
      const uint32_t parent = (i - 1) >> 1;
      if (!(entry.distance < heap[parent].distance)) break;
      heap[i] = heap[parent];
      i = parent;
    }
    heap[i] = entry;
    return true;
  }

  // Takes the smallest entry. The hole left at the top sinks along the
  // smaller children to the bottom, and the last entry rises from there past
  // the entries not below it: the layout of the textbook sift-down (which
  // stops at the first child not below the last entry), since keys never
  // decrease along that path, with one comparison per level instead of two.
  static Entry Pop(Pos& pos) {
    auto& q = pos.queue;
    Entry* heap = q.data;
    const Entry top = heap[0];
    const uint32_t n = --q.count;
    if (n == 0) return top;
    uint32_t i = 0;
    for (uint32_t child = 1; child < n; child = 2 * i + 1) {
      // heap[n] (the last entry) is still in place, so the sibling may be read.
      const bool right = heap[child + 1].distance < heap[child].distance;
      child += static_cast<uint32_t>(right & (child + 1 < n));
      heap[i] = heap[child];
      i = child;
    }
    const Entry last = heap[n];
    while (i > 0) {
      const uint32_t parent = (i - 1) >> 1;
      if (heap[parent].distance < last.distance) break;
      heap[i] = heap[parent];
      i = parent;
    }
    heap[i] = last;
    return top;
  }

  static void Emit(const Entry& entry, double* distance, double* offsets) {
    if (distance != nullptr) *distance = entry.distance;
    if (offsets != nullptr)
      for (int k = 0; k < nDim; ++k) offsets[k] = entry.offset[k];
  }

  // The distance and offsets of one record for the sorted kinds.
  template <bool kCircle>
  static double SortedRecordDistance(const Pos& pos, const double (&points)[nRec][nDim], double* offsets) {
    if constexpr (kCircle) {
      if constexpr (nRec == 1) {
        return PointDistance(pos, points[0], offsets);
      } else {
        Box box;
        RecordBox(points, box);
        return BoxDistance(pos, box, offsets);
      }
    } else {
      for (int k = 0; k < nDim; ++k) offsets[k] = 0.0;
      if constexpr (nRec == 1) {
        return EllipsePointDistance(pos, points[0], offsets);
      } else {
        Box box;
        RecordBox(points, box);
        return EllipseBoxDistance(pos, box);
      }
    }
  }

  static void ToPoints(const char* bytes, double (&points)[nRec][nDim]) {
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(points, bytes, sizeof(points));
    } else {
      T raw[nRec][nDim];
      std::memcpy(raw, bytes, sizeof(raw));
      for (int p = 0; p < nRec; ++p)
        for (int k = 0; k < nDim; ++k) points[p][k] = static_cast<double>(raw[p][k]);
    }
  }

  // The query parameters a leaf's records are measured with, held in
  // locals: stores into the queue could otherwise alias the cursor's
  // doubles and force them to be reloaded for every record.
  struct Measure {
    double centre[nDim];
    double scale;
    bool absolute_sum;
    share_ns::EllipseMatrix matrix;
  };

  // Whether distances sum absolute offsets: kAbs 0 or 1 when the caller's
  // loop is compiled for one form, else (-1) the measure's flag.
  template <int kAbs>
  static bool AbsoluteSum(const Measure& m) {
    if constexpr (kAbs < 0) {
      return m.absolute_sum;
    } else {
      return kAbs == 1;
    }
  }

#if defined(__SSE2__)
  // The distances of two planar points p0 and p1 (x, y each) from the
  // centre (cx, cy) at scale s, one per lane: each lane the scalar
  // subtraction, product and sum of MeasuredDistance.
  template <int kAbs>
  static __m128d TwoDistances(const Measure& m, __m128d p0, __m128d p1, __m128d cx, __m128d cy, __m128d s) {
    const __m128d tx = _mm_mul_pd(_mm_sub_pd(_mm_unpacklo_pd(p0, p1), cx), s);
    const __m128d ty = _mm_mul_pd(_mm_sub_pd(_mm_unpackhi_pd(p0, p1), cy), s);
    if (AbsoluteSum<kAbs>(m)) {
      const __m128d sign = _mm_set1_pd(-0.0);
      return _mm_add_pd(_mm_andnot_pd(sign, tx), _mm_andnot_pd(sign, ty));
    }
    return _mm_add_pd(_mm_mul_pd(tx, tx), _mm_mul_pd(ty, ty));
  }
#endif

  // The cursor's query parameters held in one place for the leaf loops.
  static Measure MeasureOf(const Pos& pos) {
    Measure m;
    for (int d = 0; d < nDim; ++d) m.centre[d] = pos.centre[d];
    m.scale = pos.parameters[1];
    m.absolute_sum = pos.absoluteSum;
    m.matrix = Matrix(pos);
    return m;
  }

  template <bool kCircle, int kAbs = -1>
  static double MeasuredDistance(const Measure& m, const double (&points)[nRec][nDim], double* offsets) {
    if constexpr (kCircle && nRec == 1 && nDim == 2 && kAbs == 0) {
      // As below, both axes in one pair (each lane the scalar subtraction
      // and products). Squares are never -0, so the sum from zero is the
      // sum of the two.
      typedef double Pair __attribute__((vector_size(16)));
      const Pair t = (Pair{points[0][0], points[0][1]} - Pair{m.centre[0], m.centre[1]}) * m.scale;
      offsets[0] = t[0];
      offsets[1] = t[1];
      const Pair squares = t * t;
      return squares[0] + squares[1];
    } else if constexpr (kCircle && nRec == 1) {
      // As PointDistance: the scaled offsets summed from zero in axis order.
      double sum = 0.0;
      for (int k = 0; k < nDim; ++k) {
        const double term = (points[0][k] - m.centre[k]) * m.scale;
        offsets[k] = term;
        sum += AbsoluteSum<kAbs>(m) ? std::fabs(term) : term * term;
      }
      return sum;
    } else if constexpr (!kCircle && nRec == 1) {
      const share_ns::query_geometry::Point q = share_ns::query_geometry::ApplyEllipse(
          share_ns::query_geometry::Point{points[0][0], points[0][1]}, m.centre, m.matrix);
      offsets[0] = q.x;
      offsets[1] = q.y;
      for (int k = 2; k < nDim; ++k) offsets[k] = 0.0;
      return q.x * q.x + q.y * q.y;
    } else {
      return 0.0;  // two-point records go through SortedRecordDistance
    }
  }

  // A leaf's record bytes when they lie in one window, else null.
  static const char* LeafBlock(Pos& pos, int64_t first, int64_t end, int64_t size) {
    const int64_t bytes = (end - first) * size;
    if (bytes > int64_t{std::numeric_limits<uint32_t>::max()}) return nullptr;
    return pos.extra.records.Span(first * size, static_cast<uint32_t>(bytes));
  }

  // Which record a query leaves out: the one whose exclusion field holds the
  // excluded bits, or the one at the excluded index.
  struct Exclusion {
    int64_t excluded;
    int32_t field;
    bool byField;
    Exclusion(const Tree& tree, const Pos& pos)
        : excluded(pos.excluded), field(tree.field24_offset), byField(pos.excludeByField) {}
    bool Excludes(const char* record, int64_t r) const {
      if (!byField) return r == excluded;
      if (field < 0) return false;
      int64_t value;
      std::memcpy(&value, record + field, 8);
      return value == excluded;  // bit for bit
    }
  };

  // The points of leaf record r: from the leaf's bytes when they lie in one
  // window (block), else through the storage. False for the left-out record.
  static bool LeafPoints(const Tree& tree, Pos& pos, const Exclusion& exclusion, const char* block, int64_t first,
                         int64_t size, int64_t r, double (&points)[nRec][nDim]) {
    if (block != nullptr) {
      const char* record = block + (r - first) * size;
      if (exclusion.Excludes(record, r)) return false;
      ToPoints(record, points);
      return true;
    }
    if (Excluded(tree, pos, r)) return false;
    ReadPoints(tree, pos, r, points);
    return true;
  }

  // Pushes the accepted records of a leaf, in index order. When the leaf's
  // bytes lie in one window they are read in place, else record by record.
  template <bool kCircle>
  static bool PushLeaf(const Tree& tree, Pos& pos, int64_t first, int64_t end, bool unlimited) {
    const int64_t size = tree.record_size;
    const char* block = LeafBlock(pos, first, end, size);
    if (block == nullptr || nRec != 1) return PushLeafSlow<kCircle>(tree, pos, first, end, unlimited, block);

    const Measure m = MeasureOf(pos);
    const double limit = pos.limit;
    const Exclusion exclusion(tree, pos);
    auto& q = pos.queue;
    for (int64_t r = first; r < end; ++r) {
      const char* record = block + (r - first) * size;
      if (exclusion.Excludes(record, r)) continue;
      double points[nRec][nDim];
      ToPoints(record, points);
      Entry entry;
      entry.distance = MeasuredDistance<kCircle>(m, points, entry.offset);
      if (!Accept(entry.distance, unlimited, limit)) continue;
      entry.tag = r;
      if (q.count == q.capacity && !q.Reserve(q.count + 1)) return false;
      // Sift-up as in Push.
      Entry* heap = q.data;
      uint32_t i = q.count++;
      while (i > 0) {
        const uint32_t parent = (i - 1) >> 1;
        if (!(entry.distance < heap[parent].distance)) break;
        heap[i] = heap[parent];
        i = parent;
      }
      heap[i] = entry;
    }
    return true;
  }

  // Any leaf: two-point records, or records across windows (block null).
  template <bool kCircle>
  static bool PushLeafSlow(const Tree& tree, Pos& pos, int64_t first, int64_t end, bool unlimited,
                           const char* block) {
    const int64_t size = tree.record_size;
    const Exclusion exclusion(tree, pos);
    Entry entry;
    double points[nRec][nDim];
    for (int64_t r = first; r < end; ++r) {
      if (!LeafPoints(tree, pos, exclusion, block, first, size, r, points)) continue;
      entry.distance = SortedRecordDistance<kCircle>(pos, points, entry.offset);
      if (!Accept(entry.distance, unlimited, pos.limit)) continue;
      entry.tag = r;
      if (!Push(pos, entry)) return false;
    }
    return true;
  }

  // A node entering the queue is likely to be expanded soon: its children,
  // or a leaf's records, are requested from memory ahead of that when the
  // windows already cover them.
  static void Prefetch(const Tree& tree, const Pos& pos, const Node& node) {
    if (node.IsLeaf()) {
      const int64_t size = tree.record_size;
      const int64_t begin = node.first * size;
      const int64_t stop = node.end * size;
      const char* last = pos.extra.records.Peek(stop - 1);
      const char* bytes = pos.extra.records.Peek(begin);
      if (bytes == nullptr || last == nullptr || stop - begin > 1024) return;
      for (int64_t at = 0; at < stop - begin; at += 64) __builtin_prefetch(bytes + at);
      __builtin_prefetch(last);
    } else {
      if (const Node* right = pos.extra.nodes.Peek(node.child[1])) __builtin_prefetch(right);
      if (const Node* left = pos.extra.nodes.Peek(node.child[0])) __builtin_prefetch(left);
    }
  }

  template <bool kCircle>
  static int64_t NextSorted(const Tree& tree, Pos& pos, double* distance, double* offsets) {
    if constexpr (kCircle && nRec == 1) {
      if (pos.extra.ahead.state != share_ns::NearestAhead::kOff) return NextAhead(tree, pos, distance, offsets);
    }
    return NextFromQueue<kCircle>(tree, pos, distance, offsets);
  }

  template <bool kCircle>
  static int64_t NextFromQueue(const Tree& tree, Pos& pos, double* distance, double* offsets) {
    while (pos.queue.count > 0) {
      const Entry top = Pop(pos);
      if (pos.count <= 0 && top.distance > pos.limit) {
        pos.queue.count = 0;
        return -1;
      }
      if (top.tag >= 0) {
        if (pos.count > 0) --pos.count;
        Emit(top, distance, offsets);
        return top.tag;
      }
      const bool unlimited = pos.count > 0;
      // Only what is needed of the node: reading a child may move the window.
      const Node* node = pos.extra.nodes.At(~top.tag);
      if (node->IsLeaf()) {
        if (!PushLeaf<kCircle>(tree, pos, node->first, node->end, unlimited)) return share_ns::kQueryError;
        continue;
      }
      const int64_t children[2] = {node->child[0], node->child[1]};
      Entry entry;
      for (int c = 0; c < 2; ++c) {
        const Node* child = pos.extra.nodes.At(children[c]);
        if (!NodeDistance(pos, *child, unlimited, entry)) continue;
        entry.tag = ~children[c];
        Prefetch(tree, pos, *child);
        if (!Push(pos, entry)) return share_ns::kQueryError;
      }
    }
    return -1;
  }

  // ---- nearest-first circles answered ahead ---------------------------------------
  //
  // The heap hands out records of equal distance in an order that only the
  // heap's own steps decide. When the first count + 1 distances are all
  // different, though, its first `count` records are simply the nearest
  // ones in increasing distance, and a depth-first search that keeps the
  // count + 1 best (nearer child first, pruning nodes farther than the
  // worst kept) finds them without the heap. That search runs on the first
  // NextRecord; with a tie among those distances the query goes on through
  // the heap as if nothing had happened (its root is still queued).
  // Distances, offsets and the nodes and records reachable are those of the
  // heap search: the same arithmetic, the same acceptance (a node's
  // distance never exceeds that of a record inside it).

  static constexpr int32_t kAheadLimit = 64;
  // Leaves of up to this many records (those the tree builds hold 16 at
  // most) have their distances measured in one pass.
  static constexpr int64_t kLeafRun = 64;
  // Larger counts keep their best in a bounded max-heap (see AnswerAheadLarge).
  static constexpr int32_t kAheadLargeLimit = 4096;

  static int64_t NextAhead(const Tree& tree, Pos& pos, double* distance, double* offsets) {
    share_ns::NearestAhead& a = pos.extra.ahead;
    if (a.state == share_ns::NearestAhead::kPending) {
      a.state = share_ns::NearestAhead::kOff;
      if (!AnswerAhead(tree, pos)) return NextFromQueue<true>(tree, pos, distance, offsets);
    }
    if (a.next < a.end) {
      const Entry& entry = pos.queue.data[a.next++];
      if (pos.count > 0) --pos.count;
      Emit(entry, distance, offsets);
      return entry.tag;
    }
    a.state = share_ns::NearestAhead::kOff;
    pos.queue.count = 0;
    if (a.exhausted) return -1;
    // A caller reading past the count: the heap search is run again from
    // the root up to here, and goes on from there.
    const int32_t handed_out = a.end;
    pos.count = a.count;
    StartSorted(pos);
    for (int32_t i = 0; i < handed_out; ++i) {
      const int64_t r = NextFromQueue<true>(tree, pos, nullptr, nullptr);
      if (r < 0) return r;
    }
    return NextFromQueue<true>(tree, pos, distance, offsets);
  }

  // The depth-first searches' stack of node indices and keys: the cursor's
  // buffer with its data and count held in locals (stores into it could
  // otherwise alias the cursor's fields and force them to be read again for
  // every node), the count written back when the buffer grows and at the end.
  struct DepthStack {
    using Buffer = decltype(std::declval<Pos&>().nodeStack);
    explicit DepthStack(Buffer& b) : buffer(b), data(b.data), count(0), capacity(b.capacity) { b.count = 0; }
    DepthStack(const DepthStack&) = delete;
    DepthStack& operator=(const DepthStack&) = delete;
    ~DepthStack() { buffer.count = count; }
    [[gnu::always_inline]] bool Room(uint32_t n) { return count + n <= capacity || Grow(n); }
    bool Grow(uint32_t n) {
      buffer.count = count;
      if (!buffer.Reserve(count + n)) return false;
      data = buffer.data;
      capacity = buffer.capacity;
      return true;
    }
    Buffer& buffer;
    int64_t* data;
    uint32_t count;
    uint32_t capacity;
  };

  // Takes the top node of the depth-first stack: its index, and its key.
  static int64_t PopNode(DepthStack& stack, double& key) {
    const int64_t bits = stack.data[--stack.count];
    std::memcpy(&key, &bits, 8);
    return stack.data[--stack.count];
  }

  // The node store as the depth-first searches read it: the front window's
  // range held in locals (stores into the search's buffers could otherwise
  // alias the cursor's window and force it to be read again for every
  // node), the window set asked only outside it, and the range taken again
  // after that (only such a call can fetch, and so unmap, a frame).
  struct NodeView {
    using Set = decltype(std::declval<Pos&>().extra.nodes);
    explicit NodeView(Set& windows) : set(windows) { Take(); }
    [[gnu::always_inline]] const Node* At(int64_t index) {
      // One unsigned comparison for both ends of the range.
      const uint64_t at = static_cast<uint64_t>(index) - static_cast<uint64_t>(first);
      if (at < span) return memory + at;
      return Far(index);
    }
    [[gnu::noinline]] const Node* Far(int64_t index) {
      const Node* node = set.At(index);
      Take();
      return node;
    }
    void Take() {
      int64_t end;
      memory = set.Front(first, end);
      span = end > first ? static_cast<uint64_t>(end - first) : 0;
    }
    Set& set;
    const Node* memory;
    int64_t first;
    uint64_t span;
  };

  // For an inner node: pushes the farther child when it may hold records
  // within cut (child 1 is the nearer when only it is accepted or it is
  // strictly nearer); the nearer one is searched at once (nearerChild, -1
  // when it lies beyond the cut), which saves pushing and taking back one
  // node per level of a descent. Written without branches.
  template <int kAbs>
  [[gnu::always_inline]] static bool PushFartherWithin(DepthStack& stack, NodeView& nodes, const Measure& m,
                                                       const Node& node, double cut, int64_t& nearerChild) {
    // Selects, not arrays indexed by which is nearer: those would go
    // through memory.
    const int64_t child0 = node.child[0];
    const int64_t child1 = node.child[1];
    double key0 = 0.0;
    double key1 = 0.0;
    const bool ok0 = NodeKey<kAbs>(m, *nodes.At(child0), key0);
    const bool ok1 = NodeKey<kAbs>(m, *nodes.At(child1), key1);
    const bool second = ok1 && (!ok0 || key1 < key0);
    const int64_t near = second ? child1 : child0;
    const int64_t far = second ? child0 : child1;
    const double nearKey = second ? key1 : key0;
    const double farKey = second ? key0 : key1;
    const bool nearOk = second ? ok1 : ok0;
    const bool farOk = second ? ok0 : ok1;
    if (!stack.Room(2)) return false;
    int64_t keyBits;
    std::memcpy(&keyBits, &farKey, 8);
    stack.data[stack.count] = far;
    stack.data[stack.count + 1] = keyBits;
    stack.count += 2 * static_cast<uint32_t>(farOk & !(farKey > cut));
    nearerChild = nearOk && !(nearKey > cut) ? near : -1;
    return true;
  }

  static bool PushNode(DepthStack& stack, int64_t index, double key) {
    if (!stack.Room(2)) return false;
    int64_t bits;
    std::memcpy(&bits, &key, 8);
    stack.data[stack.count++] = index;
    stack.data[stack.count++] = bits;
    return true;
  }

  // An upper bound of the keep-th smallest distance of the query: the
  // largest distance of `keep` distinct records the search would accept,
  // taken from the records the last query kept (a grid's next node shares
  // most of them) and their points. Infinity when those are too few, or one
  // of them is out of the tree's finite records, left out, or at a NaN
  // distance. Nodes and records beyond the bound cannot hold any of the keep
  // nearest records, so leaving them out changes nothing the search keeps.
  template <int kAbs>
  static double SeedBound(const Tree& tree, Pos& pos, const Measure& m, int32_t keep) {
    const auto& last = pos.extra.lastNearest;
    if (last.count < static_cast<uint32_t>(keep)) return INFINITY;
    // A leave-one-out run leaves out a record the last query kept, most
    // often: found by its index before any record is read, and replaced by
    // the record the last query left out (distinct from those it kept).
    int32_t stand_in = -1;
    if (!pos.excludeByField && pos.excluded >= 0) {
      for (int32_t i = 0; i < keep; ++i)
        if (last.data[i].record == pos.excluded) stand_in = i;
      const int64_t other = pos.extra.lastExcluded;
      if (stand_in >= 0 && (other < 0 || other >= tree.finite_end || other == pos.excluded)) return INFINITY;
    }
    double bound = -INFINITY;
    if (stand_in < 0 && !pos.excludeByField) {
      // Every record's point is kept: the same tests, without a branch.
      const uint64_t end = static_cast<uint64_t>(tree.finite_end);
      bool out = false;
      int32_t i = 0;
#if defined(__SSE2__)
      if constexpr (nDim == 2) {
        // Two records at a time, x and y each in a pair: each lane the
        // arithmetic of MeasuredDistance (the largest of the distances
        // does not depend on the order they are compared in).
        const __m128d cx = _mm_set1_pd(m.centre[0]);
        const __m128d cy = _mm_set1_pd(m.centre[1]);
        const __m128d s = _mm_set1_pd(m.scale);
        __m128d largest = _mm_set1_pd(-INFINITY);
        __m128d unordered = _mm_setzero_pd();
        for (; i + 2 <= keep; i += 2) {
          const share_ns::NearestKept<nDim>& a = last.data[i];
          const share_ns::NearestKept<nDim>& b = last.data[i + 1];
          out |= (static_cast<uint64_t>(a.record) >= end) | (static_cast<uint64_t>(b.record) >= end);
          const __m128d d = TwoDistances<kAbs>(m, _mm_loadu_pd(a.point), _mm_loadu_pd(b.point), cx, cy, s);
          unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(d, d));
          largest = _mm_max_pd(d, largest);
        }
        out |= _mm_movemask_pd(unordered) != 0;
        const double low = _mm_cvtsd_f64(largest);
        const double high = _mm_cvtsd_f64(_mm_unpackhi_pd(largest, largest));
        bound = high > low ? high : low;
      }
#endif
      for (; i < keep; ++i) {
        const share_ns::NearestKept<nDim>& kept = last.data[i];
        out |= static_cast<uint64_t>(kept.record) >= end;
        double points[nRec][nDim];
        for (int k = 0; k < nDim; ++k) points[0][k] = kept.point[k];
        double offsets[nDim];
        const double d = MeasuredDistance<true, kAbs>(m, points, offsets);
        out |= std::isnan(d);
        bound = d > bound ? d : bound;
      }
      return out ? INFINITY : bound;
    }
    for (int32_t i = 0; i < keep; ++i) {
      const share_ns::NearestKept<nDim>& kept = last.data[i];
      const int64_t r = kept.record;
      if (r < 0 || r >= tree.finite_end || (pos.excludeByField && Excluded(tree, pos, r))) return INFINITY;
      double points[nRec][nDim];
      if (i == stand_in) {
        ReadPoints(tree, pos, pos.extra.lastExcluded, points);
      } else {
        for (int k = 0; k < nDim; ++k) points[0][k] = kept.point[k];
      }
      double offsets[nDim];
      const double d = MeasuredDistance<true, kAbs>(m, points, offsets);
      if (std::isnan(d)) return INFINITY;
      if (d > bound) bound = d;
    }
    return bound;
  }

  // A bound of the kind SeedBound gives, from the reach the last large search left
  // (see NearestReach) and no record: every record within r of the old
  // centre lies within r plus the centres' distance of the new one. Its
  // records are distinct and were accepted, so they are accepted again;
  // a query that leaves a record out counts on the one more within
  // `beyond`. The margin covers the rounding of the distances summed here
  // and of those measured (a few units in the last place relative, and
  // absolute ones near the subnormal range) many times over. Infinity when
  // the reach is of too few records or of other distances, or for records
  // left out by a field value (any number of them).
  template <int kAbs>
  static double ReachBound(const Pos& pos, const Measure& m, int32_t keep) {
    const share_ns::NearestReach<nDim>& reach = pos.extra.reach;
    const bool absolute = AbsoluteSum<kAbs>(m);
    if (pos.excludeByField || reach.within < static_cast<uint32_t>(keep) || !(reach.scale == m.scale) ||
        reach.absolute != absolute)
      return INFINITY;
    const double radius = pos.excluded >= 0 ? reach.beyond : reach.distance;
    double shift = 0.0;
    for (int k = 0; k < nDim; ++k) {
      const double term = (m.centre[k] - reach.centre[k]) * m.scale;
      shift += absolute ? std::fabs(term) : term * term;
    }
    double bound;
    if (absolute) {
      bound = radius + shift;
    } else {
      const double root = std::sqrt(radius) + std::sqrt(shift);
      bound = root * root;
    }
    constexpr double kMargin = 1.0 + 0x1p-40;
    constexpr double kFloor = 1e-300;
    bound = bound * kMargin + kFloor;
    return bound < INFINITY ? bound : INFINITY;
  }

  // Remembers the reach of a large search: the first `within` of sorted
  // (ascending) and the distance beyond them.
  static void KeepReach(Pos& pos, const Measure& m, bool absolute, const Entry* sorted, uint32_t within,
                        double beyond) {
    share_ns::NearestReach<nDim>& reach = pos.extra.reach;
    reach.within = within;
    if (within == 0) return;
    reach.absolute = absolute;
    reach.distance = sorted[within - 1].distance;
    reach.beyond = beyond;
    reach.scale = m.scale;
    for (int k = 0; k < nDim; ++k) reach.centre[k] = m.centre[k];
  }

  // The circle distance of a node as NodeDistance measures it for a
  // nearest-first circle (the same arithmetic over the query's locals);
  // false for an empty box or a NaN distance.
  template <int kAbs>
  static bool NodeKey(const Measure& m, const Node& node, double& key) {
    if (EmptyBox(node)) return false;
    Box box;
    ToDouble(node.box, box);
#if defined(__SSE2__)
    if constexpr (nDim == 2) {
      // As below, both axes in one pair and without a branch (which side
      // lies beyond the centre is what the search cannot predict): each
      // lane keeps the low side's term, else the high side's, else +0, and
      // the sum from zero of two parts that are never -0 is their sum.
      // Written with the instructions themselves: the compilers' own
      // vector selects fall back to scalar moves on this processor level.
      const __m128d c = _mm_loadu_pd(m.centre);
      const __m128d s = _mm_set1_pd(m.scale);
      const __m128d lo = _mm_loadu_pd(box[0]);
      const __m128d hi = _mm_loadu_pd(box[1]);
      const __m128d useLo = _mm_cmpgt_pd(lo, c);
      const __m128d useHi = _mm_andnot_pd(useLo, _mm_cmpgt_pd(c, hi));
      __m128d term = _mm_or_pd(_mm_and_pd(useLo, _mm_mul_pd(_mm_sub_pd(lo, c), s)),
                               _mm_and_pd(useHi, _mm_mul_pd(_mm_sub_pd(hi, c), s)));
      if (AbsoluteSum<kAbs>(m)) {
        term = _mm_andnot_pd(_mm_set1_pd(-0.0), term);
      } else {
        term = _mm_mul_pd(term, term);
      }
      key = _mm_cvtsd_f64(_mm_add_sd(term, _mm_unpackhi_pd(term, term)));
      return !std::isnan(key);
    }
#endif
    double sum = 0.0;
    for (int k = 0; k < nDim; ++k) {
      const double c = m.centre[k];
      double term = 0.0;
      if (box[0][k] > c) {
        term = (box[0][k] - c) * m.scale;
      } else if (c > box[1][k]) {
        term = (box[1][k] - c) * m.scale;
      }
      sum += AbsoluteSum<kAbs>(m) ? std::fabs(term) : term * term;
    }
    key = sum;
    return !std::isnan(sum);
  }

  // Whether every record outside the node's box is farther than bound from
  // the centre (or at a NaN distance), so that a search bounded by it needs
  // no record outside the node. A record beyond a face has an offset on that
  // axis at least the face's (rounding is monotone) and the distance sums
  // non-negative parts, so each face's part above the bound is enough.
  template <int kAbs>
  static bool HoldsWithin(const Measure& m, const Node& node, double bound) {
    if (EmptyBox(node)) return false;
    Box box;
    ToDouble(node.box, box);
    for (int k = 0; k < nDim; ++k) {
      const double below = box[0][k] - m.centre[k];
      const double above = box[1][k] - m.centre[k];
      if (!(below < 0.0 && above > 0.0)) return false;
      const double tb = below * m.scale;
      const double ta = above * m.scale;
      const double pb = AbsoluteSum<kAbs>(m) ? std::fabs(tb) : tb * tb;
      const double pa = AbsoluteSum<kAbs>(m) ? std::fabs(ta) : ta * ta;
      if (!(pb > bound && pa > bound)) return false;
    }
    return true;
  }

  // The deepest node that holds every record within bound (see HoldsWithin),
  // found from the path the last search kept: up while its end does not hold
  // them, then down while a child does. index and key: the root and its
  // key, replaced by that node and its key when it lies below the root.
  template <int kAbs>
  static void StartWithin(Pos& pos, NodeView& nodes, const Measure& m, double bound, int64_t& index, double& key) {
    share_ns::NearestStart& path = pos.extra.start;
    if (!(bound < INFINITY)) return;
    if (path.depth == 0) {
      path.node[0] = index;
      path.depth = 1;
    }
    while (path.depth > 1 && !HoldsWithin<kAbs>(m, *nodes.At(path.node[path.depth - 1]), bound))
      --path.depth;
    while (path.depth < share_ns::NearestStart::kDepth) {
      const Node* node = nodes.At(path.node[path.depth - 1]);
      if (node->IsLeaf()) break;
      // Only what is needed of the node: reading a child may move the window.
      const int64_t children[2] = {node->child[0], node->child[1]};
      int64_t inner = -1;
      for (const int64_t child : children) {
        if (HoldsWithin<kAbs>(m, *nodes.At(child), bound)) {
          inner = child;
          break;
        }
      }
      if (inner < 0) break;
      path.node[path.depth++] = inner;
    }
    if (path.depth == 1) return;
    const int64_t start = path.node[path.depth - 1];
    double startKey;
    if (!NodeKey<kAbs>(m, *nodes.At(start), startKey)) return;
    index = start;
    key = startKey;
  }

  // False when the first count + 1 distances are not all different (or
  // memory is short): the queue is then left as it was. The best records are
  // kept sorted as distances and slots; a record's index and offsets stay in
  // its slot (a record pushed out leaves its slot to the next one), so the
  // sorting moves neither and the records handed out are not read again.
  static bool AnswerAhead(const Tree& tree, Pos& pos) {
    // Each loop compiled for one form of the distance sum.
    if (pos.count > kAheadLimit)
      return pos.absoluteSum ? AnswerAheadLarge<1>(tree, pos) : AnswerAheadLarge<0>(tree, pos);
    return pos.absoluteSum ? AnswerAheadSmall<1>(tree, pos) : AnswerAheadSmall<0>(tree, pos);
  }

  template <int kAbs>
  static bool AnswerAheadSmall(const Tree& tree, Pos& pos) {
    const int32_t k = pos.count;
    const int32_t keep = k + 1;
    // The sorted list moves 16-byte pairs; a record and its offsets stay in
    // their slot. best[0] and best[-1] are sentinels below every distance
    // (none of those taken is NaN), the list starts at best[1].
    struct Best {
      double distance;
      int64_t slot;
    };
    Best list[kAheadLimit + 4];
    Best* const best = list + 1;
    list[0] = list[1] = Best{-INFINITY, 0};
    // Into the sorted list (at: one past its end, or its last entry, which
    // leaves it), after those of equal distance.
    const auto insert = [](Best* at, double d, int64_t slot) __attribute__((always_inline)) {
      // Two places a step, then the last one without a branch (when d
      // does not go below at[-1], the copy is overwritten by d itself).
      for (; d < at[-2].distance; at -= 2) {
        at[0] = at[-1];
        at[-1] = at[-2];
      }
      at[0] = at[-1];
      at -= d < at[-1].distance;
      *at = Best{d, slot};
    };
    // The first records found take slots 0, 1, ... in turn and are sorted
    // into the list at once when the keep-th comes (with the rest of its
    // leaf, see fillList) or the search ends: each one's place is the count
    // of those below it, found without a branch. Distances that are equal
    // share a count; the list is then sorted one insertion at a time. Either
    // way it is the list the insertions in turn would give, without a branch
    // that only the distances decide for each of them. Slots for a full list
    // and one leaf's records more.
    constexpr int32_t kSlots = kAheadLimit + 1 + static_cast<int32_t>(kLeafRun);
    static_assert(kSlots <= kMaxDistancePlaces);
    double firstDistance[kSlots];
    const auto sortFirst = [&](int32_t n) {
      int32_t places[kSlots];
      const int32_t sum = DistancePlaces(firstDistance, n, places);
      if (sum == n * (n - 1) / 2) {
        for (int32_t i = 0; i < n; ++i) best[1 + places[i]] = Best{firstDistance[i], i};
      } else {
        for (int32_t i = 0; i < n; ++i) insert(best + 1 + i, firstDistance[i], i);
      }
    };
    int64_t slotRecord[kSlots];
    double slotOffsets[kSlots][nDim];
    double slotPoints[kSlots][nDim];
    int32_t found = 0;
    const Measure m = MeasureOf(pos);
    const int64_t size = tree.record_size;
    const Exclusion exclusion(tree, pos);
    const double bound = SeedBound<kAbs>(tree, pos, m, keep);
    // Nodes farther than cut hold none of the keep best: the bound until
    // keep records are found, then the worst of them (never above the bound).
    double cut = bound;
    // The leaf that brings the keep-th record may bring more: all n found
    // so far have slots, in the order they came. With all their distances
    // different the list is their nearest keep, placed by counting (those
    // beyond go to one place past the list); else the first keep are sorted
    // and the others go in one at a time, each against the worst kept then,
    // as the search takes them.
    const auto fillList = [&](int32_t n) {
      int32_t places[kSlots];
      if (DistancePlaces(firstDistance, n, places) == n * (n - 1) / 2) {
        for (int32_t i = 0; i < n; ++i) {
          const int32_t at = places[i] < keep ? places[i] : keep;
          best[1 + at] = Best{firstDistance[i], i};
        }
      } else {
        for (int32_t i = 0; i < keep; ++i) insert(best + 1 + i, firstDistance[i], i);
        for (int32_t i = keep; i < n; ++i)
          if (firstDistance[i] < best[keep].distance) insert(best + keep, firstDistance[i], i);
      }
      found = keep;
      cut = best[keep].distance;
    };

    int64_t startIndex = ~pos.queue.data[0].tag;
    double startKey = pos.queue.data[0].distance;
    NodeView nodes(pos.extra.nodes);
    StartWithin<kAbs>(pos, nodes, m, bound, startIndex, startKey);
    DepthStack stack(pos.nodeStack);
    if (!PushNode(stack, startIndex, startKey)) return false;
    while (stack.count > 0) {
      double key;
      const int64_t index = PopNode(stack, key);
      if (key > cut) continue;
      // Down to a leaf, nearer child first.
      const Node* node = nodes.At(index);
      while (!node->IsLeaf()) {
        int64_t nearer;
        if (!PushFartherWithin<kAbs>(stack, nodes, m, *node, cut, nearer)) return false;
        if (nearer < 0) break;
        node = nodes.At(nearer);
      }
      if (!node->IsLeaf()) continue;
      const int64_t first = node->first;
      const int64_t end = node->end;
      // A record within the cut: taken when still among the best.
      const auto take = [&](int64_t r, double d, const double* offsets, const double (&points)[nRec][nDim])
                            __attribute__((always_inline)) {
        if (found == keep) {
          // Equal to the worst kept: the one found first stays.
          if (!(d < cut)) return;
        } else if (std::isnan(d) || d > bound) {
          return;
        }
        int64_t slot;
        if (found < keep) {
          slot = found++;
          firstDistance[slot] = d;
          if (found == keep) sortFirst(keep);
        } else {
          slot = best[keep].slot;
          insert(best + keep, d, slot);
        }
        slotRecord[slot] = r;
        for (int c = 0; c < nDim; ++c) slotOffsets[slot][c] = offsets[c];
        for (int c = 0; c < nDim; ++c) slotPoints[slot][c] = points[0][c];
        if (found == keep) cut = best[keep].distance;
      };
      const char* block = LeafBlock(pos, first, end, size);
      if (block != nullptr && !exclusion.byField && end - first <= kLeafRun) {
        // The leaf's bytes in place: every distance first, in a loop without
        // a branch, then only the records within the cut at the leaf's start
        // (the cut only falls; the left-out record known by its index).
        const int32_t n = static_cast<int32_t>(end - first);
        double distances[kLeafRun];
        uint64_t within = 0;
        int32_t i = 0;
#if defined(__SSE2__)
        if constexpr (nDim == 2 && std::is_same_v<T, double>) {
          // Two records at a time, x and y each in a pair: each lane the
          // scalar subtraction, product and sum of MeasuredDistance.
          const __m128d cx = _mm_set1_pd(m.centre[0]);
          const __m128d cy = _mm_set1_pd(m.centre[1]);
          const __m128d s = _mm_set1_pd(m.scale);
          const __m128d limit = _mm_set1_pd(cut);
          for (; i + 2 <= n; i += 2) {
            const __m128d p0 = _mm_loadu_pd(reinterpret_cast<const double*>(block + i * size));
            const __m128d p1 = _mm_loadu_pd(reinterpret_cast<const double*>(block + (i + 1) * size));
            const __m128d d = TwoDistances<kAbs>(m, p0, p1, cx, cy, s);
            _mm_storeu_pd(distances + i, d);
            within |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmple_pd(d, limit))) << i;
          }
        }
#endif
        for (; i < n; ++i) {
          double points[nRec][nDim];
          ToPoints(block + i * size, points);
          double offsets[nDim];
          distances[i] = MeasuredDistance<true, kAbs>(m, points, offsets);
          within |= static_cast<uint64_t>(distances[i] <= cut) << i;
        }
        if (exclusion.excluded >= first && exclusion.excluded < end)
          within &= ~(uint64_t{1} << (exclusion.excluded - first));
        if (found < keep) {
          // Filling the list (the cut is the bound): every record within
          // takes the next slot, without the test of each against the list.
          for (; within != 0; within &= within - 1) {
            const int32_t j = __builtin_ctzll(within);
            double points[nRec][nDim];
            ToPoints(block + j * size, points);
            const int32_t slot = found++;
            firstDistance[slot] = distances[j];
            slotRecord[slot] = first + j;
            for (int c = 0; c < nDim; ++c) slotOffsets[slot][c] = (points[0][c] - m.centre[c]) * m.scale;
            for (int c = 0; c < nDim; ++c) slotPoints[slot][c] = points[0][c];
          }
          if (found >= keep) fillList(found);
          continue;
        }
        for (; within != 0; within &= within - 1) {
          const int32_t j = __builtin_ctzll(within);
          double points[nRec][nDim];
          ToPoints(block + j * size, points);
          // The offsets again, only for the records looked at (the same
          // arithmetic as the distances').
          double offsets[nDim];
          for (int c = 0; c < nDim; ++c) offsets[c] = (points[0][c] - m.centre[c]) * m.scale;
          take(first + j, distances[j], offsets, points);
        }
        continue;
      }
      for (int64_t r = first; r < end; ++r) {
        double points[nRec][nDim];
        if (!LeafPoints(tree, pos, exclusion, block, first, size, r, points)) continue;
        double offsets[nDim] = {};
        const double d = MeasuredDistance<true, kAbs>(m, points, offsets);
        take(r, d, offsets, points);
      }
    }
    if (found < keep) sortFirst(found);
    // One pass over the list: the records kept, for the bound of the next
    // query, whether two distances are equal, and the answer in the queue.
    // The queue's root is put back when the heap has to go on.
    auto& last = pos.extra.lastNearest;
    last.count = 0;
    pos.extra.lastExcluded = pos.excludeByField ? -1 : pos.excluded;
    const bool keepList = found > 0 && last.Reserve(static_cast<uint32_t>(found));
    const int32_t n = found < k ? found : k;
    const Entry root = pos.queue.data[0];
    if (!pos.queue.Reserve(static_cast<uint32_t>(found > 0 ? found : 1))) return false;
    Entry* const out = pos.queue.data;
    // The sentinel lies below every distance taken.
    bool equal = false;
    for (int32_t i = 1; i <= found; ++i) {
      const int64_t slot = best[i].slot;
      equal |= !(best[i - 1].distance < best[i].distance);
      Entry& entry = out[i - 1];
      entry.distance = best[i].distance;
      for (int c = 0; c < nDim; ++c) entry.offset[c] = slotOffsets[slot][c];
      entry.tag = slotRecord[slot];
      if (keepList) {
        last.data[i - 1].record = slotRecord[slot];
        for (int c = 0; c < nDim; ++c) last.data[i - 1].point[c] = slotPoints[slot][c];
      }
    }
    if (keepList) last.count = static_cast<uint32_t>(found);
    if (equal) {
      out[0] = root;
      return false;
    }
    pos.queue.count = static_cast<uint32_t>(n);
    share_ns::NearestAhead& a = pos.extra.ahead;
    a.state = share_ns::NearestAhead::kActive;
    a.exhausted = found <= k || best[k + 1].distance > pos.limit;
    a.next = 0;
    a.end = n;
    a.count = k;
    return true;
  }

  // Room in front of the gathered records for the records of the last
  // bucket SortNearest takes beyond the best.
  static constexpr uint32_t kSortSlack = 64;

  // The best nearest of the found gathered records (no NaN among them, lo
  // and hi the least and the largest of their distances), sorted by
  // distance into out (room for best + kSortSlack entries), by buckets of
  // equal width over their distances (distances that differ keep their
  // order from bucket to bucket) and an insertion sort within the buckets.
  // False, with nothing done, when the distances do not spread over the
  // buckets (a bucket too full, or equal or infinite bounds). beyond: the
  // next distance after the best (infinity when none follows).
  static bool SortNearest(Pos& pos, const Entry* gathered, uint32_t found, uint32_t best, double lo, double hi,
                          Entry* out, double& beyond) {
    beyond = INFINITY;
    if (best == 0) return true;
    const uint32_t buckets = best;
    const double scale = static_cast<double>(buckets) / (hi - lo);
    if (!(scale < INFINITY) || !(scale > 0.0)) return false;
    auto bucket = [lo, scale, buckets](double d) {
      const double b = (d - lo) * scale;
      return b < static_cast<double>(buckets - 1) ? static_cast<uint32_t>(b) : buckets - 1;
    };
    // The bucket counts, then each record's bucket.
    auto& scratch = pos.nodeStack;
    if (!scratch.Reserve(buckets + found)) return false;
    int64_t* const start = scratch.data;
    int64_t* const bin = scratch.data + buckets;
    std::fill(start, start + buckets, int64_t{0});
    for (uint32_t i = 0; i < found; ++i) {
      const uint32_t b = bucket(gathered[i].distance);
      bin[i] = b;
      ++start[b];
    }
    // The buckets that hold the best, and where each starts in out.
    constexpr int64_t kFullBucket = 32;
    int64_t taken = 0;
    int64_t last = 0;
    for (;; ++last) {
      const int64_t c = start[last];
      if (c > kFullBucket) return false;
      start[last] = taken;
      taken += c;
      if (taken >= static_cast<int64_t>(best)) break;
    }
    if (taken > static_cast<int64_t>(best + kSortSlack)) return false;
    // The records of later buckets are farther than all taken.
    double next = INFINITY;
    for (uint32_t i = 0; i < found; ++i) {
      const int64_t b = bin[i];
      if (b <= last) {
        out[start[b]++] = gathered[i];
      } else if (gathered[i].distance < next) {
        next = gathered[i].distance;
      }
    }
    for (int64_t i = 1; i < taken; ++i) {
      if (!(out[i].distance < out[i - 1].distance)) continue;
      const Entry e = out[i];
      int64_t j = i;
      for (; j > 0 && e.distance < out[j - 1].distance; --j) out[j] = out[j - 1];
      out[j] = e;
    }
    beyond = taken > static_cast<int64_t>(best) ? out[best].distance : next;
    return true;
  }

  // AnswerAhead for counts above kAheadLimit: the same search, acceptance and
  // pruning, without a sorted list. Records within the cut gather in the
  // queue's buffer behind room for the answer; when twice the count + 1 have
  // gathered, a selection keeps the count + 1 nearest and the cut becomes
  // their farthest. At the end the count + 1 nearest are selected, sorted
  // and moved to the front. Which of equal distances a selection keeps is
  // its own, but only when the first count + 1 distances are not all
  // different, and then the query goes on through the node heap: its root
  // is put back as the queue's only entry.
  template <int kAbs>
  static bool AnswerAheadLarge(const Tree& tree, Pos& pos) {
    const int32_t k = pos.count;
    const uint32_t keep = static_cast<uint32_t>(k) + 1;
    const uint32_t room = keep + keep / 2;
    const Entry root = pos.queue.data[0];
    if (!pos.queue.Reserve(keep + kSortSlack + room)) return false;
    Entry* const gathered = pos.queue.data + keep + kSortSlack;
    uint32_t found = 0;
    const Measure m = MeasureOf(pos);
    const int64_t size = tree.record_size;
    const Exclusion exclusion(tree, pos);
    double bound = ReachBound<kAbs>(pos, m, static_cast<int32_t>(keep));
    if (bound == INFINITY) bound = SeedBound<kAbs>(tree, pos, m, static_cast<int32_t>(keep));
    double cut = bound;
    bool full = false;  // keep records within the cut are known
    // The least and the largest distance gathered, for the sort.
    double lo = INFINITY, hi = -INFINITY;
    auto by_distance = [](const Entry& x, const Entry& y) { return x.distance < y.distance; };
    auto give_up = [&pos, &root]() {
      pos.queue.data[0] = root;
      pos.queue.count = 1;
      return false;
    };

    NodeView nodes(pos.extra.nodes);
    DepthStack stack(pos.nodeStack);
    if (!PushNode(stack, ~root.tag, root.distance)) return give_up();
    while (stack.count > 0) {
      double key;
      const int64_t index = PopNode(stack, key);
      if (key > cut) continue;
      // Down to a leaf, nearer child first.
      const Node* node = nodes.At(index);
      while (!node->IsLeaf()) {
        int64_t nearer;
        if (!PushFartherWithin<kAbs>(stack, nodes, m, *node, cut, nearer)) return give_up();
        if (nearer < 0) break;
        node = nodes.At(nearer);
      }
      if (!node->IsLeaf()) continue;
      const int64_t first = node->first;
      const int64_t end = node->end;
      const auto gather = [&](int64_t r, const double (&points)[nRec][nDim]) __attribute__((always_inline)) {
        Entry& entry = gathered[found];
        entry.distance = MeasuredDistance<true, kAbs>(m, points, entry.offset);
        if (full) {
          if (!(entry.distance < cut)) return;
        } else if (std::isnan(entry.distance) || entry.distance > bound) {
          return;
        }
        entry.tag = r;
        lo = entry.distance < lo ? entry.distance : lo;
        hi = entry.distance > hi ? entry.distance : hi;
        if (++found == room) {
          std::nth_element(gathered, gathered + (keep - 1), gathered + room, by_distance);
          found = keep;
          full = true;
          cut = gathered[keep - 1].distance;
          hi = cut;  // the largest of the keep kept; the least stays among them
        }
      };
      const char* block = LeafBlock(pos, first, end, size);
      if (block != nullptr && !exclusion.byField) {
        // The leaf's bytes in place, the left-out record known by its index.
        const char* record = block;
        for (int64_t r = first; r < end; ++r, record += size) {
          if (r == exclusion.excluded) continue;
          double points[nRec][nDim];
          ToPoints(record, points);
          gather(r, points);
        }
      } else {
        for (int64_t r = first; r < end; ++r) {
          double points[nRec][nDim];
          if (LeafPoints(tree, pos, exclusion, block, first, size, r, points)) gather(r, points);
        }
      }
    }
    const uint32_t best = found < keep ? found : keep;
    Entry* const sorted = pos.queue.data;
    double beyond;
    if (!SortNearest(pos, gathered, found, best, lo, hi, sorted, beyond)) {
      if (found > keep) std::nth_element(gathered, gathered + (keep - 1), gathered + found, by_distance);
      beyond = INFINITY;
      for (uint32_t i = keep; i < found; ++i) beyond = gathered[i].distance < beyond ? gathered[i].distance : beyond;
      std::sort(gathered, gathered + best, by_distance);
      std::memmove(static_cast<void*>(sorted), gathered, sizeof(Entry) * best);
    }
    // The next query is bounded by the reach; the kept records' list is
    // for the small searches, which keep their own.
    KeepReach(pos, m, AbsoluteSum<kAbs>(m), sorted, best, beyond);
    pos.extra.lastNearest.count = 0;
    for (uint32_t i = 1; i < best; ++i)
      if (!(sorted[i - 1].distance < sorted[i].distance)) return give_up();
    const uint32_t n = best < keep ? best : static_cast<uint32_t>(k);
    pos.queue.count = n;
    share_ns::NearestAhead& a = pos.extra.ahead;
    a.state = share_ns::NearestAhead::kActive;
    a.exhausted = best <= static_cast<uint32_t>(k) || sorted[k].distance > pos.limit;
    a.next = 0;
    a.end = static_cast<int32_t>(n);
    a.count = k;
    return true;
  }

  // ---- unsorted kinds ------------------------------------------------------------

  enum NodeTest { kRejected, kPartial, kContained };

  template <int kKind>
  static NodeTest TestNode(const Pos& pos, const Node& node) {
    if (EmptyBox(node)) return kRejected;
    Box box;
    ToDouble(node.box, box);
    if constexpr (kKind == Query::Box) {
      bool contained = true;
      for (int k = 0; k < nDim; ++k) {
        const double qmin = pos.parameters[k];
        const double qmax = pos.parameters[nDim + k];
        if (box[0][k] >= qmax || qmin > box[1][k]) return kRejected;
        contained = contained && qmin <= box[0][k] && box[1][k] < qmax;
      }
      return contained ? kContained : kPartial;
    } else if constexpr (kKind == Query::Circle) {
      double offsets[nDim];
      if (!(BoxDistance(pos, box, offsets) <= pos.limit)) return kRejected;
      const double far =
          share_ns::query_geometry::FarthestCornerDistance2<nDim>(box, pos.centre, pos.parameters[1], pos.absoluteSum);
      return pos.limit >= far ? kContained : kPartial;
    } else if constexpr (kKind == Query::Ellipse) {
      if (!(EllipseBoxDistance(pos, box) * kNodeMargin <= pos.limit)) return kRejected;
      double far = 0.0;
      for (int corner = 0; corner < 4; ++corner) {
        const double p[2] = {box[corner & 1][0], box[corner >> 1][1]};
        double t[2];
        const double d = EllipsePointDistance(pos, p, t);
        if (!(d <= far)) far = d;
      }
      return pos.limit >= far ? kContained : kPartial;
    } else {
      for (int k = 0; k < nDim; ++k) {
        const double p = pos.parameters[k];
        if (box[0][k] > p || p > box[1][k]) return kRejected;
      }
      return kPartial;
    }
  }

  template <int kKind>
  static bool TestRecord(const Pos& pos, const double (&points)[nRec][nDim], double& d, double* offsets) {
    if constexpr (kKind == Query::Box || kKind == Query::AtPoint) {
      d = 0.0;
      for (int k = 0; k < nDim; ++k) offsets[k] = 0.0;
      for (int k = 0; k < nDim; ++k) {
        if constexpr (kKind == Query::Box) {
          const double qmin = pos.parameters[k];
          const double qmax = pos.parameters[nDim + k];
          if constexpr (nRec == 1) {
            if (!(qmin <= points[0][k] && points[0][k] < qmax)) return false;
          } else {
            const double lo = points[0][k] < points[1][k] ? points[0][k] : points[1][k];
            const double hi = points[0][k] < points[1][k] ? points[1][k] : points[0][k];
            if (!(lo < qmax && qmin <= hi)) return false;
          }
        } else {
          const double p = pos.parameters[k];
          if constexpr (nRec == 1) {
            if (!(points[0][k] == p)) return false;
          } else {
            const double lo = points[0][k] < points[1][k] ? points[0][k] : points[1][k];
            const double hi = points[0][k] < points[1][k] ? points[1][k] : points[0][k];
            if (!(lo <= p && p <= hi)) return false;
          }
        }
      }
      return true;
    } else if constexpr (kKind == Query::Circle) {
      if constexpr (nRec == 1) {
        d = PointDistance(pos, points[0], offsets);
      } else {
        Box box;
        RecordBox(points, box);
        d = BoxDistance(pos, box, offsets);
      }
      return d <= pos.limit;
    } else {
      for (int k = 0; k < nDim; ++k) offsets[k] = 0.0;
      if constexpr (nRec == 1) {
        d = EllipsePointDistance(pos, points[0], offsets);
      } else {
        Box box;
        RecordBox(points, box);
        d = EllipseBoxDistance(pos, box);
      }
      return d <= pos.limit;
    }
  }

  template <int kKind>
  static int64_t NextUnsorted(const Tree& tree, Pos& pos, double* distance, double* offsets) {
    double points[nRec][nDim];
    double d;
    double found[nDim];
    for (;;) {
      while (pos.inRange) {
        const int64_t r = pos.next++;
        if (pos.next >= pos.end) pos.inRange = false;
        if (Excluded(tree, pos, r)) continue;
        ReadPoints(tree, pos, r, points);
        if (!TestRecord<kKind>(pos, points, d, found)) continue;
        if (distance != nullptr) *distance = d;
        if (offsets != nullptr)
          for (int k = 0; k < nDim; ++k) offsets[k] = found[k];
        return r;
      }
      if (pos.nodeStack.count == 0) return -1;
      const int64_t index = pos.nodeStack.data[--pos.nodeStack.count];
      const Node node = *pos.extra.nodes.At(index);
      const NodeTest test = TestNode<kKind>(pos, node);
      if (test == kRejected) continue;
      if (test == kContained || node.IsLeaf()) {
        // A contained range stops where the non-finite records begin.
        pos.next = node.first;
        pos.end = node.end < tree.finite_end ? node.end : tree.finite_end;
        pos.inRange = pos.next < pos.end;
        continue;
      }
      if (!pos.nodeStack.Reserve(pos.nodeStack.count + 2)) return share_ns::kQueryError;
      pos.nodeStack.data[pos.nodeStack.count++] = node.child[1];
      pos.nodeStack.data[pos.nodeStack.count++] = node.child[0];
    }
  }
};

}  // namespace qe_ns
