#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "contour/contour_lattice.h"
#include "contour/contour_pool.h"
#include "contour/contour_tile.h"
#include "contour/point_cache_file.h"
#include "platform/wide_text.h"
#include "qeengine/contour_builder.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::ContourLattice;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool FiniteWithArea(const R8Envelope& e) {
  return std::isfinite(e.minX) && std::isfinite(e.minY) && std::isfinite(e.maxX) && std::isfinite(e.maxY) &&
         e.maxX > e.minX && e.maxY > e.minY;
}

// The NaN level exists only while a build runs.
struct NaNBreak {
  std::vector<double>& breaks;
  explicit NaNBreak(std::vector<double>& b) : breaks(b) { breaks.push_back(kNaN); }
  ~NaNBreak() { breaks.pop_back(); }
};

struct PreEvaluated {
  double x;
  double y;
  double value;
};

}  // namespace

int ContourBuilder::Build() {
  if (qe_ns::IsEmpty(outputExtent) || qe_ns::IsEmpty(originalExtent)) {
    tiles.clear();
    return qe_ns::kInputValueOutOfRange;
  }
  if (!refineOnZoom) {
    resolutionX = 1024;
    resolutionY = 768;
  }
  if (resolutionX == 0 || resolutionY == 0 || method == nullptr || !FiniteWithArea(outputExtent) ||
      !FiniteWithArea(originalExtent)) {
    tiles.clear();
    return qe_ns::kUnspecifiedError;
  }
  try {
    if (!breaks.empty()) {
      if (lowerOutOfClass) breaks.front() = kInfinity;
      if (upperOutOfClass) breaks.back() = kInfinity;
    }
    NaNBreak nan_break(breaks);
    qe_ns::NamedProcessMutex pool_mutex;
    while (!pool_mutex.TryLockThreadPool()) {
      if (qe_ns::IsFlagRaised(cancel)) return qe_ns::kCancelled;
    }
    // The results are replaced only once this build may run.
    tiles.clear();
    Clear();
    const uint32_t configured = qe_ns::static_thread_pool<qe_ns::static_thread_poolT>::GetNumberOfThreads();
    const uint32_t most = method->GetMaxThreads();
    const uint32_t workers = std::min(configured, most);
    const int code = BuildLocked(workers == 0 ? 1 : static_cast<int>(workers));
    if (code != 0) {
      tiles.clear();
      Clear();
    }
    return code;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    tiles.clear();
    Clear();
    return qe_ns::kNotEnoughMemory;
  }
}

