/*
 * Places a tile and its nodes on the lattice, gives nodes their coordinates and values, and
 * decides which nodes are evaluated up front. SetUpTile has to run first, because the other
 * functions compute from the node grid, corners and step it stores. Coordinates are worked out on
 * demand and guarded by a flag in the node, while a value comes from the point cache or else from
 * the interpolator. Two process-wide atomics let tests change the choice of seeds and the
 * contouring routine.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "contour/contour_tile.h"

namespace qe_ns {
namespace {

// Both hooks outlive a build: a setting stays in force until it is set back.
std::atomic<bool> g_every_node{false};
std::atomic<TileProcessor> g_tile_processor{nullptr};

constexpr double kRadiansPerDegree = M_PI / 180.0;

// Direction of the rows: +1 when the apex lies above the base (rows grow
// downwards), else -1.
int64_t RowDirection(const ContourTile& tile) { return tile.apex.second < tile.left.second ? 1 : -1; }

// A lattice position in model coordinates, without the longitude reduction.
R8Point ModelPoint(const ContourTile& tile, const LatticePosition& p) {
  const double x = tile.x0 + static_cast<double>(p.first) * tile.ux;
  const double y = tile.y0 - static_cast<double>(p.second) * tile.uy;
  if (!tile.spheroid) return {x, y};
  return {x * kRadiansPerDegree / tile.angularScale, y * kRadiansPerDegree / tile.angularScale};
}

// Positive when the path p, a, q turns clockwise, as for (0,0), (0,1), (1,1), which gives 1.
// Orient below has the opposite sign: it is positive for a counter-clockwise turn.
double Cross(const R8Point& p, const R8Point& a, const R8Point& q) {
  return (a.y - p.y) * (q.x - a.x) - (a.x - p.x) * (q.y - a.y);
}

double Orient(const R8Point& a, const R8Point& b, const R8Point& p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

void MarkRefiningPoint(ContourTile& tile, const R8Point& p) {
  const uint32_t rows = tile.nodes->rows;
  const bool up = tile.apex.second < tile.left.second;
  // Inside the tile as laid out, the corners taken counter-clockwise.
  const R8Point& a = tile.cornerLeft;
  const R8Point& b = up ? tile.cornerRight : tile.cornerApex;
  const R8Point& c = up ? tile.cornerApex : tile.cornerRight;
  if (Orient(a, b, p) < 0.0 || Orient(b, c, p) < 0.0 || Orient(c, a, p) < 0.0) return;

  // Measured from the apex of the node grid, which a filled build has moved outwards, so that r
  // and col are grid indices and not those of the tile's own triangle.
  const R8Point apex = ModelPoint(tile, tile.apex);
  const R8Point unit = ModelPoint(tile, {tile.step, 0});
  const R8Point origin = ModelPoint(tile, {0, 0});
  const double dx = unit.x - origin.x;
  const double dy = tile.spheroid ? tile.step * tile.uy * kRadiansPerDegree / tile.angularScale
                                  : static_cast<double>(tile.step) * tile.uy;
  const double fr = std::floor(std::fabs(apex.y - p.y) / dy);
  if (!(fr >= 0.0 && fr < static_cast<double>(rows) - 1.0)) return;
  const int64_t r = static_cast<int64_t>(fr);
  // Row r is centred under the apex, so its first node lies r half steps to the left of it; col is
  // the node of the row nearest to the point.
  const double fc = std::floor((p.x - (apex.x - 0.5 * dx * static_cast<double>(r))) / dx + 0.5);
  if (!(fc < static_cast<double>(r)) || !(fc >= 0.0)) return;
  const int64_t col = static_cast<int64_t>(fc);
  ContourNodeGrid& grid = *tile.nodes;
  auto node = [&](int64_t na, int64_t nb) -> ContourNode& {
    ContourNode& n = grid.at(static_cast<uint32_t>(na), static_cast<uint32_t>(nb));
    EnsureCoordinates(tile, n);
    return n;
  };
  // Marks outside the node grid are dropped.
  auto mark = [&](int64_t na, int64_t nb) {
    if (na >= 0 && nb >= 0 && nb < rows && na <= nb) {
      tile.refineMarks.insert({static_cast<uint32_t>(na), static_cast<uint32_t>(nb)});
    }
  };
  const ContourNode& na = node(col, r);
  const ContourNode& nb = node(col, r + 1);
  const ContourNode& nc = node(col + 1, r + 1);
  // The signs tell on which side of the two edges leaving node (col, r) away from the apex the
  // point lies: left of both, between them or right of both. The three corners of that cell are
  // marked. In a tile with its apex below, the picture is mirrored and the signs swap.
  const double s1 = Cross(p, {na.x, na.y}, {nb.x, nb.y});
  const double s2 = Cross(p, {na.x, na.y}, {nc.x, nc.y});
  const bool first = up ? s1 > 0.0 : s1 < 0.0;
  const bool second = up ? s2 > 0.0 : s2 < 0.0;
  mark(col, r);
  if (first) {
    mark(col - 1, r);
    mark(col, r + 1);
  } else if (second) {
    mark(col, r + 1);
    mark(col + 1, r + 1);
  } else {
    mark(col + 1, r);
    mark(col + 1, r + 1);
  }
}

}  // namespace

void SetEvaluateEveryNodeForTesting(bool on) { g_every_node.store(on); }

void SetTileProcessorForTesting(TileProcessor processor) { g_tile_processor.store(processor); }

int ProcessTileInBuild(ContourTile& tile, sb_ns::BaseClassStatus* status) {
  // Loaded once, so that the null test and the call see the same pointer.
  const TileProcessor processor = g_tile_processor.load(std::memory_order_relaxed);
  return processor != nullptr ? processor(tile, status) : ProcessTile(tile, status);
}

void SetUpTile(ContourTile& tile, const ContourBuilder& builder, const ContourLattice& lattice, int64_t row,
               int64_t column, const R8Envelope& clip) {
  const int64_t t = lattice.tileSize, half = t / 2;
  // Columns are half a tile apart and overlap, and column 0 starts half a tile left of the frame:
  // with i0 = 0 and t = 256 it spans -128 to 128, and column 1 spans 0 to 256.
  const int64_t a = (column - 1) * half + lattice.i0;
  const int64_t b = a + t;
  // Neighbouring tiles alternate between apex up and apex down. With parity 0 and j0 = 0, tile (0,
  // 0) has its apex at j = 0 and its base at t; tile (0, 1) has them the other way round.
  const int64_t top = (((column ^ row ^ lattice.parity) & 1) + row) * t + lattice.j0;
  const int64_t other = (((~column ^ row ^ lattice.parity) & 1) + row) * t + lattice.j0;
  // m steps need m + 1 rows. The ring of a filled build lengthens each side to m + 3 steps, hence
  // m + 4.
  const uint32_t rows = static_cast<uint32_t>(lattice.m + (builder.filledContours ? 4 : 1));

  tile.nodeGridOwner = std::make_shared<ContourNodeGrid>(rows);
  tile.nodes = tile.nodeGridOwner.get();
  tile.filledContours = builder.filledContours;
  tile.method = builder.method;
  tile.breaks = builder.breaks;
  tile.x0 = lattice.x0;
  tile.y0 = lattice.y0;
  tile.ux = lattice.ux;
  tile.uy = lattice.uy;
  tile.apex = tile.apexInitial = {a + (b - a) / 2, top};
  tile.left = tile.leftInitial = {a, other};
  tile.right = tile.rightInitial = {b, other};
  tile.spheroid = lattice.spheroid;
  tile.angularScale = lattice.angularScale;
  tile.pointCache = builder.pointCache;
  tile.cancel = builder.cancel;
  // Taken before the corners are moved below, while the side is still m steps long.
  tile.step = (tile.right.first - tile.left.first) / lattice.m;
  if (builder.filledContours) {
    // One ring of nodes around the tile, valued minus infinity, closes every
    // level's lines on the tile's own edges.
    const int64_t dir = RowDirection(tile);
    // Two rows at the apex, one at the base and one and a half steps at either side keep the
    // shape. With m = 4 and a step of 4, an apex-up tile grows from 16 by 16 units to 28 by 28,
    // which is 7 steps.
    tile.apex.second -= 2 * dir * tile.step;
    tile.left.second += dir * tile.step;
    tile.right.second += dir * tile.step;
    tile.left.first -= tile.step / 2 + tile.step;
    tile.right.first += tile.step / 2 + tile.step;
  }
  tile.cornerApex = ModelPoint(tile, tile.apexInitial);
  tile.cornerLeft = ModelPoint(tile, tile.leftInitial);
  tile.cornerRight = ModelPoint(tile, tile.rightInitial);
  tile.clipEnvelope = clip;
  if (!builder.refiningPoints.empty()) {
    tile.refineMarks.clear();
    for (const auto& [x, y] : builder.refiningPoints) MarkRefiningPoint(tile, {x, y});
  }
}

namespace {

struct NodePlace {
  int64_t i, j;
  double x, keyX, y;
};

NodePlace PlaceOf(const ContourTile& tile, uint32_t a, uint32_t b) {
  const int64_t rows = tile.nodes->rows;
  const int64_t dir = RowDirection(tile);
  NodePlace p{};
  p.j = tile.apex.second + dir * tile.step * b;
  // Each row further from the base starts half a step further in, so the single node of row 0
  // falls on the apex.
  p.i = tile.left.first + static_cast<int64_t>(a) * tile.step + (rows - 1 - b) * (tile.step >> 1);
  const double x = tile.x0 + static_cast<double>(p.i) * tile.ux;
  const double y = tile.y0 - static_cast<double>(p.j) * tile.uy;
  if (tile.spheroid) {
    // keyX wraps the longitude into one turn, -90 becoming 270 degrees, so that nodes a whole turn
    // apart share a cache entry. x stays unwrapped to keep the tile in one piece.
    const double scale = kRadiansPerDegree / tile.angularScale;
    p.x = x * scale;
    p.y = y * scale;
    // All nodes at a pole share one key.
    p.keyX = std::fabs(y) == 90.0 ? 0.0 : (x - std::floor(x / 360.0) * 360.0) * scale;
  } else {
    p.x = p.keyX = x;
    p.y = y;
  }
  return p;
}

}  // namespace

void EnsureCoordinates(ContourTile& tile, ContourNode& node) {
  if (node.flags & kNodeCoordinates) return;
  const NodePlace p = PlaceOf(tile, node.a, node.b);
  node.i = p.i;
  node.j = p.j;
  node.x = p.x;
  node.keyX = p.keyX;
  node.y = p.y;
  node.flags |= kNodeCoordinates;
}

void ReadTileCache(const ContourTile& tile, std::vector<uint8_t>& found, std::vector<double>& values) {
  const ContourNodeGrid& grid = *tile.nodes;
  found.assign(grid.count, 0);
  values.assign(grid.count, 0.0);
  if (tile.pointCache == nullptr || tile.pointCache->size() == 0) return;
  const PointCache<R8Point, QEResult>::Map& entries = tile.pointCache->entries();
  const PointCacheOrder<R8Point> less;
  std::vector<std::pair<double, uint32_t>> row;  // (keyX, a), by keyX
  for (uint32_t b = 0; b < grid.rows; ++b) {
    // A row's nodes share their y: its entries are one run of the map.
    row.clear();
    double y = 0.0;
    for (uint32_t a = 0; a <= b; ++a) {
      const NodePlace p = PlaceOf(tile, a, b);
      row.emplace_back(p.keyX, a);
      y = p.y;
    }
    // Wrapped longitudes need not rise with a: a row may run 350, 355, 0, 5. Sorting lets the row
    // and the map's entries be walked side by side.
    std::sort(row.begin(), row.end());
    const R8Point last{row.back().first, y};
    size_t n = 0;
    for (auto at = entries.lower_bound({row.front().first, y}); at != entries.end() && !less(last, at->first); ++at) {
      while (n < row.size() && row[n].first < at->first.x) ++n;
      // Several nodes can share a key, as at a pole, so the whole run of equal keys is filled and
      // n stays at its start.
      for (size_t m = n; m < row.size() && row[m].first == at->first.x; ++m) {
        const uint32_t k = ContourNodeGrid::Index(row[m].second, b);
        found[k] = 1;
        values[k] = at->second.value;
      }
    }
  }
}

int EvaluateNode(ContourTile& tile, ContourNode& node) {
  EnsureCoordinates(tile, node);
  QEResult cached{};
  const bool hit = tile.pointCache != nullptr && tile.pointCache->Find({node.keyX, node.y}, cached);
  return EvaluateNodeFrom(tile, node, hit ? &cached.value : nullptr);
}

int EvaluateNodeFrom(ContourTile& tile, ContourNode& node, const double* cached) {
  EnsureCoordinates(tile, node);
  if (cached != nullptr) {
    node.value = *cached;
    node.flags |= kNodeValueKnown | kNodeCoordinates | kNodeExact;
    return 0;
  }
  // The interpolator is asked at the wrapped longitude, the same position the cache is keyed by.
  const double xy[2] = {node.keyX, node.y};
  int err = 0;
  const double v = tile.method->InPointFunc(tile.status, xy, err, true);
  if (err != 0) return err;
  // An infinite result is stored as NaN too; minus infinity is the mark of a filled build's outer
  // ring.
  node.value = std::isfinite(v) ? v : std::numeric_limits<double>::quiet_NaN();
  node.flags |= kNodeValueKnown | kNodeExact;
  return 0;
}

bool IsOuterNode(const ContourTile& tile, uint32_t a, uint32_t b) {
  return tile.filledContours && (a == 0 || a == b || b + 1 == tile.nodes->rows);
}

bool IsSeedNode(const ContourTile& tile, uint32_t a, uint32_t b) {
  const uint32_t rows = tile.nodes->rows;
  if (tile.filledContours) {
    if (IsOuterNode(tile, a, b)) return false;
    if (g_every_node.load(std::memory_order_relaxed)) return true;
    // These are the edges of the tile's own triangle, one node inside the ring.
    if (a == 1 || a + 1 == b || b + 2 == rows) return true;
    // The own apex is node (1, 2), so the pattern of every fourth node counts from there: (5, 6)
    // is a seed. Outer nodes have returned already, so a is at least 1, b at least 2 and neither
    // difference wraps.
    if ((a - 1) % 4 == 0 && (b - 2) % 4 == 0) return true;
  } else {
    if (g_every_node.load(std::memory_order_relaxed)) return true;
    if (a == 0 || a == b || b + 1 == rows) return true;
    if (a % 4 == 0 && b % 4 == 0) return true;
  }
  return !tile.refineMarks.empty() && tile.refineMarks.count({a, b}) != 0;
}

}  // namespace qe_ns

ContourNodeGrid::ContourNodeGrid(uint32_t rowCount) : rows(rowCount) {
  // Multiplied in 64 bits: for 65536 rows the product already exceeds 32 bits, though its half
  // fits.
  count = static_cast<uint32_t>(static_cast<uint64_t>(rowCount) * (rowCount + 1) / 2);
  nodes.resize(count);
  for (uint32_t b = 0; b < rowCount; ++b) {
    for (uint32_t a = 0; a <= b; ++a) {
      ContourNode& n = nodes[Index(a, b)];
      n = ContourNode{};
      n.a = a;
      n.b = b;
    }
  }
}
