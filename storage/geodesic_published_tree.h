// The built tree of a geodesic storage as its cursors see it: the node
// store, the coincident runs and a snapshot of the record layout, shared
// between the storage and the cursors started on it.
//
// A tree is immutable once published. The storage retires it (QueryAnchor)
// before it changes, closes or destroys any store behind it; cursors then
// drop their windows without touching the stores. The record store is
// borrowed from the table and valid only while the tree is not retired.
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "qeengine/geodesic_node.h"
#include "qeengine/records_query.h"

namespace qe_ns::geodesic {

class PublishedTree final : public share_ns::QueryAnchor {
 public:
  using NodeStore = share_ns::AbstractStorage<share_ns::DataStorageGeodesicNode, int64_t>;
  using RunStore = share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>;
  using ByteStore = share_ns::AbstractStorage<char, int64_t>;

  std::shared_ptr<NodeStore> nodes;  // never null
  std::shared_ptr<RunStore> runs;    // null when no leaf holds a run
  ByteStore* records = nullptr;
  uint32_t record_size = 0;
  int64_t record_count = 0;     // the records the tree covers
  int32_t field24_offset = -1;  // byte offset of field 24 in a record, -1 when absent
};

}  // namespace qe_ns::geodesic
