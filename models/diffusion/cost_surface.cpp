/*
 * Turns cost rasters and barrier lines into step costs and into one table of barrier segments.
 * CostSurfaceBuild runs BuildCombinedBarrierVector, which names the combination by the content of
 * its inputs through CacheName and CheckChange, then restores the table under that name or builds
 * and saves it. The cost methods read the rasters directly and do not need the build. A raster
 * value that is not finite means impassable ground throughout, both for costs and for the edges
 * that become barriers.
 */
#include "qeengine/cost_surface.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "models/diffusion/cost_surface_testing.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

using Surface = CostSurface<float, int32_t, 2>;

constexpr char kBuildTag[] = "CostSurface::BuildCombinedBarrierVector";
// The terminator is hashed with the text, so the assertion holds the number of tag bytes, and with
// it the cache names, fixed.
static_assert(sizeof(kBuildTag) == 40);
constexpr uint8_t kBuildVersion = 3;
constexpr char kStateTag[] = "CostSurface";

// Atomic because the hook may be set on one thread while another is building.
std::atomic<void (*)()> g_build_hook{nullptr};

// A raster's 16 digest bytes, or on a read pass a place for them.
int RasterDigest(const Surface::Raster* raster, uint8_t (&digest)[16]) {
  return raster->QueryMD5(digest, true);
}

// Appends the segment p0-p1 to the table; false when it cannot be written.
bool AppendSegment(Surface::Segments& table, double x0, double y0, double x1, double y1) {
  // Refuses at the largest int64 count, before another record could overflow it.
  if (table.GetnRecords() == std::numeric_limits<int64_t>::max()) return false;
  const int64_t r = table.AddRecord(false);
  const double p0[2] = {x0, y0};
  const double p1[2] = {x1, y1};
  return r >= 0 && table.SetCoordinates(r, p0, 0) && table.SetCoordinates(r, p1, 1);
}

}  // namespace

void SetCostSurfaceBuildHookForTesting(void (*hook)()) { g_build_hook.store(hook); }

// With NaN as the default, ground beyond a raster counts as impassable until a finite outside
// value is set.
Surface::CostSurface() : outsideValue_(std::numeric_limits<float>::quiet_NaN()) {}

// The copy shares the combined table. combinedBarrierVector_ points into the object that
// combinedStorage_ owns, so the two must be copied together or the pointer could outlive its
// table.
Surface::CostSurface(const CostSurface& other)
    : barrierVector_(other.barrierVector_),
      outsideValue_(other.outsideValue_),
      costSurface1_(other.costSurface1_),
      costSurface2_(other.costSurface2_),
      costSurfaceFlow_(other.costSurfaceFlow_),
      combinedStorage_(other.combinedStorage_),
      combinedBarrierVector_(other.combinedBarrierVector_) {}

Surface& Surface::operator=(const CostSurface& other) {
  if (this != &other) {
    barrierVector_ = other.barrierVector_;
    outsideValue_ = other.outsideValue_;
    costSurface1_ = other.costSurface1_;
    costSurface2_ = other.costSurface2_;
    costSurfaceFlow_ = other.costSurfaceFlow_;
    combinedStorage_ = other.combinedStorage_;
    combinedBarrierVector_ = other.combinedBarrierVector_;
  }
  return *this;
}

Surface::~CostSurface() = default;

// ---- costs --------------------------------------------------------------------------

bool Surface::CheckPoint(const double* point) const {
  // Absent rasters are passed over, so a surface without rasters accepts any point.
  for (const Raster* raster : {costSurface1_, costSurface2_, costSurfaceFlow_}) {
    if (raster != nullptr && !std::isfinite(raster->GetValue(point, outsideValue_))) return false;
  }
  return true;
}

// Returns the cost of one step along the axis, centred at the given index, or 0 when the ground is
// impassable. A step of 10 over a first raster value of 3 costs 30; if the second raster reads 5
// behind and 9 ahead, the difference of 4 is added and the result is 34.
float Surface::CalculateValue(int axis, const double* index, const double* origin, const double* step) const {
  const double p[2] = {index[0] * step[0] + origin[0], index[1] * step[1] + origin[1]};
  float cost = static_cast<float>(std::fabs(step[axis]));
  if (costSurface1_ != nullptr) {
    const float v = costSurface1_->GetValue(p, outsideValue_);
    if (!std::isfinite(v)) return 0.0f;
    if (v > 1.0f) cost *= v;  // values up to 1 count as 1
  }
  if (costSurface2_ != nullptr) {
    double behind[2] = {p[0], p[1]};
    double ahead[2] = {p[0], p[1]};
    // The second raster is read half a step to each side of the centre, so its difference spans
    // exactly the step.
    behind[axis] -= step[axis] / 2;
    ahead[axis] += step[axis] / 2;
    const float b = costSurface2_->GetValue(behind, outsideValue_);
    const float a = costSurface2_->GetValue(ahead, outsideValue_);
    // One unreadable end is enough to block the step, even where the centre itself is passable.
    if (!std::isfinite(b) || !std::isfinite(a)) return 0.0f;
    cost = cost + std::fabs(a - b);
  }
  return cost;
}

