// The record table on which every data set of the library stands: a sequence
// of fixed-size records, each holding nRec points of nDim coordinates of type
// T followed by the typed fields the table was declared with.
//
// Records live in one byte store, either a paged, memory-mapped temporary
// file (the default) or in-memory pages (isMemory), so a table may be larger
// than memory. Record i occupies bytes [i x recordSize, (i + 1) x recordSize);
// inside a record the coordinate block comes first (coordinate d of point k
// at sizeof(T) x (nDim x k + d)), then the fields in declaration order, value
// k of field id at offset(id) + k x size(id); no alignment, no padding,
// little-endian. This layout is the save-set part "ds01".
//
// The table owns its store. Data are addressed by field id and value index.
// Index checks: record indices must lie in [0, GetnRecords()), value indices
// below the field's count, coordinates below nDim and points below nRec;
// anything else is refused with false. The store always holds the bytes of
// every counted record, so reads never reach past it.
//
// Content digest: an MD5 over the layout and every record byte (BuildMD5),
// cached in the table. Every write through the setters of this class (and a
// change of the record count or layout) clears the cached digest, so a
// changed table never answers with another content's identity; derived point
// storages reorder records with SetRecordKeepDigest, which keeps it.
// Statistics of value 0 of a double field are computed on demand and cached
// until the next Init.
//
// Save sets: only file-backed tables take part (tag "DataTable", version 31,
// records as part "ds01"). After a save or a load the store is the part file,
// read-only: writes answer false until the next Init moves the table to a new
// temporary store.
//
// Thread safety: the table has no lock for its data. Declaring, appending,
// writing, Clean, ComputeFieldStats, Register and copying exclude every other
// use. Once filled, any number of threads may read it at once, each through
// its own DataTableStatus or through the direct reads. BuildMD5 and QueryMD5
// may be called from several threads at once: the digest is computed once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "qeengine/coordinates_query.h"
#include "qeengine/data_table_status.h"
#include "qeengine/export.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace share_ns {

