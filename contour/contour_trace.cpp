#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "contour/contour_tile.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

using Edge = std::pair<uint32_t, uint32_t>;  // node indices, smaller first

Edge MakeEdge(uint32_t p, uint32_t q) { return p < q ? Edge{p, q} : Edge{q, p}; }

// The level tests of one level.
struct Level {
  double value;
  bool nan;

  bool High(double v) const { return nan ? std::isnan(v) : value <= v; }
  bool Crosses(double p, double q) const {
    if (High(p) == High(q)) return false;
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
      if (std::isinf(vp) && std::isfinite(vq)) return {q.x, q.y};
      if (std::isinf(vq) && std::isfinite(vp)) return {p.x, p.y};
    } else {
      if (pn && std::isfinite(vq)) return middle;
      if (qn && std::isfinite(vp)) return middle;
      if (pn) return {p.x, p.y};
      if (qn) return {q.x, q.y};
    }
    const double wp = std::fabs(vq - value), wq = std::fabs(vp - value);
    const double x = (p.x * wp + q.x * wq) / (wp + wq);
    const double y = p.b == q.b ? p.y : (p.y * wp + q.y * wq) / (wp + wq);
    return {x, y};
  }
};

enum class Walk { kNoCell, kDeadEnd, kClosed, kBorder, kMet, kError };

struct NeighbourList {
  uint32_t index[6];
  uint8_t back[6];  // the slot of this node in each neighbour's list
  uint8_t count;
};

// The neighbours of every node of a grid, in the fixed order.
struct NeighbourTable {
  uint32_t rows = 0;
  std::vector<NeighbourList> lists;
};

std::shared_ptr<const NeighbourTable> MakeNeighbourTable(uint32_t rows) {
  auto table = std::make_shared<NeighbourTable>();
  table->rows = rows;
  table->lists.resize(static_cast<size_t>(rows) * (rows + 1) / 2);
  for (uint32_t b = 0; b < rows; ++b) {
    for (uint32_t a = 0; a <= b; ++a) {
      NeighbourList& list = table->lists[ContourNodeGrid::Index(a, b)];
      uint32_t* out = list.index;
      int k = 0;
      if (a >= 1 && b >= 1) out[k++] = ContourNodeGrid::Index(a - 1, b - 1);
      if (b >= 1 && a + 1 <= b) out[k++] = ContourNodeGrid::Index(a, b - 1);
      if (a >= 1) out[k++] = ContourNodeGrid::Index(a - 1, b);
      if (a + 1 <= b) out[k++] = ContourNodeGrid::Index(a + 1, b);
      if (b + 1 < rows) {
        out[k++] = ContourNodeGrid::Index(a, b + 1);
        out[k++] = ContourNodeGrid::Index(a + 1, b + 1);
      }
      list.count = static_cast<uint8_t>(k);
    }
  }
  for (uint32_t n = 0; n < table->lists.size(); ++n) {
    NeighbourList& list = table->lists[n];
    for (uint32_t t = 0; t < list.count; ++t) {
      const NeighbourList& other = table->lists[list.index[t]];
      uint8_t back = 0;
      while (other.index[back] != n) ++back;
      list.back[t] = back;
    }
  }
  return table;
}

// The tiles of a build share one grid size: its table is made by the first
// tile and kept for the others (and the next build of that size).
std::shared_ptr<const NeighbourTable> NeighbourTableFor(uint32_t rows) {
  static std::mutex mutex;
  static std::shared_ptr<const NeighbourTable> last;
  std::lock_guard lock(mutex);
  if (last == nullptr || last->rows != rows) last = MakeNeighbourTable(rows);
  return last;
}

