// BarrierStorage: the barrier graph of a shortest-path finder, built once per
// data set, barrier set and radius bracket and saved and restored as one
// unit.
//
// Members (save parts in brackets):
//  - vertices ("ds13"): the barrier vertices where a path may bend, as
//    BarrierVertex records in ascending (x, y); a vertex's number is its
//    position;
//  - vertexPoints: one point record per vertex with its number in field 24,
//    with a node tree (its own save parts);
//  - edgeOffsets ("ds14") and edges ("ds15"): per vertex the visible other
//    vertices, {length, vertex};
//  - linkOffsets ("ds16") and links ("ds17"): per vertex the visible data
//    records, {length, record}.
// Offsets hold one entry per vertex plus one, from 0 to the element count;
// each vertex's slice is sorted by length, then target.
//
// Ownership: the finder owns its graph; the stores are temporary paged
// files, or the part files of the save set after a save or a restore (then
// read-only until the next Reset). Threads: built on one thread; once built,
// any number of threads may read it.
#pragma once

#include <cstdint>

#include "framework/barrier_visibility.h"
#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace qe_ns {

struct GraphEdge {
  double length;
  int64_t target;
};
static_assert(sizeof(GraphEdge) == 16);

class BarrierStorage : public StatusSaver::StatusSaverFunctionality {
 public:
  static constexpr int32_t kRegisterVersion = 2;
  static constexpr const wchar_t* kRegisterTag = L"BarrierStorage";

  BarrierStorage();
  BarrierStorage(const BarrierStorage&) = delete;
  BarrierStorage& operator=(const BarrierStorage&) = delete;
  ~BarrierStorage() override;

  // Every member on a new, empty temporary store; false when one cannot be
  // made.
  bool Reset();

  // Version 2, the tag, "ds13", the vertex points' own registration, then
  // "ds14" to "ds17". kSave or kLoad; false on the first failure.
  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // True when the graph keeps every invariant the query relies on: vertices
  // strictly ascending with 1 or 2 directions, one vertex point per vertex
  // at its place, offsets from 0 rising to the element counts, edge targets
  // other vertices at their exact lengths, link targets in [0, recordLimit),
  // slices sorted. A restored graph is used only when this holds.
  bool Valid(int64_t recordLimit) const;

  int64_t VertexCount() const { return vertices.size(); }

  share_ns::FileStorage2<BarrierVertex> vertices;
  CellPoints vertexPoints;
  share_ns::FileStorage2<int64_t> edgeOffsets;
  share_ns::FileStorage2<GraphEdge> edges;
  share_ns::FileStorage2<int64_t> linkOffsets;
  share_ns::FileStorage2<GraphEdge> links;
};

// Slice order: length, then target.
inline bool EdgeBefore(const GraphEdge& a, const GraphEdge& b) {
  return a.length < b.length || (a.length == b.length && a.target < b.target);
}

}  // namespace qe_ns
