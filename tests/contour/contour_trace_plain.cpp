// The plain search of a tile, kept as the reference the build's search is
// checked against: every step propagates the exact values over the whole
// tile, then traces the first crossing between exact nodes or refines the
// crossing farthest from them. Slow (the tile once per step) but short.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "contour/contour_tile.h"
#include "contour_trace_plain.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Edge = std::pair<uint32_t, uint32_t>;  // node indices, smaller first

// Both directions of an edge give one key, (7, 3) as well as (3, 7), which the lookups in
// doneEdges and the comparison with a trace's start rely on.
Edge MakeEdge(uint32_t p, uint32_t q) { return p < q ? Edge{p, q} : Edge{q, p}; }

// The level tests of one level.
struct Level {
  double value;
  bool nan;

  // At an ordinary level a node equal to the level is high and a NaN node is low, since value <=
  // NaN is false. At the NaN level that comparison could not hold for any value, so the NaN nodes
  // themselves are the high ones.
  bool High(double v) const { return nan ? std::isnan(v) : value <= v; }
  bool Crosses(double p, double q) const {
    if (High(p) == High(q)) return false;
    // At an ordinary level no line runs between NaN and an infinity, although High tells NaN from
    // +infinity. This exemption is what makes dead ends possible: at level 5 a cell with the
    // values 3, +infinity and NaN has just one crossing edge.
    if (!nan && ((std::isnan(p) && std::isinf(q)) || (std::isinf(p) && std::isnan(q)))) return false;
    return true;
  }
  // Whether the first node is the low end of a crossing edge.
  bool FirstIsLow(double p, double q) const {
    if (!std::isnan(p) && !std::isnan(q)) return p < q;
    if (!nan) return std::isnan(p) && std::isfinite(q) && value <= q;
    return std::isnan(q) && !std::isnan(p);
  }
  // The crossing point; symmetric in the two nodes, so neighbouring tiles and
  // both directions of a trace give the same bits.
  R8Point Point(const ContourNode& p, const ContourNode& q) const {
    const double vp = p.value, vq = q.value;
    const bool pn = std::isnan(vp), qn = std::isnan(vq);
    const R8Point middle{(p.x + q.x) * 0.5, p.b == q.b ? p.y : (p.y + q.y) * 0.5};
    if (!nan) {
      if (pn || qn) return middle;
      // Next to an infinite value no ratio can be formed, so the line passes through the finite
      // node. This puts a line beside an outer node, whose value Run sets to -infinity, exactly on
      // the finite neighbour.
      if (std::isinf(vp) && std::isfinite(vq)) return {q.x, q.y};
      if (std::isinf(vq) && std::isfinite(vp)) return {p.x, p.y};
    } else {
      if (pn && std::isfinite(vq)) return middle;
      if (qn && std::isfinite(vp)) return middle;
      if (pn) return {p.x, p.y};
      if (qn) return {q.x, q.y};
    }
    // Each node is weighted by the other one's distance from the level: values 0 and 10 at level
    // 2.5 give weights 7.5 and 2.5, a point a quarter of the way from p to q. The weights cannot
    // both be zero on a crossing edge, as two nodes equal to the level are both high.
    const double wp = std::fabs(vq - value), wq = std::fabs(vp - value);
    const double x = (p.x * wp + q.x * wq) / (wp + wq);
    const double y = p.b == q.b ? p.y : (p.y * wp + q.y * wq) / (wp + wq);
    return {x, y};
  }
};

// How a walk ended: kBorder and kMet are the normal ends of an open line, kDeadEnd found no second
// crossing in a cell, and kNoCell found no cell on the side it was heading for.
enum class Walk { kNoCell, kDeadEnd, kClosed, kBorder, kMet, kError };

