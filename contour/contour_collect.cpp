#include "contour/contour_collect.h"

#include <algorithm>
#include <clipper.hpp>
#include <cmath>
#include <new>

#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {
namespace {

// Integer steps (of 2^-50 of the frame's half-width) below which a united
// ring counts as a sliver.
constexpr double kSliverWidth = 4.0;

bool Same(const R8Point& p, const R8Point& q) { return p.x == q.x && p.y == q.y; }
bool Closed(const ContourPolyline& l) { return l.size() > 1 && Same(l.front(), l.back()); }

}  // namespace

bool ZeroLength(const ContourPolyline& line) {
  for (const R8Point& p : line) {
    if (!Same(p, line.front())) return false;
  }
  return true;
}

namespace {

// Absorbs the first open polyline that shares an end with lines[k]; false
// when there is none.
bool AbsorbOne(ContourPolylines& lines, size_t k) {
  ContourPolyline& p = lines[k];
  for (size_t q = 0; q < lines.size(); ++q) {
    if (q == k || lines[q].empty() || Closed(lines[q])) continue;
    ContourPolyline& o = lines[q];
    if (Same(p.back(), o.front())) {
      p.insert(p.end(), o.begin() + 1, o.end());
    } else if (Same(p.back(), o.back())) {
      p.insert(p.end(), o.rbegin() + 1, o.rend());
    } else if (Same(p.front(), o.front())) {
      p.insert(p.begin(), o.rbegin(), o.rend() - 1);
    } else if (Same(p.front(), o.back())) {
      p.insert(p.begin(), o.begin(), o.end() - 1);
    } else {
      continue;
    }
    o.clear();
    return true;
  }
  return false;
}

// The workers of the collections, 1 when the pool reports none.
uint32_t CollectionWorkers() {
  const uint32_t n = static_thread_pool<static_thread_poolT>::GetNumberOfThreads();
  return n == 0 ? 1 : n;
}

template <class Work>
int RunPerItem(size_t count, Work& work) {
  if (CollectionWorkers() == 1) {
    try {
      for (size_t k = 0; k < count; ++k) {
        if (int code = work(k)) return code;
      }
      return 0;
    } catch (...) {
      return kNotEnoughMemory;
    }
  }
  struct Item {
    size_t index;
  };
  using Slot = TaskSlot<Item, int>;
  auto task = [&](Slot& slot, CancelPointer volatile&) -> int32_t {
    try {
      return work(slot.payload.index);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
  };
  ThreadTaskGroup<Slot> group;
  for (size_t k = 0; k < count; ++k) {
    if (int code = group.Run(Item{k}, task)) {
      const int first = group.Wait();
      return first != 0 ? first : code;
    }
  }
  return group.Wait();
}

}  // namespace

void JoinPolylines(ContourPolylines& lines) {
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].empty() || Closed(lines[k])) continue;
    while (!Closed(lines[k]) && AbsorbOne(lines, k)) {
    }
  }
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const ContourPolyline& l) { return l.empty(); }),
              lines.end());
}

RingFrame FrameFor(const std::vector<const ContourPolylines*>& sets) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const ContourPolylines* set : sets) {
    for (const ContourPolyline& ring : *set) {
      for (const R8Point& p : ring) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
      }
    }
  }
  RingFrame frame;
  if (!(x0 <= x1 && y0 <= y1)) return frame;
  frame.originX = (x0 + x1) * 0.5;
  frame.originY = (y0 + y1) * 0.5;
  const double half = std::max({x1 - frame.originX, frame.originX - x0, y1 - frame.originY, frame.originY - y0});
  // 2^50 integer steps across the half-width keep every double of a ring
  // distinct while Clipper's 128-bit products stay exact.
  frame.scale = half > 0.0 ? std::ldexp(1.0, 50 - std::ilogb(half) - 1) : 1.0;
  return frame;
}

ContourPolylines UniteRings(const std::vector<const ContourPolyline*>& rings, const RingFrame& frame) {
  ClipperLib::Paths input;
  input.reserve(rings.size());
  for (const ContourPolyline* ring : rings) {
    if (ring->empty()) continue;
    ClipperLib::Path path;
    path.reserve(ring->size());
    for (const R8Point& p : *ring) {
      path.emplace_back(static_cast<ClipperLib::cInt>(std::llround((p.x - frame.originX) * frame.scale)),
                        static_cast<ClipperLib::cInt>(std::llround((p.y - frame.originY) * frame.scale)));
    }
    input.push_back(std::move(path));
  }
  ClipperLib::Paths output;
  if (!input.empty()) {
    ClipperLib::Clipper clipper;
    clipper.AddPaths(input, ClipperLib::ptSubject, true);
    clipper.Execute(ClipperLib::ctUnion, output, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
  }
  ContourPolylines result;
  result.reserve(output.size());
  for (const ClipperLib::Path& path : output) {
    // Tile edges and level lines running along them meet in points that are
    // collinear only to the last bits; their even-odd union leaves slivers a
    // few integer steps wide, which are dropped.
    double perimeter = 0.0;
    for (size_t k = 0, j = path.size() - 1; k < path.size(); j = k++) {
      perimeter += std::hypot(static_cast<double>(path[k].X - path[j].X), static_cast<double>(path[k].Y - path[j].Y));
    }
    if (std::fabs(ClipperLib::Area(path)) <= kSliverWidth * perimeter) continue;
    ContourPolyline ring;
    ring.reserve(path.size());
    for (const ClipperLib::IntPoint& p : path) {
      ring.push_back({frame.originX + static_cast<double>(p.X) / frame.scale,
                      frame.originY + static_cast<double>(p.Y) / frame.scale});
    }
    result.push_back(std::move(ring));
  }
  return result;
}

}  // namespace qe_ns

int ContourBuilder::CollectIsolines() {
  try {
    isolines.assign(breaks.size(), {});
    // Each level's pieces are copied and joined by its own task.
    auto join = [this](size_t k) -> int {
      for (const ContourTile& tile : tiles) {
        if (k >= tile.segments.size()) continue;
        for (const ContourPolyline& line : tile.segments[k]) {
          // A level through a node on a tile's border can leave a piece
          // whose points all are that node: it would stand as a closed line.
          if (qe_ns::ZeroLength(line)) continue;
          isolines[k].push_back(line);
        }
      }
      qe_ns::JoinPolylines(isolines[k]);
      return 0;
    };
    return qe_ns::RunPerItem(isolines.size(), join);
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
}

int ContourBuilder::CollectIsohypses() {
  try {
    const size_t classes = breaks.size() + 2;
    std::vector<const ContourPolylines*> sets;
    for (const ContourTile& tile : tiles) {
      for (const ContourPolylines& rings : tile.classRings) sets.push_back(&rings);
    }
    // One frame for every class, so that the classes' shared borders stay
    // equal after the round trip through integers.
    const qe_ns::RingFrame frame = qe_ns::FrameFor(sets);
    std::vector<ContourPolylines> united(classes);
    auto unite = [&](size_t c) -> int {
      std::vector<const ContourPolyline*> rings;
      for (const ContourTile& tile : tiles) {
        if (c >= tile.classRings.size()) continue;
        for (const ContourPolyline& ring : tile.classRings[c]) rings.push_back(&ring);
      }
      united[c] = qe_ns::UniteRings(rings, frame);
      return 0;
    };
    if (int code = qe_ns::RunPerItem(classes, unite)) return code;
    isohypses = std::move(united);
    return 0;
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
}
