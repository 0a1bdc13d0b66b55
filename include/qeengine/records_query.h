// The query protocol of every point storage: the caller owns a cursor
// (RecordsQuery::RecordPos), starts a query with one of the InitQuery forms
// and calls NextRecord until it returns -1.
//
// Kinds: records inside a box (minimum <= p < maximum), exactly at a point,
// within a scaled circle (offsets multiplied by 1/a, squared or absolute
// sums) or within a rotated ellipse around a centre; circles and ellipses
// come unordered (increasing record index) or nearest first, where the first
// `count` records come whatever their distance and further ones while their
// distance is within the limit. One record can be left out, by index or by
// the 64-bit value of its field 24. Distances handed back are squared (or
// absolute sums), never square roots; NextRecord returns -1 at the end and
// kQueryError (the smallest 64-bit value) on an error.
//
// Records whose coordinates are not all finite have no place in the plane
// and are never returned; a query whose centre or parameters are NaN finds
// nothing. Nearest-first queries with a positive count keep every finite
// record reachable, also those whose distance overflows to infinity.
//
// A cursor serves any number of successive queries on one storage (it keeps
// its buffers) and belongs to one thread; any number of threads may query
// one built storage at once, each with its own cursor. Rebuilding, cleaning,
// saving, loading or destroying the storage invalidates its cursors' queries
// (they must be started again); a cursor never hands frames back into stores
// changed that way.
//
// The static members are the query geometry, usable without a storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "qeengine/export.h"
#include "qeengine/query_geometry.h"

namespace share_ns {

inline constexpr int64_t kQueryError = std::numeric_limits<int64_t>::min();

// The part of a storage's state that its cursors hold on to between calls.
// The storage retires it before its stores are changed, closed or
// destroyed; a cursor holding a retired anchor drops its windows without
// touching the stores.
class QE_EXPORT QueryAnchor {
 public:
  QueryAnchor() = default;
  QueryAnchor(const QueryAnchor&) = delete;
  QueryAnchor& operator=(const QueryAnchor&) = delete;
  virtual ~QueryAnchor();
  bool Retired() const { return retired_.load(std::memory_order_acquire); }
  void Retire() { retired_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> retired_{false};
};

// A growable array of plain elements for the cursors: grows to
// max(2 x capacity, 64) and keeps its capacity across queries.
template <class E>
class QueryBuffer {
 public:
  QueryBuffer() = default;
  QueryBuffer(const QueryBuffer& other) { CopyFrom(other); }
  QueryBuffer& operator=(const QueryBuffer& other) {
    if (this != &other) {
      count = 0;
      CopyFrom(other);
    }
    return *this;
  }
  ~QueryBuffer() { std::free(data); }

  // Room for one more element; false when memory is short.
  bool Reserve(uint32_t n) {
    if (n <= capacity) return true;
    uint64_t grown = uint64_t{capacity} * 2;
    if (grown < 64) grown = 64;
    if (grown < n) grown = n;
    if (grown > std::numeric_limits<uint32_t>::max() / sizeof(E)) return false;
    E* bigger = static_cast<E*>(std::realloc(data, static_cast<size_t>(grown) * sizeof(E)));
    if (bigger == nullptr) return false;
    data = bigger;
    capacity = static_cast<uint32_t>(grown);
    return true;
  }

  uint32_t count = 0;
  uint32_t capacity = 0;
  E* data = nullptr;

 private:
  void CopyFrom(const QueryBuffer& other) {
    if (other.count == 0) return;
    if (!Reserve(other.count)) throw 1;
    std::memcpy(static_cast<void*>(data), other.data, sizeof(E) * other.count);
    count = other.count;
  }
};

template <class T, int nDim, class Extra>
class QE_EXPORT RecordsQuery {
 public:
  using EllipseMatrix = share_ns::EllipseMatrix;
  using Point = VectorSupport::Point<double>;

  enum QueryKind : int32_t {
    kIdle = 0,
    Box = 1,
    SortedCircle = 2,
    SortedEllipse = 3,
    Circle = 4,
    Ellipse = 5,
    AtPoint = 6,
  };

  // A nearest-first queue entry: a record index when tag >= 0, else the
  // bitwise complement of a node index (the root is -1).
  struct QueueEntry {
    double distance;
    double offset[nDim];
    int64_t tag;
  };
  static_assert(nDim != 2 || sizeof(QueueEntry) == 32);

  // The query cursor. A copy takes the query state (kind, parameters, node
  // stack, queue) and the storage it was started on, never the frames the
  // source holds.
  class RecordPos {
   public:
    RecordPos() = default;
    RecordPos(const RecordPos&) = default;
    RecordPos& operator=(const RecordPos&) = default;
    ~RecordPos() = default;