// Contours one tile, a triangular grid whose row b holds the nodes a = 0..b. Run makes the seed
// values exact, then for each level alternates NextStep with a trace or an evaluation until
// neither is left, and finally clips or assembles the result in the tile. Values made exact for
// one level are kept for the later ones.
class TileContourer {
 public:
  explicit TileContourer(ContourTile& tile)
      : tile_(tile), grid_(*tile.nodes), rows_(grid_.rows), up_(tile.apex.second < tile.left.second) {
    // The propagation visits every node's neighbours once per step: listed
    // once, in the fixed order.
    neighbours_.resize(grid_.count);
    for (uint32_t k = 0; k < grid_.count; ++k) {
      NeighbourList& list = neighbours_[k];
      list.count = static_cast<uint32_t>(Neighbours(grid_.nodes[k], list.index));
    }
  }

  int Run();

 private:
  // Neighbours of a node in the fixed order; returns their count.
  int Neighbours(const ContourNode& n, uint32_t out[6]) const {
    const uint32_t a = n.a, b = n.b;
    int k = 0;
    if (a >= 1 && b >= 1) out[k++] = ContourNodeGrid::Index(a - 1, b - 1);
    if (b >= 1 && a + 1 <= b) out[k++] = ContourNodeGrid::Index(a, b - 1);
    if (a >= 1) out[k++] = ContourNodeGrid::Index(a - 1, b);
    if (a + 1 <= b) out[k++] = ContourNodeGrid::Index(a + 1, b);
    if (b + 1 < rows_) {
      out[k++] = ContourNodeGrid::Index(a, b + 1);
      out[k++] = ContourNodeGrid::Index(a + 1, b + 1);
    }
    return k;
  }
  bool Exact(uint32_t k) const { return (grid_.nodes[k].flags & kNodeExact) != 0; }
  bool OnBorder(const Edge& e) const {
    const ContourNode& p = grid_.nodes[e.first];
    const ContourNode& q = grid_.nodes[e.second];
    // The three sides of the triangle are a = 0, a = b and the last row; both ends must lie on the
    // same one.
    return (p.a == 0 && q.a == 0) || (p.a == p.b && q.a == q.b) || (p.b + 1 == rows_ && q.b + 1 == rows_);
  }
  bool Cancelled() const { return IsFlagRaised(tile_.cancel); }

  int ContourLevel(uint32_t k);
  void ResetPropagation();
  // 0 with *trace or *refine set (or neither: no step), or 25.
  int NextStep(Edge* trace, bool* has_trace, Edge* refine, bool* has_refine);
  int Refine(const Edge& pair);
  int Trace(uint32_t p, uint32_t q);
  Walk WalkFrom(const Edge& start, bool backward, ContourPolyline& out, int* error);
  // The third node of the cell across the edge, or false when there is none.
  bool NextCell(const Edge& e, bool backward, uint32_t* third) const;
  void ClipLines();
  void AssembleClassRings();
  bool InsideClip() const;

  ContourTile& tile_;
  ContourNodeGrid& grid_;
  const uint32_t rows_;
  const bool up_;
  Level level_{0.0, false};
  std::vector<uint32_t> queue_;
  struct NeighbourList {
    uint32_t index[6];
    uint32_t count;
  };
  std::vector<NeighbourList> neighbours_;
};

int TileContourer::Run() {
  tile_.outerRingCount = 0;
  for (uint32_t b = 0; b < rows_; ++b) {
    for (uint32_t a = 0; a <= b; ++a) {
      if (Cancelled()) return kCancelled;
      ContourNode& n = grid_.at(a, b);
      if (IsOuterNode(tile_, a, b)) {
        EnsureCoordinates(tile_, n);
        n.value = -kInfinity;
        n.flags |= kNodeValueKnown | kNodeCoordinates | kNodeExact;
        ++tile_.outerRingCount;
      } else if (IsSeedNode(tile_, a, b) && !(n.flags & kNodeExact)) {
        if (int code = EvaluateNode(tile_, n)) return code;
      }
    }
  }
  tile_.segments.assign(tile_.breaks.size(), {});
  for (uint32_t k = 0; k < tile_.breaks.size(); ++k) {
    // A level at +infinity is not traced, but its entry in segments stays as an empty one, so that
    // entry k still belongs to break k.
    if (tile_.breaks[k] == kInfinity) continue;
    if (int code = ContourLevel(k)) return code;
  }
  tile_.doneEdges.clear();
  if (tile_.filledContours) {
    AssembleClassRings();
  } else if (!InsideClip()) {
    ClipLines();
  }
  return 0;
}

