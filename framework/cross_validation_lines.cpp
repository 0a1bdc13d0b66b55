// The regression lines of a cross-validation table: the robust straight-line
// fit of a column's values against the measured values.
#include <cmath>
#include <memory>
#include <new>

#include "framework/cross_validation_cells.h"
#include "framework/cross_validation_line_gpi2.h"
#include "framework/cross_validation_vocabulary.h"
#include "qeengine/cross_validation_class.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"

int CrossValidationClassImpl::BuildLineID(eFieldID id, const volatile int32_t& cancel) {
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
  auto line_table = std::unique_ptr<qe_ns::CrossValidationLineTable>(new (std::nothrow)
                                                                          qe_ns::CrossValidationLineTable(false));
  if (!line_table) return qe_ns::kNotEnoughMemory;
  const FieldStorageBase::eFieldID value_field = FieldStorageBase::kSecondValue;
  const FieldStorageBase::eFieldID weight_field = FieldStorageBase::kRecordWeight;
  if (!line_table->Init(1, &value_field, nullptr)) return qe_ns::kNotEnoughMemory;
  if (weighted && !line_table->AddFields(1, &weight_field, nullptr)) return qe_ns::kNotEnoughMemory;
  const int64_t rows = table_->GetnRecords();
  qe_ns::CellReader reader(*table_);
  for (int64_t r = 0; r < rows; ++r) {
    if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
    const double x = reader.ReadDouble(r, cv_column::kMeasured, 0);
    const double y = reader.ReadDouble(r, id, 0);
    const double w = weighted ? reader.ReadDouble(r, cv_column::kWeight, 0) : 1.0;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w)) continue;
    const int64_t record = line_table->AddRecord(true);
    if (record < 0 || !line_table->SetCoordinates(record, &x, 0) || !line_table->SetField(record, value_field, &y, 0) ||
        (weighted && !line_table->SetField(record, weight_field, &w, 0))) {
      return qe_ns::kNotEnoughMemory;
    }
  }
  if (line_table->GetnRecords() < 4) return qe_ns::kSuccess;

  auto values = std::unique_ptr<qe_ns::CrossValidationLineValues>(new (std::nothrow)
                                                                      qe_ns::CrossValidationLineValues(line_table.get()));
  if (!values) return qe_ns::kNotEnoughMemory;
  if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
  auto line = std::unique_ptr<qe_ns::CrossValidationLineGPI2>(new (std::nothrow) qe_ns::CrossValidationLineGPI2());
  if (!line) return qe_ns::kNotEnoughMemory;
  line->SetData(line_table.get(), values.get(), weighted);
  line->SetPowerAndTerms(1, 2);
  const int code = line->InitGPI2Robust(cancel);
  if (code == qe_ns::kNotEnoughMemory || code == qe_ns::kCancelled) return code;
  // A line that cannot be fitted (no spread, an unstable or non-finite
  // system) is simply not drawn.
  if (code != qe_ns::kSuccess) return qe_ns::kSuccess;
  const double* c = line->QueryCoefficients();
  const double slope = c[1] * line->GetRadiusMult();
  const double intercept = (c[0] + line->GetValueMean()) - line->QueryCenter()[0] * slope;
  line_[id][0] = intercept;
  line_[id][1] = slope;
  line_flag_[id] = 1;
  return qe_ns::kSuccess;
}
