// The contour point cache: surface values already computed, keyed by point,
// and the process-wide factory that maps interpolator state digests to them.
//
// PointCache<R8Point, QEResult> maps points, ordered by y then x (as
// doubles), to values (NaN: the interpolator gave none there) and keeps the
// file time of the last cache file written from it. It is not synchronised:
// builds read it from workers only while nobody writes it, and write it on
// the building thread.
//
// PointCacheFactory<R8Point, QEResult> maps 16-byte digests (getCurState) to
// caches it does not own; the host registers the caches whose file it wants
// written. Its map is locked, so any thread may use it. Save writes the
// registered cache of a digest to "qe-res-cache%I64X_%I64X" in the temporary
// folder (little-endian: int32 version 5, the 64-bit compatibility word, the
// 64-bit entry count, then x, y and value of every entry in key order),
// under a temporary name renamed into place after every write succeeded.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qeengine/export.h"

struct R8Point {
  double x;
  double y;
};

// One cached value.
struct QEResult {
  double value;
};

template <class Point>
struct PointCacheOrder;

// y first, then x.
template <>
struct PointCacheOrder<R8Point> {
  bool operator()(const R8Point& p, const R8Point& q) const { return p.y < q.y || (p.y == q.y && p.x < q.x); }
};

template <class Point, class Value>
class PointCache;

template <>
class QE_EXPORT PointCache<R8Point, QEResult> {
 public:
  using Map = std::map<R8Point, QEResult, PointCacheOrder<R8Point>>;

  // True and the value when the point is cached.
  bool Find(const R8Point& point, QEResult& value) const;
  // Inserts the point or replaces its value.
  void Set(const R8Point& point, QEResult value);
  // The same for entries given in key order, no point twice: a build stores
  // its hundreds of thousands of nodes in one walk along the map.
  void SetInOrder(const std::vector<std::pair<R8Point, QEResult>>& entries);
  void Clear() { entries_.clear(); }
  uint64_t size() const { return entries_.size(); }
  // The entries in key order.
  const Map& entries() const { return entries_; }

  // Modification time (seconds since 1970) of the last cache file written
  // from this cache; 0 in a new cache.
  int64_t fileTime = 0;

 private:
  Map entries_;
};

template <class Point, class Value>
class PointCacheFactory;

template <>
class QE_EXPORT PointCacheFactory<R8Point, QEResult> {
 public:
  using Digest = std::array<unsigned char, 16>;
  using Cache = PointCache<R8Point, QEResult>;

  // Registers (or replaces, null removes) the cache whose file is written
  // for the digest. The factory never frees a cache.
  void Register(const unsigned char (&digest)[16], Cache* cache);
  // The registered cache of the digest, or null.
  Cache* Find(const unsigned char (&digest)[16]) const;
  // Writes the registered cache of the digest to its file in the temporary
  // folder; false when none is registered or the file cannot be written
  // (no file is left then, and the cache is unchanged).
  bool Save(const unsigned char (&digest)[16]);
  // The same into a given folder.
  bool SaveTo(const unsigned char (&digest)[16], const std::wstring& folder);
  // Forgets every registration.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<Digest, Cache*> caches_;
};

// The process-wide factory, created on first use and kept until exit (its
// map is emptied then; the caches are not freed).
QE_EXPORT PointCacheFactory<R8Point, QEResult>& getPointCacheFactoryContoursInstance();