int TileContourer::ContourLevel(uint32_t k) {
  tile_.doneEdges.clear();
  tile_.levelIndex = k;
  tile_.levelValue = tile_.breaks[k];
  tile_.levelIsNaN = std::isnan(tile_.breaks[k]);
  level_ = {tile_.levelValue, tile_.levelIsNaN};
  // Each round either marks a new edge as done or has an inexact node evaluated, and the tile has
  // a finite number of both. The loop therefore ends as long as EvaluateNode marks its node exact.
  for (;;) {
    ResetPropagation();
    Edge trace{}, refine{};
    bool has_trace = false, has_refine = false;
    if (int code = NextStep(&trace, &has_trace, &refine, &has_refine)) return code;
    // NextStep may report both, having noted a refinement before it came upon a trace; the trace
    // goes first.
    if (has_trace) {
      if (int code = Trace(trace.first, trace.second)) return code;
    } else if (has_refine) {
      if (int code = Refine(refine)) return code;
    } else {
      return 0;
    }
  }
}

void TileContourer::ResetPropagation() {
  for (ContourNode& n : grid_.nodes) {
    n.flags &= ~kNodeQueued;
    // Borrowed values are dropped because the set of exact nodes may have grown since the last
    // step. The depth and link of an inexact node may stay stale: NextStep writes both before
    // reading them.
    if (!(n.flags & kNodeExact)) {
      n.flags &= ~kNodeValueKnown;
    } else {
      n.depth = 0;
      n.link = nullptr;
    }
  }
}

int TileContourer::NextStep(Edge* trace, bool* has_trace, Edge* refine, bool* has_refine) {
  queue_.clear();
  for (uint32_t k = 0; k < grid_.count; ++k) {
    if (Exact(k)) {
      grid_.nodes[k].flags |= kNodeQueued;
      queue_.push_back(k);
    }
  }
  // An edge with an inexact node has a depth sum of at least 1, so the first candidate always
  // replaces 0. Later ones need a strictly larger sum, so the first of equals stays.
  uint64_t best = 0;
  for (size_t head = 0; head < queue_.size(); ++head) {
    if (Cancelled()) return kCancelled;
    const uint32_t nk = queue_[head];
    ContourNode& n = grid_.nodes[nk];
    const NeighbourList& around = neighbours_[nk];
    for (uint32_t t = 0; t < around.count; ++t) {
      const uint32_t mk = around.index[t];
      ContourNode& m = grid_.nodes[mk];
      if (!(m.flags & kNodeValueKnown)) {
        // The queue runs breadth-first, so m takes its value from a nearest exact node; depth
        // counts the steps to that node and link leads back to it.
        m.value = n.value;
        m.flags |= kNodeValueKnown;
        m.depth = n.depth + 1;
        m.link = &n;
        if (!(m.flags & kNodeQueued)) {
          m.flags |= kNodeQueued;
          queue_.push_back(mk);
        }
      } else if (!level_.Crosses(n.value, m.value)) {
        if (!(m.flags & kNodeQueued)) {
          m.flags |= kNodeQueued;
          queue_.push_back(mk);
        }
      } else if (!Exact(nk) || !Exact(mk)) {
        const uint64_t sum = uint64_t{n.depth} + m.depth;
        if (sum > best) {
          best = sum;
          *refine = {nk, mk};
          *has_refine = true;
        }
      } else if (tile_.doneEdges.count(MakeEdge(nk, mk)) == 0) {
        *trace = {nk, mk};
        *has_trace = true;
        return 0;
      }
    }
  }
  return 0;
}

