/*
 * Copies, grows and frees the working storage behind one object's calculation. A copy takes the
 * neighbour list and the scalar values but none of the raw buffers, since each object deletes its
 * own. Reserve and EnsureQueryBasis grow on demand, each against its own capacity, and old
 * contents are lost when they do.
 */
#include "qeengine/gwr2_status.h"

#include <cstddef>
#include <new>

#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"

namespace qe_ns {

GWR2Status::GWR2Status(const GWR2Status& other) : neighbours(other.neighbours) {
  CopyScalars(other);
}

GWR2Status& GWR2Status::operator=(const GWR2Status& other) {
  if (this == &other) return *this;
  neighbours = other.neighbours;
  CopyScalars(other);
  return *this;
}

GWR2Status::~GWR2Status() {
  delete finderStatus;
  delete eigenWorkspace;
  delete[] queryBasis;
  ReleaseArrays();
}

void GWR2Status::CopyScalars(const GWR2Status& other) {
  queryPoint[0] = other.queryPoint[0];
  queryPoint[1] = other.queryPoint[1];
  computeInfluence = other.computeInfluence;
  influenceSum = other.influenceSum;
  cursor = other.cursor;
  conditionNumber = other.conditionNumber;
  localR2 = other.localR2;
  localValue = other.localValue;
  leverage = other.leverage;
  predictionVarianceFactor = other.predictionVarianceFactor;
}

bool GWR2Status::EnsureQueryBasis(int n) {
  if (n <= queryBasisCapacity) return true;
  delete[] queryBasis;
  // Capacity drops to 0 before the allocation, so after a failure the null buffer matches it and
  // the next call tries again.
  queryBasisCapacity = 0;
  queryBasis = new (std::nothrow) double[static_cast<size_t>(n)];
  if (queryBasis == nullptr) return false;
  queryBasisCapacity = n;
  return true;
}

void GWR2Status::ReleaseArrays() {
  capacity = 0;
  for (double** v : {&phi, &D, &eigenvalues, &b, &h, &work0, &work1, &work2, &coefficients}) {
    delete[] *v;
    *v = nullptr;
  }
  for (double*** m : {&A, &B, &eigenvectors, &M, &P, &W, &coefficientCovariance}) {
    FreeRowMatrix(*m);
    *m = nullptr;
  }
}

bool GWR2Status::Reserve(int nb) {
  // With capacity 20, a request for 12 returns at once; one for 21 discards everything and
  // allocates vectors of 21 and matrices of 21 by 21.
  if (nb <= capacity) return true;
  ReleaseArrays();
  const auto n = static_cast<uint32_t>(nb);
  bool ok = true;
  for (double** v : {&phi, &D, &eigenvalues, &b, &h, &work0, &work1, &work2, &coefficients}) {
    *v = new (std::nothrow) double[n];
    // The loop runs on after a failure so that each pointer is assigned before ReleaseArrays frees
    // the set.
    ok = ok && *v != nullptr;
  }
  for (double*** m : {&A, &B, &eigenvectors, &M, &P, &W, &coefficientCovariance}) {
    *m = AllocRowMatrix(n, n);
    ok = ok && *m != nullptr;
  }
  if (!ok) {
    ReleaseArrays();
    return false;
  }
  capacity = nb;
  return true;
}

}  // namespace qe_ns
