// The accumulator and solution of one weighted polynomial least-squares fit.
//
// A fit state holds the weighted normal equations of n basis terms (weight
// total w, the lower triangle of the normal matrix a and the right-hand side
// b) and, after a solve (GPI2Status::Solve), the unit-diagonal scale factors
// s, the eigen-decomposition (lambda, v) of the scaled matrix and the
// coefficients c. Observations are added one at a time and taken back out
// with a negative weight (downdating), so that leave-one-out and outlier
// exclusion never need another pass over the data.
//
// The state owns its six buffers. It is plain data used by one thread at a
// time: a model's state is written only while the model fits and is read by
// any number of predicting threads afterwards.
#pragma once

#include <cstdint>

namespace qe_ns {

class PolynomialFitState {
 public:
  PolynomialFitState() = default;
  ~PolynomialFitState();
  PolynomialFitState(const PolynomialFitState&) = delete;
  PolynomialFitState& operator=(const PolynomialFitState&) = delete;

  // Nothing when the state already has `terms` terms. Otherwise frees the
  // buffers and allocates them for `terms` terms (contents undefined), then
  // sets the term count. False, with the term count left at -1, when terms
  // is below 1 or memory is short.
  bool Prepare(int32_t terms);
  // w = 0; the lower triangle of a and all of b = 0.
  void Clear();
  // Copies w, the lower triangle of a and b from other, which has the same
  // term count; the solution (s, lambda, v, c) is not copied.
  void Assign(const PolynomialFitState& other);
  // A duplicate of other: its term count, weight total and every buffer
  // (accumulator and solution), in buffers of this state's own. An other
  // without buffers leaves this state without them. False, with the term
  // count left at -1, when memory is short.
  bool CopyFrom(const PolynomialFitState& other);

  // Term count; -1 while the buffers are not allocated.
  int32_t n = -1;
  // Weight total.
  double w = 0.0;
  // n x n row-pointer matrices. Only the lower triangle (column <= row) of a
  // is accumulated and read; row k of v is the eigenvector of lambda[k].
  double** a = nullptr;
  double* b = nullptr;
  double* s = nullptr;
  double* lambda = nullptr;
  double** v = nullptr;
  double* c = nullptr;

 private:
  void Release();
};

}  // namespace qe_ns