int TileContourer::Refine(const Edge& pair) {
  const ContourNode& p = grid_.nodes[pair.first];
  const ContourNode& q = grid_.nodes[pair.second];
  // Half-way along the propagation path, so that the crossing is found by
  // bisection.
  const ContourNode* start = p.depth >= q.depth ? &p : &q;
  // With depths 5 and 2, k is 5 - 7 / 2 = 2, so one link is followed and the node at depth 4 is
  // evaluated, 4 steps from the exact node at either end. The node reached has a depth of at least
  // 1 and is therefore inexact.
  const int64_t k = static_cast<int64_t>(start->depth) - (static_cast<int64_t>(p.depth) + q.depth) / 2;
  for (int64_t t = 1; t < k && start->link != nullptr; ++t) start = start->link;
  return EvaluateNode(tile_, grid_.nodes[static_cast<size_t>(start - grid_.nodes.data())]);
}

bool TileContourer::NextCell(const Edge& e, bool backward, uint32_t* third) const {
  const ContourNode& p = grid_.nodes[e.first];
  const ContourNode& q = grid_.nodes[e.second];
  // The low end is read at the edge's first node in index order whatever
  // the trace's direction, so that a trace never turns back.
  const bool d = level_.FirstIsLow(p.value, q.value);
  const uint32_t a = p.a, b = p.b;
  // Along a row the two cells are those with (a, b - 1) and (a + 1, b + 1). The former needs no
  // check: the edge's second node is (a + 1, b), so a is at most b - 1.
  if (q.b == b) {
    if ((d == up_) != backward) {
      *third = ContourNodeGrid::Index(a, b - 1);
      return true;
    }
    if (b + 1 == rows_) return false;
    *third = ContourNodeGrid::Index(a + 1, b + 1);
    return true;
  }
  if (q.a == a) {
    if ((d != up_) != backward) {
      if (a == 0) return false;
      *third = ContourNodeGrid::Index(a - 1, b);
      return true;
    }
    *third = ContourNodeGrid::Index(a + 1, b + 1);
    return true;
  }
  if ((d == up_) != backward) {
    if (a == b) return false;
    *third = ContourNodeGrid::Index(a + 1, b);
    return true;
  }
  *third = ContourNodeGrid::Index(a, b + 1);
  return true;
}

Walk TileContourer::WalkFrom(const Edge& start, bool backward, ContourPolyline& out, int* error) {
  Edge edge = start;
  for (;;) {
    if (Cancelled()) {
      *error = kCancelled;
      return Walk::kError;
    }
    uint32_t third = 0;
    if (!NextCell(edge, backward, &third)) return Walk::kNoCell;
    if (!Exact(third)) {
      if (int code = EvaluateNode(tile_, grid_.nodes[third])) {
        *error = code;
        return Walk::kError;
      }
    }
    const double vt = grid_.nodes[third].value;
    Edge next;
    if (level_.Crosses(grid_.nodes[edge.first].value, vt)) {
      next = MakeEdge(edge.first, third);
    } else if (level_.Crosses(grid_.nodes[edge.second].value, vt)) {
      next = MakeEdge(edge.second, third);
    } else {
      return Walk::kDeadEnd;
    }
    out.push_back(level_.Point(grid_.nodes[next.first], grid_.nodes[next.second]));
    // Tested before the insertion below, which would fail for the start edge, already marked by
    // Trace, and report kMet instead. The point just added repeats the first one, so the ring is
    // closed.
    if (next == start) return Walk::kClosed;
    // An edge crossed before at this level ends the trace: it belongs to a
    // line already traced, which the collection joins at this point.
    if (!tile_.doneEdges.insert(next).second) return Walk::kMet;
    if (OnBorder(next)) return Walk::kBorder;
    edge = next;
  }
}