int ContourBuilder::BuildLocked(int workers) {
  double p0 = 0.0, p1 = 0.0, p2 = 0.0, scale = 1.0;
  const bool spheroid = method->IsSpheroidNeighborhood(p0, p1, p2, scale);
  const R8Envelope clip = qe_ns::Intersect(outputExtent, originalExtent);
  if (qe_ns::IsEmpty(clip)) return 0;

  ContourLattice lattice;
  if (spheroid) {
    if (qe_ns::DeriveSphereLattice(*this, clip, scale, lattice) != 0) return qe_ns::kUnspecifiedError;
  } else {
    double box[2][2];
    if (int code = method->QueryOriginalDataBox(box)) return code;
    const R8Envelope data{box[0][0], box[0][1], box[1][0], box[1][1]};
    if (qe_ns::DerivePlanarLattice(*this, data, static_cast<uint32_t>(workers), lattice) != 0) {
      return qe_ns::kUnspecifiedError;
    }
  }
  if (!qe_ns::TileNodeCountFits(lattice.m + (filledContours ? 4 : 1))) return qe_ns::kUnspecifiedError;

  // Builds of one interpolator state run one at a time in all processes.
  qe_ns::NamedProcessMutex state_mutex;
  {
    unsigned char digest[16];
    if (method->getCurState(digest) == 0) {
      state_mutex.LockResource(qe_platform::FromUtf8(qe_ns::PointCacheFileName(digest)));
    }
  }
  if (pointCache == nullptr) {
    CreateOwnedCache();
  }
  if (ownsPointCache) {
    unsigned char digest[16];
    if (int code = method->getCurState(digest)) return code;
    if (std::memcmp(digest, lastState, sizeof lastState) != 0) {
      pointCache->Clear();
      std::memcpy(lastState, digest, sizeof lastState);
    }
  }

  // Tiles: triangles alternately pointing up and down, sharing their edges.
  const int64_t t = lattice.tileSize;
  const int64_t tile_rows = (lattice.wJ + t - 1) / t;
  const int64_t tile_columns = lattice.wI / (t / 2) + (lattice.spheroid ? 1 : 2);
  if (tile_rows <= 0 || tile_columns <= 0 || tile_rows > (int64_t{1} << 20) / tile_columns) {
    return qe_ns::kUnspecifiedError;
  }
  InWApproximator* model = method;
  // The tiles are laid out in parallel (their node grids are most of the
  // build's memory), each listing the cache keys of its seeds in node order.
  std::vector<std::vector<R8Point>> seed_keys;
  try {
    tiles.resize(static_cast<size_t>(tile_rows * tile_columns));
    seed_keys.resize(tiles.size());
  } catch (const std::bad_alloc&) {
    tiles.clear();
    return qe_ns::kNotEnoughMemory;
  }
  auto set_up = [&](size_t k, sb_ns::BaseClassStatus*) -> int {
    try {
      ContourTile& tile = tiles[k];
      const int64_t r = static_cast<int64_t>(k) / tile_columns, c = static_cast<int64_t>(k) % tile_columns;
      qe_ns::SetUpTile(tile, *this, lattice, r, c, clip);
      const uint32_t rows = tile.nodes->rows;
      for (uint32_t b = 0; b < rows; ++b) {
        for (uint32_t a = 0; a <= b; ++a) {
          if (!qe_ns::IsSeedNode(tile, a, b)) continue;
          ContourNode& node = tile.nodes->at(a, b);
          qe_ns::EnsureCoordinates(tile, node);
          seed_keys[k].push_back({node.keyX, node.y});
        }
      }
      return 0;
    } catch (const std::bad_alloc&) {
      return qe_ns::kNotEnoughMemory;
    }
  };
  if (int code = qe_ns::RunContourTasks(model, tiles.size(), 1, cancel, set_up)) {
    tiles.clear();
    return code;
  }

  // Seeds shared by neighbouring tiles, or cached, are evaluated once, in
  // the order the tiles list them.
  std::vector<PreEvaluated> points;
  // The entries of points in key order.
  std::vector<size_t> points_in_order;
  {
    std::vector<R8Point> keys;
    for (std::vector<R8Point>& list : seed_keys) {
      keys.insert(keys.end(), list.begin(), list.end());
      std::vector<R8Point>().swap(list);
    }
    std::vector<size_t> order(keys.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const PointCacheOrder<R8Point> less;
    std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) { return less(keys[p], keys[q]); });
    std::vector<bool> first(keys.size(), false);
    for (size_t k = 0; k < order.size(); ++k) {
      first[order[k]] = k == 0 || less(keys[order[k - 1]], keys[order[k]]);
    }
    std::vector<size_t> entry(keys.size(), SIZE_MAX);
    for (size_t k = 0; k < keys.size(); ++k) {
      QEResult cached{};
      if (first[k] && !pointCache->Find(keys[k], cached)) {
        entry[k] = points.size();
        points.push_back({keys[k].x, keys[k].y, kNaN});
      }
    }
    for (const size_t k : order) {
      if (entry[k] != SIZE_MAX) points_in_order.push_back(entry[k]);
    }
  }
  auto evaluate = [&points, model](size_t k, sb_ns::BaseClassStatus* status) -> int {
    const double xy[2] = {points[k].x, points[k].y};
    int err = 0;
    const double v = model->InPointFunc(status, xy, err, true);
    points[k].value = std::isfinite(v) ? v : kNaN;
    return err;
  };
  if (int code = qe_ns::RunContourTasks(model, points.size(), 64, cancel, evaluate)) return code;
  {
    std::vector<std::pair<R8Point, QEResult>> sorted;
    sorted.reserve(points.size());
    for (const size_t k : points_in_order) sorted.push_back({{points[k].x, points[k].y}, {points[k].value}});
    pointCache->SetInOrder(sorted);
  }

  // Each tile lists its evaluated nodes sorted by key, so that they enter
  // the cache in key order (the cache's tree then stays in the processor's
  // cache); for nodes listed twice the last listing in tile order wins.
  // Seeds are in the cache already, with the values their nodes hold.
  struct Evaluated {
    R8Point key;
    double value;
  };
  const PointCacheOrder<R8Point> less;
  auto key_less = [&less](const Evaluated& p, const Evaluated& q) { return less(p.key, q.key); };
  std::vector<std::vector<Evaluated>> evaluated(tiles.size());
  auto contour = [&](size_t k, sb_ns::BaseClassStatus* status) -> int {
    if (int code = qe_ns::ProcessTileInBuild(tiles[k], status)) return code;
    std::vector<Evaluated>& list = evaluated[k];
    for (const ContourNode& node : tiles[k].nodes->nodes) {
      const uint32_t all = kNodeValueKnown | kNodeCoordinates | kNodeExact;
      if ((node.flags & all) != all || node.value == -kInfinity) continue;
      if (qe_ns::IsSeedNode(tiles[k], node.a, node.b)) continue;
      list.push_back({{node.keyX, node.y}, node.value});
    }
    std::stable_sort(list.begin(), list.end(), key_less);
    return 0;
  };
  if (int code = qe_ns::RunContourTasks(model, tiles.size(), 1, cancel, contour)) return code;
  {
    std::vector<Evaluated> all;
    std::vector<size_t> ends;
    for (std::vector<Evaluated>& list : evaluated) {
      all.insert(all.end(), list.begin(), list.end());
      std::vector<Evaluated>().swap(list);
      ends.push_back(all.size());
    }
    // Merging neighbouring runs keeps equal keys in tile order.
    for (size_t width = 1; width < ends.size(); width *= 2) {
      for (size_t r = 0; r + width < ends.size(); r += 2 * width) {
        const size_t begin = r == 0 ? 0 : ends[r - 1];
        const size_t middle = ends[r + width - 1];
        const size_t end = ends[std::min(r + 2 * width, ends.size()) - 1];
        std::inplace_merge(all.begin() + static_cast<ptrdiff_t>(begin), all.begin() + static_cast<ptrdiff_t>(middle),
                           all.begin() + static_cast<ptrdiff_t>(end), key_less);
      }
    }
    std::vector<std::pair<R8Point, QEResult>> sorted;
    sorted.reserve(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      if (k + 1 < all.size() && !less(all[k].key, all[k + 1].key)) continue;
      sorted.push_back({all[k].key, {all[k].value}});
    }
    std::vector<Evaluated>().swap(all);
    pointCache->SetInOrder(sorted);
  }

  // The file of a cache the host registered for this state; its result does
  // not change the build's.
  qe_ns::NamedProcessMutex file_mutex;
  file_mutex.LockResource(L"qe-res-cache");
  unsigned char digest[16];
  if (method->getCurState(digest) == 0) (void)getPointCacheFactoryContoursInstance().Save(digest);
  return 0;
}
