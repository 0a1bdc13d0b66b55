// Eigen-decomposition of small dense symmetric matrices by cyclic Jacobi
// sweeps, on row-pointer matrices, and the repair of a matrix that lost
// positive semidefiniteness by clipping its negative eigenvalues.
//
// The rotation order is fixed (pairs (p, q) row by row, thresholds and
// negligibility tests as below), and callers depend on the order, rows and
// signs of the eigenvectors it produces; no library routine stands in for it.
// The decomposition reads the diagonal and the strictly lower triangle of A
// only; on return the lower triangle is zero and the diagonal and upper
// triangle are untouched. Eigenvectors come back as rows: row k of V is the
// unit eigenvector of eigenvalue d[k]. Eigenvalues are in no particular order.
//
// A JacobiWorkspace belongs to one thread (it lives in a per-thread status);
// the routines keep no other state. No exception leaves them.
#pragma once

#include <cstdint>

#include "qeengine/base_class_status.h"

namespace qe_ns {

// Reusable buffers of the decomposition. Each buffer only grows: a request
// above its capacity frees the old block and allocates the new size, any other
// request reuses it (contents undefined).
class JacobiWorkspace : public sb_ns::BaseClassStatus {
 public:
  // A new workspace with every buffer empty; null when memory is short.
  static JacobiWorkspace* Create();
  ~JacobiWorkspace() override;

  // The scratch of the sweeps: 2n doubles. False when memory is short (the
  // workspace then holds no scratch).
  bool GrowScratch(uint32_t n);
  double* Scratch() { return scratch_; }
  double* ScratchUpper() { return scratch_upper_; }

  // n eigenvalues and an n x n eigenvector row matrix, for callers that keep
  // their results in the workspace.
  bool GrowEigenvalues(uint32_t n);
  bool GrowEigenvectors(uint32_t n);
  double* Eigenvalues() { return eigenvalues_; }
  double** Eigenvectors() { return eigenvectors_; }

 private:
  JacobiWorkspace() = default;

  uint32_t scratch_capacity_ = 0;
  double* scratch_ = nullptr;
  double* scratch_upper_ = nullptr;
  uint32_t eigenvalue_capacity_ = 0;
  double* eigenvalues_ = nullptr;
  uint32_t eigenvector_capacity_ = 0;
  double** eigenvectors_ = nullptr;
};

// The sweeps give up after this many: far more than any finite matrix needs
// (convergence is quadratic; tested matrices of order 200 need about ten).
inline constexpr int kJacobiSweepLimit = 100;

// Decomposes the symmetric n x n matrix A into d (n eigenvalues) and, when V
// is not null, V (n x n, eigenvectors as rows). Uses the given workspace or a
// temporary one. False when memory is short, when A holds a NaN or an
// infinity in the part read, when the sweeps reach kJacobiSweepLimit, or when
// a result is not finite; d and V are then unspecified.
bool JacobiEigenDecompose(JacobiWorkspace* workspace, double** a, double* d, double** v,
                          uint32_t n);

// The sweeps themselves with caller-given scratch b and z (n doubles each).
// The same results and failures as JacobiEigenDecompose, memory aside.
bool JacobiEigenSweeps(double** a, double* d, double** v, uint32_t n, double* b, double* z);

// Replaces the symmetric n x n matrix A (both triangles) by V max(L, 0) V^T,
// where A = V L V^T by JacobiEigenDecompose. n = 0 does nothing; n = 1 sets a
// negative entry to 0. False (A then unspecified for n > 1) when memory is
// short or the decomposition fails; true otherwise.
bool ClipToPositiveSemidefinite(double** a, uint32_t n);

}  // namespace qe_ns
