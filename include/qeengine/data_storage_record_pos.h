// The storage-specific part of a point storage's query cursor (planar or
// geodesic): a window over the record bytes, a window over the node store,
// and the anchor of the tree the cursor was started on (see QueryAnchor in records_query.h).
//
// The windows keep one frame each between calls. When the anchor has been
// retired (the storage was rebuilt, cleaned, saved, loaded or destroyed
// since), the windows are dropped without handing their frames back, since
// the stores behind them may be gone. A copy takes the anchor and the
// stores, never the frames.
#pragma once

#include <memory>

#include "qeengine/data_storage_node.h"
#include "qeengine/records_query.h"
#include "qeengine/store_window.h"

namespace share_ns {

// The node frames a cursor keeps held: a path from the root to a leaf
// passes through about log2(nodes / 16384) + 1 frames (16384 planar nodes a
// frame, in depth-first order), 8 for 10^7 points in leaves of 8 to 16.
inline constexpr int kNodeWindows = 8;

template <class Node>
struct TreeCursorWindows {
  TreeCursorWindows() = default;
  TreeCursorWindows(const TreeCursorWindows& other) : records(other.records), nodes(other.nodes), anchor(other.anchor) {}
  TreeCursorWindows& operator=(const TreeCursorWindows& other) {
    if (this != &other) {
      Drop();
      anchor = other.anchor;
      records = other.records;
      nodes = other.nodes;
    }
    return *this;
  }
  ~TreeCursorWindows() { Drop(); }

  // Gives the frames back, or forgets them when the anchor was retired.
  void Drop() {
    if (anchor != nullptr && anchor->Retired()) {
      records.Forget();
      nodes.Forget();
    } else {
      records.Release();
      nodes.Release();
    }
  }

  StoreWindow<char> records;
  // A search passes through the frames of the tree's top levels on every
  // query (its nodes lie in depth-first order): those stay held, so that
  // the workers searching one tree do not all take and give back locks on
  // the same frames for every query.
  StoreWindowSet<Node, kNodeWindows> nodes;
  std::shared_ptr<QueryAnchor> anchor;
};

// A nearest-first circle query with a small count may be answered ahead:
// its first `count` records are found at once and wait in the cursor's
// queue, in order, from `next` to `end`. `exhausted`: no record follows
// them; else a caller reading on makes the query run the full search again
// up to that point.
struct NearestAhead {
  enum State : int8_t { kOff = 0, kPending = 1, kActive = 2 };
  State state = kOff;
  bool exhausted = false;
  int32_t next = 0;
  int32_t end = 0;
  int32_t count = 0;
};

// What the last nearest-first search with a large count answered ahead
// found: `within` distinct records at distances up to `distance` from
// `centre`, one more up to `beyond` (infinity when not known), distances
// measured with `scale` and the sum form `absolute`. A fact about the tree
// the cursor holds, true until the cursor is started on another tree; by
// the triangle inequality it bounds the search around a later centre
// without reading a record.
template <int nDim>
struct NearestReach {
  uint32_t within = 0;
  bool absolute = false;
  double distance = 0.0;
  double beyond = 0.0;
  double scale = 0.0;
  double centre[nDim] = {};
};

// The nodes from the root down to the one the last small nearest-first
// search started in. Every record inside a node's box belongs to the node
// (siblings' boxes lie on either side of their split), so a search whose
// bound stays inside that box needs no node above it; the next centre,
// one grid step away, mostly starts in the same node or one near it on the
// path. A fact about the tree the cursor holds, dropped with it.
struct NearestStart {
  static constexpr int32_t kDepth = 40;
  int32_t depth = 0;
  int64_t node[kDepth];
};

// A record the last small nearest-first search kept, with its point (as
// the search measured it).
template <int nDim>
struct NearestKept {
  int64_t record;
  double point[nDim];
};

template <class T, int nRec, int nDim>
struct DataStorageRecordPosExtra : TreeCursorWindows<DataStorageNode<T, nRec, nDim>> {
  NearestAhead ahead;
  NearestReach<nDim> reach;
  NearestStart start;
  // The records the last small query answered ahead kept, nearest first. Their
  // distances from the next centre bound that query's search (neighbouring
  // centres share most of their nearest records), measured from the points
  // kept with them: a fact about the tree the cursor holds, dropped with it.
  QueryBuffer<NearestKept<nDim>> lastNearest;
  // The record that query left out by its index (-1 when none): not among
  // those kept, so it can stand in for one of them that the next query
  // leaves out (a leave-one-out run moves from record to record).
  int64_t lastExcluded = -1;
};

}  // namespace share_ns
