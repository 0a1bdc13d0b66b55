// The content digest of a record table and its part of a save set.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "qeengine/data_table.h"
#include "runtime/floating_point_reset.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"
#include "storage/data_table_instances.h"
#include "storage/loaded_table_check.h"
#include "storage/save_set_parts.h"
#include "storage/status_saver_fields.h"

namespace share_ns {
namespace {

using FileRecords = FileStorage2<char, int64_t, 1>;
using StatusSaver::Operation;

// The digest input begins with these 23 bytes: the int32 9, a zero byte,
// the C runtime's quiet NaN and the name "DataTable" with its zero.
constexpr unsigned char kDigestHeader[23] = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8,
                                             0x7F, 'D',  'a',  't',  'a',  'T',  'a',  'b',  'l',  'e',  0x00};

// The digest input up to the records: the header, the layout and the record
// count.
void FeedLayout(qe_ns::Md5Context& context, uint32_t n_fields, uint32_t n_values, uint32_t record_size,
                const uint32_t (&count)[FieldStorageBase::kFieldCount],
                const uint32_t (&first)[FieldStorageBase::kFieldCount],
                const int32_t (&offset)[FieldStorageBase::kFieldCount], int64_t n_records) {
  context.Update(kDigestHeader, sizeof(kDigestHeader));
  context.Update(&n_fields, 4);
  context.Update(&n_values, 4);
  context.Update(&record_size, 4);
  context.Update(count, sizeof(count));
  context.Update(first, sizeof(first));
  context.Update(offset, sizeof(offset));
  context.Update(&n_records, 8);
}

void FeedRecordBytes(qe_ns::Md5Context& context, const AbstractStorage<char, int64_t>& store, int64_t length) {
  for (int64_t position = 0; position < length;) {
    const char* window = nullptr;
    int64_t first = 0;
    int64_t end = 0;
    const auto token = store.QueryPointer(window, first, end, position);
    const int64_t stop = end < length ? end : length;
    context.Update(window + (position - first), static_cast<size_t>(stop - position));
    if (token != 0) store.ReleaseLock(token);
    position = stop;
  }
}

bool ZeroBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits == 0;
}

// The cached statistics read back with a table, judged before they are
// trusted. A value whose statistics were never computed (finite count 0)
// must hold exactly what the layout gives it: the type's maximum as its
// minimum, the type's minimum as its maximum, mean and deviation 0. Only
// value 0 of a double field is ever computed; its stored statistics become
// a claim that the pass over the records checks. False for anything else.
template <class Slot>
bool CollectClaims(const uint32_t (&count)[FieldStorageBase::kFieldCount],
                   const uint32_t (&first)[FieldStorageBase::kFieldCount],
                   const int32_t (&offset)[FieldStorageBase::kFieldCount], const std::vector<int64_t>& finite_count,
                   const std::vector<Slot>& min_max, const std::vector<double>& mean,
                   const std::vector<double>& deviation, std::vector<qe_ns::StoredFieldStats>& claims) {
  for (uint32_t id = 0; id < FieldStorageBase::kFieldCount; ++id) {
    if (offset[id] == -1) continue;
    const FieldRange& range = FieldStorageBase::GetFieldRange(static_cast<FieldStorageBase::eFieldID>(id));
    const bool doubles = FieldStorageBase::ElementType(static_cast<int32_t>(id)) == FieldElementType::kDouble;
    for (uint32_t k = 0; k < count[id]; ++k) {
      const size_t v = size_t{first[id]} + k;
      const unsigned char* low = min_max[2 * v].bytes;
      const unsigned char* high = min_max[2 * v + 1].bytes;
      if (finite_count[v] == 0) {
        unsigned char unset_low[8] = {};
        unsigned char unset_high[8] = {};
        std::memcpy(unset_low, range.max, range.size);
        std::memcpy(unset_high, range.min, range.size);
        if (std::memcmp(low, unset_low, 8) != 0 || std::memcmp(high, unset_high, 8) != 0 || !ZeroBits(mean[v]) ||
            !ZeroBits(deviation[v])) {
          return false;
        }
        continue;
      }
      if (!doubles || k != 0) return false;
      qe_ns::StoredFieldStats claim;
      claim.offset = offset[id];
      claim.finite_count = finite_count[v];
      std::memcpy(&claim.minimum, low, 8);
      std::memcpy(&claim.maximum, high, 8);
      claim.mean = mean[v];
      claim.deviation = deviation[v];
      claims.push_back(claim);
    }
  }
  return true;
}

}  // namespace

