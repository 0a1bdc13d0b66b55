// The regression lines of a cross-validation table: the robust straight-line
// fit of a column's values against the measured values.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "framework/cross_validation_cells.h"
#include "framework/cross_validation_line_gpi2.h"
#include "framework/cross_validation_line_records.h"
#include "framework/cross_validation_vocabulary.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_table_status.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "storage/data_modificator_data_storage.h"

namespace {

// The largest line table held in memory.
constexpr int64_t kLineTableMemoryBytes = qe_ns::kLineRecordsMemoryBytes;

}  // namespace

int CrossValidationClassImpl::BuildLineID(eFieldID id, const volatile int32_t& cancel,
                                          qe_ns::CrossValidationLineRecords* gathered, qe_ns::FitPassShare* share) {
  namespace cv_column = qe_ns::cv_column;
  using share_ns::FieldStorageBase;
  if (id < 0 || id >= kColumnCount) return qe_ns::kSuccess;
  line_flag_[id] = 0;
  const auto measured = static_cast<eFieldID>(cv_column::kMeasured);
  const auto weight = static_cast<eFieldID>(cv_column::kWeight);
  if (!table_->IsField(measured) || !table_->IsField(id)) return qe_ns::kSuccess;

  // The line table: coordinate x = measured value, field 17 = the column's
  // value, field 2 = the row weight when the result has weights.
  const bool weighted = table_->IsField(weight);
  // Rows whose measured value, value and weight are all finite, counted
  // first so that the records are written once each, in order, through a
  // cursor.
  const int64_t rows = table_->GetnRecords();
  const auto usable = [&](qe_ns::CellReader& reader, int64_t r, double (&xyw)[3]) {
    xyw[0] = reader.ReadDouble(r, cv_column::kMeasured, 0);
    xyw[1] = reader.ReadDouble(r, id, 0);
    xyw[2] = weighted ? reader.ReadDouble(r, cv_column::kWeight, 0) : 1.0;
    return std::isfinite(xyw[0]) && std::isfinite(xyw[1]) && std::isfinite(xyw[2]);
  };
  if (gathered != nullptr) {
    if (gathered->GetnRecords() < 4) return qe_ns::kSuccess;
    auto line = std::unique_ptr<qe_ns::CrossValidationLineFit>(new (std::nothrow) qe_ns::CrossValidationLineFit());
    if (!line) return qe_ns::kNotEnoughMemory;
    line->SetData(gathered, gathered, weighted);
    line->SetPassShare(share);
    return FitLine(*line, id, cancel);
  }
  // A line of at most the memory budget's records is read in one pass into
  // arrays the fit reads directly.
  if (rows <= qe_ns::kLineRecordsInArrays) {
    auto records = std::unique_ptr<qe_ns::CrossValidationLineRecords>(new (std::nothrow)
                                                                          qe_ns::CrossValidationLineRecords());
    if (!records) return qe_ns::kNotEnoughMemory;
    try {
      records->Reserve(static_cast<size_t>(rows), weighted);
      qe_ns::CellReader reader(*table_);
      double xyw[3];
      for (int64_t r = 0; r < rows; ++r) {
        if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
        if (usable(reader, r, xyw)) records->Append(xyw[0], xyw[1], xyw[2], weighted);
      }
    } catch (const std::bad_alloc&) {
      return qe_ns::kNotEnoughMemory;
    }
    if (records->GetnRecords() < 4) return qe_ns::kSuccess;
    auto line = std::unique_ptr<qe_ns::CrossValidationLineFit>(new (std::nothrow) qe_ns::CrossValidationLineFit());
    if (!line) return qe_ns::kNotEnoughMemory;
    line->SetData(records.get(), records.get(), weighted);
    return FitLine(*line, id, cancel);
  }
  int64_t records = 0;
  {
    qe_ns::CellReader reader(*table_);
    double xyw[3];
    for (int64_t r = 0; r < rows; ++r) {
      if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
      if (usable(reader, r, xyw)) ++records;
    }
  }
  if (records < 4) return qe_ns::kSuccess;
  // The fit passes over the line table several times: held in memory unless
  // it would be larger than the mapped-frame budget a file-backed table
  // keeps anyway. Either store holds the same records.
  const FieldStorageBase::eFieldID value_field = FieldStorageBase::kSecondValue;
  const FieldStorageBase::eFieldID weight_field = FieldStorageBase::kRecordWeight;
  const int64_t line_record_bytes = (weighted ? 3 : 2) * int64_t{sizeof(double)};
  const bool in_memory = records <= kLineTableMemoryBytes / line_record_bytes;
  auto line_table = std::unique_ptr<qe_ns::CrossValidationLineTable>(new (std::nothrow)
                                                                          qe_ns::CrossValidationLineTable(in_memory));
  if (!line_table) return qe_ns::kNotEnoughMemory;
  if (!line_table->Init(1, &value_field, nullptr)) return qe_ns::kNotEnoughMemory;
  if (weighted && !line_table->AddFields(1, &weight_field, nullptr)) return qe_ns::kNotEnoughMemory;
  if (!line_table->SetnRecords(records, false)) return qe_ns::kNotEnoughMemory;
  const unsigned record_size = line_table->GetnRecordSize();
  const int32_t value_offset = line_table->GetFieldOffset(value_field);
  const int32_t weight_offset = weighted ? line_table->GetFieldOffset(weight_field) : -1;
  std::vector<char> bytes(record_size, 0);
  try {
    qe_ns::CellReader reader(*table_);
    share_ns::DataTableStatus cursor;
    int64_t record = 0;
    double xyw[3];
    for (int64_t r = 0; r < rows && record < records; ++r) {
      if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
      if (!usable(reader, r, xyw)) continue;
      std::memcpy(bytes.data(), &xyw[0], sizeof(double));
      std::memcpy(bytes.data() + value_offset, &xyw[1], sizeof(double));
      if (weighted) std::memcpy(bytes.data() + weight_offset, &xyw[2], sizeof(double));
      if (!line_table->SetRecord(record++, bytes.data(), cursor)) return qe_ns::kNotEnoughMemory;
    }
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
  if (line_table->GetnRecords() < 4) return qe_ns::kSuccess;

  using LineView = qe_ns::DataModificatorDataStorage<qe_ns::CrossValidationLineTable>;
  auto values = std::unique_ptr<LineView>(new (std::nothrow) LineView(line_table.get()));
  if (!values) return qe_ns::kNotEnoughMemory;
  if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
  auto line = std::unique_ptr<qe_ns::CrossValidationLineGPI2>(new (std::nothrow) qe_ns::CrossValidationLineGPI2());
  if (!line) return qe_ns::kNotEnoughMemory;
  line->SetData(line_table.get(), values.get(), weighted);
  return FitLine(*line, id, cancel);
}

template <class Fit>
int CrossValidationClassImpl::FitLine(Fit& line, eFieldID id, const volatile int32_t& cancel) {
  line.SetPowerAndTerms(1, 2);
  const int code = line.InitGPI2Robust(cancel);
  if (code == qe_ns::kNotEnoughMemory || code == qe_ns::kCancelled) return code;
  // A line that cannot be fitted (no spread, an unstable or non-finite
  // system) is simply not drawn.
  if (code != qe_ns::kSuccess) return qe_ns::kSuccess;
  const double* c = line.QueryCoefficients();
  const double slope = c[1] * line.GetRadiusMult();
  const double intercept = (c[0] + line.GetValueMean()) - line.QueryCenter()[0] * slope;
  line_[id][0] = intercept;
  line_[id][1] = slope;
  line_flag_[id] = 1;
  return qe_ns::kSuccess;
}
