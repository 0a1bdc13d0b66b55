// The dense linear algebra library (CBLAS and LAPACKE, here OpenBLAS) as the
// engine uses it: row-major products and the symmetric eigen-decomposition,
// plus the process-wide setting that keeps the library single-threaded.
//
// Every call works on caller-owned buffers and keeps no state of its own; the
// calls are safe from any number of threads at once only because the library
// build is the thread-safe (pthread) one, which ConfigureBlasForWorkerPool
// insists on. Parallelism belongs to the engine's worker pool: the library is
// set to one thread, so that it never competes with the pool and its results
// do not depend on a thread count.
#pragma once

#include <cstdint>
#include <string_view>

namespace qe_platform {

enum class BlasTranspose : int32_t { kNo = 0, kYes = 1 };

// Sets the library to one thread and throws std::runtime_error when the
// linked build is not safe for concurrent callers. Idempotent; called by the
// library's load-time initialiser, and once more before the first product or
// decomposition below, so that every program linking these wrappers gets the
// same single-threaded results. Call the library only through this layer.
void ConfigureBlasForWorkerPool();

// The decision behind ConfigureBlasForWorkerPool: true when the build's
// configuration text and parallel mode (0 serial, 1 pthreads, 2 OpenMP)
// describe a build that may be called from several threads at once.
bool IsThreadSafeBlasBuild(std::string_view config, int parallel_mode);

// The number of threads the library currently uses for one call.
int BlasThreadCount();

// y = alpha * op(A) * x + beta * y for a row-major m x n matrix A with leading
// dimension lda; x and y have unit stride.
void BlasGemv(BlasTranspose trans, int32_t m, int32_t n, float alpha, const float* a, int32_t lda,
              const float* x, float beta, float* y);
void BlasGemv(BlasTranspose trans, int32_t m, int32_t n, double alpha, const double* a,
              int32_t lda, const double* x, double beta, double* y);

// C = alpha * op(A) * op(B) + beta * C, row-major; op(A) is m x k, op(B) is
// k x n, C is m x n.
void BlasGemm(BlasTranspose trans_a, BlasTranspose trans_b, int32_t m, int32_t n, int32_t k,
              float alpha, const float* a, int32_t lda, const float* b, int32_t ldb, float beta,
              float* c, int32_t ldc);
void BlasGemm(BlasTranspose trans_a, BlasTranspose trans_b, int32_t m, int32_t n, int32_t k,
              double alpha, const double* a, int32_t lda, const double* b, int32_t ldb,
              double beta, double* c, int32_t ldc);

// Eigenvalues (ascending, into w) and, when vectors is true, eigenvectors of
// the symmetric row-major n x n matrix a, read from its lower triangle; the
// eigenvectors overwrite a column by column (?syev with uplo 'L'). Returns the
// library's info value: 0 on success.
int32_t LapackSymmetricEigen(bool vectors, int32_t n, float* a, int32_t lda, float* w);
int32_t LapackSymmetricEigen(bool vectors, int32_t n, double* a, int32_t lda, double* w);

// The first half of LapackSymmetricEigen (float, with vectors) for callers
// that run the tridiagonal iteration themselves: the column-major n x n
// matrix a, read from its lower triangle, becomes Q with A = Q T Qᵀ (?sytrd
// and ?orgtr with uplo 'L' and the workspace ?syev gives them), d and e
// (n and n - 1 elements) T's diagonal and off-diagonal. The library's info
// value: 0 on success, -1010 when no workspace could be allocated.
int32_t LapackTridiagonalReduction(int32_t n, float* a, int32_t lda, float* d, float* e);

// The library's own iteration on such a T and Q (?steqr, compz 'V'): the
// eigenvalues ascending in d, the eigenvectors in the columns of z. The
// library's info value.
int32_t LapackTridiagonalEigen(int32_t n, float* d, float* e, float* z, int32_t ldz);

// The Cholesky factor L of the symmetric positive definite n x n matrix a,
// column-major with leading dimension lda (the same storage as the upper
// triangle of a row-major matrix), read from and written over its lower
// triangle (dpotrf with uplo 'L'; the other triangle is not touched). Returns
// the library's info value: 0 on success, k > 0 when the leading minor of
// order k is not positive definite (a then partly factored).
int32_t LapackCholesky(int32_t n, double* a, int32_t lda);

// Solves A X = B for nrhs column-major right-hand sides (leading dimension
// ldb) with the factor LapackCholesky left in a (dpotrs, uplo 'L'). Returns
// the library's info value.
int32_t LapackCholeskySolve(int32_t n, int32_t nrhs, const double* a, int32_t lda, double* b, int32_t ldb);

}  // namespace qe_platform
