// The symmetric eigen-decomposition of small dense matrices, written for the
// many decompositions of order ≈10–100 that model fits and predictions make,
// each on one thread: Householder reduction to tridiagonal form, then implicit
// QR steps with Wilkinson shifts, all in the caller's matrix and on the stack.
// It allocates nothing, takes no lock and calls no library routine, so any
// number of threads may run it at once at full speed (the linear algebra
// library's symmetric routines share one locked scratch table per process).
//
// Results are those of a backward-stable method: eigenvalues within a few
// n·ε·‖A‖ of the exact ones, eigenvectors orthonormal to a few n·ε. The
// signs of the eigenvectors, and the basis chosen within a repeated
// eigenvalue, are whatever the steps give; callers must not depend on them.
#pragma once

#include <cstdint>

namespace qe_ns {

// The largest order the routine takes (its stack buffers are this long).
inline constexpr uint32_t kSmallSymmetricEigenMaxOrder = 128;

// The eigenvalues of the symmetric n × n row-major matrix a (leading dimension
// lda ≥ n; only its lower triangle, diagonal included, is read) in ascending
// order into w, and the unit eigenvector of w[j] into column j of a. Every
// element of the lower triangle must be finite and 1 ≤ n ≤
// kSmallSymmetricEigenMaxOrder. Returns 0, or 1 when the QR steps did not
// converge (a and w then hold no result).
template <class T>
int32_t SmallSymmetricEigen(uint32_t n, T* a, uint32_t lda, T* w);

// One matrix of SmallSymmetricEigenMany: the arguments of SmallSymmetricEigen.
template <class T>
struct SmallSymmetricEigenJob {
  uint32_t n;
  T* a;
  uint32_t lda;
  T* w;
};

// SmallSymmetricEigen of each job, codes[i] its result: the same bits, in
// less time than one after another (their dependent steps overlap).
template <class T>
void SmallSymmetricEigenMany(uint32_t count, const SmallSymmetricEigenJob<T>* jobs, int32_t* codes);

}  // namespace qe_ns
