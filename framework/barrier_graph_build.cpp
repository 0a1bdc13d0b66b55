// The build of a shortest-path finder's barrier graph: its keys, the guarded
// restore-or-build under the computation mutex, and the three builders.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

#include "framework/neighbors_shortest_path_int.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/state_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The asserted sizes count the terminating zero (32 characters and 1), which goes into the keys
// with the text. Changing a tag changes each key made from it.
constexpr char kBuildTag[] = "NeighborsShortestPathInt::Build_";
static_assert(sizeof(kBuildTag) == 33);
constexpr char kStateTag[] = "NeighborsShortestPathInt";
static_assert(sizeof(kStateTag) == 25);
// log2(e): k = ceil(ln(hi) log2(e)), the exponent of the graph radius.
constexpr double kLog2E = 1.4426950408889634;
// This field carries an index next to a point: the source record number in the copied points, the
// position in graph_.vertices in vertexPoints. Query results are translated through it.
constexpr auto kLink = share_ns::FieldStorageBase::kLinkIndex;

std::atomic<void (*)(BarrierGraphEvent)> g_hook{nullptr};

// The pointer is loaded once into a local, so a hook cleared by another thread between the test
// and the call cannot lead to a call through null.
void Notify(BarrierGraphEvent event) {
  if (auto* hook = g_hook.load(std::memory_order_relaxed)) hook(event);
}

// A builder's progress: total, then one step per item.
struct Steps {
  share_ns::ProgressBar& bar;
  int64_t done = 0;
  // The total is at least 1, so an empty input does not set a total of 0.
  Steps(share_ns::ProgressBar& b, int64_t total) : bar(b) { bar.SetTotal(std::max<int64_t>(1, total)); }
  void Step() { bar.SetStep(++done); }
};

// Appends a sorted slice to a 16-byte element store.
void AppendSlice(share_ns::FileStorage2<GraphEdge>& store, const std::vector<GraphEdge>& slice) {
  // Returns before the store is touched, so no iterator is placed at the end of a store that did
  // not grow.
  if (slice.empty()) return;
  const int64_t start = store.size();
  store.resize(start + static_cast<int64_t>(slice.size()));
  share_ns::AbstractStorage<GraphEdge, int64_t>::iterator it(&store, start);
  for (const GraphEdge& e : slice) {
    *it = e;
    ++it;
  }
}

// Copies the whole store into memory, because the edge builder looks vertices up by index in
// whatever order its queries return them.
std::vector<BarrierVertex> ReadVertices(const share_ns::FileStorage2<BarrierVertex>& store) {
  std::vector<BarrierVertex> all(static_cast<size_t>(store.size()));
  share_ns::AbstractStorage<BarrierVertex, int64_t>::const_iterator it(&store, 0);
  for (auto& v : all) {
    v = *it;
    ++it;
  }
  return all;
}

}  // namespace

void SetBarrierGraphHookForTesting(void (*hook)(BarrierGraphEvent)) { g_hook.store(hook); }

// The source is preferred over the integer points, so a finder made from a source keeps the same
// digest after CopySources has set points_. Whatever code a failed query gives, the caller sees
// kNotEnoughMemory.
int NeighborsShortestPathInt::DataDigest(uint8_t (&digest)[16]) const {
  int code = kNotEnoughMemory;
  if (source_ != nullptr) {
    code = source_->QueryMD5(digest, true);
  } else if (points_ != nullptr) {
    code = points_->QueryMD5(digest, true);
  }
  return code == kSuccess ? kSuccess : kNotEnoughMemory;
}

// Fails when there are no barriers at all, so callers ask HasBarriers() first and leave the digest
// out of the key in that case.
int NeighborsShortestPathInt::BarrierDigest(uint8_t (&digest)[16]) const {
  int code = kNotEnoughMemory;
  if (source_ != nullptr) {
    if (source_barriers_ != nullptr) code = source_barriers_->QueryMD5(digest, true);
  } else if (segments_ != nullptr) {
    code = segments_->QueryMD5(digest, true);
  }
  return code == kSuccess ? kSuccess : kNotEnoughMemory;
}

// Returns the square of hi_ rounded up to a power of two. For hi_ = 1250 the base-2 logarithm is
// about 10.29, k is 11 and the result is 2^22, a radius of 2048. Finders with hi_ above 1024 and
// up to 2048 thus get the same radius and can share one graph.
double NeighborsShortestPathInt::GraphRadius2() const {
  // A radius that is not positive finds nothing; any graph radius serves.
  if (!(hi_ > 0.0)) return 0.0;
  // Beyond the double range the radius is infinite either way.
  const double k = std::min(std::ceil(std::log(hi_) * kLog2E), 2048.0);
  return IntPower(2.0, 2 * static_cast<int32_t>(k));
}