// Contours the levels of one tile. Each step of a level traces the first
// crossing between two exact nodes or, when there is none, refines the
// crossing between propagated values farthest from the exact nodes. The
// propagation (every node takes the value of its nearest exact node, ties
// broken by a breadth-first order from the exact nodes in index order) does
// not depend on the level: it is made once per tile and, before a
// refinement is chosen, redone only over the nodes no farther from the nodes
// evaluated since than from the exact ones they had, which are the only
// nodes whose depth, link or order change. The crossings of a level are kept
// ordered as the whole-tile scan meets them, so that each step chooses what
// that scan would.
class TileContourer {
 public:
  explicit TileContourer(ContourTile& tile)
      : tile_(tile),
        grid_(*tile.nodes),
        rows_(grid_.rows),
        up_(tile.apex.second < tile.left.second),
        table_(NeighbourTableFor(grid_.rows)),
        neighbours_(table_->lists.data()),
        refinable_(RefineOrder{this}, &pool_) {
    parent_.assign(grid_.count, kNone);
    slot_.assign(grid_.count, 0);
    listed_.assign(grid_.count, 0);
    done_.assign(grid_.count, 0);
    exact_.assign(grid_.count, 0);
    // Padded for the level scan's word reads past the last row.
    high_.assign(size_t{grid_.count} + 16, 0);
    values_.assign(grid_.count, 0.0);
    depth_.assign(grid_.count, 0);
    seen_.assign(grid_.count, 0);
    changed_.assign(grid_.count, 0);
    where_.resize(size_t{grid_.count} * 6);
    distance_.assign(grid_.count, 0);
  }

  int Run();

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // A crossing with a propagated end, met first from its head (the end
  // earlier in the propagation order) at the other end's slot.
  struct Crossing {
    uint32_t sum;  // the ends' depths
    uint32_t head;
    uint32_t other;
    uint32_t slot;
  };
  // The largest depth sum first, then the scan's order.
  struct RefineOrder {
    const TileContourer* self;
    bool operator()(const Crossing& x, const Crossing& y) const {
      if (x.sum != y.sum) return x.sum > y.sum;
      if (x.head != y.head) return self->Earlier(x.head, y.head);
      return x.slot < y.slot;
    }
  };
  uint32_t SlotOf(uint32_t n, uint32_t m) const {
    const NeighbourList& list = neighbours_[n];
    uint32_t t = 0;
    while (list.index[t] != m) ++t;
    return t;
  }
  bool Exact(uint32_t k) const { return exact_[k] != 0; }
  // Edges crossed at the level, marked at their smaller node's slot.
  bool Done(uint32_t n, uint32_t t) const {
    const uint32_t m = neighbours_[n].index[t];
    return n < m ? (done_[n] >> t) & 1 : (done_[m] >> neighbours_[n].back[t]) & 1;
  }
  // Marks the edge; false when it was marked already.
  bool MarkDone(const Edge& e) {
    const uint8_t bit = static_cast<uint8_t>(1u << SlotOf(e.first, e.second));
    if (done_[e.first] & bit) return false;
    done_[e.first] |= bit;
    return true;
  }
  bool OnBorder(const Edge& e) const {
    const ContourNode& p = grid_.nodes[e.first];
    const ContourNode& q = grid_.nodes[e.second];
    return (p.a == 0 && q.a == 0) || (p.a == p.b && q.a == q.b) || (p.b + 1 == rows_ && q.b + 1 == rows_);
  }
  bool Cancelled() const { return IsFlagRaised(tile_.cancel); }

  // Whether node u comes before node v in the propagation order.
  bool Earlier(uint32_t u, uint32_t v) const {
    for (;;) {
      const uint32_t du = depth_[u], dv = depth_[v];
      if (du != dv) return du < dv;
      if (du == 0) return u < v;
      const uint32_t pu = parent_[u], pv = parent_[v];
      if (pu == pv) return slot_[u] < slot_[v];
      u = pu;
      v = pv;
    }
  }

