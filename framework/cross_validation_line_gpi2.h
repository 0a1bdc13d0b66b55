// CrossValidationLineGPI2: the one-dimensional instance of the polynomial
// fit, over the line table of a cross-validation result (coordinate: the
// measured value; value: field 17; weight: field 2 when the table has it).
// The table builder uses only its robust fit, with power 1 and two terms,
// for the regression lines of the predictions, errors and standardized
// errors against the measured values.
//
// The line table and the value view are borrowed. Used by one thread.
#pragma once

#include <cstdint>
#include <limits>

#include "framework/polynomial_basis_1d.h"
#include "framework/polynomial_fit.h"
#include "qeengine/data_table.h"

namespace qe_ns {

using CrossValidationLineTable = share_ns::DataTable<double, 1, 1>;

// The values of a line table: field 17 of each record (NaN when unreadable).
class CrossValidationLineValues {
 public:
  explicit CrossValidationLineValues(const CrossValidationLineTable* table) : table_(table) {}
  double RecordValue(int64_t record) const {
    double value = std::numeric_limits<double>::quiet_NaN();
    if (!table_->GetField(record, share_ns::FieldStorageBase::kSecondValue, &value, 0)) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return value;
  }

 private:
  const CrossValidationLineTable* table_;
};

class CrossValidationLineGPI2 final
    : public GPI2Fit<PolynomialBasis1D, CrossValidationLineTable, CrossValidationLineValues> {
 public:
  CrossValidationLineGPI2() = default;
};

}  // namespace qe_ns
