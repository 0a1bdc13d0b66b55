// ContourBuilder: isolines and filled class polygons of any interpolator's
// surface.
//
// The host sets the public members through the setters (or directly), calls
// Build, then CollectIsolines or CollectIsohypses, and reads the results from
// the members. Build samples the surface on a triangular lattice split into
// triangular tiles that are contoured in parallel on the worker pool; nodes
// are evaluated only where a level may cross, and every value obtained goes
// into the point cache, so that a later build of the same interpolator state
// asks the interpolator only for nodes it has not seen.
//
// Ownership: the interpolator is borrowed. A cache set by SetCache is
// borrowed; without one, Build creates a cache that the builder owns. Copies
// share the owned cache and the tiles' node grids; each is freed once, with
// its last holder. Threads: a builder is configured, built and collected
// from one thread; one build runs per process at a time (the pool mutex).
//
// Build results: 0 (also when the view does not meet the data extent:
// nothing built), 1 a zero resolution or an unusable lattice (a cell that is
// not finite and positive, an empty or one-point data box, an extent without
// area or not finite, a tile of 2^32 nodes or more), 8 an empty extent, 25
// cancelled (results cleared; while waiting for the pool mutex nothing is
// touched), 2 out of memory, or the first error of getCurState or
// InPointFunc (results cleared).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/point_cache.h"

// Minimum x, minimum y, maximum x, maximum y; empty when the minimum x is NaN.
struct R8Envelope {
  double minX;
  double minY;
  double maxX;
  double maxY;
};

using ContourPolyline = std::vector<R8Point>;
using ContourPolylines = std::vector<ContourPolyline>;

// Flag bits of a node.
inline constexpr uint32_t kNodeValueKnown = 1;
inline constexpr uint32_t kNodeCoordinates = 2;
inline constexpr uint32_t kNodeExact = 4;
inline constexpr uint32_t kNodeQueued = 8;

struct ContourNode {
  uint32_t a;  // column within the tile's row
  uint32_t b;  // row, 0 at the apex
  int64_t i;   // lattice coordinates
  int64_t j;
  double x;     // model x, continuous
  double keyX;  // model x of the cache key and the query: x, or on the sphere the longitude in [0, 360)
  double y;
  double value;  // NaN: none
  uint32_t flags;
  uint32_t depth;     // propagation steps from the nearest exact node
  ContourNode* link;  // the node the propagated value came from
};

// The nodes of one tile: row b holds b + 1 nodes; node (a, b) has index
// b (b + 1) / 2 + a.
struct ContourNodeGrid {
  uint32_t rows = 0;
  std::vector<ContourNode> nodes;
  uint32_t count = 0;

  explicit ContourNodeGrid(uint32_t rowCount);
  static uint32_t Index(uint32_t a, uint32_t b) { return b * (b + 1) / 2 + a; }
  ContourNode& at(uint32_t a, uint32_t b) { return nodes[Index(a, b)]; }
};

using LatticePosition = std::pair<int64_t, int64_t>;  // (i, j)

struct ContourTile {
  bool filledContours = false;
  InWApproximator* method = nullptr;
  sb_ns::BaseClassStatus* status = nullptr;
  std::vector<double> breaks;
  double levelValue = 0.0;
  bool levelIsNaN = false;
  uint32_t levelIndex = 0;
  double x0 = 0.0, y0 = 0.0, ux = 0.0, uy = 0.0;
  int64_t step = 0;
  LatticePosition apex{}, left{}, right{};
  LatticePosition apexInitial{}, leftInitial{}, rightInitial{};
  std::set<std::pair<uint32_t, uint32_t>> doneEdges;
  const volatile int32_t* cancel = nullptr;
  bool spheroid = false;
  double angularScale = 1.0;
  ContourNodeGrid* nodes = nullptr;
  std::vector<ContourPolylines> segments;
  std::vector<ContourPolylines> classRings;
  ContourPolylines lastClassRings;
  R8Point cornerApex{}, cornerLeft{}, cornerRight{};
  R8Envelope clipEnvelope{};
  std::set<std::pair<uint32_t, uint32_t>> refineMarks;
  PointCache<R8Point, QEResult>* pointCache = nullptr;
  uint32_t outerRingCount = 0;

