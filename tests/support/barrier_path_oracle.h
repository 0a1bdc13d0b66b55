// A brute-force oracle of the shortest-path neighbourhoods around line
// barriers, on integer points and segments held in plain vectors: every
// test scans all segments (no node tree), the graph is every visible pair,
// and the paths come from a plain Dijkstra over all nodes. It reuses the
// exact predicates (tested on their own) but none of the storages, the
// graph files or the query code.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "framework/segment_geometry.h"

namespace qe_test {

struct OracleSegment {
  qe_ns::IntPoint a;
  qe_ns::IntPoint b;
};

// A point with the barrier directions at it (count 0, 1 or 2).
struct OracleContext {
  qe_ns::IntPoint point;
  int count = 0;
  qe_ns::Wedge wedge{};
};

class BarrierPathOracle {
 public:
  BarrierPathOracle(std::vector<OracleSegment> segments, std::vector<qe_ns::IntPoint> points);

  bool OnBarrier(qe_ns::IntPoint p) const;
  // The wedge state at p over all segments, in their order.
  int WedgeAt(qe_ns::IntPoint p, qe_ns::Wedge& wedge) const;
  // The free directions of a query point (as the query collects them).
  OracleContext QueryContext(qe_ns::IntPoint p) const;
  bool Visible(const OracleContext& a, const OracleContext& b) const;
  // The bending vertices (state 1 or 2), ascending.
  const std::vector<OracleContext>& Vertices() const { return vertices_; }

  // record -> shortest path length within hi (direct legs up to hi
  // inclusive, paths through vertices strictly below hi).
  std::map<int64_t, double> Neighbours(qe_ns::IntPoint query, double hi, int64_t excluded) const;

 private:
  std::vector<OracleSegment> segments_;
  std::vector<qe_ns::IntPoint> points_;
  std::vector<OracleContext> vertices_;
};

}  // namespace qe_test
