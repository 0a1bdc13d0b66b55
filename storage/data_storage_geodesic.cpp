#include "qeengine/data_storage_geodesic.h"

#include <algorithm>
#include <vector>

#include "qeengine/data_table_status.h"
#include "runtime/floating_point_reset.h"
#include "storage/geodesic_published_tree.h"
#include "storage/geodesic_search.h"
#include "storage/geodesic_tree_build.h"
#include "storage/geodesic_tree_check.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"
#include "storage/tree_stores.h"

namespace share_ns {

namespace {

namespace g = qe_ns::geodesic;

using qe_ns::tree_stores::NewStore;
namespace published_tree = qe_ns::published_tree;

// ---- adapters of the tree builder -------------------------------------------

// The records of the table as the builder sees them: two record cursors
// (the partition's lower and upper ends each keep their own frame), whole
// records exchanged through two record buffers. Reads and writes throw the
// integer 1 when a frame cannot be had.
class TableRecords {
 public:
  TableRecords(AbstractStorage<char, int64_t>& store, uint32_t record_size, int64_t count)
      : record_size_(record_size), count_(count), first_(record_size), second_(record_size) {
    cursors_[0].Attach(&store);
    cursors_[1].Attach(&store);
    scan_.Attach(&store);
  }

  int64_t Count() const { return count_; }

  void Point(int64_t i, double (&p)[3]) {
    const int64_t offset = i * record_size_;
    CursorFor(offset).Read(offset, p, sizeof(p));
  }

  // Walks the records through a window of its own, handing out pointers into
  // the frames (a record that straddles two frames is copied).
  template <class F>
  bool Scan(int64_t first, int64_t end, F&& f) {
    double copy[3];
    for (int64_t r = first; r < end; ++r) {
      const int64_t offset = r * record_size_;
      const char* bytes = scan_.Span(offset, sizeof(copy));
      const double* p = copy;
      if (bytes != nullptr && reinterpret_cast<uintptr_t>(bytes) % alignof(double) == 0) {
        p = reinterpret_cast<const double*>(bytes);
      } else {
        scan_.Read(offset, copy, sizeof(copy));
      }
      if (!f(p)) return false;
    }
    return true;
  }

  void Swap(int64_t i, int64_t j) {
    const int64_t a = i * record_size_;
    const int64_t b = j * record_size_;
    DataTableStatus& at_a = CursorFor(a);
    at_a.Read(a, first_.data(), record_size_);
    DataTableStatus& at_b = CursorFor(b);
    at_b.Read(b, second_.data(), record_size_);
    CursorFor(a).Write(a, second_.data(), record_size_);
    CursorFor(b).Write(b, first_.data(), record_size_);
  }

 private:
  // The cursor whose frame holds the offset, else the one used less
  // recently.
  DataTableStatus& CursorFor(int64_t offset) {
    for (int c = 0; c < 2; ++c) {
      if (offset >= cursors_[c].window_first() && offset < cursors_[c].window_end()) {
        last_ = c;
        return cursors_[c];
      }
    }
    last_ = 1 - last_;
    return cursors_[last_];
  }

  uint32_t record_size_;
  int64_t count_;
  DataTableStatus cursors_[2];
  int last_ = 0;
  StoreWindow<char> scan_;
  std::vector<char> first_;
  std::vector<char> second_;
};

// Appends elements to a store through a window, growing it geometrically;
// Finish cuts it to the elements written. Growth throws the integer 1.
template <class E>
class StoreAppender {
 public:
  void Attach(AbstractStorage<E, int64_t>* store) {
    store_ = store;
    window_.Attach(store);
  }
  bool Attached() const { return store_ != nullptr; }

  void Append(const E& element) {
    if (count_ == capacity_) {
      capacity_ = std::max<int64_t>(64, 2 * capacity_);
      // A window fetched before a growth may end short of an element that
      // straddles the old end of the file: fetch anew afterwards.
      window_.Release();
      store_->resize(capacity_);
    }
    *window_.At(count_++) = element;
  }
  E* At(int64_t i) { return window_.At(i); }

