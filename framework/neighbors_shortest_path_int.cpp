// The finder slots of NeighborsShortestPathInt and its shortest-path query.
#include "framework/neighbors_shortest_path_int.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "qeengine/field_storage_base.h"
#include "runtime/floating_point_reset.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kMaxDouble = 1.7976931348623157e308;
// This field turns a row of a grid table into the number it stands for: a record number in the
// data points, a vertex number in the graph's vertex points.
constexpr auto kLink = share_ns::FieldStorageBase::kLinkIndex;

// Min-heap order: the smaller distance first, then the smaller vertex.
bool Later(const NeighborsShortestPathInt::QueueItem& a, const NeighborsShortestPathInt::QueueItem& b) {
  // The standard heap calls keep the greatest element in front, so the comparison is turned round.
  // Of (5, vertex 2), (3, vertex 9) and (3, vertex 4) the front is (3, vertex 4); the vertex rule
  // makes the order of equal distances definite.
  return a.distance > b.distance || (a.distance == b.distance && a.vertex > b.vertex);
}

double PointDistance(IntPoint a, IntPoint b) { return VectorLength(Difference(a, b)); }

// Parallel and not opposed: (1, 2) and (2, 4) have cross product 0 and dot product 10, while (1,
// 2) and (-1, -2) have dot product -5 and fail.
bool SameWay(IntVector a, IntVector b) { return Cross(a, b) == 0 && Dot(a, b) > 0; }

}  // namespace

NeighborsShortestPathInt::Status::~Status() = default;

NeighborsShortestPathInt::NeighborsShortestPathInt() = default;
NeighborsShortestPathInt::~NeighborsShortestPathInt() = default;

void NeighborsShortestPathInt::SetStorages(const CellPoints* points, const CellSegments* segments,
                                           int64_t recordLimit) {
  source_ = nullptr;
  source_barriers_ = nullptr;
  // Frees the copies held from an earlier setup. Storages passed in here are only borrowed and
  // have to outlive the queries.
  own_points_.reset();
  own_segments_.reset();
  points_ = points;
  segments_ = segments;
  record_limit_ = recordLimit;
}

void NeighborsShortestPathInt::AdoptStorages(std::unique_ptr<CellPoints> points, const CellSegments* segments,
                                             int64_t recordLimit) {
  // SetStorages resets own_points_, so the new points may be moved in only afterwards; the other
  // way round they would be freed at once.
  SetStorages(points.get(), segments, recordLimit);
  own_points_ = std::move(points);
}

void NeighborsShortestPathInt::SetSourceStorages(const DataStorage2D* data, const FeatureStorage2D* barriers) {
  // Clears both grid pointers. As long as points_ is null, a query ends at once with an empty
  // result.
  SetStorages(nullptr, nullptr, -1);
  source_ = data;
  source_barriers_ = barriers;
}

sb_ns::BaseClassStatus* NeighborsShortestPathInt::CreateNeighborFinderStatus() const {
  return new (std::nothrow) Status;
}

// ---- query ---------------------------------------------------------------------

void NeighborsShortestPathInt::StartQuery(Status& s, IntPoint point) {
  // Everything a query accumulates is emptied here, so a query that stops early reports no records
  // of the one before.
  s.point = point;
  s.vertexMap.clear();
  s.nearest = -1;
  s.nearestDistance = kMaxDouble;
  s.results.clear();
  s.cursor = 0;
  s.queue.clear();
}

bool NeighborsShortestPathInt::Query(Status* status, const double* point, int64_t excluded, bool onBarrier,
                                     CancelPointer cancel) {
  // A null status falls back to the finder's own, which holds the whole state of a query. Queries
  // running at the same time therefore need a status each.
  Status& s = status != nullptr ? *status : own_;
  IntPoint cell;
  if (!TruncatePoint(point, cell)) {
    // No place on the integer plane: nothing is near it.
    StartQuery(s, {0, 0});
    return true;
  }
  return Query(&s, cell, excluded, onBarrier, cancel);
}

