/*
 * Reads and writes single values of a cross-validation result table, turning each column's stored
 * type into either an integer or a double. One-off reads go through the table's GetField, while
 * runs of reads go through CellReader, which remembers each column's place in the record and
 * copies straight from its cursor. Both routes fill a CellValue, and a failure comes back as
 * false, or as NaN where the result is a plain double.
 */
#include "framework/cross_validation_cells.h"

#include <limits>

#include "runtime/floating_point_reset.h"

namespace qe_ns {

namespace {

// Reads one value with `get(field, destination)` and converts it by the
// column's element type.
template <class Get>
bool ReadTyped(int32_t id, CellValue& out, const Get& get) {
  using share_ns::FieldElementType;
  using share_ns::FieldStorageBase;
  // Any failure leaves `out` untouched. On success only the member that `integer` selects is
  // assigned, so the other one may still hold an earlier value and must not be read.
  if (!FieldStorageBase::IsFieldId(id)) return false;
  const auto field = static_cast<FieldStorageBase::eFieldID>(id);
  switch (FieldStorageBase::ElementType(id)) {
    case FieldElementType::kInt32: {
      int32_t v = 0;
      if (!get(field, &v)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kInt64: {
      int64_t v = 0;
      if (!get(field, &v)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kByte: {
      uint8_t v = 0;
      if (!get(field, &v)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kDouble:
    default: {
      double v = 0.0;
      if (!get(field, &v)) return false;
      out.integer = false;
      out.d = v;
      return true;
    }
  }
}

}  // namespace

bool ReadCell(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, CellValue& out) {
  return ReadTyped(id, out, [&](share_ns::FieldStorageBase::eFieldID field, void* destination) {
    return table.GetField(row, field, destination, index);
  });
}

bool CellReader::Read(int64_t row, int32_t id, unsigned index, CellValue& out) {
  // The table's own index checks, then a read of the value's width through
  // the cursor (a copy of a fixed size, no call per value).
  using share_ns::FieldElementType;
  using share_ns::FieldStorageBase;
  if (!FieldStorageBase::IsFieldId(id)) return false;
  // The id check above is what makes this indexing valid. A looked-up column stays cached until
  // Release, so offsets would go stale if the table's layout changed under a live reader.
  Column& column = columns_[id];
  if (!column.known) {
    const auto field = static_cast<FieldStorageBase::eFieldID>(id);
    column.type = FieldStorageBase::ElementType(id);
    column.offset = table_.GetFieldOffset(field);
    column.values = table_.GetFieldnValues(field);
    column.size = FieldStorageBase::FieldSize(id);
    column.known = true;
  }
  if (column.offset < 0 || index >= column.values || row < 0 || row >= table_.GetnRecords()) return false;
  const FieldElementType type = column.type;
  // Byte position in the table: with 40-byte records, a column at offset 16 and 8-byte values,
  // value 2 of row 3 lies at 120 + 16 + 16 = 152.
  const int64_t position = row * table_.GetnRecordSize() + column.offset + int64_t{index} * column.size;
  try {
    if (!table_.IsStatusAttached(cursor_)) table_.InitStatus(cursor_);
    switch (type) {
      case FieldElementType::kInt32: {
        int32_t v;
        cursor_.Read(position, &v, sizeof(v));
        out = CellValue{true, v, 0.0};
        return true;
      }
      case FieldElementType::kInt64: {
        int64_t v;
        cursor_.Read(position, &v, sizeof(v));
        out = CellValue{true, v, 0.0};
        return true;
      }
      case FieldElementType::kByte: {
        uint8_t v;
        cursor_.Read(position, &v, sizeof(v));
        out = CellValue{true, v, 0.0};
        return true;
      }
      case FieldElementType::kDouble:
      default: {
        double v;
        cursor_.Read(position, &v, sizeof(v));
        out = CellValue{false, 0, v};
        return true;
      }
    }
  } catch (...) {
    // `out` is assigned only after a successful copy, so it is unchanged here. The cached column
    // places stay valid for a later attempt.
    ResetFloatingPointUnit();
    cursor_.ReleaseFrame();
    return false;
  }
}

double CellReader::Failed() {
  ResetFloatingPointUnit();
  cursor_.ReleaseFrame();
  return std::numeric_limits<double>::quiet_NaN();
}

// The general path behind ReadDouble, taken for integer columns, for a column's first read and
// while the cursor is not attached.
double CellReader::ReadAnyAsDouble(int64_t row, int32_t id, unsigned index) {
  CellValue value;
  if (!Read(row, id, index, value)) return std::numeric_limits<double>::quiet_NaN();
  return value.AsDouble();
}

double ReadCellAsDouble(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index) {
  CellValue value;
  if (!ReadCell(table, row, id, index, value)) return std::numeric_limits<double>::quiet_NaN();
  return value.AsDouble();
}

bool WriteDoubleCell(CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, double value) {
  using share_ns::FieldStorageBase;
  // SetField gets the address of a double, so a column of another element type is refused rather
  // than converted.
  if (!FieldStorageBase::IsFieldId(id) || FieldStorageBase::ElementType(id) != share_ns::FieldElementType::kDouble) {
    return false;
  }
  return table.SetField(row, static_cast<FieldStorageBase::eFieldID>(id), &value, index);
}

}  // namespace qe_ns