  // The propagation over the packed arrays; the nodes' value, depth, link
  // and flags for it are written once the levels are done.
  void Propagate();
  void StorePropagation();
  // Redoes the propagation around the nodes evaluated since the last call
  // (pending_), which the traces do not read: only the choice of a
  // refinement does.
  void Settle();
  int Evaluate(uint32_t k);
  // Node k's value from the cache as read for the tile, or the interpolator.
  int EvaluateAt(uint32_t k) { return EvaluateNodeFrom(tile_, grid_.nodes[k], in_cache_[k] ? &cached_[k] : nullptr); }
  // The edge from n to its neighbour at slot t: listed as a crossing of the
  // level, or queued for tracing.
  void ListEdge(uint32_t n, uint32_t t);
  void UnlistEdge(uint32_t n, uint32_t t);
  void ListLevel();

  int ContourLevel(uint32_t k);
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
  std::shared_ptr<const NeighbourTable> table_;
  const NeighbourList* neighbours_;
  // The propagation: each propagated node's link as an index and its slot
  // in the link's neighbour list.
  std::vector<uint32_t> parent_;
  std::vector<uint8_t> slot_;
  // The level's crossings with a propagated end, in the order a refinement
  // takes them; per node a bit per slot for the edges listed there, and
  // where each is in the set (at its smaller node's slot).
  std::pmr::unsynchronized_pool_resource pool_;
  std::pmr::set<Crossing, RefineOrder> refinable_;
  std::vector<uint8_t> listed_;
  // The level's crossed edges (what the tile's doneEdges stands for), a bit
  // per slot of the edge's smaller node; the tile's set stays empty.
  std::vector<uint8_t> done_;
  std::vector<uint8_t> in_cache_;
  std::vector<double> cached_;
  std::vector<uint8_t> exact_;
  std::vector<std::pmr::set<Crossing, RefineOrder>::iterator> where_;
  // The level's crossings between exact nodes as (smaller node, slot) keys,
  // smallest first; traced ones are dropped when they come up.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> traceable_;
  std::vector<uint8_t> high_;  // ListLevel's scratch: the node's side of the level
  // The nodes' values and depths, packed: the passes over the tile read
  // little else.
  std::vector<double> values_;
  std::vector<uint32_t> depth_;
  // Nodes evaluated since the propagation was last settled.
  std::vector<uint32_t> pending_;
  // Scratch of Settle: the nodes to redo, marked by a stamp.
  std::vector<uint32_t> region_;
  std::vector<uint32_t> seen_;
  std::vector<uint32_t> changed_;
  std::vector<uint32_t> distance_;
  uint32_t stamp_ = 0;
  std::vector<uint32_t> queue_;
};

int TileContourer::Run() {
  ReadTileCache(tile_, in_cache_, cached_);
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
        if (int code = EvaluateAt(ContourNodeGrid::Index(a, b))) return code;
      }
    }
  }
  Propagate();
  tile_.segments.assign(tile_.breaks.size(), {});
  int code = 0;
  for (uint32_t k = 0; k < tile_.breaks.size() && code == 0; ++k) {
    if (tile_.breaks[k] != kInfinity) code = ContourLevel(k);
  }
  StorePropagation();
  if (code != 0) return code;
  tile_.doneEdges.clear();
  if (tile_.filledContours) {
    AssembleClassRings();
  } else if (!InsideClip()) {
    ClipLines();
  }
  return 0;
}

