// GWRStatus (qe_ns::GWR<...>::Status): the per-thread working state of the
// geographically weighted regression's local fit.
//
// The model hands one out through CreateNeighborWeightsStatus; the caller
// owns it, uses it on one thread at a time and deletes it through the
// virtual destructor. It keeps the m x m work matrices of one fit, sized for
// the largest m seen (reallocated only when m grows), the outputs of the last
// fit (coefficients, covariance factor, condition number, local R²,
// prediction, leverage, prediction variance factor), the normalised
// neighbour weights that NextNeighbourWeight iterates, and the target row x0
// that the caller fills before asking for a prediction, a leverage or a
// prediction variance.
//
// A copy owns arrays of its own with the same contents and starts without a
// finder status or eigen workspace (both are made again on first need), so
// two statuses never share a buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/data_table_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class JacobiWorkspace;

class QE_EXPORT GWRStatus : public sb_ns::BaseClassStatus {
 public:
  GWRStatus() = default;
  // Throws the integer 1 when the arrays cannot be duplicated.
  GWRStatus(const GWRStatus& other);
  GWRStatus& operator=(const GWRStatus& other);
  ~GWRStatus() override;

  // Arrays and matrices for m coefficients; false when memory is short (the
  // status then holds none, size 0). Nothing happens when m <= size.
  bool Reserve(uint32_t m);
  // Room for n values of the target row; false when memory is short.
  bool ReserveTarget(uint32_t n);

  // Normalised weights of the last fit, one per neighbour in search order.
  std::vector<double> weights;
  int32_t cursor = -1;
  sb_ns::BaseClassStatus* finderStatus = nullptr;  // owned
  JacobiWorkspace* workspace = nullptr;            // owned

  uint32_t targetCapacity = 0;
  double* x0 = nullptr;

  uint32_t size = 0;
  double* x = nullptr;
  double* s = nullptr;
  double** A = nullptr;
  double** B = nullptr;
  double* lambda = nullptr;
  double** V = nullptr;
  double* b = nullptr;
  double* e = nullptr;
  double* t = nullptr;
  double* u = nullptr;
  double** inverseLambdaV = nullptr;
  double** inverseA = nullptr;
  double** BInverseA = nullptr;
  double conditionNumber = 0.0;
  double* beta = nullptr;
  double localR2 = 0.0;
  double prediction = 0.0;
  double** C = nullptr;
  double leverage = 0.0;
  double q = 0.0;

  // The record cursor of one fit; its frame is given back at every exit.
  share_ns::DataTableStatus reader;

 private:
  void Release();
  void CopyFrom(const GWRStatus& other);
};

}  // namespace qe_ns
