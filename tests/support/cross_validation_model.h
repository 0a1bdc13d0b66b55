// A model with set cross-validation results, for the tests of the
// cross-validation table and of later drivers that need "some model with
// known predictions".
//
// Each data record carries its source id, location, measured value and the
// prediction outcome the model reports for it: a row status (0, or a soft
// code such as 6 that goes into the row's Included byte), a predicted value
// and a standard error, or a hard code that stops the build. For host rows
// (validation types other than 2 and 3) the prediction comes from
// `surface` at the row's X and Y. The columns the model announces, their
// value counts and the summary numbers it contributes are set in public
// members. Configure before building; the model is then read from many
// threads (rows are counted atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/mock_model.h"

namespace qe_test {

class CrossValidationModel : public RecordingModel {
 public:
  struct Row {
    int32_t source = -1;
    double x = 0.0;
    double y = 0.0;
    double measured = 0.0;
    double predicted = 0.0;
    double standard_error = 0.0;
    uint8_t status = 0;     // written into Included
    int hard_code = 0;      // non-zero: the row fails the build with it
    double weight = 1.0;    // column 35 when announced
    double observed = 0.0;  // column 34 when announced
    double density = 0.0;   // column 44 when announced
  };

  CrossValidationModel();

  uint32_t GetCrossValidationMaxThreads() const override { return cv_threads; }
  bool IsExplanatoryVariableVariablesSupported() override { return explanatory_supported; }
  int64_t GetnCrossValidationPoints() override { return static_cast<int64_t>(rows.size()); }
  bool IsCrossValidationColumn(ValidationType type, int fieldId, int& count) override;
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  int GetValue(int numberId, double& value) override;

  std::vector<Row> rows;
  // The columns announced, with their value counts.
  std::map<int, int> columns;
  // Summary numbers contributed; a number id in failing_numbers returns that
  // code.
  std::map<int, double> numbers;
  std::map<int, int> failing_numbers;
  uint32_t cv_threads = 0xFFFFFFFFu;
  bool explanatory_supported = false;
  // Called for every row before it is predicted (delays, exceptions).
  std::function<void(int64_t row)> on_row;
  // Host rows: the prediction at the row's location.
  std::function<double(double x, double y)> host_surface = [](double x, double y) { return x + y; };

  // Rows predicted, and whether any call came with a null status.
  std::atomic<int64_t> predicted_rows{0};
  std::atomic<int64_t> null_status_rows{0};
};

// The columns of a plain point model: Included, Source_ID, X, Y, Measured,
// Predicted, StdError.
std::map<int, int> PointModelColumns();

}  // namespace qe_test