// The key of this finder's own state: it takes the exact distances, where CacheName takes only the
// rounded graph radius. The order and width of the items are part of the key. Throws when a digest
// cannot be had, which CheckChange turns into a code.
void NeighborsShortestPathInt::AddKey(StreamSaverKeeper& keeper) const {
  uint8_t data[16], barriers[16];
  if (DataDigest(data) != kSuccess) throw 1;
  const bool has_barriers = HasBarriers();
  if (has_barriers && BarrierDigest(barriers) != kSuccess) throw 1;
  keeper.AddBytes(sizeof(kStateTag), kStateTag);
  keeper.AddByte(8);
  keeper.AddByte(1);
  keeper.AddDigest(data);
  // The flag keeps a key without barriers distinct from one with them, where a second digest
  // follows.
  keeper.AddByte(has_barriers ? 1 : 0);
  if (has_barriers) keeper.AddDigest(barriers);
  for (double v : {d_, t_, lo_, hi_, width_, hi2_}) keeper.AddDouble(v);
}

int NeighborsShortestPathInt::CheckChange(StreamCursor* cursor, uint32_t* size, int mode) {
  try {
    StreamSaverKeeper keeper;
    AddKey(keeper);
    return keeper.SaveLoad(cursor, size, mode);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// Names the graph by what it depends on: the data, the barriers and the rounded radius. Build_
// must have set hi_ before this is called. d_ and t_ are left out on purpose of sharing, so two
// finders that differ only in these can end up with the same name.
int NeighborsShortestPathInt::CacheName(std::wstring& name) const {
  uint8_t data[16], barriers[16];
  if (DataDigest(data) != kSuccess) return kNotEnoughMemory;
  const bool has_barriers = HasBarriers();
  if (has_barriers && BarrierDigest(barriers) != kSuccess) return kNotEnoughMemory;
  try {
    StreamSaverKeeper keeper;
    keeper.AddBytes(sizeof(kBuildTag), kBuildTag);
    keeper.AddByte(4);
    keeper.AddByte(1);
    keeper.AddDigest(data);
    keeper.AddByte(has_barriers ? 1 : 0);
    if (has_barriers) keeper.AddDigest(barriers);
    keeper.AddDouble(GraphRadius2());
    uint8_t digest[16];
    const int code = MakeMD5(digest, keeper);
    if (code != kSuccess) return code;
    // Build_ uses this one string both as the mutex name and as the file name.
    name = L"qe" + DigestToHexString(digest) + L"-s2";
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// Converts the source's points, and its barriers if there are any, to integer coordinates.
// Everything is built in local objects and moved into the members only at the end, so a failure or
// a cancel leaves the finder's previous points and segments in place.
bool NeighborsShortestPathInt::CopySources(const volatile int32_t* cancel) {
  auto points = std::make_unique<CellPoints>();
  const share_ns::FieldStorageBase::eFieldID ids[] = {kLink};
  if (!points->Init(1, ids, nullptr)) return false;
  share_ns::DataTableStatus table;
  source_->InitStatus(table);
  const int64_t n = source_->GetnRecords();
  for (int64_t i = 0; i < n; ++i) {
    if (IsFlagRaised(cancel)) return false;
    double p[2];
    IntPoint cell;
    // A point that cannot be read or converted fails the whole copy; none is skipped, so the copy
    // has one record for each source record.
    if (!source_->GetCoordinates(i, p, 0, table) || !TruncatePoint(p, cell)) return false;
    const int32_t xy[2] = {cell.x, cell.y};
    const int64_t r = points->AddRecord(false);
    // The source record number is stored with the point, and BuildRecordLinks later uses it as the
    // link target.
    if (r < 0 || !points->SetCoordinates(r, xy, 0) || !points->SetField(r, kLink, &i)) return false;
  }
  table.ReleaseFrame();
  if (!points->BuildNodes(cancel)) return false;

  std::unique_ptr<CellSegments> segments;
  if (source_barriers_ != nullptr) {
    segments = std::make_unique<CellSegments>();
    if (!segments->Init(0, nullptr, nullptr)) return false;
    source_barriers_->InitStatus(table);
    const int64_t m = source_barriers_->GetnRecords();
    for (int64_t i = 0; i < m; ++i) {
      if (IsFlagRaised(cancel)) return false;
      double a[2], b[2];
      IntPoint ca, cb;
      if (!source_barriers_->GetCoordinates(i, a, 0, table) || !source_barriers_->GetCoordinates(i, b, 1, table) ||
          !TruncatePoint(a, ca) || !TruncatePoint(b, cb))
        return false;
      const int32_t e0[2] = {ca.x, ca.y}, e1[2] = {cb.x, cb.y};
      const int64_t r = segments->AddRecord(false);
      if (r < 0 || !segments->SetCoordinates(r, e0, 0) || !segments->SetCoordinates(r, e1, 1)) return false;
    }
    table.ReleaseFrame();
    if (!segments->BuildNodes(cancel)) return false;
  }
  own_points_ = std::move(points);
  // Without barriers this stays null, and so does segments_ below, which BuildVertices takes as no
  // vertices.
  own_segments_ = std::move(segments);
  points_ = own_points_.get();
  segments_ = own_segments_.get();
  record_limit_ = n;
  return true;
}

// Sets the search distances, then restores the graph from its file or builds and saves it. With d
// = 1000 and t = 0.25, lo_ is 750, hi_ is 1250 and width_ is 500. The distances come first because
// the graph's name and radius are derived from hi_.
int NeighborsShortestPathInt::Build_(const volatile int32_t& cancel, share_ns::ProgressBar* progress, double t,
                                     double d) {
  SubProgressBar vertices_bar, edges_bar, links_bar;
  vertices_bar.Attach(progress, 0.2f);
  edges_bar.Attach(progress, 0.4f);
  links_bar.Attach(progress, -1.0f);
  d_ = d;
  t_ = t;
  lo_ = (1.0 - t) * d;
  hi_ = (t + 1.0) * d;
  width_ = hi_ - lo_;
  hi2_ = hi_ * hi_;
  // Stops here for a NaN or infinite input, before a name or a radius is derived from it.
  if (!std::isfinite(d) || !std::isfinite(t)) return kNotEnoughMemory;
  try {
    std::wstring name;
    const int code = CacheName(name);
    if (code != kSuccess) return code;
    if (source_ != nullptr && !CopySources(&cancel)) return kNotEnoughMemory;
    if (points_ == nullptr) return kNotEnoughMemory;
    // A negative record_limit_ means none was set, and the number of points serves instead. The
    // limit is what a restored graph is checked against.
    const int64_t limit = record_limit_ >= 0 ? record_limit_ : points_->GetnRecords();

    // Every process building the same graph waits here; the first builds
    // and saves, the others restore what it saved.
    NamedProcessMutex mutex;
    // Locked under the graph's own name, so builds of different graphs do not wait for each other.
    mutex.LockResource(name);
    // A file that loads but does not pass Valid counts as missing: the graph is reset and built
    // again.
    if (graph_.SaveLoadFile(name.c_str(), StatusSaver::kLoad) && graph_.Valid(limit)) return kSuccess;
    if (!graph_.Reset()) return kNotEnoughMemory;
    const double r2 = GraphRadius2();
    // The vertices must come first, as the other two builders read graph_.vertices. A cancelled
    // builder returns false like a failed one, so the result is the same code and nothing is
    // saved.
    if (!BuildVertices(&cancel, &vertices_bar) || !BuildVertexEdges(&cancel, &edges_bar, r2) ||
        !BuildRecordLinks(&cancel, &links_bar, r2))
      return kNotEnoughMemory;
    Notify(BarrierGraphEvent::kSaving);
    // A graph that cannot be saved fails the build, although it is complete in memory.
    if (!graph_.SaveLoadFile(name.c_str(), StatusSaver::kSave)) return kNotEnoughMemory;
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

// Collects the distinct end points of the segments, keeps those that VertexWedge gives state 1 or
// 2, and stores them twice: in graph_.vertices by index, and in vertexPoints for the radius
// queries of BuildVertexEdges.
bool NeighborsShortestPathInt::BuildVertices(const volatile int32_t* cancel, share_ns::ProgressBar* progress) {
  Notify(BarrierGraphEvent::kBuildVertices);
  SubProgressBar reading, sorting, unique, wedges, records, tree;
  reading.Attach(progress, 0.01f);
  sorting.Attach(progress, 0.02f);
  unique.Attach(progress, 0.01f);
  wedges.Attach(progress, 0.90f);
  records.Attach(progress, 0.01f);
  tree.Attach(progress, -1.0f);

  std::vector<BarrierVertex> kept;
  if (segments_ != nullptr) {
    SegmentAccess access;
    access.Attach(segments_);
    const int64_t n = segments_->GetnRecords();
    // The end points are few beside the data (16 bytes a segment): sorted
    // in memory.
    std::vector<IntPoint> ends;
    ends.reserve(static_cast<size_t>(2 * n));
    Steps read_steps(reading, n);
    for (int64_t i = 0; i < n; ++i) {
      if (IsFlagRaised(cancel)) return false;
      IntPoint s0, s1;
      if (!access.ReadSegment(i, s0, s1)) return false;
      // A segment whose ends coincide adds no vertex. Truncation to integers can turn a short
      // segment into such a point.
      if (s0.x != s1.x || s0.y != s1.y) {
        ends.push_back(s0);
        ends.push_back(s1);
      }
      read_steps.Step();
    }
    // Sorting by x, then y, puts equal points side by side, which the removal of duplicates below
    // relies on.
    std::sort(ends.begin(), ends.end(),
              [](IntPoint a, IntPoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    Steps unique_steps(unique, static_cast<int64_t>(ends.size()));
    // Counts the points kept at the front of the same array. (1,1), (1,1), (2,5) leaves (1,1),
    // (2,5) and a count of 2. The write position never passes i, so no unread point is
    // overwritten.
    size_t distinct = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      if (IsFlagRaised(cancel)) return false;
      if (distinct == 0 || ends[i].x != ends[distinct - 1].x || ends[i].y != ends[distinct - 1].y)
        ends[distinct++] = ends[i];
      unique_steps.Step();
    }
    ends.resize(distinct);
    Steps wedge_steps(wedges, static_cast<int64_t>(distinct));
    for (const IntPoint& p : ends) {
      if (IsFlagRaised(cancel)) return false;
      int state = 0;
      Wedge wedge{};
      // A false return is a failure or a cancel and ends the build; a point that is merely not
      // wanted comes back with another state and is dropped below.
      if (!VertexWedge(access, p, state, wedge, cancel)) return false;
      if (state == 1 || state == 2) kept.push_back(StoreVertex(p, state, wedge));
      wedge_steps.Step();
    }
  }
  graph_.vertices.resize(static_cast<int64_t>(kept.size()));
  {
    share_ns::AbstractStorage<BarrierVertex, int64_t>::iterator it(&graph_.vertices, 0);
    for (const BarrierVertex& v : kept) {
      *it = v;
      ++it;
    }
  }
  Steps record_steps(records, static_cast<int64_t>(kept.size()));
  for (int64_t v = 0; v < static_cast<int64_t>(kept.size()); ++v) {
    if (IsFlagRaised(cancel)) return false;
    const int32_t xy[2] = {kept[static_cast<size_t>(v)].x, kept[static_cast<size_t>(v)].y};
    const int64_t r = graph_.vertexPoints.AddRecord(false);
    // Stores the vertex index with the point, so the edge builder need not rely on record numbers
    // matching vertex indices.
    if (r < 0 || !graph_.vertexPoints.SetCoordinates(r, xy, 0) || !graph_.vertexPoints.SetField(r, kLink, &v))
      return false;
    record_steps.Step();
  }
  return graph_.vertexPoints.BuildNodes(cancel);
}

// Writes the edges of all vertices one after another into one store, with edgeOffsets marking
// where each vertex begins. Vertices with 2, 0 and 3 edges give the offsets 0, 2, 2, 5, and the
// edges of v run from offset v up to, but not including, offset v + 1.
bool NeighborsShortestPathInt::BuildVertexEdges(const volatile int32_t* cancel, share_ns::ProgressBar* progress,
                                                double r2) {
  Notify(BarrierGraphEvent::kBuildVertexEdges);
  const std::vector<BarrierVertex> all = ReadVertices(graph_.vertices);
  const int64_t n = static_cast<int64_t>(all.size());
  // One entry more than there are vertices, so the last one has an end as well. Without vertices
  // the store still holds a single 0.
  graph_.edgeOffsets.resize(n + 1);
  share_ns::AbstractStorage<int64_t, int64_t>::iterator offset(&graph_.edgeOffsets, 0);
  SegmentAccess access;
  // Without barriers segments_ is null, but then there are no vertices and the loop that uses
  // access does not run.
  access.Attach(segments_);
  CellPoints::RecordPos pos;
  share_ns::DataTableStatus table;
  graph_.vertexPoints.InitStatus(table);
  std::vector<GraphEdge> slice;
  Steps steps(*progress, n);
  for (int64_t v = 0; v < n; ++v) {
    if (IsFlagRaised(cancel)) return false;
    // The start is recorded before this vertex's edges are appended, so a vertex without edges
    // gets the same offset as the next one.
    offset.set_position(v);
    *offset = graph_.edges.size();
    const VertexContext from = ContextOf(all[static_cast<size_t>(v)]);
    const double centre[2] = {double(from.point.x), double(from.point.y)};
    graph_.vertexPoints.InitQuery(pos, -1, false, centre, 1.0, r2, false, 0, false);
    slice.clear();
    for (;;) {
      const int64_t r = graph_.vertexPoints.NextRecord(pos, nullptr, nullptr);
      // Tested ahead of the plain negative case, so a failed query is not taken for the end of the
      // results.
      if (r == share_ns::kQueryError) return false;
      if (r < 0) break;
      if (IsFlagRaised(cancel)) return false;
      int64_t u = -1;
      // The index is checked against the range here because it is used to address the vertex array
      // just below.
      if (!graph_.vertexPoints.GetField(r, kLink, &u, 0, table) || u < 0 || u >= n) return false;
      // The query is centred on the vertex itself and finds it too; an edge to itself is left out.
      if (u == v) continue;
      const VertexContext to = ContextOf(all[static_cast<size_t>(u)]);
      // Each pair comes up twice, once from either end, so each vertex holds its own outgoing
      // edges.
      if (VertexVisible(access, from, to)) slice.push_back({VectorLength(Difference(from.point, to.point)), u});
    }
    // The query's order is not kept: EdgeBefore fixes the order within the slice before it is
    // appended.
    std::sort(slice.begin(), slice.end(), EdgeBefore);
    AppendSlice(graph_.edges, slice);
    steps.Step();
  }
  offset.set_position(n);
  *offset = graph_.edges.size();
  return true;
}

// Uses the same layout as BuildVertexEdges, but links each vertex to the data records it can see
// within the radius. linkOffsets has n + 1 entries and is indexed by vertex, not by record.
bool NeighborsShortestPathInt::BuildRecordLinks(const volatile int32_t* cancel, share_ns::ProgressBar* progress,
                                                double r2) {
  Notify(BarrierGraphEvent::kBuildRecordLinks);
  const std::vector<BarrierVertex> all = ReadVertices(graph_.vertices);
  const int64_t n = static_cast<int64_t>(all.size());
  graph_.linkOffsets.resize(n + 1);
  share_ns::AbstractStorage<int64_t, int64_t>::iterator offset(&graph_.linkOffsets, 0);
  SegmentAccess access;
  access.Attach(segments_);
  CellPoints::RecordPos pos;
  share_ns::DataTableStatus table;
  points_->InitStatus(table);
  std::vector<GraphEdge> slice;
  Steps steps(*progress, n);
  for (int64_t v = 0; v < n; ++v) {
    if (IsFlagRaised(cancel)) return false;
    offset.set_position(v);
    *offset = graph_.links.size();
    const VertexContext from = ContextOf(all[static_cast<size_t>(v)]);
    const double centre[2] = {double(from.point.x), double(from.point.y)};
    points_->InitQuery(pos, -1, false, centre, 1.0, r2, false, 0, false);
    slice.clear();
    for (;;) {
      const int64_t r = points_->NextRecord(pos, nullptr, nullptr);
      if (r == share_ns::kQueryError) return false;
      if (r < 0) break;
      if (IsFlagRaised(cancel)) return false;
      int32_t xy[2];
      int64_t target = -1;
      // The target is the stored link index, not r, which is only the position in the integer
      // points.
      if (!points_->GetCoordinates(r, xy, 0, table) || !points_->GetField(r, kLink, &target, 0, table)) return false;
      VertexContext record;
      // Only the point is set: a data record has no wedge of its own, and the rest of the context
      // keeps its defaults.
      record.point = {xy[0], xy[1]};
      bool free = true;
      // The return value tells whether the test could be made, and free holds its answer. A record
      // found on a barrier gets no link from any vertex.
      if (!PointOnBarrier(free, access, record.point, cancel)) return false;
      if (!free) continue;
      if (VertexVisible(access, from, record))
        slice.push_back({VectorLength(Difference(from.point, record.point)), target});
    }
    std::sort(slice.begin(), slice.end(), EdgeBefore);
    AppendSlice(graph_.links, slice);
    steps.Step();
  }
  // Closes the last vertex's range with the total number of links.
  offset.set_position(n);
  *offset = graph_.links.size();
  return true;
}

}  // namespace qe_ns