bool NeighborsShortestPathInt::Query(Status* status, IntPoint point, int64_t excluded, bool onBarrier,
                                     CancelPointer cancel) {
  // Runs in three passes: records seen straight from the point, graph vertices seen from it, then
  // paths onward from those vertices. The direct pass comes first because, in nearest-only mode,
  // the distance it finds cuts down the work of the other two. False means a failed read or a
  // raised cancel flag; an empty result is still true.
  Status& s = status != nullptr ? *status : own_;
  StartQuery(s, point);
  // A radius that is not positive reaches nothing.
  if (points_ == nullptr || !(hi_ > 0.0)) return true;
  s.barrier.Attach(segments_);
  points_->InitStatus(s.dataTable);
  graph_.vertexPoints.InitStatus(s.vertexTable);

  VertexContext context;
  context.point = point;
  // With the flag set, a point on a barrier finds nothing. Without it, the barrier directions at
  // the point are gathered, so that a point on a barrier looks only into the sector they leave
  // free.
  if (onBarrier) {
    bool free = true;
    if (!PointOnBarrier(free, s.barrier, point, cancel)) return false;
    if (!free) return true;
  } else if (!CollectPointDirections(s, context, cancel)) {
    return false;
  }
  return FindDirectRecords(s, context, excluded, cancel) && SeedVertices(s, context, cancel) &&
         PropagatePaths(s, excluded, cancel);
}

bool NeighborsShortestPathInt::CollectPointDirections(Status& s, VertexContext& context, CancelPointer cancel) {
  context.directionCount = 0;
  if (segments_ == nullptr) return true;
  const IntPoint p = context.point;
  // Keeps the free sector between two barrier directions. The first one stays as dir0, and a later
  // one that falls inside the sector takes over as dir1, so the sector can only shrink as segments
  // are added.
  const auto add = [&context](IntVector c) {
    if (context.directionCount == 0) {
      context.wedge.dir0 = c;
      context.directionCount = 1;
    } else if (context.directionCount == 1) {
      // A direction already held (a doubled barrier) would leave an empty
      // free sector.
      if (SameWay(context.wedge.dir0, c)) return;
      context.wedge.dir1 = c;
      context.directionCount = 2;
    } else if (SectorContains(context.wedge.dir0, context.wedge.dir1, c)) {
      context.wedge.dir1 = c;
    }
  };
  const int32_t at[2] = {p.x, p.y};
  segments_->InitQuery(s.barrier.pos, -1, false, at);
  for (;;) {
    const int64_t record = segments_->NextRecord(s.barrier.pos, nullptr, nullptr);
    // A failed query is told apart from the plain negative value that ends the scan, which counts
    // as success. The other scans follow the same pattern.
    if (record == share_ns::kQueryError) return false;
    if (record < 0) return true;
    if (IsFlagRaised(cancel)) return false;
    IntPoint s0, s1;
    if (!s.barrier.ReadSegment(record, s0, s1)) return false;
    if (s0.x == s1.x && s0.y == s1.y) continue;
    const IntVector a = Difference(s0, p);
    const IntVector b = Difference(s1, p);
    // A segment that ends at the point gives the direction to its other end; one that passes
    // through gives both. For the point (2, 2), the segment (2, 2)-(5, 2) adds (3, 0), and (0,
    // 2)-(5, 2) adds (-2, 0) and (3, 0). A segment that does not touch the point adds nothing.
    if (a.x == 0 && a.y == 0) {
      add(b);
    } else if (b.x == 0 && b.y == 0) {
      add(a);
    } else if (OppositeCollinear(a, b)) {
      add(a);
      add(b);
    }
  }
}

// Of two records at the same path length the smaller one is the nearest.
bool NeighborsShortestPathInt::Nearer(double dist, int64_t record, const Status& s) {
  // With record 7 held at distance 12, record 3 at 12 replaces it and record 9 at 12 does not, so
  // the answer does not depend on the order of the scan.
  return dist < s.nearestDistance || (dist == s.nearestDistance && s.nearest >= 0 && record < s.nearest);
}