void TileContourer::Propagate() {
  queue_.clear();
  for (uint32_t k = 0; k < grid_.count; ++k) {
    const ContourNode& n = grid_.nodes[k];
    exact_[k] = (n.flags & kNodeExact) != 0;
    parent_[k] = kNone;
    if (exact_[k]) {
      values_[k] = n.value;
      depth_[k] = 0;
      queue_.push_back(k);
    } else {
      depth_[k] = kNone;  // not reached yet
    }
  }
  for (size_t head = 0; head < queue_.size(); ++head) {
    const uint32_t nk = queue_[head];
    const NeighbourList& around = neighbours_[nk];
    for (uint32_t t = 0; t < around.count; ++t) {
      const uint32_t mk = around.index[t];
      if (depth_[mk] != kNone) continue;
      values_[mk] = values_[nk];
      depth_[mk] = depth_[nk] + 1;
      parent_[mk] = nk;
      slot_[mk] = static_cast<uint8_t>(t);
      queue_.push_back(mk);
    }
  }
  for (uint32_t k = 0; k < grid_.count; ++k) {
    if (depth_[k] == kNone) depth_[k] = 0;
  }
}

void TileContourer::StorePropagation() {
  for (uint32_t k = 0; k < grid_.count; ++k) {
    ContourNode& n = grid_.nodes[k];
    n.flags |= kNodeQueued;
    if (exact_[k]) {
      n.depth = 0;
      n.link = nullptr;
    } else if (parent_[k] != kNone) {
      n.value = values_[k];
      n.depth = depth_[k];
      n.link = &grid_.nodes[parent_[k]];
      n.flags |= kNodeValueKnown;
    } else {
      n.flags &= ~kNodeValueKnown;
    }
  }
}

void TileContourer::ListEdge(uint32_t n, uint32_t t) {
  if (listed_[n] & (1u << t)) return;
  const uint32_t m = neighbours_[n].index[t];
  if (!level_.Crosses(values_[n], values_[m])) return;
  const uint32_t back = neighbours_[n].back[t];
  if (Exact(n) && Exact(m)) {
    if (!Done(n, t)) {
      traceable_.push(n < m ? uint64_t{n} << 3 | t : uint64_t{m} << 3 | back);
    }
    return;
  }
  const uint32_t sum = depth_[n] + depth_[m];
  const auto at = Earlier(n, m) ? refinable_.insert({sum, n, m, t}).first : refinable_.insert({sum, m, n, back}).first;
  where_[n < m ? size_t{n} * 6 + t : size_t{m} * 6 + back] = at;
  listed_[n] |= static_cast<uint8_t>(1u << t);
  listed_[m] |= static_cast<uint8_t>(1u << back);
}

void TileContourer::UnlistEdge(uint32_t n, uint32_t t) {
  if (!(listed_[n] & (1u << t))) return;
  const uint32_t m = neighbours_[n].index[t];
  const uint32_t back = neighbours_[n].back[t];
  refinable_.erase(where_[n < m ? size_t{n} * 6 + t : size_t{m} * 6 + back]);
  listed_[n] &= static_cast<uint8_t>(~(1u << t));
  listed_[m] &= static_cast<uint8_t>(~(1u << back));
}

void TileContourer::ListLevel() {
  refinable_.clear();
  traceable_ = {};
  std::fill(listed_.begin(), listed_.end(), uint8_t{0});
  // The sides of each node first: a crossing needs them to differ.
  const uint32_t count = grid_.count;
  const double* __restrict values = values_.data();
  uint8_t* __restrict high = high_.data();
  const double level = level_.value;
  if (level_.nan) {
    for (uint32_t n = 0; n < count; ++n) high[n] = std::isnan(values[n]) ? 1 : 0;
  } else {
    for (uint32_t n = 0; n < count; ++n) high[n] = level <= values[n] ? 1 : 0;
  }
  // Each edge once, from its smaller node: the next node of the row and the
  // two below. Eight nodes of a row at a time: a nonzero byte of the sides'
  // differences marks a node with a crossing edge (the last node of a row
  // compared with the next row's first, or bytes past the last row, only
  // cost a look).
  static_assert(std::endian::native == std::endian::little);
  const auto word = [high](size_t at) {
    uint64_t w;
    std::memcpy(&w, high + at, sizeof w);
    return w;
  };
  for (uint32_t b = 0; b < rows_; ++b) {
    const uint32_t first = ContourNodeGrid::Index(0, b);
    const bool last_row = b + 1 == rows_;
    for (uint32_t a0 = 0; a0 <= b; a0 += 8) {
      const size_t n0 = size_t{first} + a0;
      const uint64_t side = word(n0);
      uint64_t differs = side ^ word(n0 + 1);
      if (!last_row) differs |= (side ^ word(n0 + b + 1)) | (side ^ word(n0 + b + 2));
      if (b + 1 - a0 < 8) differs &= (uint64_t{1} << (8 * (b + 1 - a0))) - 1;
      while (differs != 0) {
        const int at = std::countr_zero(differs) / 8;
        differs &= ~(uint64_t{0xFF} << (8 * at));
        const uint32_t n = static_cast<uint32_t>(n0) + static_cast<uint32_t>(at);
        const NeighbourList& around = neighbours_[n];
        for (uint32_t t = 0; t < around.count; ++t) {
          if (around.index[t] > n) ListEdge(n, t);
        }
      }
    }
  }
}

