/*
 * Keeps a table of fixed-size records, each a run of coordinates followed by field values, in one
 * byte store that is either paged memory or a temporary file. Init creates the store and lays out
 * the fields; after that every cell is found by arithmetic on the record index, record_size_ and
 * the field's offset. A layout change that alters the size of existing records copies them into a
 * fresh store, which then replaces records_. Writes go to the store directly or through the cursor
 * of a write run open on the same thread, and they drop the cached digest unless the caller asks
 * to keep it. Per-value statistics sit beside the layout and are filled on request.
 */
#include "qeengine/data_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/floating_point_reset.h"
#include "runtime/heap_array.h"
#include "storage/data_table_instances.h"
#include "storage/page_based_array.h"
#include "storage/storage_bytes.h"

namespace share_ns {
namespace {

// In-memory records live in pages of 2^20 bytes.
using MemoryRecords = qe_ns::page_based_array<char, (1u << 20) - 1>;
// The template argument above is the page length minus one, 1048575 for pages of 1048576 bytes;
// the build stops if the two ever disagree.
static_assert(MemoryRecords::kPageLength == (1u << 20));
using FileRecords = FileStorage2<char, int64_t, 1>;

// The integer-cell point table only counts its new records: its callers
// write every record's bytes right after adding it.
template <class T, int nRec, int nDim>
constexpr bool kCountsOnly = std::is_same_v<T, int32_t> && nRec == 1 && nDim == 2;

// The builtin returns true on overflow, so the negation makes true mean that product is exact.
// After false, product must not be used.
bool MultiplyInt64(int64_t a, int64_t b, int64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// Bytes per value of every field id, looked up by the cell reads and writes
// instead of testing the id's type at each one.
constexpr auto kFieldBytes = [] {
  std::array<uint8_t, FieldStorageBase::kFieldCount> bytes{};
  for (uint32_t id = 0; id < FieldStorageBase::kFieldCount; ++id) {
    // The cast to one byte requires every field value to be smaller than 256 bytes.
    bytes[id] = static_cast<uint8_t>(FieldStorageBase::FieldSize(static_cast<int32_t>(id)));
  }
  return bytes;
}();

// The write run in force on this thread: the table it belongs to and its
// cursor.
struct HeldWriteRun {
  // An untyped pointer, because one slot serves all instantiations of the table; it is only
  // compared with this.
  const void* table;
  // Belongs to the WriteRun object, which must therefore outlive its stay in the slot.
  DataTableStatus* cursor;
};
// One slot per thread: a write from another thread does not see the run and takes the direct path.
thread_local HeldWriteRun t_write_run{nullptr, nullptr};

}  // namespace

// ---- write runs ----------------------------------------------------------------

template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::BeginWriteRun(WriteRun& run) {
  // Cleared now, so that no write of the run needs to touch the flag.
  InvalidateMD5();
  // The run object remembers what the slot held, so nested runs form a stack and must end in
  // reverse order. While a run on a second table is open inside a run on a first one, writes to
  // the first table no longer match the slot and go directly to its store.
  run.cursor_.Attach(records_.get());
  run.previous_table_ = t_write_run.table;
  run.previous_cursor_ = t_write_run.cursor;
  t_write_run = HeldWriteRun{this, &run.cursor_};
}

// Releases the frame held by the cursor, then puts back the run that was in force before
// BeginWriteRun, or the empty slot if there was none.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::EndWriteRun(WriteRun& run) {
  run.cursor_.ReleaseFrame();
  t_write_run = HeldWriteRun{run.previous_table_, run.previous_cursor_};
}

// The common path of the record, coordinate and field setters without a cursor argument. Callers
// have already checked the range, the source pointer and records_writable_.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::WriteRecordBytes(int64_t position, const void* src, uint32_t size) {
  if (t_write_run.table == this) {
    DataTableStatus& cursor = *t_write_run.cursor;
    try {
      // MoveRecords can replace the store in the middle of a run, so the cursor is attached again
      // when it still points to another one.
      if (cursor.storage() != records_.get()) cursor.Attach(records_.get());
      cursor.Write(position, src, size);
      return true;
    } catch (...) {
      qe_ns::ResetFloatingPointUnit();
      // A failed write is reported as false, and the cursor is left without a frame; the run
      // itself stays open.
      cursor.ReleaseFrame();
      return false;
    }
  }
  InvalidateMD5();
  return storage_bytes_detail::Write(*records_, src, position, size, false);
}

