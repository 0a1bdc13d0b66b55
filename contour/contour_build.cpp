#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <queue>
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

// A seed's cache key and its place in its tile's list.
struct SeedKey {
  R8Point key;
  uint32_t at;
};

const R8Point& KeyOf(const SeedKey& s) { return s.key; }
const R8Point& KeyOf(const std::pair<R8Point, QEResult>& e) { return e.first; }

// Visits (run, index) of the entries of runs, each sorted by key, whose
// keys lie in [low, high) (null: unbounded), in key order; equal keys in the
// order of the runs, then of their run.
template <class Entry, class Visit>
void MergeRuns(const std::vector<std::vector<Entry>>& runs, const R8Point* low, const R8Point* high, Visit visit) {
  struct Head {
    uint32_t run;
    size_t at;
  };
  const PointCacheOrder<R8Point> less;
  auto key_less = [&less](const Entry& e, const R8Point& k) { return less(KeyOf(e), k); };
  std::vector<size_t> ends(runs.size());
  auto later = [&](const Head& p, const Head& q) {
    const R8Point& kp = KeyOf(runs[p.run][p.at]);
    const R8Point& kq = KeyOf(runs[q.run][q.at]);
    return less(kq, kp) || (!less(kp, kq) && p.run > q.run);
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (uint32_t r = 0; r < runs.size(); ++r) {
    const auto& run = runs[r];
    const size_t begin = low == nullptr ? 0 : std::lower_bound(run.begin(), run.end(), *low, key_less) - run.begin();
    ends[r] = high == nullptr ? run.size() : std::lower_bound(run.begin(), run.end(), *high, key_less) - run.begin();
    if (begin < ends[r]) heads.push({r, begin});
  }
  while (!heads.empty()) {
    const Head h = heads.top();
    heads.pop();
    visit(h.run, h.at);
    if (h.at + 1 < ends[h.run]) heads.push({h.run, h.at + 1});
  }
}

// Keys that split the runs' entries into about `parts` parts of the key
// order: the part bounds, ascending, none repeated.
template <class Entry>
std::vector<R8Point> PartBounds(const std::vector<std::vector<Entry>>& runs, size_t parts) {
  size_t total = 0;
  for (const auto& run : runs) total += run.size();
  const size_t stride = std::max<size_t>(1, total / (parts * 16));
  std::vector<R8Point> sample;
  for (const auto& run : runs) {
    for (size_t k = 0; k < run.size(); k += stride) sample.push_back(KeyOf(run[k]));
  }
  const PointCacheOrder<R8Point> less;
  std::sort(sample.begin(), sample.end(), less);
  std::vector<R8Point> bounds;
  for (size_t p = 1; p < parts && !sample.empty(); ++p) {
    const R8Point& key = sample[sample.size() * p / parts];
    if (bounds.empty() || less(bounds.back(), key)) bounds.push_back(key);
  }
  return bounds;
}

// The workers' share of a merge: parts of the key order merged apart. The
// merges are no cancel points of the build.
constexpr size_t kMergeParts = 32;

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
  std::vector<std::vector<SeedKey>> seed_keys;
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
          seed_keys[k].push_back({{node.keyX, node.y}, static_cast<uint32_t>(seed_keys[k].size())});
        }
      }
      const PointCacheOrder<R8Point> less;
      std::stable_sort(seed_keys[k].begin(), seed_keys[k].end(),
                       [&less](const SeedKey& p, const SeedKey& q) { return less(p.key, q.key); });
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
  // the order the tiles list them: the tiles' sorted lists merged show the
  // first listing of each key.
  std::vector<PreEvaluated> points;
  // The entries of points in key order.
  std::vector<size_t> points_in_order;
  {
    std::vector<std::vector<size_t>> entry(tiles.size());
    for (size_t k = 0; k < tiles.size(); ++k) entry[k].assign(seed_keys[k].size(), SIZE_MAX);
    // Per part of the key order: (tile, place in its list) of the first
    // listings not cached, in key order.
    const std::vector<R8Point> bounds = PartBounds(seed_keys, kMergeParts);
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> firsts(bounds.size() + 1);
    auto merge_part = [&](size_t part, sb_ns::BaseClassStatus*) -> int {
      const PointCacheOrder<R8Point> less;
      const R8Point* previous = nullptr;
      MergeRuns(seed_keys, part == 0 ? nullptr : &bounds[part - 1], part == bounds.size() ? nullptr : &bounds[part],
                [&](uint32_t run, size_t at) {
                  const SeedKey& seed = seed_keys[run][at];
                  const bool first = previous == nullptr || less(*previous, seed.key);
                  previous = &seed.key;
                  QEResult cached{};
                  if (first && !pointCache->Find(seed.key, cached)) {
                    firsts[part].push_back({run, seed.at});
                    entry[run][seed.at] = 0;
                  }
                });
      return 0;
    };
    if (int code = qe_ns::RunContourTasks(model, firsts.size(), 1, nullptr, merge_part)) return code;
    for (size_t k = 0; k < tiles.size(); ++k) {
      std::vector<R8Point> keys(seed_keys[k].size());
      for (const SeedKey& seed : seed_keys[k]) keys[seed.at] = seed.key;
      for (size_t at = 0; at < keys.size(); ++at) {
        if (entry[k][at] == SIZE_MAX) continue;
        entry[k][at] = points.size();
        points.push_back({keys[at].x, keys[at].y, kNaN});
      }
      std::vector<SeedKey>().swap(seed_keys[k]);
    }
    for (const auto& part : firsts) {
      for (const auto& [tile, at] : part) points_in_order.push_back(entry[tile][at]);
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
  using Evaluated = std::pair<R8Point, QEResult>;
  const PointCacheOrder<R8Point> less;
  auto key_less = [&less](const Evaluated& p, const Evaluated& q) { return less(p.first, q.first); };
  std::vector<std::vector<Evaluated>> evaluated(tiles.size());
  auto contour = [&](size_t k, sb_ns::BaseClassStatus* status) -> int {
    if (int code = qe_ns::ProcessTileInBuild(tiles[k], status)) return code;
    std::vector<Evaluated>& list = evaluated[k];
    for (const ContourNode& node : tiles[k].nodes->nodes) {
      const uint32_t all = kNodeValueKnown | kNodeCoordinates | kNodeExact;
      if ((node.flags & all) != all || node.value == -kInfinity) continue;
      if (qe_ns::IsSeedNode(tiles[k], node.a, node.b)) continue;
      list.push_back({{node.keyX, node.y}, {node.value}});
    }
    std::stable_sort(list.begin(), list.end(), key_less);
    return 0;
  };
  if (int code = qe_ns::RunContourTasks(model, tiles.size(), 1, cancel, contour)) return code;
  {
    const std::vector<R8Point> bounds = PartBounds(evaluated, kMergeParts);
    std::vector<std::vector<Evaluated>> sorted(bounds.size() + 1);
    auto merge_part = [&](size_t part, sb_ns::BaseClassStatus*) -> int {
      std::vector<Evaluated>& out = sorted[part];
      MergeRuns(evaluated, part == 0 ? nullptr : &bounds[part - 1], part == bounds.size() ? nullptr : &bounds[part],
                [&](uint32_t run, size_t at) {
                  const Evaluated& e = evaluated[run][at];
                  if (!out.empty() && !less(out.back().first, e.first)) {
                    out.back() = e;
                  } else {
                    out.push_back(e);
                  }
                });
      return 0;
    };
    if (int code = qe_ns::RunContourTasks(model, sorted.size(), 1, nullptr, merge_part)) return code;
    std::vector<std::vector<Evaluated>>().swap(evaluated);
    for (const std::vector<Evaluated>& part : sorted) pointCache->SetInOrder(part);
  }

  // The file of a cache the host registered for this state; its result does
  // not change the build's.
  qe_ns::NamedProcessMutex file_mutex;
  file_mutex.LockResource(L"qe-res-cache");
  unsigned char digest[16];
  if (method->getCurState(digest) == 0) (void)getPointCacheFactoryContoursInstance().Save(digest);
  return 0;
}