void TileContourer::Settle() {
  if (pending_.empty()) return;
  // The nodes to redo: those no farther from a new exact node than their
  // depth, reached from the new nodes through such nodes, in the order of
  // their distance.
  ++stamp_;
  region_.clear();
  for (const uint32_t s : pending_) {
    region_.push_back(s);
    seen_[s] = stamp_;
    distance_[s] = 0;
  }
  for (size_t i = 0; i < region_.size(); ++i) {
    const uint32_t n = region_[i];
    const uint32_t d = distance_[n] + 1;
    const NeighbourList& around = neighbours_[n];
    for (uint32_t t = 0; t < around.count; ++t) {
      const uint32_t m = around.index[t];
      if (seen_[m] != stamp_ && d <= depth_[m]) {
        seen_[m] = stamp_;
        distance_[m] = d;
        region_.push_back(m);
      }
    }
  }
  // Redone in that order: the links of the nodes nearer the new ones are
  // final when a node takes the earliest neighbour one step nearer as its
  // link. A node whose link and depth stay, with its link's chain unchanged,
  // keeps its place in the order and its value; only the crossings of the
  // others are listed anew (taken out by position: the set's order is about
  // to change).
  for (const uint32_t s : pending_) {
    changed_[s] = stamp_;
    depth_[s] = 0;
    parent_[s] = kNone;
  }
  for (size_t i = pending_.size(); i < region_.size(); ++i) {
    const uint32_t m = region_[i];
    const uint32_t d = distance_[m];
    // Nodes of the region not yet redone are at d or farther, before and
    // after.
    uint32_t best = kNone;
    const NeighbourList& around = neighbours_[m];
    for (uint32_t t = 0; t < around.count; ++t) {
      const uint32_t x = around.index[t];
      if (depth_[x] + 1 == d && (best == kNone || Earlier(x, best))) best = x;
    }
    if (depth_[m] == d && parent_[m] == best && changed_[best] != stamp_) continue;
    changed_[m] = stamp_;
    depth_[m] = d;
    values_[m] = values_[best];
    parent_[m] = best;
    slot_[m] = static_cast<uint8_t>(SlotOf(best, m));
  }
  for (const uint32_t n : region_) {
    if (changed_[n] != stamp_) continue;
    for (uint32_t t = 0; t < neighbours_[n].count; ++t) UnlistEdge(n, t);
  }
  for (const uint32_t n : region_) {
    if (changed_[n] != stamp_) continue;
    for (uint32_t t = 0; t < neighbours_[n].count; ++t) ListEdge(n, t);
  }
  pending_.clear();
}

