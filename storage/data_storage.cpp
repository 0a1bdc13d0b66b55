/*
 * Keeps a node tree over the record table and answers point, circle, ellipse and box queries
 * through it. Once the table is filled, BuildNodes takes the digest, lets the builder reorder the
 * records and publishes the tree; each InitQuery then hands that tree to a cursor, which
 * NextRecord steps. The tree is tied to the table's record storage, so Init, Clean, assignment and
 * a load drop it before the records change. Register saves table and tree together, and a load
 * accepts them only when they fit each other.
 */
#include "qeengine/data_storage.h"

#include <new>
#include <type_traits>
#include <vector>

#include "qeengine/data_table_status.h"
#include "runtime/floating_point_reset.h"
#include "storage/data_storage_tree.h"
#include "storage/tree_stores.h"
#include "storage/node_tree_build.h"
#include "storage/node_tree_check.h"
#include "storage/records_query_engine.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace share_ns {

namespace {

using qe_ns::tree_stores::NewStore;
namespace published_tree = qe_ns::published_tree;

}  // namespace

template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>::DataStorageHolder::~DataStorageHolder() = default;

// The integer-cell storages always keep their records in a temporary file.
template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>::DataStorage(bool inMemory) : Table(std::is_integral_v<T> ? false : inMemory) {}

// The holder is not copied: GetOriginalDataStorage of the copy answers the copy itself until a
// holder is set.
template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>::DataStorage(const DataStorage& other)
    : Table(other), DataStorageBase<T, nRec, nDim>(other), leaf_capacity_(other.leaf_capacity_) {
  CopyTreeFrom(other);
}

template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>& DataStorage<T, nRec, nDim>::operator=(const DataStorage& other) {
  if (this != &other) {
    // The old tree refers to the old records, so it goes before the table is overwritten. The
    // self-assignment test above matters for the same reason: without it the source's own tree
    // would be dropped here.
    DropTree();
    holder_.reset();
    Table::operator=(other);
    leaf_capacity_ = other.leaf_capacity_;
    CopyTreeFrom(other);
  }
  return *this;
}

