// CrossValidationLineGPI2: the one-dimensional instance of the polynomial
// fit, over the line table of a cross-validation result (coordinate: the
// measured value; weight: field 2 when the table has it), reading its values
// through a data modificator (the record-table view of field 17). The table
// builder uses only its robust fit, with power 1 and two terms, for the
// regression lines of the predictions, errors and standardized errors
// against the measured values.
//
// The line table and the modificator are borrowed. Used by one thread.
#pragma once

#include "framework/polynomial_basis_1d.h"
#include "framework/polynomial_fit.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_table.h"

namespace qe_ns {

using CrossValidationLineTable = share_ns::DataTable<double, 1, 1>;

class CrossValidationLineGPI2 final : public GPI2Fit<PolynomialBasis1D, CrossValidationLineTable, DataModificator> {
 public:
  CrossValidationLineGPI2() = default;
};

}  // namespace qe_ns