// The layout and statistics read back from a save set, checked before any of
// it replaces the table's own.
template <class T, int nRec, int nDim>
struct DataTable<T, nRec, nDim>::Layout {
  uint32_t n_fields = 0;
  uint32_t n_values = 0;
  uint32_t record_size = 0;
  std::vector<SequentialField> sequential;
  uint32_t count[kFieldCount];
  uint32_t first[kFieldCount];
  int32_t offset[kFieldCount];
};

template <class T, int nRec, int nDim>
int DataTable<T, nRec, nDim>::ComputeDigest(unsigned char* out, bool store) const {
  if (digest_valid_.load(std::memory_order_acquire)) {
    if (out != nullptr) std::memcpy(out, digest_, sizeof(digest_));
    return qe_ns::kSuccess;
  }
  // Concurrent first callers wait here; the digest is computed once.
  std::lock_guard<std::mutex> guard(digest_mutex_);
  if (digest_valid_.load(std::memory_order_acquire)) {
    if (out != nullptr) std::memcpy(out, digest_, sizeof(digest_));
    return qe_ns::kSuccess;
  }
  uint8_t digest[qe_ns::Md5Context::kDigestSize];
  try {
    qe_ns::Md5Context context;
    FeedLayout(context, n_fields_, n_values_, record_size_, count_, first_, offset_, n_records_);
    // Every record in index order, exactly as stored: the records lie back to
    // back, so the store's bytes are fed window by window.
    if (records_ != nullptr && n_records_ > 0) FeedRecordBytes(context, *records_, n_records_ * record_size_);
    context.Final(digest);
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  std::memcpy(digest_, digest, sizeof(digest));
  if (out != nullptr) std::memcpy(out, digest, sizeof(digest));
  if (store) digest_valid_.store(true, std::memory_order_release);
  return qe_ns::kSuccess;
}

template <class T, int nRec, int nDim>
int DataTable<T, nRec, nDim>::BuildMD5(bool store) const {
  return ComputeDigest(nullptr, store);
}

template <class T, int nRec, int nDim>
int DataTable<T, nRec, nDim>::QueryMD5(unsigned char digest[16], bool store) const {
  if (digest == nullptr) return ComputeDigest(nullptr, store);
  return ComputeDigest(digest, store);
}

// ---- save sets -------------------------------------------------------------------

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::Register(const wchar_t* name, FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                                        StatusSaver::Operation op) {
  // Only file-backed tables take part in save sets.
  if (is_memory_) return false;
  if (op == StatusSaver::kSave) return SaveRegistered(name, file, offset);
  if (op == StatusSaver::kLoad) return LoadRegistered(name, file, offset);
  return false;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::SaveRegistered(const wchar_t* name, FileStorage2<char, int64_t, 1>& file,
                                              int64_t& offset) {
  using namespace StatusSaver;
  constexpr Operation op = kSave;
  if (!IsInit() || records_ == nullptr) return false;
  if (BuildMD5(true) != qe_ns::kSuccess) return false;
  bool ok = RegisterInt32Checked(file, offset, kRegisterVersion, op) && RegisterTag(file, offset, kRegisterTag, op) &&
            RegisterInt32Checked(file, offset, nRec, op) && RegisterInt32Checked(file, offset, nDim, op) &&
            RegisterInt32Checked(file, offset, static_cast<int32_t>(kFieldCount), op) &&
            RegisterInt32(file, offset, n_fields_, op) && RegisterInt32(file, offset, n_values_, op) &&
            RegisterInt32(file, offset, record_size_, op) && RegisterVector(file, offset, sequential_, op) &&
            RegisterFieldTable(file, offset, count_, op) && RegisterFieldTable(file, offset, first_, op) &&
            RegisterFieldTable(file, offset, offset_, op) && RegisterVector(file, offset, finite_count_, op) &&
            RegisterVector(file, offset, min_max_, op) && RegisterVector(file, offset, mean_, op) &&
            RegisterVector(file, offset, standard_deviation_, op) && RegisterInt64(file, offset, n_records_, op);
  if (!ok) return false;
  ok = RegisterStorageFile(file, offset, static_cast<FileRecords&>(*records_), name, PartNames::kTableRecords, op);
  // Saved, the store is the part file, read-only (or, for no records, no
  // file at all); a failed move leaves it reading its own file.
  UpdateWritable();
  if (!ok) return false;
  bool valid = true;
  return RegisterBool(file, offset, valid, op) && RegisterDigest(file, offset, digest_, op);
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::ValidLayout(const Layout& layout) const {
  if (layout.record_size == kNotInitialised || layout.record_size < kCoordinateBytes) return false;
  if (layout.n_values > (uint32_t{1} << 31) || layout.sequential.size() != layout.n_values) return false;
  // Present fields, ordered as declared: by offset, then by first value, a
  // field without values before the one that follows it.
  struct Placed {
    int64_t offset;
    uint32_t first;
    uint32_t count;
    uint32_t id;
  };
  std::vector<Placed> placed;
  for (uint32_t id = 0; id < kFieldCount; ++id) {
    if (layout.offset[id] == -1) {
      if (layout.count[id] != 0 || layout.first[id] != 0xFFFFFFFFu) return false;
      continue;
    }
    placed.push_back({layout.offset[id], layout.first[id], layout.count[id], id});
  }
  if (placed.size() != layout.n_fields) return false;
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.first != b.first) return a.first < b.first;
    return a.count < b.count;
  });
  // The fields must pack the record after the coordinate block with no gap
  // or overlap, and their values must number 0..nValues-1 in the same order.
  uint64_t next_offset = kCoordinateBytes;
  uint64_t next_value = 0;
  for (const Placed& field : placed) {
    if (static_cast<uint64_t>(field.offset) != next_offset || field.first != next_value) return false;
    next_offset += uint64_t{field.count} * FieldSize(static_cast<int32_t>(field.id));
    next_value += field.count;
    if (next_offset > layout.record_size || next_value > layout.n_values) return false;
  }
  if (next_offset != layout.record_size || next_value != layout.n_values) return false;
  // The sequential list names every value exactly once.
  std::vector<bool> named(layout.n_values, false);
  for (const SequentialField& entry : layout.sequential) {
    if (entry.id >= kFieldCount || layout.offset[entry.id] == -1 || entry.k >= layout.count[entry.id]) return false;
    const size_t value = size_t{layout.first[entry.id]} + entry.k;
    if (named[value]) return false;
    named[value] = true;
  }
  return true;
}

