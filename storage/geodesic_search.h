// The circle queries of the geodesic tree: records around a centre by
// straight-line (chord) distance, either nearest first (kSortedCircle) or in
// tree order (kCircle, which returns records in increasing index).
//
// Distances are normalised by the scale a: the distance of a record r is
// n = |r - centre| x (1/a), and a record is within the query when n < max
// (for kCircle: n x n < max x max), max being the square root of the limit;
// the limit itself bounds the squared normalised distance. Both kinds stop
// short of the limit: a record exactly at max is never within. A sorted query
// returns its first `count` records whatever their distance, nearest first,
// and then goes on with every record within max.
//
// Node spheres prune: a node is left out when every point of its sphere lies
// at max or beyond, measured with a small safety margin so that rounding in
// the sphere can never hide a record that is within; the same margin keeps
// the nearest-first order exact.
//
// Records with a non-finite coordinate have no position: no query returns
// them, not even to fill the count (nodes that hold only such records have a
// NaN sphere and are skipped). A NaN centre finds nothing. A limit that is
// negative or NaN counts as 0.
//
// The state of a query lives in a State object supplied by the caller:
//   members centre[3], max, count, a, inv_a, exclude, exclude_by_field,
//   in_range, next, end; stack (push_back, pop_back, back, empty, clear);
//   queue (bool Push(double, int64_t), QueueEntry Pop(), bool Empty(), Clear()).
// Nodes: const Node& Get(int64_t) (valid until the next Get), int64_t Count().
// Records: void Point(int64_t, double (&)[3]); bool Field24(int64_t,
// int64_t&). Accesses may throw the integer 1, which the caller turns into
// its error result.
//
// A query only reads the nodes and records; several states may run on one
// tree from different threads, each with its own adapters.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "qeengine/geodesic_node.h"
#include "storage/geodesic_geometry.h"

namespace qe_ns::geodesic {

using Node = share_ns::DataStorageGeodesicNode;

inline constexpr int32_t kSortedCircle = 2;
inline constexpr int32_t kCircle = 4;
// NextRecord's result when the nearest-first queue cannot grow.
inline constexpr int64_t kQueryError = std::numeric_limits<int64_t>::min();

struct QueueEntry {
  double distance;
  int64_t tag;  // a record index, or ~node for a node
};

// Binary min-heap on the distance over an array with room for one more
// entry (push) or at least one entry (pop). Entries of equal distance come
// out in no defined order.
template <class Entry>
void HeapPush(Entry* entries, uint32_t& size, const Entry& entry) {
  uint32_t hole = size++;
  while (hole > 0) {
    const uint32_t parent = (hole - 1) / 2;
    if (!(entry.distance < entries[parent].distance)) break;
    entries[hole] = entries[parent];
    hole = parent;
  }
  entries[hole] = entry;
}

template <class Entry>
Entry HeapPop(Entry* entries, uint32_t& size) {
  const Entry top = entries[0];
  const Entry last = entries[--size];
  uint32_t hole = 0;
  for (;;) {
    uint32_t child = 2 * hole + 1;
    if (child >= size) break;
    if (child + 1 < size && entries[child + 1].distance < entries[child].distance) ++child;
    if (!(entries[child].distance < last.distance)) break;
    entries[hole] = entries[child];
    hole = child;
  }
  if (size > 0) entries[hole] = last;
  return top;
}

// A queue of its own: grows to 64 entries at the first push, doubling after
// that; growth never throws (Push answers false).
class NearestQueue {
 public:
  NearestQueue() = default;
  NearestQueue(const NearestQueue&) = delete;
  NearestQueue& operator=(const NearestQueue&) = delete;
  ~NearestQueue() { std::free(entries_); }

  bool Empty() const { return size_ == 0; }
  uint32_t Size() const { return size_; }
  uint32_t Capacity() const { return capacity_; }
  void Clear() { size_ = 0; }

  bool Push(double distance, int64_t tag) {
    if (size_ == capacity_ && !Grow()) return false;
    HeapPush(entries_, size_, QueueEntry{distance, tag});
    return true;
  }
  // The entry of smallest distance; the queue must not be empty.
  QueueEntry Pop() { return HeapPop(entries_, size_); }

 private:
  bool Grow() {
    const uint64_t wanted = capacity_ == 0 ? 64 : uint64_t{capacity_} * 2;
    if (wanted > std::numeric_limits<uint32_t>::max()) return false;
    void* grown = std::realloc(entries_, static_cast<size_t>(wanted) * sizeof(QueueEntry));
    if (grown == nullptr) return false;
    entries_ = static_cast<QueueEntry*>(grown);
    capacity_ = static_cast<uint32_t>(wanted);
    return true;
  }