int TileContourer::Trace(uint32_t p, uint32_t q) {
  ContourPolylines& lines = tile_.segments[tile_.levelIndex];
  const Edge start = MakeEdge(p, q);
  lines.emplace_back();
  lines.back().push_back(level_.Point(grid_.nodes[start.first], grid_.nodes[start.second]));
  tile_.doneEdges.insert(start);
  int error = 0;
  const Walk forward = WalkFrom(start, false, lines.back(), &error);
  if (forward == Walk::kError) return error;
  // The start edge stays in doneEdges although its line is dropped. When it lies on the border
  // with no cell ahead, a later trace from inside the tile can still end on it with kMet.
  if (forward == Walk::kNoCell || (forward == Walk::kDeadEnd && tile_.filledContours)) {
    lines.pop_back();
    return 0;
  }
  if (forward == Walk::kClosed || forward == Walk::kDeadEnd || OnBorder(start)) return 0;
  ContourPolyline back;
  const Walk backward = WalkFrom(start, true, back, &error);
  if (backward == Walk::kError) return error;
  if (backward == Walk::kDeadEnd || backward == Walk::kNoCell) {
    lines.pop_back();
    return 0;
  }
  ContourPolyline& line = lines.back();
  // The backward points run away from the start: back = {b1, b2} and line = {s, f1} become b2, b1,
  // s, f1.
  line.insert(line.begin(), back.rbegin(), back.rend());
  return 0;
}

bool TileContourer::InsideClip() const {
  const R8Envelope& e = tile_.clipEnvelope;
  const double xs[3] = {tile_.cornerApex.x, tile_.cornerLeft.x, tile_.cornerRight.x};
  const double ys[3] = {tile_.cornerApex.y, tile_.cornerLeft.y, tile_.cornerRight.y};
  const auto [x0, x1] = std::minmax({xs[0], xs[1], xs[2]});
  const auto [y0, y1] = std::minmax({ys[0], ys[1], ys[2]});
  return x0 >= e.minX && x1 <= e.maxX && y0 >= e.minY && y1 <= e.maxY;
}

void TileContourer::ClipLines() {
  for (ContourPolylines& lines : tile_.segments) {
    ContourPolylines clipped;
    for (const ContourPolyline& line : lines) ClipPolyline(line, tile_.clipEnvelope, clipped);
    lines = std::move(clipped);
  }
}

void TileContourer::AssembleClassRings() {
  const size_t levels = tile_.segments.size();  // the breaks and the NaN level
  tile_.classRings.assign(levels + 1, {});
  ContourPolyline outline{tile_.cornerLeft};
  if (up_) {
    outline.push_back(tile_.cornerApex);
    outline.push_back(tile_.cornerRight);
  } else {
    outline.push_back(tile_.cornerRight);
    outline.push_back(tile_.cornerApex);
  }
  outline.push_back(tile_.cornerLeft);
  tile_.classRings[0].push_back(std::move(outline));
  for (size_t k = 0; k < levels; ++k) tile_.classRings[k + 1] = tile_.segments[k];
  // The NaN lines also bound class 0, so that the even-odd rule cuts the NaN areas out of it. This
  // relies on the NaN level being the last one.
  const ContourPolylines& nan_lines = tile_.segments[levels - 1];
  tile_.classRings[0].insert(tile_.classRings[0].end(), nan_lines.begin(), nan_lines.end());
  if (!tile_.breaks.empty() && tile_.breaks[0] == kInfinity) std::swap(tile_.classRings[0], tile_.classRings[1]);
  if (!InsideClip()) {
    for (ContourPolylines& rings : tile_.classRings) {
      for (ContourPolyline& ring : rings) ClipRing(ring, tile_.clipEnvelope);
    }
  }
  // Each class is bounded by the lines of its two breaks: under the even-odd
  // rule the rings of class c and those of the next level cover class c.
  const size_t entries = tile_.classRings.size();
  // For breaks 10, 20 and NaN there are 4 entries: entry 0 gains the lines of 10, entry 1 those of
  // 20, and entries 2 and 3 stay as they are. Going upwards matters, as entry c + 1 must still
  // hold just its own lines when it is copied.
  for (size_t c = 0; c + 2 < entries; ++c) {
    const ContourPolylines next = tile_.classRings[c + 1];
    tile_.classRings[c].insert(tile_.classRings[c].end(), next.begin(), next.end());
  }
  tile_.lastClassRings = tile_.classRings.back();
}

}  // namespace

int ProcessTilePlain(ContourTile& tile, sb_ns::BaseClassStatus* status) {
  // The status is lent to the tile for the run and taken back when Run reports an error too.
  tile.status = status;
  TileContourer contourer(tile);
  const int code = contourer.Run();
  tile.status = nullptr;
  return code;
}

}  // namespace qe_ns
