// CrossValidation: the second interface of every model, through which the
// cross-validation table is built for any model alike.
//
// CrossValidation has no data member, so a model's own members follow it
// directly. The order of the virtual operations is part of the interface the
// host relies on.
//
// Contract of DoCrossValidationPrediction(status, type, row, table), which the
// table builder relies on: for types 2 and 3 the model first writes its own
// record `row` into table row `row` (source identifier, coordinates, measured
// value and the other input columns it announced through
// IsCrossValidationColumn); for other types it reads the location of the row
// from the table. It then predicts there, leaving record `row` out only for
// type 3. When the prediction code is 0, 6, 7 or 202 that code goes as the
// one-byte status into the row's Included column (when the table has it), the
// predicted value and the other outputs are written only for 0, and the call
// returns 0; any other code is returned and stops the build.
//
// Threads: DoCrossValidationPrediction may run on many threads at once, each
// with its own status from CreateCrossValidationStatus (owned by the caller);
// a model whose GetCrossValidationMaxThreads is 0 is driven by one thread
// with a null status.
#pragma once

#include <cstdint>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"

namespace share_ns {
template <class T, int nRec, int nDim>
class DataTable;
}  // namespace share_ns

class QE_EXPORT CrossValidation {
 public:
  // The kind of validation. Values other than those named are validations at
  // host-supplied point rows (a new table starts with 1).
  enum ValidationType : int32_t {
    eHostPointRows = 1,
    // Prediction at every data record with all data; the model writes the
    // record's own data into its row.
    ePredictAllRecords = 2,
    // As 2, leaving the record itself out of its own prediction.
    eLeaveOneOut = 3,
    // Validation at polygon rows the host put into a polygon table.
    eHostPolygonRows = 4,
  };

  virtual ~CrossValidation();

  // Base: 0 (models answer with their GetMaxThreads()).
  virtual uint32_t GetCrossValidationMaxThreads() const;
  // Base: null (models answer with CreateNeighborWeightsStatus()).
  virtual sb_ns::BaseClassStatus* CreateCrossValidationStatus() const;
  // Base: false (true for geographically weighted regression).
  virtual bool IsExplanatoryVariableVariablesSupported();
  // The number of data records the model can validate.
  virtual int64_t GetnCrossValidationPoints() = 0;
  // Whether the model produces or needs column fieldId (an eFieldID of the
  // result table) for the kind of validation; count = its values per row.
  // Base: false.
  virtual bool IsCrossValidationColumn(ValidationType type, int fieldId, int& count);
  // See the contract above.
  virtual int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                          share_ns::DataTable<double, 0, 2>* table) = 0;
  // A summary number the model contributes (identifiers 0 to 14 of the result
  // table). Base: value = NaN, returns 0.
  virtual int GetValue(int numberId, double& value);

 protected:
  CrossValidation() = default;
  CrossValidation(const CrossValidation&) = default;
  CrossValidation& operator=(const CrossValidation&) = default;
};
