// The goodness of fit of a kriging model: leave-one-out predictions at a
// fixed selection of records, run on the worker pool, and the root mean
// square of their errors.
//
// The model supplies a per-worker status and the prediction of one record
// (GoodnessOfFitSource). Results go into a ring of 1024 entries and are
// added strictly in record order, so the value does not depend on the number
// of workers. Runs serially when the pool has fewer than two workers or the
// caller is itself a worker.
#pragma once

#include <cstdint>

#include "qeengine/base_class_status.h"

namespace qe_ns {

class GoodnessOfFitSource {
 public:
  virtual ~GoodnessOfFitSource() = default;
  // A new status for one worker, owned by the driver; null when memory is
  // short (the run ends with 2).
  virtual sb_ns::BaseClassStatus* CreateStatus() const = 0;
  // The record left out of its own prediction: 0 with the squared error;
  // 3, 36 or 56 when the record cannot be predicted (counted as a failure);
  // any other code ends the run with it.
  virtual int Predict(sb_ns::BaseClassStatus* status, int64_t record, double* squaredError) const = 0;
};

// 0 and rms = sqrt(sum of the squared errors / n), the failed records
// counting 0; 54 when more than n / 10 (integer division) records failed; 25
// when the cancel flag is raised; the first other code of a prediction; 2
// when memory is short. n = 0 gives 0 and rms NaN.
int CalculateGoodnessOfFit(const GoodnessOfFitSource& source, const int64_t* records, uint32_t n,
                           const volatile int32_t* cancel, double* rms);

}  // namespace qe_ns