// The first raster replaces the plain step length, while the second and the flow raster add to it.
// Only the flow raster receives the direction, so without one both directions along an axis cost
// the same.
double Surface::CalculateValue2b(const double* index, const double* step, int axis, int direction) const {
  double cost = costSurface1_ != nullptr ? costSurface1_->CalculatePenaltyAdditive(index, step, axis, outsideValue_)
                                         : std::fabs(step[axis]);
  if (costSurface2_ != nullptr) cost += costSurface2_->CalculatePenaltyCumulative(index, step, axis, outsideValue_);
  if (costSurfaceFlow_ != nullptr) {
    cost += costSurfaceFlow_->CalculatePenaltyFlow(index, step, axis, direction, outsideValue_);
  }
  return cost;
}

// ---- state --------------------------------------------------------------------------

int Surface::CheckChange(StreamCursor* cursor, uint32_t* size, int mode) {
  // The same sequence of calls counts, writes, reads or hashes the state, depending on mode. Any
  // change of order or content therefore changes the stream layout and the cache names together,
  // and belongs with a new state version.
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  if (!SaveLoadCheckInt32(kStateVersion, cursor, size, mode)) return kStreamMismatch;
  const bool reading = (mode & kStreamRead) != 0 && (mode & kStreamWrite) == 0;
  // What follows identifies the inputs by content; a read passes over it.
  const auto input = [&](bool present, auto digestOf) -> int {
    // When reading, the stored flag decides whether a digest follows, not the flag of this object.
    // Otherwise an object with other inputs would lose its place in the stream.
    const bool stored = SaveLoadBool(present, cursor, size, mode);
    if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
    if (!(reading ? stored : present)) return kSuccess;
    uint8_t digest[16] = {};
    if (!reading) {
      const int code = digestOf(digest);
      if (code != kSuccess) return code;
    }
    return SaveLoadDigest(digest, cursor, size, mode);
  };
  int code = input(barrierVector_ != nullptr, [&](uint8_t (&d)[16]) { return barrierVector_->QueryMD5(d, true); });
  if (code != kSuccess) return code;
  code = SaveLoadFloat(outsideValue_, cursor, size, mode);
  if (code != kSuccess) return code;
  // The three rasters are told apart by position alone, so a null one still writes its flag.
  for (Raster* raster : {costSurface1_, costSurface2_, costSurfaceFlow_}) {
    code = input(raster != nullptr, [&](uint8_t (&d)[16]) { return RasterDigest(raster, d); });
    if (code != kSuccess) return code;
  }
  return kSuccess;
}