// ---- construction ------------------------------------------------------------

template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::DropRecordsInBackground() {
  // The cast gives null for a memory store and for a table without a store, and both then just
  // drop the pointer. The field layout survives this call, but the record count does not.
  if (auto* file = dynamic_cast<FileRecords*>(records_.get())) file->DeleteInBackground();
  records_.reset();
  n_records_ = 0;
  UpdateWritable();
}

template <class T, int nRec, int nDim>
DataTable<T, nRec, nDim>::DataTable(bool isMemory) : is_memory_(isMemory) {
  ResetLayout();
  // Must follow ResetLayout, which sets record_size_ to the size of a record with coordinates only
  // and would overwrite the marker.
  record_size_ = kNotInitialised;
}

template <class T, int nRec, int nDim>
DataTable<T, nRec, nDim>::DataTable(const DataTable& other)
    : CoordinatesQuery<T, nRec, nDim>(other),
      StatusSaver::StatusSaverFunctionality(other),
      FieldStorageBase(other),
      is_memory_(other.is_memory_) {
  records_ = other.CloneStore();
  CopyStateFrom(other);
  // Asked of the clone itself instead of copying the flag, since writability is a property of the
  // store this table now owns.
  UpdateWritable();
}

template <class T, int nRec, int nDim>
DataTable<T, nRec, nDim>& DataTable<T, nRec, nDim>::operator=(const DataTable& other) {
  if (this != &other) {
    std::unique_ptr<ByteStorage> store = other.CloneStore();  // throws before anything changes
    is_memory_ = other.is_memory_;
    records_ = std::move(store);
    CopyStateFrom(other);
    UpdateWritable();
  }
  return *this;
}

template <class T, int nRec, int nDim>
DataTable<T, nRec, nDim>::~DataTable() = default;

template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::CopyStateFrom(const DataTable& other) {
  {
    // The lock keeps the digest bytes and their flag consistent with each other. The flag is
    // stored with release order after the bytes, so a thread that sees it set through an acquire
    // load also sees the bytes.
    std::lock_guard<std::mutex> guard(other.digest_mutex_);
    std::memcpy(digest_, other.digest_, sizeof(digest_));
    digest_valid_.store(other.digest_valid_.load(std::memory_order_acquire), std::memory_order_release);
  }
  n_fields_ = other.n_fields_;
  n_values_ = other.n_values_;
  record_size_ = other.record_size_;
  sequential_ = other.sequential_;
  std::memcpy(count_, other.count_, sizeof(count_));
  std::memcpy(first_, other.first_, sizeof(first_));
  std::memcpy(offset_, other.offset_, sizeof(offset_));
  finite_count_ = other.finite_count_;
  min_max_ = other.min_max_;
  mean_ = other.mean_;
  standard_deviation_ = other.standard_deviation_;
  n_records_ = other.n_records_;
}

template <class T, int nRec, int nDim>
std::unique_ptr<ByteStorage> DataTable<T, nRec, nDim>::CloneStore() const {
  if (!records_) return nullptr;
  try {
    // The casts rely on is_memory_ matching the real type of the store, which CreateStore
    // establishes. Any change that mixes the two kinds must revise this.
    if (is_memory_) return std::make_unique<MemoryRecords>(static_cast<const MemoryRecords&>(*records_));
    return std::make_unique<FileRecords>(static_cast<const FileRecords&>(*records_));
  } catch (const std::bad_alloc&) {
    // Running out of memory leaves here as the int 1, so a handler for std::bad_alloc or
    // std::exception does not catch it.
    throw 1;
  }
}

