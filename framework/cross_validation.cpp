/*
 * Gives a model's default answers to a cross-validation build: no columns and no numbers.
 */
#include "qeengine/cross_validation.h"

#include <limits>

CrossValidation::~CrossValidation() = default;

uint32_t CrossValidation::GetCrossValidationMaxThreads() const { return 0; }

// A model that returns a nonzero thread count must override this too, because _Task then fails on
// null.
sb_ns::BaseClassStatus* CrossValidation::CreateCrossValidationStatus() const { return nullptr; }

bool CrossValidation::IsExplanatoryVariableVariablesSupported() { return false; }

bool CrossValidation::IsCrossValidationColumn(ValidationType /*type*/, int /*fieldId*/, int& /*count*/) {
  return false;
}

int CrossValidation::GetValue(int /*numberId*/, double& value) {
  // Build2 stores only finite values, so NaN leaves the number unset.
  value = std::numeric_limits<double>::quiet_NaN();
  return 0;
}