  void Finish() {
    window_.Release();
    if (store_ != nullptr) store_->resize(count_);
  }

 private:
  AbstractStorage<E, int64_t>* store_ = nullptr;
  StoreWindow<E> window_;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
};

class TreeNodes {
 public:
  explicit TreeNodes(AbstractStorage<DataStorageGeodesicNode, int64_t>& store) { appender_.Attach(&store); }
  bool Append(const DataStorageGeodesicNode& node) {
    appender_.Append(node);
    return true;
  }
  void SetSecondChild(int64_t node, int64_t child) { appender_.At(node)->child[1] = child; }
  void Finish() { appender_.Finish(); }

 private:
  StoreAppender<DataStorageGeodesicNode> appender_;
};

// Creates the run store in the table's memory mode with the first run.
class TreeRuns {
 public:
  TreeRuns(std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>>& runs, bool memory)
      : runs_(runs), memory_(memory) {}
  bool Append(int64_t first, int64_t end) {
    if (!appender_.Attached()) {
      runs_ = NewStore<CoincidentRun>(memory_);
      if (runs_ == nullptr) return false;
      appender_.Attach(runs_.get());
    }
    appender_.Append(CoincidentRun{first, end});
    return true;
  }
  void Finish() { appender_.Finish(); }

 private:
  std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>>& runs_;
  bool memory_;
  StoreAppender<CoincidentRun> appender_;
};

// ---- adapters of the query kernels ------------------------------------------

using Pos = RecordsQuery<double, 3, DataStorageGeodesicRecordPosExtra<double>>::RecordPos;
using Entry = RecordsQuery<double, 3, DataStorageGeodesicRecordPosExtra<double>>::QueueEntry;

struct PosStack {
  QueryBuffer<int64_t>& buffer;
  void push_back(int64_t value) {
    if (!buffer.Reserve(buffer.count + 1)) throw 1;
    buffer.data[buffer.count++] = value;
  }
  void pop_back() { --buffer.count; }
  int64_t back() const { return buffer.data[buffer.count - 1]; }
  bool empty() const { return buffer.count == 0; }
  void clear() { buffer.count = 0; }
};

// The cursor's nearest-first queue; the entries' offsets are never used.
struct PosQueue {
  QueryBuffer<Entry>& buffer;
  bool Push(double distance, int64_t tag) {
    if (buffer.count == buffer.capacity && !buffer.Reserve(buffer.count + 1)) return false;
    Entry entry{};
    entry.distance = distance;
    entry.tag = tag;
    g::HeapPush(buffer.data, buffer.count, entry);
    return true;
  }
  Entry Pop() { return g::HeapPop(buffer.data, buffer.count); }
  bool Empty() const { return buffer.count == 0; }
  void Clear() { buffer.count = 0; }
};

// The query state of a cursor as the kernels see it. The limit field keeps
// the maximal normalised distance itself; the parameter block a and 1/a.
struct PosState {
  explicit PosState(Pos& pos)
      : centre(pos.centre),
        max(pos.limit),
        count(pos.count),
        a(pos.parameters[0]),
        inv_a(pos.parameters[1]),
        exclude(pos.excluded),
        exclude_by_field(pos.excludeByField),
        in_range(pos.inRange),
        next(pos.next),
        end(pos.end),
        stack{pos.nodeStack},
        queue{pos.queue} {}

