#include "framework/cross_validation_cells.h"

#include <limits>

namespace qe_ns {

bool ReadCell(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, CellValue& out) {
  using share_ns::FieldElementType;
  using share_ns::FieldStorageBase;
  if (!FieldStorageBase::IsFieldId(id)) return false;
  const auto field = static_cast<FieldStorageBase::eFieldID>(id);
  switch (FieldStorageBase::ElementType(id)) {
    case FieldElementType::kInt32: {
      int32_t v = 0;
      if (!table.GetField(row, field, &v, index)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kInt64: {
      int64_t v = 0;
      if (!table.GetField(row, field, &v, index)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kByte: {
      uint8_t v = 0;
      if (!table.GetField(row, field, &v, index)) return false;
      out.integer = true;
      out.i = v;
      return true;
    }
    case FieldElementType::kDouble:
    default: {
      double v = 0.0;
      if (!table.GetField(row, field, &v, index)) return false;
      out.integer = false;
      out.d = v;
      return true;
    }
  }
}

double ReadCellAsDouble(const CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index) {
  CellValue value;
  if (!ReadCell(table, row, id, index, value)) return std::numeric_limits<double>::quiet_NaN();
  return value.AsDouble();
}

bool WriteDoubleCell(CrossValidationResultTable& table, int64_t row, int32_t id, unsigned index, double value) {
  using share_ns::FieldStorageBase;
  if (!FieldStorageBase::IsFieldId(id) || FieldStorageBase::ElementType(id) != share_ns::FieldElementType::kDouble) {
    return false;
  }
  return table.SetField(row, static_cast<FieldStorageBase::eFieldID>(id), &value, index);
}

}  // namespace qe_ns