template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>::~DataStorage() {
  DropTree();
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::CopyTreeFrom(const DataStorage& other) {
  if (other.tree_ == nullptr) return;
  // The clone is bound to this object's record storage, not to the other's, so the table must have
  // been copied before this call.
  tree_ = published_tree::Clone(*other.tree_, this->GetRecordStorage());
  // Carried over from the source tree instead of being searched for again with FindFiniteEnd.
  tree_->finite_end = other.tree_->finite_end;
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::DropTree() {
  published_tree::Drop(tree_);
}

template <class T, int nRec, int nDim>
const std::shared_ptr<typename DataStorage<T, nRec, nDim>::Tree>& DataStorage<T, nRec, nDim>::CurrentTree() const {
  return published_tree::Current(tree_, *this, this->GetRecordStorage());
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::Clean() {
  DropTree();
  holder_.reset();
  Table::Clean();
}

template <class T, int nRec, int nDim>
bool DataStorage<T, nRec, nDim>::Init(unsigned nFields, const eFieldID* ids, const unsigned* counts) {
  DropTree();
  return Table::Init(nFields, ids, counts);
}

template <class T, int nRec, int nDim>
bool DataStorage<T, nRec, nDim>::QueryBox(T (*const box)[nDim]) const {
  const std::shared_ptr<Tree>& tree = CurrentTree();
  // A build over an empty table publishes a tree with no nodes, so both cases must be ruled out
  // before node 0 is read. The caller's box stays unwritten on every false return.
  if (tree == nullptr || tree->nodes->size() == 0) return false;
  const Node root = tree->nodes->GetValue(0);
  // The negated comparison refuses a NaN bound as well as an inverted pair; a plain "greater than"
  // test would let NaN through.
  if (!(root.box[0][0] <= root.box[1][0])) return false;  // no finite record
  for (int k = 0; k < nDim; ++k) {
    box[0][k] = root.box[0][k];
    box[1][k] = root.box[1][k];
  }
  return true;
}

template <class T, int nRec, int nDim>
bool DataStorage<T, nRec, nDim>::RecordsWritable() {
  // A loaded save set keeps its records in a read-only part file: the
  // reordering writes of a build would be refused there.
  DataTableStatus cursor;
  std::vector<char> record(this->GetnRecordSize());
  // Writes record 0 back with the bytes just read, so the probe changes no data, and the digest
  // taken before it stays. It needs at least one record, which is why BuildNodes calls it only for
  // a positive count.
  return this->GetRecord(0, record.data(), cursor) && this->SetRecordKeepDigest(0, record.data(), cursor);
}

template <class T, int nRec, int nDim>
bool DataStorage<T, nRec, nDim>::BuildNodes(const volatile int32_t* cancel) {
  // Stands in for a null cancel pointer, so the builder can read its flag without a null test.
  static const volatile int32_t kNotCancellable = 0;
  const volatile int32_t* flag = cancel != nullptr ? cancel : &kNotCancellable;
  if (!this->IsInit()) return false;
  // Taken over the records in their order before the build.
  if (this->BuildMD5(true) != 0) return false;
  // Until here a false return leaves the previous tree and holder in place; after this, a failed
  // or cancelled build leaves the storage without a tree.
  DropTree();
  holder_.reset();
  try {
    std::shared_ptr<AbstractStorage<Node, int64_t>> nodes = NewStore<Node>(this->IsMemory());
    if (nodes == nullptr) return false;
    std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs;
    const int64_t count = this->GetnRecords();
    // An empty table skips the builder and still succeeds, with an empty node store and no run
    // store.
    if (count > 0) {
      if (!RecordsWritable()) return false;
      bool built;
      {
        // The inner block ends the builder, which works on the node store by reference, before
        // that store is moved into the published tree.
        qe_ns::NodeTreeBuilder<T, nRec, nDim> builder(*this->GetRecordStorage(), this->GetnRecordSize(), count,
                                                      *nodes, flag);
        // The run store is created only when the builder asks for it, so runs stays null
        // otherwise. A store that cannot be created reaches the builder as a null pointer.
        built = builder.Build([&]() -> AbstractStorage<CoincidentRun, int64_t>* {
          runs = NewStore<CoincidentRun>(this->IsMemory());
          return runs.get();
        });
      }
      if (!built) return false;
    }
    // Until this line the new stores belong to local variables alone, so a build that fails
    // earlier releases them and no query can meet a half-built tree.
    tree_ = published_tree::Publish<Tree>(*this, this->GetRecordStorage(), std::move(nodes), std::move(runs));
    tree_->FindFiniteEnd();
    return true;
  } catch (...) {
    // A store that could not grow or map a frame, or memory that ran out:
    // nothing of the new tree is kept.
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

template <class T, int nRec, int nDim>
int64_t DataStorage<T, nRec, nDim>::GetnCoincident() const {
  // Zero both without a tree and for a tree whose build never asked for a run store.
  return tree_ != nullptr && tree_->runs != nullptr ? tree_->runs->size() : 0;
}

template <class T, int nRec, int nDim>
std::pair<int64_t, int64_t> DataStorage<T, nRec, nDim>::GetCoincident(int64_t k) const {
  // Valid k runs from 0 to the count less one: with 3 runs, k = 3 gives (-1, -1), and without a
  // tree every k does.
  if (k < 0 || k >= GetnCoincident()) return {-1, -1};
  const CoincidentRun run = tree_->runs->GetValue(k);
  return {run.first, run.end};
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::SetOriginalDataStorage(DataStorageHolder* holder) {
  // Takes ownership and deletes an earlier holder, so the caller must not delete the argument.
  // Clean, BuildNodes and assignment release it too; a holder meant to outlast a build has to be
  // set after it.
  holder_.reset(holder);
}

template <class T, int nRec, int nDim>
DataStorage<T, nRec, nDim>* DataStorage<T, nRec, nDim>::GetOriginalDataStorage() {
  return holder_ != nullptr ? holder_->GetDataStorage() : this;
}

template <class T, int nRec, int nDim>
bool DataStorage<T, nRec, nDim>::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                          StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (this->IsMemory() || (op != kSave && op != kLoad)) return false;
  // A second owner of the tree, which keeps its stores alive for the save once DropTree has let go
  // of the member.
  std::shared_ptr<Tree> tree = tree_;
  // A tree built for 100 records is refused once the table holds 101. The test comes before
  // DropTree, so this refusal costs nothing.
  if (op == kSave && (CurrentTree() == nullptr || tree->record_count != this->GetnRecords())) return false;
  // The stores are about to be closed and moved (save) or replaced (load):
  // cursors must let go of their frames without touching them.
  DropTree();
  // Once the table part is loaded, a failure leaves nothing of the set: no
  // records and no digest without the tree that vouches for them.
  bool table_loaded = false;
  const auto fail = [&]() {
    // The qualified name runs this class's Clean even when the object is of a derived class with
    // its own override.
    if (op == kLoad && table_loaded) DataStorage::Clean();
    return false;
  };
  try {
    // The chain stops at the first failure, so a wrong version or tag is met before the table is
    // touched and fail has nothing to clean.
    bool ok = RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
              Table::Register(name, file, offset, op);
    table_loaded = ok;
    int64_t leaf_capacity = leaf_capacity_;
    // A load reads into the local copy and accepts only kLeafCapacity; the member itself is not
    // changed.
    ok = ok && RegisterInt64(file, offset, leaf_capacity, op) && leaf_capacity == kLeafCapacity;
    if (!ok) return fail();
    std::shared_ptr<AbstractStorage<Node, int64_t>> nodes;
    std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs;
    // A save passes the existing stores in; a load passes null pointers for RegisterTreeStores to
    // fill, and runs may remain null.
    if (op == kSave) {
      nodes = tree->nodes;
      runs = tree->runs;
    }
    if (!qe_ns::tree_stores::RegisterTreeStores(file, offset, name, PartNames::kStorageNodes,
                                                PartNames::kStorageCoincidentRuns, op, nodes, runs))
      return fail();
    // On a load this is the count that came with the table. The checks below run in order, so the
    // records are compared only through nodes and runs that have already passed.
    const int64_t count = this->GetnRecords();
    // The tree must hold the records it was saved with: a point storage's
    // digest was taken before its build reordered the records, so the tree
    // is what vouches for their places.
    if (op == kLoad &&
        (!qe_ns::CheckNodeTree<T, nRec, nDim>(*nodes, count) || (runs && !qe_ns::CheckCoincidentRuns(*runs, count)) ||
         !qe_ns::CheckNodeTreeRecords<T, nRec, nDim>(*nodes, runs.get(), *this->GetRecordStorage(),
                                                     this->GetnRecordSize(), count))) {
      return fail();
    }
    // Needed after a save as well, since the tree was dropped above and queries would otherwise
    // find none.
    tree_ = published_tree::Publish<Tree>(*this, this->GetRecordStorage(), std::move(nodes), std::move(runs));
    tree_->FindFiniteEnd();
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return fail();
  }
}

// ---- queries ---------------------------------------------------------------------

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                           const double* const centre, double a, double b, double angle,
                                           double limit, bool sorted, int count) const {
  qe_ns::RecordsQueryEngine<T, nRec, nDim>::InitEllipse(CurrentTree(), pos, excluded, excludeByField, centre, a, b,
                                                        angle, limit, sorted, count);
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                           const T* const point) const {
  qe_ns::RecordsQueryEngine<T, nRec, nDim>::InitAtPoint(CurrentTree(), pos, excluded, excludeByField, point);
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                           const double* const centre, double a, double limit, bool sorted,
                                           int count, bool absoluteSum) const {
  qe_ns::RecordsQueryEngine<T, nRec, nDim>::InitCircle(CurrentTree(), pos, excluded, excludeByField, centre, a, limit,
                                                       sorted, count, absoluteSum);
}

template <class T, int nRec, int nDim>
void DataStorage<T, nRec, nDim>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                           const T (*const box)[nDim]) const {
  qe_ns::RecordsQueryEngine<T, nRec, nDim>::InitBox(CurrentTree(), pos, excluded, excludeByField, box);
}

template <class T, int nRec, int nDim>
int64_t DataStorage<T, nRec, nDim>::NextRecord(RecordPos& pos, double* distance, double* offsets) const {
  // No tree is passed: the cursor carries all that the step needs, so one of the InitQuery calls
  // must have prepared it.
  return qe_ns::RecordsQueryEngine<T, nRec, nDim>::Next(pos, distance, offsets);
}

// The member bodies are visible only in this source, so another combination of type and dimensions
// must be added to this list before it can link.
template class DataStorage<double, 1, 2>;
template class DataStorage<double, 2, 2>;
template class DataStorage<double, 1, 3>;
template class DataStorage<int32_t, 1, 2>;
template class DataStorage<int32_t, 2, 2>;

}  // namespace share_ns