    Extra extra;
    int64_t excluded = -1;
    bool excludeByField = false;
    bool absoluteSum = false;
    QueryKind kind = kIdle;
    double centre[nDim] = {};
    double limit = 0;
    int32_t count = 0;
    // Box: minimum corner, maximum corner. Circles: a, 1/a. Ellipses: a, b,
    // angle, m00, m01, m10, m11. AtPoint: the point.
    double parameters[7] = {};
    bool inRange = false;
    QueryBuffer<int64_t> nodeStack;
    int64_t next = -1;
    int64_t end = -1;
    QueryBuffer<QueueEntry> queue;
  };

  RecordsQuery() = default;
  RecordsQuery(const RecordsQuery&) = default;
  RecordsQuery& operator=(const RecordsQuery&) = default;
  virtual ~RecordsQuery() = default;

  // The virtual operations, in the order the host's declarations share.
  // The box of all records: false when there is no tree (or no finite
  // record).
  virtual bool QueryBox(T (*const box)[nDim]) const = 0;
  // Ellipse around centre: semi-axis a along `angle` (radians), b across;
  // distances |M (p - c)|^2, limit 1 selects the points inside.
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a,
                         double b, double angle, double limit, bool sorted, int count) const = 0;
  // The records exactly at point.
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T* const point) const = 0;
  // Circles with an integer, float or double centre: distance sum over the
  // axes of ((p - c) / a)^2, or of |(p - c) / a| under absoluteSum.
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const int* const centre, double a,
                         double limit, bool sorted, int count, bool absoluteSum) const {
    double c[nDim];
    for (int k = 0; k < nDim; ++k) c[k] = static_cast<double>(centre[k]);
    InitQuery(pos, excluded, excludeByField, static_cast<const double*>(c), a, limit, sorted, count, absoluteSum);
  }
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const float* const centre, double a,
                         double limit, bool sorted, int count, bool absoluteSum) const {
    double c[nDim];
    for (int k = 0; k < nDim; ++k) c[k] = static_cast<double>(centre[k]);
    InitQuery(pos, excluded, excludeByField, static_cast<const double*>(c), a, limit, sorted, count, absoluteSum);
  }
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a,
                         double limit, bool sorted, int count, bool absoluteSum) const = 0;
  // Records with minimum <= p < maximum on every axis.
  virtual void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T (*const box)[nDim]) const = 0;
  // The next record index (>= 0), -1 at the end, kQueryError on an error;
  // writes the distance and the offsets through the pointers that are not
  // null.
  virtual int64_t NextRecord(RecordPos& pos, double* distance, double* offsets) const = 0;

  // ---- geometry ----------------------------------------------------------
  static Point ApplyEllipseTransformation(const Point& p, const double* const c, const EllipseMatrix& m) {
    return query_geometry::ApplyEllipse(p, c, m);
  }
  static void ApplyEllipseTransformation(query_geometry::Rings& rings, const double* const c, const EllipseMatrix& m) {
    query_geometry::ApplyEllipseTransformation(rings, c, m);
  }
  static void RemoveCenter(query_geometry::Rings& rings, const double* const c, double scale) {
    query_geometry::RemoveCenter(rings, c, scale);
  }
  static double CalculateMinimumDistance2(double* const offsets, const double (*const box)[nDim],
                                          const double* const c, double limit, double scale, bool absoluteSum) {
    return query_geometry::BoxDistance2<nDim>(offsets, box, c, limit, scale, absoluteSum);
  }
  static double CalculateMaximumDistance2(const double (*const box)[nDim], const double* const c, double scale,
                                          bool absoluteSum) {
    return query_geometry::FarthestCornerDistance2<nDim>(box, c, scale, absoluteSum);
  }
  static double CalculateMinimumDistance2(double* const out, const double* const p, const double* const c,
                                          double limit, const EllipseMatrix& m) {
    return query_geometry::EllipsePointDistance2(out, p, c, limit, m);
  }
  static void FillPoints(Point* const ring, const double (*const box)[2], const double* const c,
                         const EllipseMatrix& m) {
    query_geometry::FillPoints(ring, box, c, m);
  }
  static double CalculateMinimumDistance2(const Point* const ring, double limit) {
    return query_geometry::RingDistance2(ring, limit);
  }
  static double CalculateMinimumDistance2(const query_geometry::Rings& rings, double limit) {
    return query_geometry::RingsDistance2(rings, limit);
  }
  // (p - c) / a for the circle kinds, M (p - c) for the ellipse kinds, NaN
  // for the others, with the cursor's centre and parameters.
  static Point ApplyEllipseTransformation(const RecordPos& pos, const Point& p) {
    switch (pos.kind) {
      case Circle:
      case SortedCircle:
        return Point{(p.x - pos.centre[0]) * pos.parameters[1], (p.y - pos.centre[1]) * pos.parameters[1]};
      case Ellipse:
      case SortedEllipse:
        return query_geometry::ApplyEllipse(
            p, pos.centre,
            EllipseMatrix{pos.parameters[3], pos.parameters[4], pos.parameters[5], pos.parameters[6]});
      default:
        return Point{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    }
  }
};

}  // namespace share_ns