// Leaves store null whenever it returns false, and discards whatever store held before. The file
// object stays local until InitFile has succeeded.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::CreateStore(std::unique_ptr<ByteStorage>& store) const {
  store.reset();
  try {
    if (is_memory_) {
      store = std::make_unique<MemoryRecords>();
      return true;
    }
    auto file = std::make_unique<FileRecords>();
    // A new temporary file in the temporary folder, created on first growth.
    if (!file->InitFile(FileStorageMode::kReadWrite, nullptr, nullptr, nullptr)) return false;
    store = std::move(file);
    return true;
  } catch (...) {
    store.reset();
    return false;
  }
}

// Caches the answer so that setters test a flag instead of the store. It has to be refreshed
// whenever records_ is replaced or dropped.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::UpdateWritable() {
  records_writable_ = records_ != nullptr && IsWritableByteStorage(*records_);
}

// An absent field is marked by offset -1, which the layout code tests, along with a count of 0 and
// an impossible first index. The store itself is not touched.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::ResetLayout() {
  n_fields_ = 0;
  n_values_ = 0;
  record_size_ = kCoordinateBytes;
  sequential_.clear();
  for (uint32_t id = 0; id < kFieldCount; ++id) {
    count_[id] = 0;
    first_[id] = 0xFFFFFFFFu;
    offset_[id] = -1;
  }
  finite_count_.clear();
  min_max_.clear();
  mean_.clear();
  standard_deviation_.clear();
  n_records_ = 0;
}

// Returns to the state of a newly constructed table. is_memory_ is kept, so a later Init builds
// the same kind of store.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::Clean() {
  ResetLayout();
  record_size_ = kNotInitialised;
  records_.reset();
  records_writable_ = false;
  InvalidateMD5();
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::QueryBox(T (*const)[nDim]) const {
  return false;
}

// ---- layout ------------------------------------------------------------------

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::Init(unsigned nFields, const eFieldID* ids, const unsigned* counts) {
  ResetLayout();
  records_.reset();
  records_writable_ = false;
  InvalidateMD5();
  if (!CreateStore(records_)) {
    Clean();
    return false;
  }
  // Has to come before LayOutFields: with the flag still false, a file table would look like a
  // read-only part and its store would be built a second time.
  UpdateWritable();
  if (!LayOutFields(nFields, ids, counts)) {
    Clean();
    return false;
  }
  return true;
}