// Two surfaces with equal input content get the same name even when their objects differ, which
// lets them share one saved table.
int Surface::CacheName(std::wstring& name) {
  try {
    StreamSaverKeeper keeper;
    keeper.AddBytes(sizeof(kBuildTag), kBuildTag);
    keeper.AddByte(kBuildVersion);
    keeper.AddMember(this, &Surface::CheckChange);
    uint8_t digest[16];
    const int code = MakeMD5(digest, keeper);
    if (code != kSuccess) return code;
    name = L"qe" + DigestToHexString(digest) + L"-c";
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// ---- build --------------------------------------------------------------------------

int Surface::AddFeatureBarrierFromRaster(const Raster* raster, const volatile int32_t& cancel) {
  // Adds a segment wherever a passable cell meets an impassable one. Such an edge separates finite
  // from non-finite ground; edges between two cells of the same kind add nothing.
  if (raster == nullptr) return kSuccess;
  Segments& table = *combinedStorage_;
  const share_ns::MixIndexConverter<int64_t, int32_t, 2>& converter = *raster->GetIndexConverter();
  const double w = raster->cellSize[0];
  const double h = raster->cellSize[1];
  const double ox = raster->origin[0];
  const double oy = raster->origin[1];
  const float outside = outsideValue_;
  const int32_t first[2] = {raster->cellBox[0][0], raster->cellBox[0][1]};
  // The cells in storage order; each edge is seen once, from the cell above
  // the lowest index along its axis.
  if (converter.GetCellCount() > 0) {
    int64_t index;
    int32_t cell[2];
    converter.First(&index, cell);
    do {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const bool here = std::isfinite(raster->GetValue(cell, outside));
      for (int axis = 0; axis < 2; ++axis) {
        if (cell[axis] <= first[axis]) continue;
        int32_t before[2] = {cell[0], cell[1]};
        before[axis] -= 1;
        if (here == std::isfinite(raster->GetValue(before, outside))) continue;
        // For cells of size 10 with origin 0, cell (3, 2) differing from (2, 2) gives the vertical
        // edge from (30, 20) to (30, 30). Differing from (3, 1) it gives the horizontal edge from
        // (30, 20) to (40, 20).
        const double x = cell[0] * w + ox;
        const double y = cell[1] * h + oy;
        const bool ok = axis == 0 ? AppendSegment(table, x, y, x, (cell[1] + 1) * h + oy)
                                  : AppendSegment(table, x, y, (cell[0] + 1) * w + ox, y);
        if (!ok) return kNotEnoughMemory;
      }
    } while (converter.Next(&index, cell));
  }
  // A finite outside value makes the surroundings passable, so no frame is needed. Otherwise the
  // four sides of the raster box are closed, whatever the cells along them hold.
  if (std::isfinite(outside)) return kSuccess;
  const double xl = first[0] * w + ox;
  const double yl = first[1] * h + oy;
  const double xh = raster->cellBox[1][0] * w + ox;
  const double yh = raster->cellBox[1][1] * h + oy;
  if (!AppendSegment(table, xl, yl, xl, yh) || !AppendSegment(table, xl, yl, xh, yl) ||
      !AppendSegment(table, xh, yh, xh, yl) || !AppendSegment(table, xh, yh, xl, yh)) {
    return kNotEnoughMemory;
  }
  return kSuccess;
}

int Surface::BuildCombinedBarrierVector(const volatile int32_t& cancel) {
  // The old table is dropped first, so a failed or cancelled build leaves no barriers from earlier
  // inputs.
  combinedStorage_.reset();
  combinedBarrierVector_ = nullptr;
  std::shared_ptr<Segments> table;
  try {
    table = std::make_shared<Segments>(false);
  } catch (...) {
    return kNotEnoughMemory;
  }
  std::wstring name;
  const int digestCode = CacheName(name);
  if (digestCode != kSuccess) return digestCode;
  // Every thread and process building the same combination waits here; the
  // first builds and saves, the others restore what it saved.
  NamedProcessMutex mutex;
  mutex.LockResource(name);
  // Assigned before the rows are filled because AddFeatureBarrierFromRaster appends through this
  // member. The fail helper releases it again on each error path below.
  combinedStorage_ = table;
  const auto fail = [&](int code) {
    combinedStorage_.reset();
    return code;
  };
  // A failed load is not an error: it leads to building the table from the inputs.
  if (!table->SaveLoadFile(name.c_str(), StatusSaver::kLoad)) {
    if (auto hook = g_build_hook.load()) hook();
    if (!table->Init(0, nullptr, nullptr)) return fail(kNotEnoughMemory);
    if (barrierVector_ != nullptr) {
      const int64_t n = barrierVector_->GetnRecords();
      for (int64_t i = 0; i < n; ++i) {
        if (IsFlagRaised(&cancel)) return fail(kCancelled);
        double p0[2];
        double p1[2];
        if (!barrierVector_->GetCoordinates(i, p0, 0) || !barrierVector_->GetCoordinates(i, p1, 1) ||
            !AppendSegment(*table, p0[0], p0[1], p1[0], p1[1])) {
          return fail(kNotEnoughMemory);
        }
      }
    }
    for (const Raster* raster : {costSurface1_, costSurface2_, costSurfaceFlow_}) {
      const int code = AddFeatureBarrierFromRaster(raster, cancel);
      if (code != kSuccess) return fail(code);
    }
    // BuildNodes reports cancellation and lack of memory alike as false, so the flag is read again
    // to choose the code.
    if (!table->BuildNodes(&cancel)) return fail(IsFlagRaised(&cancel) ? kCancelled : kNotEnoughMemory);
    if (!table->SaveLoadFile(name.c_str(), StatusSaver::kSave)) return fail(kNotEnoughMemory);
  }
  // An empty table is kept but published as null, so users of the pointer can skip barrier work
  // with one test.
  combinedBarrierVector_ = table->GetnRecords() > 0 ? table.get() : nullptr;
  return kSuccess;
}

int Surface::CostSurfaceBuild(const volatile int32_t& cancel) {
  try {
    return BuildCombinedBarrierVector(cancel);
  } catch (...) {
    ResetFloatingPointUnit();
    // An exception can leave a half-filled table in the member, so both members are cleared here
    // as well.
    combinedStorage_.reset();
    combinedBarrierVector_ = nullptr;
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
