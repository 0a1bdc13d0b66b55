// Typed reads of one value of a cross-validation result table, by the
// column's own element type (a 32-bit or 64-bit integer, a byte or a
// double), for the table's cells, ranges, sort keys and builders.
#pragma once

#include <cstdint>

#include "qeengine/data_table.h"
#include "qeengine/data_table_status.h"
#include "qeengine/field_storage_base.h"

namespace qe_ns {

using CrossValidationResultTable = share_ns::DataTable<double, 0, 2>;

// One value as read: an integer (with the column's sign rules) or a double.
struct CellValue {
  bool integer = false;
  int64_t i = 0;
  double d = 0.0;
  // The value as a double (integers converted).
  double AsDouble() const { return integer ? static_cast<double>(i) : d; }
};

// Value `index` of column id of table row `row`; false when the column,
// index or row is absent or the read fails.
bool ReadCell(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, CellValue& out);

// The value as a double; NaN when it cannot be read.
double ReadCellAsDouble(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index);

// Sequential reads of one table through a record cursor that keeps its
// storage frame between reads (rows read in order cost one copy each). A
// storage failure reads as a failed read. Release (or destroy) the reader
// before the table's layout changes.
class CellReader {
 public:
  explicit CellReader(const CrossValidationResultTable& table) : table_(table) {}
  CellReader(const CellReader&) = delete;
  CellReader& operator=(const CellReader&) = delete;

  bool Read(int64_t row, int32_t id, unsigned index, CellValue& out);
  // NaN when the value cannot be read. A double column already looked up,
  // with the cursor attached, is read here without the general path.
  double ReadDouble(int64_t row, int32_t id, unsigned index) {
    if (share_ns::FieldStorageBase::IsFieldId(id)) {
      const Column& column = columns_[id];
      if (column.known && column.type == share_ns::FieldElementType::kDouble && column.offset >= 0 &&
          index < column.values && row >= 0 && row < table_.GetnRecords() && table_.IsStatusAttached(cursor_)) {
        const int64_t position = row * table_.GetnRecordSize() + column.offset + int64_t{index} * sizeof(double);
        double v;
        try {
          cursor_.Read(position, &v, sizeof(v));
        } catch (...) {
          return Failed();
        }
        return v;
      }
    }
    return ReadAnyAsDouble(row, id, index);
  }
  void Release() {
    cursor_.ReleaseFrame();
    for (Column& c : columns_) c.known = false;
  }

 private:
  // A column's place in the record, looked up on its first read.
  struct Column {
    bool known = false;
    share_ns::FieldElementType type = share_ns::FieldElementType::kDouble;
    int32_t offset = -1;
    uint32_t values = 0;
    uint32_t size = 0;
  };

  double ReadAnyAsDouble(int64_t row, int32_t id, unsigned index);
  // After a storage failure: the frame given back, NaN.
  double Failed();

  const CrossValidationResultTable& table_;
  share_ns::DataTableStatus cursor_;
  Column columns_[share_ns::FieldStorageBase::kFieldCount];
};

// Writes a double into a double column; false when it cannot.
bool WriteDoubleCell(CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, double value);

}  // namespace qe_ns