int TileContourer::Evaluate(uint32_t k) {
  if (int code = EvaluateAt(k)) return code;
  values_[k] = grid_.nodes[k].value;
  exact_[k] = 1;
  pending_.push_back(k);
  // Crossings between exact nodes need no propagation: queued at once.
  const NeighbourList& around = neighbours_[k];
  for (uint32_t t = 0; t < around.count; ++t) {
    const uint32_t m = around.index[t];
    if (Exact(m) && level_.Crosses(values_[k], values_[m]) && !Done(k, t)) {
      traceable_.push(k < m ? uint64_t{k} << 3 | t : uint64_t{m} << 3 | around.back[t]);
    }
  }
  return 0;
}

int TileContourer::ContourLevel(uint32_t k) {
  std::fill(done_.begin(), done_.end(), uint8_t{0});
  tile_.levelIndex = k;
  tile_.levelValue = tile_.breaks[k];
  tile_.levelIsNaN = std::isnan(tile_.breaks[k]);
  level_ = {tile_.levelValue, tile_.levelIsNaN};
  ListLevel();
  for (;;) {
    if (Cancelled()) return kCancelled;
    bool traced = false;
    while (!traceable_.empty()) {
      const uint64_t key = traceable_.top();
      traceable_.pop();
      const uint32_t n = static_cast<uint32_t>(key >> 3);
      const uint32_t t = static_cast<uint32_t>(key & 7);
      if (Done(n, t)) continue;
      const uint32_t m = neighbours_[n].index[t];
      if (int code = Trace(n, m)) return code;
      traced = true;
      break;
    }
    if (traced) continue;
    Settle();
    if (refinable_.empty()) return 0;
    const Crossing next = *refinable_.begin();
    if (int code = Refine({next.head, next.other})) return code;
  }
}

int TileContourer::Refine(const Edge& pair) {
  const uint32_t dp = depth_[pair.first], dq = depth_[pair.second];
  // Half-way along the propagation path, so that the crossing is found by
  // bisection.
  uint32_t start = dp >= dq ? pair.first : pair.second;
  const int64_t k = static_cast<int64_t>(depth_[start]) - (static_cast<int64_t>(dp) + dq) / 2;
  for (int64_t t = 1; t < k && parent_[start] != kNone; ++t) start = parent_[start];
  return Evaluate(start);
}

bool TileContourer::NextCell(const Edge& e, bool backward, uint32_t* third) const {
  const ContourNode& p = grid_.nodes[e.first];
  const ContourNode& q = grid_.nodes[e.second];
  // The low end is read at the edge's first node in index order whatever
  // the trace's direction, so that a trace never turns back.
  const bool d = level_.FirstIsLow(p.value, q.value);
  const uint32_t a = p.a, b = p.b;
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
      if (int code = Evaluate(third)) {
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
    if (next == start) return Walk::kClosed;
    // An edge crossed before at this level ends the trace: it belongs to a
    // line already traced, which the collection joins at this point.
    if (!MarkDone(next)) return Walk::kMet;
    if (OnBorder(next)) return Walk::kBorder;
    edge = next;
  }
}

int TileContourer::Trace(uint32_t p, uint32_t q) {
  ContourPolylines& lines = tile_.segments[tile_.levelIndex];
  const Edge start = MakeEdge(p, q);
  lines.emplace_back();
  lines.back().push_back(level_.Point(grid_.nodes[start.first], grid_.nodes[start.second]));
  MarkDone(start);
  int error = 0;
  const Walk forward = WalkFrom(start, false, lines.back(), &error);
  if (forward == Walk::kError) return error;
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
  for (size_t c = 0; c + 2 < entries; ++c) {
    const ContourPolylines next = tile_.classRings[c + 1];
    tile_.classRings[c].insert(tile_.classRings[c].end(), next.begin(), next.end());
  }
  tile_.lastClassRings = tile_.classRings.back();
}

}  // namespace

int ProcessTile(ContourTile& tile, sb_ns::BaseClassStatus* status) {
  tile.status = status;
  TileContourer contourer(tile);
  const int code = contourer.Run();
  tile.status = nullptr;
  return code;
}

}  // namespace qe_ns
