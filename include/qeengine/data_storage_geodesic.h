// The point storage for data on the earth's surface: a record table of one
// point of three cartesian coordinates per record, indexed by a tree of
// spherical triangles, with circle queries by straight-line (chord)
// distance.
//
// share_ns::DataStorageGeodesic<double> is filled like its DataTable, then
// BuildNodes builds the tree once: the records are divided into the eight
// octants by the signs of x, y and z, and each octant's triangle is bisected
// on its longest edge until a node holds at most four records. The build
// physically reorders the records (record indices taken before it name other
// records afterwards); the content digest is taken before the reordering.
// The tree works on the surface x^2 + y^2 + k z^2 = 1 with k = 1 / (1 - e2);
// every test it makes is the sign of a coordinate or a determinant, so the
// scale of the points does not matter, and queries are exact whatever the
// points (each node keeps the sphere around its points).
//
// Queries (the RecordsQuery interface): circles only, nearest first or in
// increasing record index; distances are |r - centre| x (1/a) and a record
// lies within when that is below sqrt(limit) (strictly). NextRecord hands
// back the squared normalised distance and three NaN offsets. The ellipse,
// at-point and box forms find nothing here, and QueryBox answers false with
// the cube [-1, 1]^3. Records with a non-finite coordinate are never
// returned. See storage/geodesic_search.h for every rule.
//
// A declaration (Init), Clean, a rebuild, a save, a load and the destruction
// retire the tree the cursors hold: their queries must be started again and
// never hand frames back into the changed stores. Without a built or loaded
// tree queries find nothing.
//
// Save sets (tag "DataStorageGeodesic", version 1): the record table, the
// leaf capacity, k, the nodes as part "ds28", a presence byte and the
// coincident runs as part "ds29". Only file-backed storages take part; a
// load validates the tree against the records and refuses a bad one.
//
// Ownership: the storage owns its record, node and run stores. A copy owns
// stores of its own holding the same records, nodes and runs, and shares the
// source holder with its source (the holder is deleted with the last owner).
//
// Thread safety: building, cleaning, declaring, loading, saving, copying and
// setting the holder exclude every other use. Once built, any number of
// threads may query the storage at once, each through its own cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "qeengine/data_storage_record_pos.h"
#include "qeengine/data_table.h"
#include "qeengine/export.h"
#include "qeengine/geodesic_node.h"
#include "qeengine/records_query.h"
#include "qeengine/store_window.h"

namespace qe_ns::geodesic {
class PublishedTree;
}  // namespace qe_ns::geodesic

