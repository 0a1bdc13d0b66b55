// The neighbour-finder interface: how a model finds the data near a location.
//
// A model owns or embeds one concrete finder, configures it and hands it out
// through InWApproximator::GetNeighborFinder, so that the host can read or
// change the search. A finder keeps only its configuration; everything one
// query produces (the query point, the neighbours, the iteration cursor)
// lives in a per-thread status made by CreateNeighborFinderStatus. The caller
// owns such a status, deletes it through its virtual destructor, never shares
// it between threads and passes it only to a finder of the kind that made it.
// Every operation given a null status uses the finder's own embedded status,
// which serves single-threaded callers only.
//
// Calling order of a prediction: CreateNeighborFinderStatus once per thread;
// per location FindNeighbors (non-zero: the model returns that code),
// GetnNeighbours (negative: treat as 2; zero: too few neighbours, 6),
// optionally the minimum or maximum distance, SetAtStart, then NextNeighbour
// as many times as the count said.
//
// Threads: any number of threads may query one finder at once, each with its
// own status; the configuration is only read by queries and must not change
// while they run. No operation takes a lock.
#pragma once

#include <cstdint>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"
#include "qeengine/state_stream.h"

// The search settings every concrete finder takes through SetParam and
// returns through GetParam. Persisted as 52 bytes inside the finders' state
// streams (SaveLoadNeighboursSearchParam in framework/).
struct NeighboursSearchParam {
  double a = 0.0;      // first semi-axis (the radius of a circle)
  double b = 0.0;      // second semi-axis
  double angle = 0.0;  // direction of the first semi-axis, degrees clockwise from y (90: the x axis)
  int32_t minNeighbours = 0;  // least neighbours per sector
  int32_t maxNeighbours = 0;  // most neighbours per sector
  int32_t sectorType = 0;     // 0 one sector, 1 quadrants, 2 quadrants turned by 45 degrees, 3 octants
  int32_t searchMode = 0;     // finder-specific (sector search: 0 N, 1 R, 2 NRmax, 3 NRo_max)
  int32_t flags = 0;          // bit 0: smoothing taper
  double t = 0.0;             // smoothing factor of the taper
};

// Finder kinds as GetNeighbourFinderType reports them; models branch on them
// when they write settings into a finder they did not create.
enum NeighbourFinderKind : int32_t {
  kSectorSearchFinder = 1,         // SearchNeighbours2D without the taper
  kSectorSearchTaperedFinder = 3,  // SearchNeighbours2D with the taper
  kShortestPathFinder = 4,         // NeighborsShortestPath
  kShortestPathIntFinder = 5,      // NeighborsShortestPathInt
  kDataStorageFinder = 6,          // DataStorageNeighborFinder (every instance)
  kMultiPointFinder = 7,           // DataStorageMultiPointNeighborFinder
};

// Flags bit 0 of NeighboursSearchParam.
inline constexpr int32_t kNeighbourTaperFlag = 1;

// The interface, in the slot order the host shares.
struct QE_EXPORT NeighbourFinderParam {
  virtual ~NeighbourFinderParam();

  // Sizes, writes or reads the finder's configuration in the state-stream
  // convention (qeengine/state_stream.h). Models feed it into their own state
  // streams, so that their digest changes with the search. 29 when a tag or
  // version read back differs.
  virtual int CheckChange(qe_ns::StreamCursor* cursor, uint32_t* size, int mode) = 0;
  virtual int GetNeighbourFinderType() const = 0;
  // True when queries need a status (every concrete finder).
  virtual bool IsNeighborFinderStatus() const;
  // A new, empty status, or null when memory runs out (a caller that gets
  // null while IsNeighborFinderStatus is true treats it as code 2).
  virtual sb_ns::BaseClassStatus* CreateNeighborFinderStatus() const;
  // One query around point (2 coordinates, 3 for a geodesic finder); replaces
  // what the status held. excluded: a record never returned (-1: none). flag
  // and cancel are read only by the shortest-path finders. 0, 2 (memory or
  // storage failure; no valid result), 1 (a storage finder met a sector type
  // outside 0 to 3) or a finder's own refusal.
  virtual int FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded, bool flag,
                            const volatile int32_t* cancel) = 0;
  // Copies the query point of the last FindNeighbors; 0.
  virtual int GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const = 0;
  virtual int GetnNeighbours(const sb_ns::BaseClassStatus* status) const = 0;
  virtual void SetAtStart(sb_ns::BaseClassStatus* status) = 0;
  // The record of the next neighbour, or -1 once all were returned (and on
  // every later call until SetAtStart or a new query). Non-null outputs get
  // the distance, the weight (1.0, or the taper when flags bit 0 is set) and,
  // for finders that report it, the offset from the query point.
  virtual int64_t NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight,
                                double* offset) = 0;
  virtual int GetMaxNeighboursNumber(const sb_ns::BaseClassStatus* status) const = 0;
  // Largest and smallest neighbour distance of the last query; with no
  // neighbours -1.0 and 1.7976931348623157e308.
  virtual double GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const = 0;
  virtual double GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const = 0;
  // Forgets the neighbours of the last query (the count becomes 0).
  virtual void ResetNeighbourFinder(sb_ns::BaseClassStatus* status) = 0;

 protected:
  NeighbourFinderParam() = default;
  NeighbourFinderParam(const NeighbourFinderParam&) = default;
  NeighbourFinderParam& operator=(const NeighbourFinderParam&) = default;
};

// Every concrete finder appends SetParam and GetParam, in this order, after
// the interface's operations; this class names them once so that a model can
// configure any finder it is handed.
struct QE_EXPORT ConfigurableNeighbourFinder : NeighbourFinderParam {
  ~ConfigurableNeighbourFinder() override;
  // Stores the settings and derives the working values: 0, or -1 for values
  // the finder cannot search with.
  virtual int SetParam(const NeighboursSearchParam* param) = 0;
  // Writes the stored settings back.
  virtual void GetParam(NeighboursSearchParam* param) const = 0;

 protected:
  ConfigurableNeighbourFinder() = default;
  ConfigurableNeighbourFinder(const ConfigurableNeighbourFinder&) = default;
  ConfigurableNeighbourFinder& operator=(const ConfigurableNeighbourFinder&) = default;
};