template <class T, int nRec, int nDim>
class QE_EXPORT DataTable : public CoordinatesQuery<T, nRec, nDim>,
                            public StatusSaver::StatusSaverFunctionality,
                            public FieldStorageBase {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, int32_t>, "coordinates are doubles or cells");

 public:
  using eFieldID = FieldStorageBase::eFieldID;
  using ByteStorage = AbstractStorage<char, int64_t>;

  // One entry of the sequential list: a field id and a value index.
  struct SequentialField {
    uint32_t id;
    uint32_t k;
  };
  static_assert(sizeof(SequentialField) == 8);

  // An 8-byte slot holding one value of a field in its own element type.
  struct ValueSlot {
    unsigned char bytes[8];
  };
  static_assert(sizeof(ValueSlot) == 8);

  static constexpr uint32_t kCoordinateBytes = sizeof(T) * nRec * nDim;
  static constexpr uint32_t kNotInitialised = 0xFFFFFFFFu;
  static constexpr int32_t kRegisterVersion = 31;
  static constexpr const wchar_t* kRegisterTag = L"DataTable";

  // An uninitialised table (no layout, no store); records in memory pages
  // when isMemory, else in a temporary file.
  explicit DataTable(bool isMemory = false);
  // A copy owns a store of its own holding the same records (a read-only
  // part file is read through a descriptor of its own and never deleted by
  // the copy), with the layout, statistics and digest of the source. Throws
  // the integer 1 when the records cannot be copied.
  DataTable(const DataTable& other);
  DataTable& operator=(const DataTable& other);
  ~DataTable() override;

  // ---- coordinate interface ------------------------------------------------
  bool GetCoordinates(int64_t record, T* const out, unsigned k) override;
  bool GetCoordinate(int64_t record, int d, T& out, unsigned k) override;
  using CoordinatesQuery<T, nRec, nDim>::GetBox;
  // Back to the uninitialised state: layout, statistics, records and store
  // are dropped and the digest cleared.
  virtual void Clean();
  virtual enumDataTableType GetType() const { return kDataTableType; }
  // A plain table keeps no overall box: false.
  virtual bool QueryBox(T (*const box)[nDim]) const;

  // ---- layout --------------------------------------------------------------
  bool IsMemory() const { return is_memory_; }
  bool IsInit() const { return record_size_ != kNotInitialised; }

  // Declares the fields (ids[j] with counts[j] values, one each when counts
  // is null; -1 entries are skipped) on a new, empty store, dropping records,
  // statistics and digest. False (and the table uninitialised) when an id is
  // outside 0..74 or repeated, the record size would not fit 32 bits, or the
  // store cannot be created.
  bool Init(unsigned nFields, const eFieldID* ids, const unsigned* counts);

  // Appends fields absent before to the current layout (the tables of the
  // cross-validation result and its line identifiers); existing records
  // move to a new store in which the new fields are zero, and keep their
  // statistics. False without any change when an id is invalid or present;
  // false with the table uninitialised when the records cannot be moved.
  bool AddFields(unsigned nFields, const eFieldID* ids, const unsigned* counts)
    requires(std::is_same_v<T, double> && ((nRec == 0 && nDim == 2) || (nRec == 1 && nDim == 1)));

  // Takes out the field added last (its values at the end of every record):
  // the layout, the records without its bytes and the statistics of the
  // other fields become what they were before it was added. False without
  // any change when id is not the last field; false with the table
  // uninitialised when the records cannot be moved.
  bool RemoveLastField(eFieldID id)
    requires(std::is_same_v<T, double> && ((nRec == 0 && nDim == 2) || (nRec == 1 && nDim == 1)));

  // Rebuilds the sequential list in ascending id order; the record layout
  // does not change.
  void CorrectOrderOfFields();

  unsigned GetnFields() const { return n_fields_; }
  int GetnSequentialFields() const { return static_cast<int>(sequential_.size()); }
  // The id and value index of sequential entry s; kNoField and 0 outside
  // the list.
  eFieldID GetSequentialFieldID(unsigned s) const;
  unsigned GetSequentialFieldValue(unsigned s) const;
  // True when the table holds the field (also with zero values).
  bool IsField(eFieldID id) const { return IsFieldId(id) && offset_[id] != -1; }
  unsigned GetFieldnValues(eFieldID id) const { return IsField(id) ? count_[id] : 0; }
  // Byte offset of the field's value 0 inside a record; -1 when absent.
  int32_t GetFieldOffset(eFieldID id) const { return IsFieldId(id) ? offset_[id] : -1; }

  int64_t GetnRecords() const { return n_records_; }
  unsigned GetnRecordSize() const { return record_size_; }

  // ---- records ---------------------------------------------------------------
  // Appends a record and returns its index; with zeroFill its bytes are
  // written as zeros (the point cell table never zero-fills). -1, with the
  // count unchanged, when the store cannot hold it.
  int64_t AddRecord(bool zeroFill);
  // nRecords := n; with zeroFill the bytes of all n records become zeros.
  // False (count unchanged) when the store cannot hold them.
  bool SetnRecords(int64_t n, bool zeroFill);
  // Drops the last record from the count; its bytes stay in the store.
  void RemoveLastRecord();

  bool SetRecord(int64_t i, const char* src);
  bool GetRecord(int64_t i, char* dst) const;
  // Through a cursor (attached to this table's store when it is not); a
  // storage failure throws the integer 1.
  bool SetRecord(int64_t i, const char* src, DataTableStatus& cursor);
  bool GetRecord(int64_t i, char* dst, DataTableStatus& cursor) const;

  // ---- coordinates -----------------------------------------------------------
  bool SetCoordinates(int64_t i, const T* point, int k);
  bool GetCoordinates(int64_t i, T* out, unsigned k, DataTableStatus& cursor) const;
  bool GetBox(int64_t i, T (*box)[nDim], DataTableStatus& cursor) const;

  // ---- fields ----------------------------------------------------------------
  // Value k of field id of record i, size(id) bytes.
  bool SetField(int64_t i, eFieldID id, const void* src, unsigned k = 0);
  bool GetField(int64_t i, eFieldID id, void* dst, unsigned k = 0) const;
  bool GetField(int64_t i, eFieldID id, void* dst, unsigned k, DataTableStatus& cursor) const;
  // The field of sequential entry s, value index k as given.
  bool SetSequentialField(int64_t i, int s, const void* src, unsigned k);
  bool GetSequentialField(int64_t i, int s, void* dst, unsigned k) const;

  // Accessors with the id fixed at compile time: the same address as
  // GetField/SetField, exactly the field's width. The forms without a value
  // index use value 0.
  template <int id>
  bool GetField(int64_t i, FieldValueType<id>* out, unsigned = 0) const {
    return GetField(i, static_cast<eFieldID>(id), out, 0);
  }
  template <int id>
  bool GetFieldValue(int64_t i, FieldValueType<id>* out, unsigned k) const {
    return GetField(i, static_cast<eFieldID>(id), out, k);
  }
  template <int id>
  bool SetField(int64_t i, const FieldValueType<id>* in, unsigned = 0) {
    return SetField(i, static_cast<eFieldID>(id), in, 0);
  }
  template <int id>
  bool SetFieldValue(int64_t i, const FieldValueType<id>* in, unsigned k) {
    return SetField(i, static_cast<eFieldID>(id), in, k);
  }
  template <int id>
  bool GetFieldCached(int64_t i, FieldValueType<id>* out, DataTableStatus& cursor) const {
    return GetField(i, static_cast<eFieldID>(id), out, 0, cursor);
  }
  template <int id>
  bool GetFieldValueCached(int64_t i, FieldValueType<id>* out, unsigned k, DataTableStatus& cursor) const {
    return GetField(i, static_cast<eFieldID>(id), out, k, cursor);
  }

  // A run of writes by one thread: while it lives, the field, record and
  // coordinate writes of the thread that made it go through one window of
  // the record store held between calls, and the digest is cleared once
  // when the run starts instead of at every write. A worker writing its run
  // of rows (or a pass writing a column row by row) so takes no frame lock
  // and writes no shared flag per cell; the bytes written are the same.
  // Runs of one thread nest (the inner one is in force); the run must end on
  // the thread that made it, and the table's layout and record count must
  // not change while it lives.
  class WriteRun {
   public:
    explicit WriteRun(DataTable& table) : table_(table) { table_.BeginWriteRun(*this); }
    ~WriteRun() { table_.EndWriteRun(*this); }
    WriteRun(const WriteRun&) = delete;
    WriteRun& operator=(const WriteRun&) = delete;

   private:
    friend class DataTable;
    DataTable& table_;
    DataTableStatus cursor_;
    const void* previous_table_ = nullptr;
    DataTableStatus* previous_cursor_ = nullptr;
  };

  // ---- statistics --------------------------------------------------------------
  // Computes and caches count, minimum, maximum, mean and sample standard
  // deviation of the finite values of value 0 of a double field. True when
  // there is at least one finite value; false for an absent or non-double
  // field, no finite value (cached: later calls answer false at once) or a
  // failed read (not cached).
  bool ComputeFieldStats(eFieldID id);
  // Copies size(id) bytes of the cached minimum and maximum of value k
  // (before computation: the type's maximum and minimum). False, outputs
  // untouched, for an absent field or a value index beyond its count.
  bool QueryMinMax(eFieldID id, void* min, void* max, unsigned k) const;
  // Cached mean and deviation of value k (0 before computation); NaN for an
  // absent field or a value index beyond its count.
  double GetMean(eFieldID id, unsigned k) const;
  double GetStandardDeviation(eFieldID id, unsigned k) const;

  // Attaches the cursor to the record store at position 0 (a held frame is
  // given back first).
  void InitStatus(DataTableStatus& cursor) const;
  // True when the cursor is attached to the current record store.
  bool IsStatusAttached(const DataTableStatus& cursor) const { return cursor.storage() == records_.get(); }

  // ---- digest, save sets, text dump ------------------------------------------
  // 0 at once when the cached digest is valid; else computes it into the
  // table, marks it valid when store is true and returns 0; 2 (digest
  // unchanged) when the records cannot be read.
  int BuildMD5(bool store) const;
  // BuildMD5(store), then the 16 digest bytes to the caller on 0.
  int QueryMD5(unsigned char digest[16], bool store) const;
  bool IsMD5Valid() const { return digest_valid_.load(std::memory_order_acquire); }

  // For a table about to be destroyed: a file-backed table's record file
  // loses its name now and is unmapped and closed on a background thread
  // (PagedFileStorage::DeleteInBackground), so that destroying a large
  // table costs its caller next to nothing. The table then has no record
  // store and may only be destroyed.
  void DropRecordsInBackground();

  bool Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  // Writes the UTF-16LE, tab-separated text dump of the coordinates (and of
  // field 17 as "VALUE") to path, replacing a file there. False when the file
  // cannot be created or a read or write fails (a partial file stays).
  bool WriteToFile(const wchar_t* path)
    requires(std::is_same_v<T, double> && nRec > 0 && nDim >= 2);

 protected:
  // The node build's own reordering: writes record i through the cursor
  // without clearing the digest (the digest is taken over the records in
  // their order before the build).
  bool SetRecordKeepDigest(int64_t i, const char* src, DataTableStatus& cursor);
  ByteStorage* GetRecordStorage() const { return records_.get(); }
  // Only a valid digest is written: a table written by many threads at once
  // keeps the flag's cache line shared instead of moving it at every write.
  void InvalidateMD5() {
    if (digest_valid_.load(std::memory_order_relaxed)) digest_valid_.store(false, std::memory_order_release);
  }

 private:
  struct Layout;
  bool ValidLayout(const Layout& layout) const;
  // Writes the text without its terminator to an open dump; 1 when every
  // byte was written, else 0.
  static int Print(void* file, const wchar_t* text);

  void BeginWriteRun(WriteRun& run);
  void EndWriteRun(WriteRun& run);
  // Writes size bytes at a byte position inside the counted records, through
  // the calling thread's write run when it has one on this table.
  bool WriteRecordBytes(int64_t position, const void* src, uint32_t size);

  void ResetLayout();
  bool CreateStore(std::unique_ptr<ByteStorage>& store) const;
  std::unique_ptr<ByteStorage> CloneStore() const;
  void UpdateWritable();
  bool LayOutFields(unsigned nFields, const eFieldID* ids, const unsigned* counts);
  // Moves the records to a new store of the current record size, each
  // keeping its first min(old, current) bytes; the rest are zero.
  bool MoveRecords(uint32_t old_record_size);
  bool CoversRecords(int64_t n);
  bool RecordInRange(int64_t i) const { return IsInit() && i >= 0 && i < n_records_; }
  // Byte position of value k of field id of record i, or -1 when the field,
  // the value index or the record is out of range.
  int64_t FieldPosition(int64_t i, eFieldID id, unsigned k) const;
  int ComputeDigest(unsigned char* out, bool store) const;
  bool LoadRegistered(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset);
  bool SaveRegistered(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset);
  void CopyStateFrom(const DataTable& other);

  bool is_memory_;
  bool records_writable_ = false;
  mutable std::atomic<bool> digest_valid_{false};
  mutable unsigned char digest_[16] = {};
  mutable std::mutex digest_mutex_;
  uint32_t n_fields_ = 0;
  uint32_t n_values_ = 0;
  uint32_t record_size_ = kNotInitialised;
  std::vector<SequentialField> sequential_;
  uint32_t count_[kFieldCount];
  uint32_t first_[kFieldCount];
  int32_t offset_[kFieldCount];
  std::vector<int64_t> finite_count_;
  std::vector<ValueSlot> min_max_;
  std::vector<double> mean_;
  std::vector<double> standard_deviation_;
  int64_t n_records_ = 0;
  std::unique_ptr<ByteStorage> records_;
};

extern template class DataTable<double, 1, 2>;
extern template class DataTable<double, 1, 3>;
extern template class DataTable<double, 2, 2>;
extern template class DataTable<double, 0, 2>;
extern template class DataTable<double, 1, 1>;
extern template class DataTable<int32_t, 1, 2>;
extern template class DataTable<int32_t, 2, 2>;
extern template class DataTable<int32_t, 0, 2>;

}  // namespace share_ns