template <class T, int nRec, int nDim>
bool DataTable<T, nRec, nDim>::LoadRegistered(const wchar_t* name, FileStorage2<char, int64_t, 1>& file,
                                              int64_t& offset) {
  using namespace StatusSaver;
  constexpr Operation op = kLoad;
  try {
    // Everything is read into locals and checked; the table changes only
    // when the whole block loaded.
    Layout layout;
    if (!RegisterInt32Checked(file, offset, kRegisterVersion, op) || !RegisterTag(file, offset, kRegisterTag, op) ||
        !RegisterInt32Checked(file, offset, nRec, op) || !RegisterInt32Checked(file, offset, nDim, op) ||
        !RegisterInt32Checked(file, offset, static_cast<int32_t>(kFieldCount), op) ||
        !RegisterInt32(file, offset, layout.n_fields, op) || !RegisterInt32(file, offset, layout.n_values, op) ||
        !RegisterInt32(file, offset, layout.record_size, op) ||
        !RegisterVector(file, offset, layout.sequential, op, layout.n_values) ||
        !RegisterFieldTable(file, offset, layout.count, op) || !RegisterFieldTable(file, offset, layout.first, op) ||
        !RegisterFieldTable(file, offset, layout.offset, op) || !ValidLayout(layout)) {
      return false;
    }
    const uint64_t values = layout.n_values;
    std::vector<int64_t> finite_count;
    std::vector<ValueSlot> min_max;
    std::vector<double> mean;
    std::vector<double> standard_deviation;
    int64_t n_records = 0;
    if (!RegisterVector(file, offset, finite_count, op, values) ||
        !RegisterVector(file, offset, min_max, op, 2 * values) || !RegisterVector(file, offset, mean, op, values) ||
        !RegisterVector(file, offset, standard_deviation, op, values) ||
        !RegisterInt64(file, offset, n_records, op)) {
      return false;
    }
    int64_t record_bytes = 0;
    if (n_records < 0 || __builtin_mul_overflow(n_records, int64_t{layout.record_size}, &record_bytes)) return false;
    for (int64_t n : finite_count) {
      if (n < -1 || n > n_records) return false;
    }
    auto store = std::make_unique<FileRecords>();
    if (!RegisterStorageFile(file, offset, *store, name, PartNames::kTableRecords, op)) return false;
    // The part must hold every counted record.
    if (store->size() < record_bytes) return false;
    bool valid = false;
    uint8_t digest[16] = {};
    if (!RegisterBool(file, offset, valid, op)) return false;
    if (valid && !RegisterDigest(file, offset, digest, op)) return false;

    // The records must be the ones the digest and the statistics describe,
    // read in one pass. Point storages take their digest before their build
    // reorders the records, so the stored order cannot be hashed back to
    // it: they check their records against their tree instead.
    std::vector<qe_ns::StoredFieldStats> claims;
    if (!CollectClaims(layout.count, layout.first, layout.offset, finite_count, min_max, mean, standard_deviation,
                       claims)) {
      return false;
    }
    const enumDataTableType type = this->GetType();
    const bool check_digest = valid && type != kDataStorageType && type != kDataStorageGeodesicType;
    if (check_digest || !claims.empty()) {
      qe_ns::Md5Context context;
      if (check_digest) {
        FeedLayout(context, layout.n_fields, layout.n_values, layout.record_size, layout.count, layout.first,
                   layout.offset, n_records);
      }
      if (!qe_ns::CheckLoadedRecords(*store, layout.record_size, n_records, check_digest ? &context : nullptr,
                                     claims)) {
        return false;
      }
      if (check_digest) {
        uint8_t computed[qe_ns::Md5Context::kDigestSize];
        context.Final(computed);
        if (std::memcmp(computed, digest, sizeof(digest)) != 0) return false;
      }
    }

    n_fields_ = layout.n_fields;
    n_values_ = layout.n_values;
    record_size_ = layout.record_size;
    sequential_ = std::move(layout.sequential);
    std::memcpy(count_, layout.count, sizeof(count_));
    std::memcpy(first_, layout.first, sizeof(first_));
    std::memcpy(offset_, layout.offset, sizeof(offset_));
    finite_count_ = std::move(finite_count);
    min_max_ = std::move(min_max);
    mean_ = std::move(mean);
    standard_deviation_ = std::move(standard_deviation);
    n_records_ = n_records;
    records_ = std::move(store);
    UpdateWritable();
    std::memcpy(digest_, digest, sizeof(digest_));
    digest_valid_.store(valid, std::memory_order_release);
    return true;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return false;
  }
}

