/*
 * Holds the settings and results of a contour build and settles who frees the cache of evaluated
 * points. The setters only store values that Build reads later. The cache either comes from the
 * host through SetCache, and then stays the host's, or is created by CreateOwnedCache when a build
 * finds none. Copies of a builder use one cache and share its reference-counted owner, so the last
 * of them frees it.
 */
#include "qeengine/contour_builder.h"

#include <cstring>
#include <limits>
#include <new>

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The cache a builder created, freed with the last builder sharing it unless
// ownership was given up.
struct ContourBuilder::CacheOwner {
  PointCache<R8Point, QEResult>* cache = nullptr;
  // Builders sharing the cache share this flag too, so clearing it once stops each of them from
  // deleting the cache.
  bool armed = true;
  ~CacheOwner() {
    if (armed) delete cache;
  }
};

ContourBuilder::ContourBuilder(bool filled)
    : filledContours(filled), originalExtent{kNaN, kNaN, kNaN, kNaN}, outputExtent{kNaN, kNaN, kNaN, kNaN},
      cellSize(kNaN) {
  (void)getPointCacheFactoryContoursInstance();
}

ContourBuilder::ContourBuilder(const ContourBuilder& other) = default;

ContourBuilder& ContourBuilder::operator=(const ContourBuilder& other) {
  if (this == &other) return *this;
  filledContours = other.filledContours;
  method = other.method;
  breaks = other.breaks;
  lowerOutOfClass = other.lowerOutOfClass;
  upperOutOfClass = other.upperOutOfClass;
  originalExtent = other.originalExtent;
  outputExtent = other.outputExtent;
  resolutionX = other.resolutionX;
  resolutionY = other.resolutionY;
  quality = other.quality;
  cellSize = other.cellSize;
  snapToPowerOfTwo = other.snapToPowerOfTwo;
  alignToTiles = other.alignToTiles;
  refineOnZoom = other.refineOnZoom;
  cancel = other.cancel;
  refiningPoints = other.refiningPoints;
  isolines = other.isolines;
  isohypses = other.isohypses;
  auxiliaryLists1 = other.auxiliaryLists1;
  auxiliaryLists2 = other.auxiliaryLists2;
  tiles = other.tiles;
  pointCache = other.pointCache;
  ownsPointCache = other.ownsPointCache;
  // Build clears an owned cache when this digest differs from the method's state, so the digest
  // has to travel with the cache pointer.
  std::memcpy(lastState, other.lastState, sizeof lastState);
  // The target's own cache goes with its reference here, unless another
  // builder still shares it.
  cacheOwner_ = other.cacheOwner_;
  return *this;
}

ContourBuilder::~ContourBuilder() = default;

bool ContourBuilder::SetBreakCount(unsigned count) {
  try {
    // Existing breaks keep their values and added ones start at 0; a failed allocation leaves the
    // list unchanged.
    breaks.resize(count, 0.0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ContourBuilder::SetBreak(unsigned index, double value) {
  if (index < breaks.size()) breaks[index] = value;
}

void ContourBuilder::SetOutOfClassBehavior(bool lower, bool upper) {
  lowerOutOfClass = lower;
  upperOutOfClass = upper;
}

void ContourBuilder::SetResolution(unsigned x, unsigned y) {
  resolutionX = x;
  resolutionY = y;
}

void ContourBuilder::GetResolution(unsigned* x, unsigned* y) {
  if (x != nullptr) *x = resolutionX;
  if (y != nullptr) *y = resolutionY;
}

void ContourBuilder::SetQuality(double scale, bool refine, bool snap, bool align) {
  quality = scale;
  refineOnZoom = refine;
  snapToPowerOfTwo = snap;
  alignToTiles = align;
}

int ContourBuilder::AddRefiningPoints(unsigned count, double const (*points)[2]) {
  try {
    for (unsigned k = 0; k < count; ++k) refiningPoints.emplace_back(points[k][0], points[k][1]);
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

// pointCache keeps the old address here, so the caller has to assign it right after, as SetCache
// does.
void ContourBuilder::ReleaseOwnedCache() {
  cacheOwner_.reset();
  ownsPointCache = false;
}

void ContourBuilder::CreateOwnedCache() {
  // Both allocations come before the first member changes, so a throw leaves the builder as it
  // was.
  auto owner = std::make_shared<CacheOwner>();
  owner->cache = new PointCache<R8Point, QEResult>();
  cacheOwner_ = std::move(owner);
  pointCache = cacheOwner_->cache;
  ownsPointCache = true;
}

void ContourBuilder::SetCache(PointCache<R8Point, QEResult>* cache) {
  if (ownsPointCache && cache == pointCache && cacheOwner_ != nullptr) {
    // The caller takes the builder's own cache over: only the ownership goes.
    cacheOwner_->armed = false;
  }
  ReleaseOwnedCache();
  pointCache = cache;
}

void ContourBuilder::ClearCache() {
  if (pointCache != nullptr) pointCache->Clear();
}

// Drops the collected results only: tiles, settings and the point cache stay, and Build clears the
// tiles itself.
void ContourBuilder::Clear() {
  isolines.clear();
  isohypses.clear();
  auxiliaryLists1.clear();
  auxiliaryLists2.clear();
}
