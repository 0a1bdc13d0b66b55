// The Hermite expansion that disjunctive kriging needs for one request,
// built from variable 0's modificator chain: either the indicator of the
// variable below the model's threshold (probability outputs), or the
// anamorphosis that a modificator of kind 0x80 describes (a piecewise-linear
// normal-score transformation, or a logarithmic one whose mean a
// modificator of kind 0x100 reports).
//
// The expansion lives in the caller's per-thread state; once marked ready it
// is reused for the following locations. An indicator expansion is not
// reusable when the chain holds a modificator of kind 0x10, since the
// threshold's score may then differ from one location to the next.
//
// Codes: 0; 1 (no modificator of kind 0x80 or no description, an
// unsupported description kind, a description whose tables or spread cannot
// be used, a threshold with no finite probability, a logarithmic expansion
// without a modificator of kind 0x100); 2 (memory); a modificator's code.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_modificator.h"

namespace qe_ns {

// The expansion of one thread: coefficients c_0 .. c_{count - 1} and the
// variance of the expanded function about its mean.
struct HermiteExpansionState {
  int32_t& termCount;
  std::vector<double>& coefficients;
  double& residual;
  bool& ready;
};

// What the construction reads of the predictor and the request.
struct HermiteDecompositionInput {
  const DataModificator* head = nullptr;      // variable 0's chain
  sb_ns::BaseClassStatus* headStatus = nullptr;  // its status chain
  double threshold = 0.0;                     // the predictor's threshold
  double standardDeviation = 1.0;             // variableStdDev[0]
  bool indicatorOutput = false;
  bool hermiteFromModifier = false;
  const ModificatorBlock* block = nullptr;    // null: a point
  int64_t leftOut = -1;                       // variable 0's left-out record
};

// The number of terms every expansion starts with.
inline constexpr int32_t kHermiteExpansionTerms = 25;

// Builds the expansion into state unless it is ready or the request needs
// none; the old coefficients are dropped first, so a failure leaves none.
int ConstructHermiteDecomposition(const HermiteDecompositionInput& input, HermiteExpansionState state);

}  // namespace qe_ns