bool NeighborsShortestPathInt::FindDirectRecords(Status& s, const VertexContext& context, int64_t excluded,
                                                 CancelPointer cancel) {
  const double centre[2] = {double(context.point.x), double(context.point.y)};
  points_->InitQuery(s.pointPos, -1, false, centre, 1.0, hi2_, false, 0, false);
  for (;;) {
    const int64_t r = points_->NextRecord(s.pointPos, nullptr, nullptr);
    if (r == share_ns::kQueryError) return false;
    if (r < 0) return true;
    if (IsFlagRaised(cancel)) return false;
    int64_t record = -1;
    if (!points_->GetField(r, kLink, &record, 0, s.dataTable)) return false;
    // The excluded number is a source record, so it is compared with the link and not with the
    // grid row r.
    if (record == excluded) continue;
    int32_t xy[2];
    if (!points_->GetCoordinates(r, xy, 0, s.dataTable)) return false;
    VertexContext target;
    target.point = {xy[0], xy[1]};
    bool free = true;
    if (!PointOnBarrier(free, s.barrier, target.point, cancel)) return false;
    if (!free) continue;
    const double dist = PointDistance(context.point, target.point);
    // Spares the costly visibility test for records too far to win. Equal distances go on, because
    // Nearer may still prefer the smaller record number.
    if (nearest_only_ && !(dist <= s.nearestDistance)) continue;
    ++s.visibilityTests;
    if (!VertexVisible(s.barrier, context, target)) continue;
    if (Nearer(dist, record, s)) {
      s.nearest = record;
      s.nearestDistance = dist;
    }
    if (!nearest_only_) s.results.insert(record, dist);
  }
}

bool NeighborsShortestPathInt::SeedVertices(Status& s, const VertexContext& context, CancelPointer cancel) {
  const BarrierStorage& g = graph_;
  // Without graph vertices there is no corner to bend a path round, and the direct records are the
  // whole answer.
  if (g.vertices.size() == 0) return true;
  share_ns::AbstractStorage<BarrierVertex, int64_t>::const_iterator vertex(&g.vertices, 0);
  const int64_t n = g.vertices.size();
  const double centre[2] = {double(context.point.x), double(context.point.y)};
  g.vertexPoints.InitQuery(s.pointPos, -1, false, centre, 1.0, hi2_, false, 0, false);
  for (;;) {
    const int64_t r = g.vertexPoints.NextRecord(s.pointPos, nullptr, nullptr);
    if (r == share_ns::kQueryError) return false;
    if (r < 0) return true;
    if (IsFlagRaised(cancel)) return false;
    int64_t v = -1;
    // The range test protects set_position below from a vertex number outside the table.
    if (!g.vertexPoints.GetField(r, kLink, &v, 0, s.vertexTable) || v < 0 || v >= n) return false;
    vertex.set_position(v);
    const VertexContext to = ContextOf(*vertex);
    const double dist = PointDistance(context.point, to.point);
    // A path through this vertex is at least as long as the way to it, so a vertex beyond the
    // nearest record cannot improve the result.
    if (nearest_only_ && !(dist <= s.nearestDistance)) continue;
    ++s.visibilityTests;
    if (VertexVisible(s.barrier, context, to)) {
      // The map holds the best known length for each vertex and the heap the order of work.
      // PropagatePaths compares the two, so both get the same value.
      s.vertexMap.insert(v, dist);
      s.queue.push_back({dist, v});
      std::push_heap(s.queue.begin(), s.queue.end(), Later);
    }
  }
}

