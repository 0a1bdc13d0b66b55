// The built tree of a point storage as its cursors see it: the node store,
// the coincident runs and a snapshot of the record layout, shared between
// the storage and the cursors started on it.
//
// A tree is immutable once published. The storage retires it (QueryAnchor)
// before it changes, closes or destroys any store behind it; cursors then
// drop their windows without touching the stores. The record store is
// borrowed from the table and valid only while the tree is not retired.
//
// The planar and the geodesic storages share this life cycle; their trees
// differ in the node type (and the planar one knows where its records with
// non-finite coordinates begin).
#pragma once

#include <cstdint>
#include <memory>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/records_query.h"
#include "storage/tree_stores.h"

namespace qe_ns {

template <class NodeT>
class PublishedTree : public share_ns::QueryAnchor {
 public:
  using Node = NodeT;
  using NodeStore = share_ns::AbstractStorage<Node, int64_t>;
  using RunStore = share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>;
  using ByteStore = share_ns::AbstractStorage<char, int64_t>;

  std::shared_ptr<NodeStore> nodes;  // never null
  std::shared_ptr<RunStore> runs;    // null when no leaf holds a run
  ByteStore* records = nullptr;
  uint32_t record_size = 0;
  int64_t record_count = 0;     // the records the tree covers
  int32_t field24_offset = -1;  // byte offset of field 24 in a record, -1 when absent
};

namespace published_tree {

// A new tree over the given stores with the table's present layout; records
// is the table's record store.
template <class Tree, class Table>
std::shared_ptr<Tree> Publish(const Table& table, typename Tree::ByteStore* records,
                              std::shared_ptr<typename Tree::NodeStore> nodes,
                              std::shared_ptr<typename Tree::RunStore> runs) {
  auto tree = std::make_shared<Tree>();
  tree->nodes = std::move(nodes);
  tree->runs = std::move(runs);
  tree->records = records;
  tree->record_size = table.GetnRecordSize();
  tree->record_count = table.GetnRecords();
  tree->field24_offset = table.GetFieldOffset(static_cast<share_ns::FieldStorageBase::eFieldID>(24));
  return tree;
}

// A tree of the copied table (whose record store is records) with stores of
// its own and the source tree's layout; throws the integer 1 when a store
// cannot be cloned.
template <class Tree>
std::shared_ptr<Tree> Clone(const Tree& source, typename Tree::ByteStore* records) {
  auto tree = std::make_shared<Tree>();
  tree->nodes = tree_stores::CloneStore(source.nodes);
  tree->runs = tree_stores::CloneStore(source.runs);
  tree->records = records;
  tree->record_size = source.record_size;
  tree->record_count = source.record_count;
  tree->field24_offset = source.field24_offset;
  return tree;
}

// Retires the tree (cursors let go of their frames unread) and forgets it.
template <class Tree>
void Drop(std::shared_ptr<Tree>& tree) {
  if (tree != nullptr) tree->Retire();
  tree.reset();
}

// The tree when it still describes the table (whose record store is
// records), else null.
template <class Tree, class Table>
const std::shared_ptr<Tree>& Current(const std::shared_ptr<Tree>& tree, const Table& table,
                                     const typename Tree::ByteStore* records) {
  static const std::shared_ptr<Tree> kNone;
  if (tree == nullptr) return kNone;
  if (tree->records != records) {
    // The table replaced its store (a new declaration): the frames the
    // cursors hold belong to a store that is gone.
    tree->Retire();
    return kNone;
  }
  if (tree->record_size != table.GetnRecordSize() || tree->record_count > table.GetnRecords()) return kNone;
  return tree;
}

// Binds a query cursor to the storage's current tree (null: no usable tree)
// and resets its query state. Costs nothing when the cursor already holds
// that tree.
template <class Tree, class Pos>
void AttachCursor(const std::shared_ptr<Tree>& tree, Pos& pos) {
  if (pos.extra.anchor.get() != tree.get()) {
    pos.extra.Drop();
    pos.extra.anchor = tree;
    pos.extra.records.Attach(tree ? tree->records : nullptr);
    pos.extra.nodes.Attach(tree ? tree->nodes.get() : nullptr);
  }
  pos.inRange = false;
  pos.next = -1;
  pos.end = -1;
  pos.nodeStack.count = 0;
  pos.queue.count = 0;
}

}  // namespace published_tree
}  // namespace qe_ns