  QueueEntry* entries_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

inline bool FinitePoint(const double p[3]) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The safety margin of the sphere tests: far above the few units in the last
// place by which the computed centroid distance and radius can be off, far
// below any distance that matters for pruning.
inline double SphereMargin(double d, double radius) { return (d + radius) * 0x1p-40; }

// The normalised maximal distance for a limit on the squared normalised
// distance.
inline double MaxFromLimit(double limit) { return limit >= 0.0 ? std::sqrt(limit) : 0.0; }

// Sets up the state of a query; the parameters (centre, max, count, a,
// inv_a, exclusion) must be set. has_nodes: the tree holds a root.
template <class State>
void StartCircle(State& s, bool has_nodes) {
  s.in_range = false;
  s.stack.clear();
  if (has_nodes) s.stack.push_back(0);
  s.next = -1;
  s.end = -1;
}

// Throws the integer 1 when the root cannot be placed.
template <class State>
void StartSortedCircle(State& s, bool has_nodes) {
  s.queue.Clear();
  if (has_nodes && !s.queue.Push(0.0, -1)) throw 1;
}

template <class State, class Records>
bool Excluded(const State& s, Records& records, int64_t record) {
  if (!s.exclude_by_field) return record == s.exclude;
  int64_t value = 0;
  return records.Field24(record, value) && value == s.exclude;
}

// A usable query: the scale is finite and positive and the centre finite.
template <class State>
bool UsableQuery(const State& s) {
  return std::isfinite(s.a) && s.a > 0.0 && FinitePoint(s.centre);
}

template <class State, class Nodes, class Records>
int64_t NextCircle(State& s, Nodes& nodes, Records& records, double* distance2, double* offsets) {
  if (!UsableQuery(s)) return -1;
  const double reach = s.a * s.max;
  const double max2 = s.max * s.max;
  for (;;) {
    if (!s.in_range) {
      if (s.stack.empty()) return -1;
      const int64_t index = s.stack.back();
      s.stack.pop_back();
      const Node& node = nodes.Get(index);
      if (std::isnan(node.radius)) continue;
      const double d = std::sqrt(Distance2(node.centroid, s.centre));
      if (reach <= d - node.radius - SphereMargin(d, node.radius)) continue;
      if (node.IsLeaf() || d + node.radius <= reach) {
        s.next = node.first;
        s.end = node.end;
        s.in_range = s.next < s.end;
      } else {
        const int64_t first_child = node.child[0];
        s.stack.push_back(node.child[1]);
        s.stack.push_back(first_child);
      }
      continue;
    }
    const int64_t record = s.next++;
    if (s.next >= s.end) s.in_range = false;
    if (Excluded(s, records, record)) continue;
    double p[3];
    records.Point(record, p);
    const double n = std::sqrt(Distance2(p, s.centre)) * s.inv_a;
    if (n * n < max2) {
      if (distance2 != nullptr) *distance2 = n * n;
      if (offsets != nullptr) offsets[0] = offsets[1] = offsets[2] = std::nan("");
      return record;
    }
  }
}

template <class State, class Nodes, class Records>
int64_t NextSortedCircle(State& s, Nodes& nodes, Records& records, double* distance2, double* offsets) {
  if (!UsableQuery(s)) {
    s.queue.Clear();
    return -1;
  }
  while (!s.queue.Empty()) {
    const auto entry = s.queue.Pop();
    if (s.count <= 0 && entry.distance >= s.max) {
      s.queue.Clear();
      return -1;
    }
    if (entry.tag < 0) {
      const Node& node = nodes.Get(~entry.tag);
      if (node.IsLeaf()) {
        const int64_t first = node.first;
        const int64_t end = node.end;
        for (int64_t r = first; r < end; ++r) {
          double p[3];
          records.Point(r, p);
          if (!FinitePoint(p)) continue;
          const double n = std::sqrt(Distance2(p, s.centre)) * s.inv_a;
          if ((s.count > 0 || n < s.max) && !s.queue.Push(n, r)) return kQueryError;
        }
      } else {
        const int64_t children[2] = {node.child[0], node.child[1]};
        for (const int64_t child : children) {
          const Node& c = nodes.Get(child);
          if (std::isnan(c.radius)) continue;
          const double d = std::sqrt(Distance2(c.centroid, s.centre));
          double bound = (d - c.radius - SphereMargin(d, c.radius)) * s.inv_a;
          if (std::isnan(bound)) bound = -std::numeric_limits<double>::infinity();
          if ((s.count > 0 || bound < s.max) && !s.queue.Push(bound, ~child)) return kQueryError;
        }
      }
      continue;
    }
    if (Excluded(s, records, entry.tag)) continue;
    --s.count;
    if (distance2 != nullptr) *distance2 = entry.distance * entry.distance;
    if (offsets != nullptr) offsets[0] = offsets[1] = offsets[2] = std::nan("");
    return entry.tag;
  }
  return -1;
}

// A query state of its own, for the plain-array trees and the oracles.
struct SearchState {
  double centre[3] = {0, 0, 0};
  double max = 0;
  int32_t count = 0;
  double a = 1;
  double inv_a = 1;
  int64_t exclude = -1;
  bool exclude_by_field = false;
  bool in_range = false;
  int64_t next = -1;
  int64_t end = -1;
  std::vector<int64_t> stack;
  NearestQueue queue;
};

// Nodes and records as plain arrays.
struct ArrayNodes {
  const Node* nodes;
  int64_t count;
  const Node& Get(int64_t i) const { return nodes[i]; }
  int64_t Count() const { return count; }
};

struct ArrayPoints {
  const double (*points)[3];
  const int64_t* field24;  // may be null: no record has the field
  void Point(int64_t i, double (&p)[3]) const {
    p[0] = points[i][0];
    p[1] = points[i][1];
    p[2] = points[i][2];
  }
  bool Field24(int64_t i, int64_t& value) const {
    if (field24 == nullptr) return false;
    value = field24[i];
    return true;
  }
};

}  // namespace qe_ns::geodesic
