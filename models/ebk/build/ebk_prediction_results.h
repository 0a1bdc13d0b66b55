// The request and answer of one empirical Bayesian prediction by output
// type, and the answer a location gets when no subset model reaches it.
//
// Output types (EmpiricalBayesianKrigingBase): 16 the prediction, 32 and 64 the quantile at the quantile
// level (32 asks for the second quantile of the record, 64 for the first),
// 128 and 256 the probability of exceeding and of not exceeding the
// threshold, 512 the standard error.
#pragma once

#include <cstdint>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/prediction_records.h"
#include "qeengine/empirical_bayesian_kriging.h"

namespace qe_ns {

// Sets the request flags and levels of the output type on a fresh record;
// false (nothing requested) for a type outside the table.
bool RequestOutput(EmpiricalBayesianKrigingResults& results, int32_t outputType, double quantile, double threshold);
// The answer the output type asks for, as the record holds it.
double SelectedOutput(const EmpiricalBayesianKrigingResults& results, int32_t outputType);
// The soft failures of one location: no value there, but no error either.
bool IsSoftFailure(int code);

// No subset model contributes: the neighbours' mean clamped into their
// range, a standard error of 0, both probabilities 0.5 and every quantile
// the mean, each only when requested. The values are the data base's.
void FillWithoutModels(EmpiricalBayesianKrigingResults& results, const EBK_DataBase<double>& data, ContextSlot& slot);

}  // namespace qe_ns
