#include "cross_validation_model.h"

#include <cmath>

#include "qeengine/data_table.h"
#include "runtime/result_codes.h"

namespace qe_test {

namespace {

using share_ns::FieldStorageBase;

template <class T>
bool Put(share_ns::DataTable<double, 0, 2>* table, int64_t row, int id, const T& value) {
  const auto field = static_cast<FieldStorageBase::eFieldID>(id);
  if (!table->IsField(field)) return true;
  return table->SetField(row, field, &value, 0);
}

}  // namespace

std::map<int, int> PointModelColumns() { return {{26, 1}, {0, 1}, {27, 1}, {28, 1}, {30, 1}, {43, 1}, {52, 1}}; }

CrossValidationModel::CrossValidationModel() { columns = PointModelColumns(); }

bool CrossValidationModel::IsCrossValidationColumn(ValidationType /*type*/, int fieldId, int& count) {
  const auto it = columns.find(fieldId);
  if (it == columns.end()) return false;
  count = it->second;
  return true;
}

int CrossValidationModel::GetValue(int numberId, double& value) {
  if (auto f = failing_numbers.find(numberId); f != failing_numbers.end()) return f->second;
  const auto it = numbers.find(numberId);
  value = it == numbers.end() ? std::nan("") : it->second;
  return 0;
}

int CrossValidationModel::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type,
                                                      int64_t row, share_ns::DataTable<double, 0, 2>* table) {
  if (on_row) on_row(row);
  if (status == nullptr) null_status_rows.fetch_add(1);
  predicted_rows.fetch_add(1);
  const bool own = type == ePredictAllRecords || type == eLeaveOneOut;
  double predicted = 0.0;
  double standard_error = 0.0;
  uint8_t code = 0;
  if (own) {
    if (row < 0 || row >= static_cast<int64_t>(rows.size())) return qe_ns::kInputValueOutOfRange;
    const Row& r = rows[static_cast<size_t>(row)];
    if (!Put(table, row, 0, r.source) || !Put(table, row, 27, r.x) || !Put(table, row, 28, r.y) ||
        !Put(table, row, 30, r.measured) || !Put(table, row, 35, r.weight) || !Put(table, row, 34, r.observed)) {
      return qe_ns::kNotEnoughMemory;
    }
    if (r.hard_code != 0) return r.hard_code;
    predicted = r.predicted;
    standard_error = r.standard_error;
    code = r.status;
    if (code == 0 && !Put(table, row, 44, r.density)) return qe_ns::kNotEnoughMemory;
  } else {
    double x = 0.0;
    double y = 0.0;
    if (!table->GetField(row, FieldStorageBase::kX, &x, 0) || !table->GetField(row, FieldStorageBase::kY, &y, 0)) {
      return qe_ns::kNotEnoughMemory;
    }
    predicted = host_surface(x, y);
    standard_error = 1.0;
  }
  if (!Put(table, row, 26, code)) return qe_ns::kNotEnoughMemory;
  if (code != 0) return 0;
  if (!Put(table, row, 43, predicted) || !Put(table, row, 52, standard_error)) return qe_ns::kNotEnoughMemory;
  return 0;
}

}  // namespace qe_test
