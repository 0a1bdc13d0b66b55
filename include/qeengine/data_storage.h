// A record table that owns a spatial box tree over its records, so that
// models find the records near a location without scanning the table.
//
// share_ns::DataStorage<T, nRec, nDim> is filled like its DataTable, then
// BuildNodes builds the tree once: the records are physically reordered so
// that every node covers one contiguous index range (record indices taken
// before a build name other records afterwards), each leaf's records are
// sorted by their average points, and the runs of records with exactly
// equal average points are listed (GetCoincident). The content digest is
// taken before the reordering, so a built storage and an unbuilt twin with
// the same records share their identity. The tree lives in its own store
// of node records, in memory or in a temporary file like the records, and
// is saved with the table (parts "ds02" and "ds03").
//
// Queries (the RecordsQuery interface, see records_query.h) need a built or
// loaded tree; without one they find nothing. Records added after a build
// are not in the tree until the next BuildNodes. A declaration (Init),
// Clean, a rebuild, a save, a load or the destruction retire the tree its
// cursors hold: their queries must be started again, and they never hand
// frames back into the changed stores.
//
// Non-finite coordinates: records with a NaN or infinite coordinate are kept
// apart in one leaf with an empty box; they never widen a box, never match
// a query and never form part of QueryBox.
//
// Ownership: the storage owns its record, node and run stores and its
// holder. A copy owns stores of its own holding the same records, nodes and
// runs, and no holder. Models borrow the storage.
//
// Thread safety: building, cleaning, declaring, loading, saving, copying and
// setting the holder exclude every other use. Once built, any number of
// threads may query the storage at once, each through its own cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "qeengine/data_storage_node.h"
#include "qeengine/data_storage_record_pos.h"
#include "qeengine/data_table.h"
#include "qeengine/export.h"
#include "qeengine/records_query.h"

namespace qe_ns {
template <class T, int nRec, int nDim>
class DataStorageTree;
}  // namespace qe_ns

namespace share_ns {

template <class T, int nRec, int nDim>
class DataStorageBase : public RecordsQuery<T, nDim, DataStorageRecordPosExtra<T, nRec, nDim>> {};

template <class T, int nRec, int nDim>
class QE_EXPORT DataStorage : public DataTable<T, nRec, nDim>, public DataStorageBase<T, nRec, nDim> {
 public:
  using Table = DataTable<T, nRec, nDim>;
  using Query = RecordsQuery<T, nDim, DataStorageRecordPosExtra<T, nRec, nDim>>;
  using RecordPos = typename Query::RecordPos;
  using Node = DataStorageNode<T, nRec, nDim>;
  using eFieldID = typename Table::eFieldID;

  static constexpr int32_t kRegisterVersion = 19;
  static constexpr const wchar_t* kRegisterTag = L"DataStorage";
  static constexpr int64_t kLeafCapacity = 16;

  // Reports which storage GetOriginalDataStorage names; owned by the
  // storage it is given to.
  class QE_EXPORT DataStorageHolder {
   public:
    virtual ~DataStorageHolder();
    virtual DataStorage* GetDataStorage() = 0;
  };

  // Records in memory pages when inMemory, else in a temporary file (always
  // for the integer-cell instances); no tree.
  explicit DataStorage(bool inMemory = false);
  // Throws the integer 1 when the stores cannot be copied.
  DataStorage(const DataStorage& other);
  DataStorage& operator=(const DataStorage& other);
  ~DataStorage() override;

  // The table's Clean, then the tree and the holder are dropped.
  void Clean() override;
  enumDataTableType GetType() const override { return kDataStorageType; }
  // The box of all points of the records in the tree (for two-point records
  // not only of their average points); false without a tree or without a
  // finite record.
  bool QueryBox(T (*const box)[nDim]) const override;

  // Declares the fields as the table's Init does; the tree is dropped first.
  bool Init(unsigned nFields, const eFieldID* ids, const unsigned* counts);

  // Builds the tree from scratch; cancel may be null. False when the digest
  // cannot be built, a store cannot be created or grown, the records are
  // read-only (a loaded save set), or the flag was raised: no tree is left
  // then (records may have moved), and queries find nothing until the next
  // successful build.
  bool BuildNodes(const volatile int32_t* cancel);

  int64_t GetLeafCapacity() const { return leaf_capacity_; }
  // The coincident runs, in increasing record order; run k as {first, end};
  // {-1, -1} for k outside [0, GetnCoincident()).
  int64_t GetnCoincident() const;
  std::pair<int64_t, int64_t> GetCoincident(int64_t k) const;

  // Takes ownership of holder (null allowed), deleting the previous one.
  void SetOriginalDataStorage(DataStorageHolder* holder);
  // The holder's storage when one is set, else this storage.
  DataStorage* GetOriginalDataStorage();

  // Save sets (version 19, tag "DataStorage"): the table, the leaf capacity,
  // the nodes as "ds02", a presence byte and the runs as "ds03". Refused for
  // in-memory storages and, on save, without a tree covering every record.
  // A load validates the tree against the records and refuses a bad one
  // (the storage is then left without a tree).
  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // ---- queries ---------------------------------------------------------------
  using Query::InitQuery;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a, double b,
                 double angle, double limit, bool sorted, int count) const override;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T* const point) const override;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a,
                 double limit, bool sorted, int count, bool absoluteSum) const override;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T (*const box)[nDim]) const override;
  int64_t NextRecord(RecordPos& pos, double* distance, double* offsets) const override;

 private:
  using Tree = qe_ns::DataStorageTree<T, nRec, nDim>;

  // The tree when it still describes the table, else null.
  const std::shared_ptr<Tree>& CurrentTree() const;
  void DropTree();
  bool RecordsWritable();
  void CopyTreeFrom(const DataStorage& other);

  int64_t leaf_capacity_ = kLeafCapacity;
  std::shared_ptr<Tree> tree_;
  std::unique_ptr<DataStorageHolder> holder_;
};

extern template class DataStorage<double, 1, 2>;
extern template class DataStorage<double, 2, 2>;
extern template class DataStorage<double, 1, 3>;
extern template class DataStorage<int32_t, 1, 2>;
extern template class DataStorage<int32_t, 2, 2>;

}  // namespace share_ns
