/*
 * Turns an axis count known at run time into one of the compiled LatticeSearch<N> types: the entry
 * passes the indices 0 to 15, Dispatch picks the one matching n, and RunFor owns the search object
 * while it runs.
 */
#include "models/ebk/fit/lattice_search.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "models/ebk/fit/fit_objective.h"

namespace qe_ns {
namespace {

template <int N>
int RunFor(EbkModelFit& result, const LatticeAxis* axes, LatticeObjective objective, void* context,
           CancelPointer cancel) {
  // The memo and best record go with the object, also when the objective throws.
  auto search = std::make_unique<LatticeSearch<N>>(axes, objective, context);
  return search->Run(result, cancel);
}

template <int... I>
int Dispatch(int n, EbkModelFit& result, const LatticeAxis* axes, LatticeObjective objective, void* context,
             CancelPointer cancel, std::integer_sequence<int, I...>) {
  int code = kUnusableInput;
  // The fold stops at the first true term. For n = 3, I = 0 and 1 give false, I = 2 runs RunFor<3>
  // and gives true through the comma, so a non-zero code is not taken for a missing size.
  const bool found = ((n == I + 1 ? (code = RunFor<I + 1>(result, axes, objective, context, cancel), true) : false) ||
                      ...);
  if (!found) throw std::invalid_argument("wrong size");
  return code;
}

}  // namespace

int RunLatticeSearch(EbkModelFit& result, const LatticeAxis* axes, int n, LatticeObjective objective, void* context,
                     CancelPointer cancel) {
  return Dispatch(n, result, axes, objective, context, cancel, std::make_integer_sequence<int, kMaxLatticeAxes>());
}

int RunLatticeSearch(EbkModelFit& result, const LatticeAxis* axes, int n, LatticeObjectiveContext& context,
                     CancelPointer cancel) {
  return RunLatticeSearch(result, axes, n, &EbkLatticeObjective, &context, cancel);
}

}  // namespace qe_ns
