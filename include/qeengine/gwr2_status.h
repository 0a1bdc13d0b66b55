// GWR2Status (qe_ns::GWR2<...>::Status): the per-thread working state of the
// second-generation regression's local fit.
//
// The model hands one out through CreateNeighborWeightsStatus (or
// CreateCrossValidationStatus); the caller owns it, uses it on one thread at
// a time and deletes it through the virtual destructor. It keeps the
// neighbour entries of the last fit, the basis values at the location, the
// nb x nb work matrices (sized for the largest basis seen, regrown only when
// a basis has more functions) and the results of the last fit.
//
// A copy takes the neighbour entries and the scalar results and owns no
// finder status, eigen workspace or working arrays: its first fit creates
// them, so two statuses never share a buffer.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class JacobiWorkspace;

class QE_EXPORT GWR2Status : public sb_ns::BaseClassStatus {
 public:
  struct NeighbourEntry {
    int64_t record;
    double kernel;     // kernel value times the finder's taper
    double weight;     // data weight times kernel; divided by the sum once all are in
    double x;          // position in the fit's frame
    double y;
    double influence;  // 0 unless computed
  };

  GWR2Status() = default;
  GWR2Status(const GWR2Status& other);
  GWR2Status& operator=(const GWR2Status& other);
  ~GWR2Status() override;

  // Room for n basis values at the location (old contents dropped); false
  // when memory is short (capacity then 0).
  bool EnsureQueryBasis(int n);
  // The working arrays for nb basis functions; false when memory is short
  // (nothing is then held). Nothing happens when nb <= capacity.
  bool Reserve(int nb);

  double queryPoint[2] = {0.0, 0.0};
  std::vector<NeighbourEntry> neighbours;
  bool computeInfluence = false;
  double influenceSum = std::numeric_limits<double>::quiet_NaN();
  int32_t cursor = -1;
  sb_ns::BaseClassStatus* finderStatus = nullptr;  // owned
  JacobiWorkspace* eigenWorkspace = nullptr;       // owned
  int queryBasisCapacity = 0;
  double* queryBasis = nullptr;

  int capacity = 0;
  double* phi = nullptr;
  double* D = nullptr;
  double** A = nullptr;
  double** B = nullptr;
  double* eigenvalues = nullptr;
  double** eigenvectors = nullptr;
  double* b = nullptr;
  double* h = nullptr;
  double* work0 = nullptr;
  double* work1 = nullptr;
  double* work2 = nullptr;
  double** M = nullptr;   // A'^-1
  double** P = nullptr;   // B' A'^-1
  double** W = nullptr;   // eigenvector rows over their eigenvalues
  double conditionNumber = std::numeric_limits<double>::quiet_NaN();
  double* coefficients = nullptr;
  double localR2 = std::numeric_limits<double>::quiet_NaN();
  double localValue = std::numeric_limits<double>::quiet_NaN();
  double** coefficientCovariance = nullptr;
  double leverage = std::numeric_limits<double>::quiet_NaN();
  double predictionVarianceFactor = std::numeric_limits<double>::quiet_NaN();

 private:
  void ReleaseArrays();
  void CopyScalars(const GWR2Status& other);
};

}  // namespace qe_ns