// The table's class is instantiated elsewhere (declared extern in its
// header), so every member defined here is instantiated explicitly.
#define QE_INSTANTIATE_DATA_TABLE_DIGEST(T, R, D)                                                                 \
  template int DataTable<T, R, D>::ComputeDigest(unsigned char*, bool) const;                                     \
  template bool DataTable<T, R, D>::ValidLayout(const Layout&) const;                                             \
  template bool DataTable<T, R, D>::SaveRegistered(const wchar_t*, FileStorage2<char, int64_t, 1>&, int64_t&);    \
  template bool DataTable<T, R, D>::LoadRegistered(const wchar_t*, FileStorage2<char, int64_t, 1>&, int64_t&);    \
  template int DataTable<T, R, D>::BuildMD5(bool) const;                                                          \
  template int DataTable<T, R, D>::QueryMD5(unsigned char*, bool) const;                                          \
  template bool DataTable<T, R, D>::Register(const wchar_t*, FileStorage2<char, int64_t, 1>&, int64_t&,           \
                                             StatusSaver::Operation);
QE_FOR_EACH_DATA_TABLE(QE_INSTANTIATE_DATA_TABLE_DIGEST)
#undef QE_INSTANTIATE_DATA_TABLE_DIGEST

}  // namespace share_ns