  double (&centre)[3];
  double& max;
  int32_t& count;
  double& a;
  double& inv_a;
  int64_t& exclude;
  bool& exclude_by_field;
  bool& in_range;
  int64_t& next;
  int64_t& end;
  PosStack stack;
  PosQueue queue;
};

struct PosNodes {
  StoreWindowSet<DataStorageGeodesicNode, kNodeWindows>& window;
  const DataStorageGeodesicNode& Get(int64_t i) { return *window.At(i); }
};

struct PosRecords {
  StoreWindow<char>& window;
  uint32_t record_size;
  int32_t field24_offset;
  void Point(int64_t i, double (&p)[3]) { window.Read(i * record_size, p, sizeof(p)); }
  bool Field24(int64_t i, int64_t& value) {
    if (field24_offset < 0) return false;
    window.Read(i * record_size + field24_offset, &value, sizeof(value));
    return true;
  }
};

void Idle(const std::shared_ptr<g::PublishedTree>& tree, Pos& pos, int64_t excluded, bool excludeByField) {
  published_tree::AttachCursor(tree, pos);
  pos.excluded = excluded;
  pos.excludeByField = excludeByField;
  pos.absoluteSum = false;
  pos.kind = RecordsQuery<double, 3, DataStorageGeodesicRecordPosExtra<double>>::kIdle;
  pos.count = 0;
  pos.limit = 0;
}

}  // namespace

// ---- construction -----------------------------------------------------------------

template <class T>
DataStorageGeodesic<T>::DataStorageHolder::~DataStorageHolder() = default;

template <class T>
DataStorageGeodesic<T>::DataStorageGeodesic(double e2, bool inMemory) : Table(inMemory), k_(1.0 / (1.0 - e2)) {}

template <class T>
DataStorageGeodesic<T>::DataStorageGeodesic(const DataStorageGeodesic& other)
    : Table(other), Query(other), leaf_capacity_(other.leaf_capacity_), k_(other.k_), holder_(other.holder_) {
  CopyTreeFrom(other);
}

template <class T>
DataStorageGeodesic<T>& DataStorageGeodesic<T>::operator=(const DataStorageGeodesic& other) {
  if (this != &other) {
    DropTree();
    holder_.reset();
    Table::operator=(other);
    leaf_capacity_ = other.leaf_capacity_;
    k_ = other.k_;
    holder_ = other.holder_;
    CopyTreeFrom(other);
  }
  return *this;
}

template <class T>
DataStorageGeodesic<T>::~DataStorageGeodesic() {
  DropTree();
}

template <class T>
std::shared_ptr<typename DataStorageGeodesic<T>::Tree> DataStorageGeodesic<T>::Publish(
    std::shared_ptr<AbstractStorage<Node, int64_t>> nodes,
    std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs) const {
  return published_tree::Publish<Tree>(*this, this->GetRecordStorage(), std::move(nodes), std::move(runs));
}

template <class T>
void DataStorageGeodesic<T>::CopyTreeFrom(const DataStorageGeodesic& other) {
  if (other.tree_ == nullptr) return;
  tree_ = published_tree::Clone(*other.tree_, this->GetRecordStorage());
}

template <class T>
void DataStorageGeodesic<T>::DropTree() {
  published_tree::Drop(tree_);
}

template <class T>
const std::shared_ptr<typename DataStorageGeodesic<T>::Tree>& DataStorageGeodesic<T>::CurrentTree() const {
  return published_tree::Current(tree_, *this, this->GetRecordStorage());
}

template <class T>
void DataStorageGeodesic<T>::Clean() {
  DropTree();
  holder_.reset();
  Table::Clean();
}

template <class T>
bool DataStorageGeodesic<T>::Init(unsigned nFields, const eFieldID* ids, const unsigned* counts) {
  DropTree();
  return Table::Init(nFields, ids, counts);
}

template <class T>
bool DataStorageGeodesic<T>::QueryBox(T (*const box)[3]) const {
  for (int d = 0; d < 3; ++d) {
    box[0][d] = -1.0;
    box[1][d] = 1.0;
  }
  return false;
}

// ---- the build --------------------------------------------------------------------

template <class T>
bool DataStorageGeodesic<T>::RecordsWritable() {
  // A loaded save set keeps its records in a read-only part file: the
  // reordering writes of a build would be refused there.
  DataTableStatus cursor;
  std::vector<char> record(this->GetnRecordSize());
  return this->GetRecord(0, record.data(), cursor) && this->SetRecordKeepDigest(0, record.data(), cursor);
}

template <class T>
bool DataStorageGeodesic<T>::BuildNodes(const volatile int32_t* cancel) {
  static const volatile int32_t kNotCancellable = 0;
  const volatile int32_t* flag = cancel != nullptr ? cancel : &kNotCancellable;
  if (!this->IsInit()) return false;
  // Taken over the records in their order before the build.
  if (this->BuildMD5(true) != 0) return false;
  const int64_t count = this->GetnRecords();
  try {
    // Refused before anything changes, so that a loaded tree stays usable.
    if (count > 0 && !RecordsWritable()) return false;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
  DropTree();
  holder_.reset();
  try {
    std::shared_ptr<AbstractStorage<Node, int64_t>> nodes = NewStore<Node>(this->IsMemory());
    if (nodes == nullptr) return false;
    std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs;
    if (count > 0) {
      TableRecords records(*this->GetRecordStorage(), this->GetnRecordSize(), count);
      TreeNodes tree_nodes(*nodes);
      TreeRuns tree_runs(runs, this->IsMemory());
      g::TreeBuilder builder(records, tree_nodes, tree_runs, k_, leaf_capacity_, flag);
      if (!builder.Build()) return false;
      tree_nodes.Finish();
      tree_runs.Finish();
    }
    tree_ = Publish(std::move(nodes), std::move(runs));
    return true;
  } catch (...) {
    // A store that could not grow or map a frame, or memory that ran out:
    // nothing of the new tree is kept.
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

// ---- tree information -------------------------------------------------------------

template <class T>
int64_t DataStorageGeodesic<T>::GetnCoincident() const {
  const std::shared_ptr<Tree>& tree = CurrentTree();
  return tree != nullptr && tree->runs != nullptr ? tree->runs->size() : 0;
}

template <class T>
std::pair<int64_t, int64_t> DataStorageGeodesic<T>::GetCoincident(int64_t i) const {
  if (i < 0 || i >= GetnCoincident()) return {-1, -1};
  const CoincidentRun run = tree_->runs->GetValue(i);
  return {run.first, run.end};
}

template <class T>
int64_t DataStorageGeodesic<T>::GetnNodes() const {
  const std::shared_ptr<Tree>& tree = CurrentTree();
  return tree != nullptr ? tree->nodes->size() : 0;
}

template <class T>
bool DataStorageGeodesic<T>::GetNode(int64_t i, Node& node) const {
  if (i < 0 || i >= GetnNodes()) return false;
  try {
    node = tree_->nodes->GetValue(i);
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

template <class T>
void DataStorageGeodesic<T>::SetOriginalDataStorage(DataStorageHolder* holder) {
  holder_.reset(holder);
}

template <class T>
DataStorageGeodesic<T>* DataStorageGeodesic<T>::GetOriginalDataStorage() {
  return holder_ != nullptr ? holder_->GetDataStorage() : this;
}

// ---- save sets --------------------------------------------------------------------

template <class T>
bool DataStorageGeodesic<T>::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                      StatusSaver::Operation op) {
  using namespace StatusSaver;
  if (this->IsMemory() || (op != kSave && op != kLoad)) return false;
  std::shared_ptr<Tree> tree = tree_;
  if (op == kSave && (CurrentTree() == nullptr || tree->record_count != this->GetnRecords())) return false;
  // The stores are about to be closed and moved (save) or replaced (load):
  // cursors must let go of their frames without touching them.
  DropTree();
  // Once the table part is loaded, a failure leaves nothing of the set: no
  // records and no digest without the tree that vouches for them.
  bool table_loaded = false;
  const auto fail = [&]() {
    if (op == kLoad && table_loaded) DataStorageGeodesic::Clean();
    return false;
  };
  try {
    bool ok = RegisterInt32Checked(file, offset, kRegisterVersion, op) &&
              RegisterTag(file, offset, kRegisterTag, op) && Table::Register(name, file, offset, op);
    table_loaded = ok;
    int64_t leaf_capacity = leaf_capacity_;
    double k = k_;
    ok = ok && RegisterInt64(file, offset, leaf_capacity, op) && leaf_capacity == kLeafCapacity &&
         RegisterInt64(file, offset, k, op);
    if (!ok) return fail();
    k_ = k;
    std::shared_ptr<AbstractStorage<Node, int64_t>> nodes;
    std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs;
    if (op == kSave) {
      nodes = tree->nodes;
      runs = tree->runs;
    }
    if (!qe_ns::tree_stores::RegisterTreeStores(file, offset, name, PartNames::kGeodesicNodes,
                                                PartNames::kGeodesicCoincidentRuns, op, nodes, runs)) {
      return fail();
    }
    const int64_t count = this->GetnRecords();
    // The tree must hold the records it was saved with: the digest was taken
    // before the build reordered the records, so the tree is what vouches
    // for their places.
    if (op == kLoad && (!g::CheckGeodesicNodes(*nodes, count) || (runs && !g::CheckGeodesicRuns(*runs, count)) ||
                        !g::CheckGeodesicRecords(*nodes, runs.get(), *this->GetRecordStorage(),
                                                 this->GetnRecordSize(), count))) {
      return fail();
    }
    tree_ = Publish(std::move(nodes), std::move(runs));
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return fail();
  }
}

// ---- queries ----------------------------------------------------------------------

template <class T>
void DataStorageGeodesic<T>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const,
                                       double, double, double, double, bool, int) const {
  Idle(CurrentTree(), pos, excluded, excludeByField);
}

template <class T>
void DataStorageGeodesic<T>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T* const) const {
  Idle(CurrentTree(), pos, excluded, excludeByField);
}

template <class T>
void DataStorageGeodesic<T>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                       const T (*const)[3]) const {
  Idle(CurrentTree(), pos, excluded, excludeByField);
}

template <class T>
void DataStorageGeodesic<T>::InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField,
                                       const double* const centre, double a, double limit, bool sorted, int count,
                                       bool) const {
  const std::shared_ptr<Tree>& tree = CurrentTree();
  published_tree::AttachCursor(tree, pos);
  pos.excluded = excluded;
  pos.excludeByField = excludeByField;
  // Distances here are always straight-line distances.
  pos.absoluteSum = false;
  pos.kind = sorted ? Query::SortedCircle : Query::Circle;
  for (int d = 0; d < 3; ++d) pos.centre[d] = centre[d];
  pos.limit = g::MaxFromLimit(limit);
  pos.count = count;
  pos.parameters[0] = a;
  pos.parameters[1] = 1.0 / a;
  const bool has_nodes = tree != nullptr && tree->nodes->size() > 0;
  PosState state(pos);
  if (sorted) {
    g::StartSortedCircle(state, has_nodes);
  } else {
    g::StartCircle(state, has_nodes);
  }
}

template <class T>
int64_t DataStorageGeodesic<T>::NextRecord(RecordPos& pos, double* distance, double* offsets) const {
  const auto* tree = static_cast<const Tree*>(pos.extra.anchor.get());
  if (tree == nullptr) return -1;
  if (tree->Retired()) return kQueryError;
  try {
    PosState state(pos);
    PosNodes nodes{pos.extra.nodes};
    PosRecords records{pos.extra.records, tree->record_size, tree->field24_offset};
    switch (pos.kind) {
      case Query::SortedCircle:
        return g::NextSortedCircle(state, nodes, records, distance, offsets);
      case Query::Circle:
        return g::NextCircle(state, nodes, records, distance, offsets);
      default:
        return -1;
    }
  } catch (...) {
    // A window that cannot be mapped (the storage raised its error flag) or
    // a node stack that cannot grow.
    pos.nodeStack.count = 0;
    pos.queue.count = 0;
    pos.inRange = false;
    qe_ns::ResetFloatingPointUnit();
    return kQueryError;
  }
}

template class DataStorageGeodesic<double>;

}  // namespace share_ns