namespace share_ns {

// The storage-specific part of a geodesic query cursor (see
// data_storage_record_pos.h).
template <class T>
struct DataStorageGeodesicRecordPosExtra : TreeCursorWindows<DataStorageGeodesicNode> {};

template <class T>
class QE_EXPORT DataStorageGeodesic : public DataTable<T, 1, 3>,
                                      public RecordsQuery<T, 3, DataStorageGeodesicRecordPosExtra<T>> {
  static_assert(std::is_same_v<T, double>, "geodesic coordinates are doubles");

 public:
  using Table = DataTable<T, 1, 3>;
  using Query = RecordsQuery<T, 3, DataStorageGeodesicRecordPosExtra<T>>;
  using RecordPos = typename Query::RecordPos;
  using Node = DataStorageGeodesicNode;
  using eFieldID = typename Table::eFieldID;

  static constexpr int32_t kRegisterVersion = 1;
  static constexpr const wchar_t* kRegisterTag = L"DataStorageGeodesic";
  static constexpr int64_t kLeafCapacity = 4;

  // Reports which storage GetOriginalDataStorage names; owned by the
  // storages it is given to (shared by copies).
  class QE_EXPORT DataStorageHolder {
   public:
    virtual ~DataStorageHolder();
    virtual DataStorageGeodesic* GetDataStorage() = 0;
  };

  // e2: the squared eccentricity of the spheroid the points lie on (k =
  // 1 / (1 - e2); a k that is not finite and positive builds as 1, which
  // changes only the shape of the tree). Records in memory pages when
  // inMemory, else in a temporary file; no tree.
  DataStorageGeodesic(double e2, bool inMemory);
  // Throws the integer 1 when the stores cannot be copied.
  DataStorageGeodesic(const DataStorageGeodesic& other);
  DataStorageGeodesic& operator=(const DataStorageGeodesic& other);
  ~DataStorageGeodesic() override;

  // The table's Clean, then the tree and the holder are dropped; the leaf
  // capacity and k stay.
  void Clean() override;
  enumDataTableType GetType() const override { return kDataStorageGeodesicType; }
  // The storage has no box of its own: writes the cube [-1, 1]^3 and
  // answers false.
  bool QueryBox(T (*const box)[3]) const override;

  // Declares the fields as the table's Init does; the tree is dropped first.
  bool Init(unsigned nFields, const eFieldID* ids, const unsigned* counts);

  // Builds the tree from scratch; cancel may be null. False when the digest
  // cannot be built, a store cannot be created or grown, the records are
  // read-only (a loaded save set), or the flag was raised: no tree is left
  // then (records may have moved), and queries find nothing until the next
  // successful build.
  bool BuildNodes(const volatile int32_t* cancel);

  int64_t GetLeafCapacity() const { return leaf_capacity_; }
  double GetSurfaceFactor() const { return k_; }
  // The coincident runs, in increasing record order; run i as {first, end};
  // {-1, -1} for i outside [0, GetnCoincident()).
  int64_t GetnCoincident() const;
  std::pair<int64_t, int64_t> GetCoincident(int64_t i) const;
  // The nodes of the current tree (0 without one) and node i, for
  // inspection; false outside the tree.
  int64_t GetnNodes() const;
  bool GetNode(int64_t i, Node& node) const;

  // Takes ownership of holder (null allowed), letting go of the previous one.
  void SetOriginalDataStorage(DataStorageHolder* holder);
  // The holder's storage when one is set, else this storage.
  DataStorageGeodesic* GetOriginalDataStorage();

  // Save sets, see above. Refused for in-memory storages and, on save,
  // without a tree covering every record.
  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // ---- queries ---------------------------------------------------------------
  using Query::InitQuery;
  // Ellipse, at-point and box queries do not exist on the sphere: the cursor
  // is reset and finds nothing.
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a, double b,
                 double angle, double limit, bool sorted, int count) const override;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T* const point) const override;
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const T (*const box)[3]) const override;
  // The circle around centre: scale a, limit on the squared normalised
  // distance, nearest first when sorted (the first `count` records whatever
  // their distance). absoluteSum is ignored: distances are straight-line
  // distances. A sorted query throws the integer 1 when its queue cannot hold
  // the root.
  void InitQuery(RecordPos& pos, int64_t excluded, bool excludeByField, const double* const centre, double a,
                 double limit, bool sorted, int count, bool absoluteSum) const override;
  // The next record (>= 0), -1 at the end, kQueryError when the queue
  // cannot grow, a window cannot be had or the tree was retired.
  int64_t NextRecord(RecordPos& pos, double* distance, double* offsets) const override;

 private:
  using Tree = qe_ns::geodesic::PublishedTree;

  // The tree when it still describes the table, else null.
  const std::shared_ptr<Tree>& CurrentTree() const;
  void DropTree();
  bool RecordsWritable();
  void CopyTreeFrom(const DataStorageGeodesic& other);
  std::shared_ptr<Tree> Publish(std::shared_ptr<AbstractStorage<Node, int64_t>> nodes,
                                std::shared_ptr<AbstractStorage<CoincidentRun, int64_t>> runs) const;

  int64_t leaf_capacity_ = kLeafCapacity;
  double k_;
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<DataStorageHolder> holder_;
};

extern template class DataStorageGeodesic<double>;

}  // namespace share_ns