// A false result has two outcomes. Rejected arguments leave the table as it was, while a failed
// allocation or record move has emptied it through Clean.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::AddFields(unsigned nFields, const eFieldID* ids, const unsigned* counts)
  requires(std::is_same_v<T, double> && ((nRec == 0 && nDim == 2) || (nRec == 1 && nDim == 1)))
{
  if (!IsInit()) return false;
  return LayOutFields(nFields, ids, counts);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::LayOutFields(unsigned nFields, const eFieldID* ids, const unsigned* counts) {
  if (nFields != 0 && ids == nullptr) return false;
  // Everything is checked before the layout changes.
  bool listed[kFieldCount] = {};
  // Totals are kept in 64 bits because the counts come from the caller; the sums can then be
  // compared with the limits without wrapping.
  uint64_t added_bytes = 0;
  uint64_t added_values = 0;
  unsigned added_fields = 0;
  for (unsigned j = 0; j < nFields; ++j) {
    const int32_t id = ids[j];
    if (id == kNoField) continue;
    // Refuses an unknown id, a field the table already has, and an id listed twice in this call.
    // Entries equal to kNoField were skipped before and may repeat.
    if (!IsFieldId(id) || offset_[id] != -1 || listed[id]) return false;
    listed[id] = true;
    ++added_fields;
    const uint64_t n = counts != nullptr ? counts[j] : 1;
    added_bytes += n * FieldSize(id);
    added_values += n;
  }
  // The record size must stay below the value that marks an uninitialised table. The cap of 2^31
  // values keeps the highest min_max_ slot, 2 * (2^31 - 1) + 1 = 2^32 - 1, within 32 bits.
  if (record_size_ + added_bytes >= kNotInitialised || n_values_ + added_values > (uint64_t{1} << 31)) return false;

  const uint32_t old_record_size = record_size_;
  const size_t values = n_values_ + static_cast<size_t>(added_values);
  try {
    // All allocation happens here, before the layout is edited, so the loop below cannot fail
    // halfway. If one of these calls throws, the vectors may differ in length, hence the Clean. A
    // finite count of 0 means the statistics are not computed yet.
    sequential_.reserve(sequential_.size() + static_cast<size_t>(added_values));
    finite_count_.resize(values, 0);
    mean_.resize(values, 0.0);
    standard_deviation_.resize(values, 0.0);
    min_max_.resize(2 * values);
  } catch (const std::bad_alloc&) {
    Clean();
    return false;
  }
  for (unsigned j = 0; j < nFields; ++j) {
    const int32_t id = ids[j];
    if (id == kNoField) continue;
    const uint32_t n = counts != nullptr ? counts[j] : 1;
    const FieldRange& range = GetFieldRange(static_cast<eFieldID>(id));
    for (uint32_t k = 0; k < n; ++k) {
      sequential_.push_back({static_cast<uint32_t>(id), k});  // room was reserved
      // Running minimum from the type's maximum, running maximum from its
      // minimum.
      ValueSlot& low = min_max_[2 * (n_values_ + k)];
      // Value v keeps its minimum in slot 2 * v and its maximum in slot 2 * v + 1, so value 3 uses
      // slots 6 and 7. QueryMinMax relies on the same pairing.
      ValueSlot& high = min_max_[2 * (n_values_ + k) + 1];
      std::memset(low.bytes, 0, sizeof(low.bytes));
      std::memset(high.bytes, 0, sizeof(high.bytes));
      std::memcpy(low.bytes, range.max, range.size);
      std::memcpy(high.bytes, range.min, range.size);
    }
    count_[id] = n;
    first_[id] = n_values_;
    // The offset is the record size before this field is added. With record_size_ at 16, a field
    // of three 8-byte values gets offset 16 and the record grows to 40 bytes.
    offset_[id] = static_cast<int32_t>(record_size_);
    n_values_ += n;
    n_fields_ += 1;
    record_size_ += range.size * n;
  }
  // A read-only part file (a loaded or saved table) and a changed record size
  // both need a new store.
  const bool read_only_part = !is_memory_ && !records_writable_;
  // A writable store without records is kept even when the record size changes, as no record has
  // to shift.
  if (read_only_part || (n_records_ > 0 && record_size_ != old_record_size)) {
    if (!MoveRecords(old_record_size)) {
      Clean();
      return false;
    }
  }
  // A list holding nothing but kNoField leaves the contents alone, so the digest stays valid.
  if (added_fields != 0) InvalidateMD5();
  return true;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::RemoveLastField(eFieldID id)
  requires(std::is_same_v<T, double> && ((nRec == 0 && nDim == 2) || (nRec == 1 && nDim == 1)))
{
  if (!IsInit() || !IsField(id)) return false;
  const uint32_t bytes = count_[id] * FieldSize(id);
  // Only the field that ends both the record and the value list can go, because nothing behind it
  // would be moved up. At offset 16 with 24 bytes, it qualifies when the record is 40 bytes long.
  if (static_cast<uint32_t>(offset_[id]) + bytes != record_size_ || first_[id] + count_[id] != n_values_) return false;
  const uint32_t old_record_size = record_size_;
  // Erased by id, not popped from the end, since CorrectOrderOfFields may have placed other fields
  // after it.
  std::erase_if(sequential_, [id](const SequentialField& f) { return f.id == static_cast<uint32_t>(id); });
  n_values_ -= count_[id];
  n_fields_ -= 1;
  record_size_ -= bytes;
  count_[id] = 0;
  first_[id] = 0xFFFFFFFFu;
  offset_[id] = -1;
  finite_count_.resize(n_values_);
  mean_.resize(n_values_);
  standard_deviation_.resize(n_values_);
  min_max_.resize(2 * static_cast<size_t>(n_values_));
  InvalidateMD5();
  const bool read_only_part = !is_memory_ && !records_writable_;
  if ((read_only_part || (n_records_ > 0 && bytes != 0)) && !MoveRecords(old_record_size)) {
    Clean();
    return false;
  }
  return true;
}

// Expects record_size_ to hold the new size already, while records_ still has the old spacing. It
// replaces records_ only after every record is copied; on failure the callers call Clean, because
// layout and store no longer agree.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::MoveRecords(uint32_t old_record_size) {
  std::unique_ptr<ByteStorage> fresh;
  if (!CreateStore(fresh)) return false;
  int64_t total = 0;
  if (!MultiplyInt64(n_records_, record_size_, total)) return false;
  try {
    // Fresh stores grow with zero bytes, which the new fields keep.
    fresh->resize(total);
    // Layout changes happen only at the end of a record, so the common prefix is all that needs
    // copying. Growing from 16 to 24 bytes, record 2 is read at 32 and written at 48, and its last
    // 8 bytes stay zero; shrinking simply drops the tail.
    const uint32_t kept = std::min(old_record_size, record_size_);
    qe_ns::HeapArray<char> buffer(kept);
    DataTableStatus from;
    DataTableStatus to;
    from.Attach(records_.get());
    to.Attach(fresh.get());
    for (int64_t i = 0; i < n_records_; ++i) {
      from.Read(i * old_record_size, buffer.Data(), kept);
      to.Write(i * record_size_, buffer.Data(), kept);
    }
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
  // Both cursors ended with the try block, so neither is still attached when the old store is
  // released here.
  records_ = std::move(fresh);
  UpdateWritable();
  return true;
}

// Sorts the sequential view by ascending id; offsets and stored bytes do not move. Entries (7,0),
// (3,0), (3,1) become (3,0), (3,1), (7,0). Code that remembers a sequential index across this call
// will reach a different field.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::CorrectOrderOfFields() {
  std::vector<SequentialField> ordered;
  ordered.reserve(sequential_.size());
  for (uint32_t id = 0; id < kFieldCount; ++id) {
    if (offset_[id] == -1) continue;
    for (uint32_t k = 0; k < count_[id]; ++k) ordered.push_back({id, k});
  }
  sequential_.swap(ordered);
}

// The index counts values, not fields: a field with three values takes three consecutive entries.
template <class T, int nRec, int nDim>
typename DataTable<T, nRec, nDim>::eFieldID DataTable<T, nRec, nDim>::GetSequentialFieldID(unsigned s) const {
  return s < sequential_.size() ? static_cast<eFieldID>(sequential_[s].id) : kNoField;
}

template <class T, int nRec, int nDim>
unsigned DataTable<T, nRec, nDim>::GetSequentialFieldValue(unsigned s) const {
  // The 0 for an index out of range is also a valid value index, so callers tell the two apart by
  // kNoField from GetSequentialFieldID.
  return s < sequential_.size() ? sequential_[s].k : 0;
}

// ---- records -------------------------------------------------------------------

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::CoversRecords(int64_t n) {
  int64_t bytes = 0;
  if (!MultiplyInt64(n, record_size_, bytes)) return false;
  // The store may be larger than the table, for example after RemoveLastRecord, and is never
  // shrunk here. This test also lets a read-only store pass as long as it needs no growth.
  if (records_->size() >= bytes) return true;
  if (!records_writable_) return false;
  try {
    records_->resize(bytes);
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

// Returns the index of the new record, or -1 with the count unchanged. Without zeroFill the record
// can show the bytes of one removed earlier, because removal leaves them in the store.
template <class T, int nRec, int nDim>
int64_t DataTable<T, nRec, nDim>::AddRecord(bool zeroFill) {
  if (!IsInit() || n_records_ == std::numeric_limits<int64_t>::max()) return -1;
  const int64_t i = n_records_;
  // A table that only counts ignores zeroFill and merely makes sure the store is long enough.
  if (zeroFill && !kCountsOnly<T, nRec, nDim>) {
    int64_t start = 0;
    if (!records_writable_ || !MultiplyInt64(i, record_size_, start) ||
        !storage_bytes_detail::Write(*records_, nullptr, start, record_size_, true)) {
      return -1;
    }
  } else if (!CoversRecords(i + 1)) {
    return -1;
  }
  InvalidateMD5();
  // Raised only once the store covers the record, so a counted record always has bytes behind it.
  n_records_ = i + 1;
  return i;
}

// With zeroFill the clearing starts at byte 0, so records already in the table are wiped too, not
// just the added ones.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetnRecords(int64_t n, bool zeroFill) {
  if (!IsInit() || n < 0) return false;
  InvalidateMD5();
  if (zeroFill) {
    // The table's stores only grow, and grow with zero bytes: only the bytes
    // the store already holds need clearing (a new table of n records is not
    // written twice).
    int64_t bytes = 0;
    if (!records_writable_ || !MultiplyInt64(n, record_size_, bytes)) return false;
    // For 100 records of 24 bytes and a store holding 1000 bytes, 1000 are cleared here and the
    // other 1400 arrive as zeros when CoversRecords grows the store.
    const int64_t held = std::min<int64_t>(bytes, records_->size());
    if (!storage_bytes_detail::Write(*records_, nullptr, 0, static_cast<uint64_t>(held), true) || !CoversRecords(n)) {
      return false;
    }
  } else if (!CoversRecords(n)) {
    return false;
  }
  n_records_ = n;
  return true;
}

// Lowers the count only; the bytes remain in the store until a later record overwrites them. An
// empty table is left alone.
template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::RemoveLastRecord() {
  if (n_records_ <= 0) return;
  InvalidateMD5();
  --n_records_;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetRecord(int64_t i, const char* src) {
  if (!RecordInRange(i) || !records_writable_ || src == nullptr) return false;
  return WriteRecordBytes(i * record_size_, src, record_size_);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetRecord(int64_t i, char* dst) const {
  if (!RecordInRange(i) || dst == nullptr) return false;
  return ReadStorageBytes(*records_, dst, i * record_size_, record_size_);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetRecord(int64_t i, const char* src, DataTableStatus& cursor) {
  if (!RecordInRange(i) || !records_writable_ || src == nullptr) return false;
  // The checks are made before this and again in the call below, so that a rejected write does not
  // cost the digest.
  InvalidateMD5();
  return SetRecordKeepDigest(i, src, cursor);
}

// Leaves the digest as it is, so the caller answers for its validity. Nothing here catches what
// the cursor throws, whereas a write through a run turns it into false.
template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetRecordKeepDigest(int64_t i, const char* src, DataTableStatus& cursor) {
  if (!RecordInRange(i) || !records_writable_ || src == nullptr) return false;
  // Covers a cursor not yet used with this table as well as one left on a store that MoveRecords
  // has replaced.
  if (cursor.storage() != records_.get()) cursor.Attach(records_.get());
  cursor.Write(i * record_size_, src, record_size_);
  return true;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetRecord(int64_t i, char* dst, DataTableStatus& cursor) const {
  if (!RecordInRange(i) || dst == nullptr) return false;
  if (cursor.storage() != records_.get()) cursor.Attach(records_.get());
  cursor.Read(i * record_size_, dst, record_size_);
  return true;
}

// ---- coordinates ---------------------------------------------------------------

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetCoordinates(int64_t i, const T* point, int k) {
  if (k < 0 || k >= nRec || !RecordInRange(i) || !records_writable_ || point == nullptr) return false;
  // Coordinates open the record, point after point. With 8-byte values in three dimensions, point
  // 1 starts 24 bytes into the record. When nRec is 0, the check above refuses every k.
  return WriteRecordBytes(i * record_size_ + int64_t{sizeof(T)} * nDim * k, point, sizeof(T) * nDim);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetCoordinates(int64_t record, T* const out, unsigned k) {
  if (k >= static_cast<unsigned>(nRec) || !RecordInRange(record) || out == nullptr) return false;
  return ReadStorageBytes(*records_, out, record * record_size_ + int64_t{sizeof(T)} * nDim * k, sizeof(T) * nDim);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetCoordinate(int64_t record, int d, T& out, unsigned k) {
  if (k >= static_cast<unsigned>(nRec) || d < 0 || d >= nDim || !RecordInRange(record)) return false;
  // Same arithmetic down to one axis: in three dimensions, point 1 and axis 2 give 8 * (3 + 2) =
  // 40 bytes for 8-byte values.
  return ReadStorageBytes(*records_, &out, record * record_size_ + int64_t{sizeof(T)} * (nDim * k + d), sizeof(T));
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetCoordinates(int64_t i, T* out, unsigned k, DataTableStatus& cursor) const {
  if (k >= static_cast<unsigned>(nRec) || !RecordInRange(i) || out == nullptr) return false;
  if (cursor.storage() != records_.get()) cursor.Attach(records_.get());
  cursor.Read(i * record_size_ + int64_t{sizeof(T)} * nDim * k, out, sizeof(T) * nDim);
  return true;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetBox(int64_t i, T (*box)[nDim], DataTableStatus& cursor) const {
  if constexpr (nRec == 0) {
    (void)i;
    (void)box;
    (void)cursor;
    return false;
  } else {
    if (!GetCoordinates(i, box[0], 0, cursor)) return false;
    // Both corners start at the first point, so a single-point record yields a box of zero extent.
    for (int d = 0; d < nDim; ++d) box[1][d] = box[0][d];
    if constexpr (nRec == 2) {
      T point[nDim];
      if (!GetCoordinates(i, point, 1, cursor)) return false;
      for (int d = 0; d < nDim; ++d) {
        // Points (5,1) and (2,4) give the corners (2,1) and (5,4). A NaN in the second point fails
        // both comparisons and is ignored, while one in the first point stays in both corners.
        if (point[d] < box[0][d]) {
          box[0][d] = point[d];
        } else if (point[d] > box[1][d]) {
          box[1][d] = point[d];
        }
      }
    }
    return true;
  }
}

// ---- fields --------------------------------------------------------------------

template <class T, int nRec, int nDim>
int64_t DataTable<T, nRec, nDim>::FieldPosition(int64_t i, eFieldID id, unsigned k) const {
  // IsField comes first because it guards the use of id as an index; -1 stands for any refused
  // argument.
  if (!IsField(id) || k >= count_[id] || !RecordInRange(i)) return -1;
  // With 40-byte records, offset 16 and 8-byte values, value 2 of record 3 is at 120 + 16 + 16 =
  // 152.
  return i * record_size_ + offset_[id] + int64_t{k} * kFieldBytes[id];
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetField(int64_t i, eFieldID id, const void* src, unsigned k) {
  const int64_t position = FieldPosition(i, id, k);
  if (position < 0 || !records_writable_ || src == nullptr) return false;
  return WriteRecordBytes(position, src, kFieldBytes[id]);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetField(int64_t i, eFieldID id, void* dst, unsigned k) const {
  const int64_t position = FieldPosition(i, id, k);
  if (position < 0 || dst == nullptr) return false;
  return ReadStorageBytes(*records_, dst, position, kFieldBytes[id]);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetField(int64_t i, eFieldID id, void* dst, unsigned k, DataTableStatus& cursor) const {
  const int64_t position = FieldPosition(i, id, k);
  if (position < 0 || dst == nullptr) return false;
  if (cursor.storage() != records_.get()) cursor.Attach(records_.get());
  cursor.Read(position, dst, kFieldBytes[id]);
  return true;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SetSequentialField(int64_t i, int s, const void* src, unsigned k) {
  if (s < 0 || static_cast<size_t>(s) >= sequential_.size()) return false;
  // Entry s supplies only the field id; the value index is the caller's k, not the one stored in
  // the entry.
  return SetField(i, static_cast<eFieldID>(sequential_[s].id), src, k);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::GetSequentialField(int64_t i, int s, void* dst, unsigned k) const {
  if (s < 0 || static_cast<size_t>(s) >= sequential_.size()) return false;
  return GetField(i, static_cast<eFieldID>(sequential_[s].id), dst, k);
}

// ---- statistics ------------------------------------------------------------------

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::ComputeFieldStats(eFieldID id) {
  // Handles double fields only, and of those only the first value, the one at first_[id].
  if (!IsField(id) || count_[id] == 0 || ElementType(id) != FieldElementType::kDouble) return false;
  const uint32_t value = first_[id];
  // Zero means not computed, a positive number is the count of finite values, and -1 records that
  // none were found. A nonzero state is answered without reading the records again.
  if (finite_count_[value] != 0) return finite_count_[value] > 0;
  const int64_t offset = offset_[id];
  int64_t count = 0;
  double low = std::numeric_limits<double>::max();
  double high = -std::numeric_limits<double>::max();
  double sum = 0.0;
  double squares = 0.0;
  try {
    DataTableStatus cursor;
    InitStatus(cursor);
    // Pass 1 in record order: count, extremes and the sum of finite values.
    for (int64_t i = 0; i < n_records_; ++i) {
      double v;
      cursor.Read(i * record_size_ + offset, &v, sizeof(v));
      // One NaN or infinity would spoil the sum, so such values are left out here and in the
      // second pass alike.
      if (!std::isfinite(v)) continue;
      ++count;
      if (v < low) low = v;
      if (v > high) high = v;
      sum += v;
    }
    // The statistics are published together, once both passes are done, so
    // that a value counted as not computed never holds computed extremes.
    if (count == 0) {
      // With no finite value, low is still the largest double and high its negative, so a minimum
      // above the maximum marks an empty range.
      std::memcpy(min_max_[2 * value].bytes, &low, sizeof(low));
      std::memcpy(min_max_[2 * value + 1].bytes, &high, sizeof(high));
      finite_count_[value] = -1;
      return false;
    }
    const double mean = sum / static_cast<double>(count);
    // Pass 2, again in record order: squared deviations from the mean.
    for (int64_t i = 0; i < n_records_; ++i) {
      double v;
      cursor.Read(i * record_size_ + offset, &v, sizeof(v));
      if (!std::isfinite(v)) continue;
      const double deviation = v - mean;
      squares += deviation * deviation;
    }
    std::memcpy(min_max_[2 * value].bytes, &low, sizeof(low));
    std::memcpy(min_max_[2 * value + 1].bytes, &high, sizeof(high));
    finite_count_[value] = count;
    mean_[value] = mean;
    // Divides by count - 1: for 2, 4 and 6 the mean is 4, the squares add up to 8, and the result
    // is sqrt(8 / 2) = 2. With a single value squares is 0, and the test avoids 0 / 0.
    standard_deviation_[value] = squares > 0.0 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0.0;
    return true;
  } catch (...) {
    // The finite count is still 0 at this point, so a later call computes from the start.
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::QueryMinMax(eFieldID id, void* min, void* max, unsigned k) const {
  if (!IsField(id) || k >= count_[id] || min == nullptr || max == nullptr) return false;
  // Widened to size_t before the addition and doubling. Before any statistics are computed, the
  // slots give the type's maximum as min and its minimum as max.
  const size_t slot = 2 * (size_t{first_[id]} + k);
  const uint32_t size = FieldSize(id);
  std::memcpy(min, min_max_[slot].bytes, size);
  std::memcpy(max, min_max_[slot + 1].bytes, size);
  return true;
}

template <class T, int nRec, int nDim>
double DataTable<T, nRec, nDim>::GetMean(eFieldID id, unsigned k) const {
  if (!IsField(id) || k >= count_[id]) return std::numeric_limits<double>::quiet_NaN();
  // NaN is returned only for a refused field or index; a value whose mean was never computed reads
  // as 0.
  return mean_[size_t{first_[id]} + k];
}

template <class T, int nRec, int nDim>
double DataTable<T, nRec, nDim>::GetStandardDeviation(eFieldID id, unsigned k) const {
  if (!IsField(id) || k >= count_[id]) return std::numeric_limits<double>::quiet_NaN();
  return standard_deviation_[size_t{first_[id]} + k];
}

template <class T, int nRec, int nDim>
void DataTable<T, nRec, nDim>::InitStatus(DataTableStatus& cursor) const {
  // Ties the cursor to the current store only. If that store is replaced later, the overloads
  // taking a cursor attach it again.
  cursor.Attach(records_.get());
}

#define QE_INSTANTIATE_DATA_TABLE(T, R, D) template class DataTable<T, R, D>;
// The member templates are defined in this source file, so other translation units can link only
// the combinations listed by this macro; a new one has to be added to that list.
QE_FOR_EACH_DATA_TABLE(QE_INSTANTIATE_DATA_TABLE)
#undef QE_INSTANTIATE_DATA_TABLE

}  // namespace share_ns
