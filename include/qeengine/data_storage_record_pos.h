// The storage-specific part of a point storage's query cursor: a window over
// the record bytes, a window over the node store, and the anchor of the tree
// the cursor was started on (see QueryAnchor in records_query.h).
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

template <class T, int nRec, int nDim>
struct DataStorageRecordPosExtra {
  DataStorageRecordPosExtra() = default;
  DataStorageRecordPosExtra(const DataStorageRecordPosExtra& other)
      : records(other.records), nodes(other.nodes), anchor(other.anchor) {}
  DataStorageRecordPosExtra& operator=(const DataStorageRecordPosExtra& other) {
    if (this != &other) {
      Drop();
      anchor = other.anchor;
      records = other.records;
      nodes = other.nodes;
    }
    return *this;
  }
  ~DataStorageRecordPosExtra() { Drop(); }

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
  StoreWindow<DataStorageNode<T, nRec, nDim>> nodes;
  std::shared_ptr<QueryAnchor> anchor;
};

}  // namespace share_ns