  // Holds nodes; shared by copies of the tile, so the grid goes with the last.
  std::shared_ptr<ContourNodeGrid> nodeGridOwner;
};

class QE_EXPORT ContourBuilder {
 public:
  explicit ContourBuilder(bool filled);
  ContourBuilder(const ContourBuilder& other);
  ContourBuilder& operator=(const ContourBuilder& other);
  ~ContourBuilder();

  void SetFilledContours(bool filled) { filledContours = filled; }
  void SetMethod(InWApproximator* model) { method = model; }
  void SetCancel(const volatile int32_t* flag) { cancel = flag; }
  void SetCellSize(double size) { cellSize = size; }
  void SetRefineOnZoom(bool on) { refineOnZoom = on; }
  bool GetRefineOnZoom() const { return refineOnZoom; }
  // Resizes the breaks (new ones 0.0); false when memory runs out.
  bool SetBreakCount(unsigned count);
  // An index beyond the break count is ignored.
  void SetBreak(unsigned index, double value);
  void SetOutOfClassBehavior(bool lower, bool upper);
  void SetOriginalExtent(const R8Envelope& extent) { originalExtent = extent; }
  void SetOutputExtent(const R8Envelope& extent) { outputExtent = extent; }
  void SetResolution(unsigned x, unsigned y);
  void GetResolution(unsigned* x, unsigned* y);
  // quality, refineOnZoom, snapToPowerOfTwo, alignToTiles.
  void SetQuality(double scale, bool refine, bool snap, bool align);
  // Appends count points (x, y); 0, or 2 when memory runs out (what was
  // appended stays).
  int AddRefiningPoints(unsigned count, double const (*points)[2]);
  // A borrowed cache (null: the next build creates one of its own). Setting
  // the builder's own cache only gives up its ownership.
  void SetCache(PointCache<R8Point, QEResult>* cache);
  // Removes every entry of the cache in use.
  void ClearCache();

  int Build();
  // Joins the tiles' lines into isolines per break: 0, 2, or a level's error.
  int CollectIsolines();
  // Unites the tiles' class rings into polygons per class (outer rings
  // counter-clockwise, holes clockwise): 0, 2, or a class's error; isohypses
  // is unchanged on failure.
  int CollectIsohypses();

  bool filledContours;
  InWApproximator* method = nullptr;
  std::vector<double> breaks;
  bool lowerOutOfClass = false;
  bool upperOutOfClass = false;
  R8Envelope originalExtent;
  R8Envelope outputExtent;
  uint32_t resolutionX = 0;
  uint32_t resolutionY = 0;
  double quality = 0.0;
  double cellSize;
  bool snapToPowerOfTwo = false;
  bool alignToTiles = false;
  bool refineOnZoom = false;
  const volatile int32_t* cancel = nullptr;
  std::vector<std::pair<double, double>> refiningPoints;
  std::vector<ContourPolylines> isolines;
  std::vector<ContourPolylines> isohypses;
  std::vector<std::vector<double>> auxiliaryLists1;
  std::vector<std::vector<double>> auxiliaryLists2;
  std::vector<ContourTile> tiles;
  PointCache<R8Point, QEResult>* pointCache = nullptr;
  bool ownsPointCache = false;
  unsigned char lastState[16] = {};

 private:
  struct CacheOwner;

  void Clear();
  int BuildLocked(int workers);
  void ReleaseOwnedCache();
  void CreateOwnedCache();

  // Frees an owned cache with the last builder that shares it.
  std::shared_ptr<CacheOwner> cacheOwner_;
};
