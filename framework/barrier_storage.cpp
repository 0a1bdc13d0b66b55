/*
 * Creates, saves, restores and checks the stores that make up a barrier graph. The constructor
 * runs Reset, which puts empty temporary stores behind the members; Register then passes them in
 * one fixed order to or from a save set. Register itself compares none of the stores with each
 * other; Valid does that, reading them without changing them. A restored graph therefore goes
 * through Valid before its slices are read through the offsets. The three methods report
 * exceptions as false.
 */
#include "framework/barrier_storage.h"

#include <cmath>
#include <vector>

#include "qeengine/field_storage_base.h"
#include "runtime/floating_point_reset.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace qe_ns {
namespace {

using share_ns::AbstractStorage;

// Offsets from 0, never falling, ending at count; n + 1 entries.
bool OffsetsValid(const share_ns::FileStorage2<int64_t>& offsets, int64_t n, int64_t count) {
  // The size comes first because the loop reads n + 1 entries without looking for the end.
  if (offsets.size() != n + 1) return false;
  AbstractStorage<int64_t, int64_t>::const_iterator it(&offsets, 0);
  int64_t previous = 0;
  for (int64_t k = 0; k <= n; ++k, ++it) {
    const int64_t value = *it;
    // With n = 2 and count = 5, the offsets 0, 3, 5 pass and 0, 3, 2 fail here at k = 2. The
    // offsets 0, 3, 4 get through the loop and fail the final comparison, since one element would
    // belong to no slice.
    if ((k == 0 && value != 0) || value < previous || value > count) return false;
    previous = value;
  }
  return previous == count;
}

// Strict order: two equal points are not before each other, which lets Valid refuse duplicates as
// well as wrong order.
bool Before(const BarrierVertex& a, const BarrierVertex& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

}  // namespace

BarrierStorage::BarrierStorage() { Reset(); }

BarrierStorage::~BarrierStorage() = default;

bool BarrierStorage::Reset() {
  try {
    using share_ns::FileStorageMode::kReadWrite;
    const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kLinkIndex};
    // The chain stops at the first failure, and the members after it keep the stores they had, so
    // after false the members do not form one graph.
    return vertices.InitFile(kReadWrite, nullptr, nullptr, nullptr) && vertexPoints.Init(1, ids, nullptr) &&
           edgeOffsets.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           edges.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           linkOffsets.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
           links.InitFile(kReadWrite, nullptr, nullptr, nullptr);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool BarrierStorage::Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                              StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (op != kSave && op != kLoad) return false;
  try {
    // Each call gets the same running offset, so the order of the calls is the saved layout and
    // loading depends on it. A failure part way leaves earlier members already registered.
    return RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
           RegisterStorageFile(file, offset, vertices, name, PartNames::kBarrierRecords, op) &&
           vertexPoints.Register(name, file, offset, op) &&
           RegisterStorageFile(file, offset, edgeOffsets, name, PartNames::kBarrierIndex14, op) &&
           RegisterStorageFile(file, offset, edges, name, PartNames::kBarrierRecords15, op) &&
           RegisterStorageFile(file, offset, linkOffsets, name, PartNames::kBarrierIndex16, op) &&
           RegisterStorageFile(file, offset, links, name, PartNames::kBarrierRecords17, op);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool BarrierStorage::Valid(int64_t recordLimit) const {
  try {
    const int64_t n = vertices.size();
    if (n < 0 || n > int64_t{0x7FFFFFFF}) return false;
    // Vertices: strictly ascending, 1 or 2 directions.
    std::vector<BarrierVertex> all;
    // The points and edges below refer to vertices in arbitrary order, so all vertices are kept in
    // memory, at 28 bytes each.
    all.reserve(static_cast<size_t>(n));
    {
      AbstractStorage<BarrierVertex, int64_t>::const_iterator it(&vertices, 0);
      for (int64_t v = 0; v < n; ++v, ++it) {
        const BarrierVertex vertex = *it;
        if (vertex.directionCount != 1 && vertex.directionCount != 2) return false;
        // The test on v keeps back() away from the empty vector.
        if (v > 0 && !Before(all.back(), vertex)) return false;
        all.push_back(vertex);
      }
    }
    // Vertex points: one per vertex, each at its vertex.
    if (vertexPoints.GetnRecords() != n) return false;
    if (vertexPoints.GetFieldOffset(share_ns::FieldStorageBase::kLinkIndex) < 0) return false;
    {
      // There are n records, and links must lie in [0, n) without repeats, so passing means that
      // every vertex has exactly one point. With n = 3, links 2, 0, 1 pass, while 2, 0, 2 fail at
      // the third record.
      std::vector<bool> seen(static_cast<size_t>(n), false);
      share_ns::DataTableStatus table;
      vertexPoints.InitStatus(table);
      for (int64_t r = 0; r < n; ++r) {
        int32_t p[2];
        int64_t link = -1;
        if (!vertexPoints.GetCoordinates(r, p, 0, table) ||
            !vertexPoints.GetField(r, share_ns::FieldStorageBase::kLinkIndex, &link, 0, table))
          return false;
        if (link < 0 || link >= n || seen[static_cast<size_t>(link)]) return false;
        const BarrierVertex& vertex = all[static_cast<size_t>(link)];
        if (vertex.x != p[0] || vertex.y != p[1]) return false;
        seen[static_cast<size_t>(link)] = true;
      }
    }
    // The slice loops below rely on this: with offsets that rise to the element counts, neither
    // element iterator can run past its store.
    if (!OffsetsValid(edgeOffsets, n, edges.size()) || !OffsetsValid(linkOffsets, n, links.size())) return false;
    // Slices: sorted; edges to other vertices at their lengths, links to records.
    AbstractStorage<int64_t, int64_t>::const_iterator edge_at(&edgeOffsets, 0), link_at(&linkOffsets, 0);
    // These two iterators run through their stores once and are not repositioned per vertex. With
    // edge offsets 0, 2, 2, 5, vertex 0 takes edges 0 and 1, vertex 1 none, and vertex 2 edges 2
    // to 4.
    AbstractStorage<GraphEdge, int64_t>::const_iterator edge(&edges, 0), link(&links, 0);
    for (int64_t v = 0; v < n; ++v) {
      edge_at.set_position(v + 1);
      const int64_t edge_end = *edge_at;
      const BarrierVertex& from = all[static_cast<size_t>(v)];
      // A start below every valid length, so the first edge passes the order test. It is set anew
      // for each vertex because only the slices are sorted, not the whole store.
      GraphEdge previous{-1.0, -1};
      for (; edge.position() < edge_end; ++edge) {
        const GraphEdge e = *edge;
        if (e.target < 0 || e.target >= n || e.target == v) return false;
        const BarrierVertex& to = all[static_cast<size_t>(e.target)];
        // The comparison is exact, so edges must be built with this same length formula. The
        // negated form also refuses a NaN length.
        if (!(e.length == VectorLength(Difference({from.x, from.y}, {to.x, to.y})))) return false;
        if (EdgeBefore(e, previous)) return false;
        previous = e;
      }
      link_at.set_position(v + 1);
      const int64_t link_end = *link_at;
      previous = {-1.0, -1};
      for (; link.position() < link_end; ++link) {
        const GraphEdge e = *link;
        // The position of a data record is not known here, so its length is checked only for
        // range: the negated comparison refuses NaN and negative values, isfinite refuses
        // infinity.
        if (e.target < 0 || e.target >= recordLimit || !(e.length >= 0.0) || !std::isfinite(e.length)) return false;
        if (EdgeBefore(e, previous)) return false;
        previous = e;
      }
    }
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

}  // namespace qe_ns