bool NeighborsShortestPathInt::PropagatePaths(Status& s, int64_t excluded, CancelPointer cancel) {
  // This is Dijkstra's algorithm started from several vertices at once, each with its straight
  // distance from the query point. Edges lead on to further vertices, links lead from a vertex to
  // records.
  const BarrierStorage& g = graph_;
  if (s.queue.empty()) return true;
  using Offsets = share_ns::AbstractStorage<int64_t, int64_t>::const_iterator;
  using Edges = share_ns::AbstractStorage<GraphEdge, int64_t>::const_iterator;
  Offsets edge_at(&g.edgeOffsets, 0), link_at(&g.linkOffsets, 0);
  Edges edge(&g.edges, 0), link(&g.links, 0);
  while (!s.queue.empty()) {
    if (IsFlagRaised(cancel)) return false;
    std::pop_heap(s.queue.begin(), s.queue.end(), Later);
    const QueueItem top = s.queue.back();
    s.queue.pop_back();
    // The heap gives up its elements by rising distance, so once this holds it holds for the rest
    // too, and the loop merely empties the queue.
    if (nearest_only_ && s.nearestDistance <= top.distance) continue;
    // A shorter path pushes a second element instead of changing the first. If a vertex is queued
    // at 9 and then at 7, the map says 7 and the element with 9 is skipped later. Exact comparison
    // works because map and element receive the same double.
    const int32_t at = s.vertexMap.find(top.vertex);
    // A stale element: the vertex was reached again by a shorter path.
    if (at < 0 || !(s.vertexMap.at(at).value == top.distance)) continue;

    // The edges of vertex v lie from offset v up to, but not including, offset v + 1, so the
    // offset table needs one entry more than there are vertices. Offsets 0, 3, 5 give vertex 1 the
    // edges 3 and 4.
    edge_at.set_position(top.vertex);
    const int64_t edge_begin = *edge_at;
    edge_at.set_position(top.vertex + 1);
    const int64_t edge_end = *edge_at;
    for (edge.set_position(edge_begin); edge.position() < edge_end; ++edge) {
      if (IsFlagRaised(cancel)) return false;
      const GraphEdge e = *edge;
      const double nd = top.distance + e.length;
      // Slices are sorted by length: nothing later is shorter.
      if (nd >= hi_) break;
      if (nearest_only_ && nd >= s.nearestDistance) break;
      const int32_t known = s.vertexMap.find(e.target);
      if (known < 0) {
        s.vertexMap.insert(e.target, nd);
      } else if (s.vertexMap.at(known).value > nd) {
        s.vertexMap.at(known).value = nd;
      } else {
        continue;
      }
      s.queue.push_back({nd, e.target});
      std::push_heap(s.queue.begin(), s.queue.end(), Later);
    }

    link_at.set_position(top.vertex);
    const int64_t link_begin = *link_at;
    link_at.set_position(top.vertex + 1);
    const int64_t link_end = *link_at;
    for (link.set_position(link_begin); link.position() < link_end; ++link) {
      if (IsFlagRaised(cancel)) return false;
      const GraphEdge e = *link;
      // Skipped without ending the loop, as later links may still be in reach.
      if (e.target == excluded) continue;
      const double nd = e.length + top.distance;
      if (nd >= hi_) break;
      // Strict, unlike the test for edges: a record at exactly the nearest distance has to reach
      // Nearer, where the smaller number wins. Breaking off relies on the links being sorted by
      // length.
      if (nearest_only_ && nd > s.nearestDistance) break;
      if (Nearer(nd, e.target, s)) {
        s.nearest = e.target;
        s.nearestDistance = nd;
      }
      if (nearest_only_) continue;
      // A record may have been seen directly or through another vertex already, and the shortest
      // length stays: 30 by one vertex and 26 by a later one leave 26.
      const int32_t known = s.results.find(e.target);
      if (known < 0) {
        s.results.insert(e.target, nd);
      } else if (s.results.at(known).value > nd) {
        s.results.at(known).value = nd;
      }
    }
  }
  return true;
}

// ---- finder slots ----------------------------------------------------------------

int NeighborsShortestPathInt::FindNeighbors(sb_ns::BaseClassStatus* status, const double* point, int64_t excluded,
                                            bool flag, const volatile int32_t* cancel) {
  try {
    // A raised cancel flag and a failed read both come out as kNotEnoughMemory. Records gathered
    // up to then stay in the status.
    return Query(&StatusOf(status), point, excluded, flag, cancel) ? kSuccess : kNotEnoughMemory;
  } catch (...) {
    // The storage layer's integer 1 or a map that could not grow.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

bool NeighborsShortestPathInt::IsStepFree(IntPoint p1, IntPoint p2, Status* status) {
  // Tells whether the straight step between two points crosses no barrier and neither end lies on
  // one. It uses only the barrier reader of the status, so the results of an earlier query remain.
  if (segments_ == nullptr) return true;
  Status& s = StatusOf(status);
  s.barrier.Attach(segments_);
  bool free1 = false;
  bool free2 = false;
  const volatile int32_t never = 0;
  // The bool result has no room for a read error, so it leaves as a thrown int that the caller has
  // to catch.
  if (!PointOnBarrier(free1, s.barrier, p1, &never) || !PointOnBarrier(free2, s.barrier, p2, &never)) throw 1;
  if (!free1 || !free2) return false;
  VertexContext a;
  a.point = p1;
  VertexContext b;
  b.point = p2;
  return VertexVisible(s.barrier, a, b);
}

int NeighborsShortestPathInt::GetFindPoint(const sb_ns::BaseClassStatus* status, double* point) const {
  const Status& s = StatusOf(status);
  // This is the point cut to integers, not the coordinates as asked; a point with no place on the
  // plane reads back as (0, 0).
  point[0] = s.point.x;
  point[1] = s.point.y;
  return 0;
}

int NeighborsShortestPathInt::GetnNeighbours(const sb_ns::BaseClassStatus* status) const {
  const Status& s = StatusOf(status);
  if (nearest_only_) return s.nearest >= 0 ? 1 : 0;
  return static_cast<int>(s.results.size());
}

void NeighborsShortestPathInt::SetAtStart(sb_ns::BaseClassStatus* status) {
  if (!nearest_only_) StatusOf(status).cursor = 0;
}

int64_t NeighborsShortestPathInt::NextNeighbour(sb_ns::BaseClassStatus* status, double* distance, double* weight,
                                                double* /*offset*/) {
  Status& s = StatusOf(status);
  int64_t record;
  double dist;
  if (nearest_only_) {
    record = s.nearest;
    dist = s.nearestDistance;
  } else {
    if (s.cursor >= s.results.size()) return -1;
    // Entries come in the order the map holds them and are not sorted by distance here.
    const DistanceMap::Entry& e = s.results.entries()[s.cursor++];
    record = e.key;
    dist = e.value;
  }
  if (record < 0) return -1;
  if (distance != nullptr) *distance = dist;
  if (weight != nullptr) {
    // Full weight up to lo_, then a smooth fall to 0 over width_. With lo_ = 75 and width_ = 50, a
    // distance of 70 weighs 1, 100 weighs SmoothTaper(0.5) and 125 weighs 0.
    const double x = dist - lo_;
    *weight = x <= 0.0 ? 1.0 : (x >= width_ ? 0.0 : SmoothTaper(x / width_));
  }
  return record;
}

double NeighborsShortestPathInt::GetNeighborFinderMaxDistance(const sb_ns::BaseClassStatus* status) const {
  const Status& s = StatusOf(status);
  if (nearest_only_) return s.nearest >= 0 ? s.nearestDistance : -1.0;
  // Scans the whole result on each call; -1 is left when there are no records, a value no real
  // distance can have.
  double largest = -1.0;
  for (const DistanceMap::Entry& e : s.results.entries()) largest = std::max(largest, e.value);
  return largest;
}

double NeighborsShortestPathInt::GetNeighborFinderMinDistance(const sb_ns::BaseClassStatus* status) const {
  const Status& s = StatusOf(status);
  if (nearest_only_) return s.nearestDistance;
  // An empty result leaves kMaxDouble, which NeighborsShortestPath checks for before it scales the
  // distance.
  double smallest = kMaxDouble;
  for (const DistanceMap::Entry& e : s.results.entries()) smallest = std::min(smallest, e.value);
  return smallest;
}

void NeighborsShortestPathInt::ResetNeighbourFinder(sb_ns::BaseClassStatus* status) {
  Status& s = StatusOf(status);
  // Empties only what the result calls read. The vertex map and the queue can wait, since
  // StartQuery clears them before the next search.
  s.nearest = -1;
  s.nearestDistance = kMaxDouble;
  s.results.clear();
  s.cursor = 0;
}

int NeighborsShortestPathInt::SetParam(const NeighboursSearchParam* param) {
  const volatile int32_t never = 0;
  // Changing a parameter means a full rebuild with t and b; the other fields, the search mode
  // among them, are not read.
  return Build_(never, nullptr, param->t, param->b);
}

void NeighborsShortestPathInt::GetParam(NeighboursSearchParam* param) const {
  param->a = d_;
  param->b = d_;
  param->angle = 90.0;
  param->minNeighbours = 0;
  // The largest int32_t, so the counts set no limit: the search is bounded by distance alone.
  param->maxNeighbours = 2147483647;
  param->sectorType = 0;
  param->searchMode = search_mode_;
  param->flags = 7;
  param->t = t_;
}

}  // namespace qe_ns
