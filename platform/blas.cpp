#include "platform/blas.h"

#include <cblas.h>
#include <lapacke.h>

#include <stdexcept>

namespace qe_platform {

namespace {

CBLAS_TRANSPOSE ToCblas(BlasTranspose trans) {
  return trans == BlasTranspose::kYes ? CblasTrans : CblasNoTrans;
}

// The load-time initialiser configures the library before the host's first
// call; this covers programs that link the engine's objects without that
// initialiser (test and benchmark programs), once, before their first call.
void EnsureConfigured() {
  static const bool configured = [] {
    ConfigureBlasForWorkerPool();
    return true;
  }();
  (void)configured;
}

}  // namespace

bool IsThreadSafeBlasBuild(std::string_view config, int parallel_mode) {
  // A build without SMP support reports "SINGLE_THREADED" and parallel mode 0;
  // its shared buffers are not guarded, and concurrent callers were measured
  // to get wrong results.
  if (parallel_mode == 0) return false;
  return config.find("SINGLE_THREADED") == std::string_view::npos;
}

void ConfigureBlasForWorkerPool() {
  const char* config = openblas_get_config();
  if (!IsThreadSafeBlasBuild(config != nullptr ? config : "", openblas_get_parallel())) {
    throw std::runtime_error("The linked OpenBLAS build is not thread-safe.");
  }
  openblas_set_num_threads(1);
}

int BlasThreadCount() { return openblas_get_num_threads(); }

void BlasGemv(BlasTranspose trans, int32_t m, int32_t n, float alpha, const float* a, int32_t lda,
              const float* x, float beta, float* y) {
  EnsureConfigured();
  cblas_sgemv(CblasRowMajor, ToCblas(trans), m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void BlasGemv(BlasTranspose trans, int32_t m, int32_t n, double alpha, const double* a,
              int32_t lda, const double* x, double beta, double* y) {
  EnsureConfigured();
  cblas_dgemv(CblasRowMajor, ToCblas(trans), m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void BlasGemm(BlasTranspose trans_a, BlasTranspose trans_b, int32_t m, int32_t n, int32_t k,
              float alpha, const float* a, int32_t lda, const float* b, int32_t ldb, float beta,
              float* c, int32_t ldc) {
  EnsureConfigured();
  cblas_sgemm(CblasRowMajor, ToCblas(trans_a), ToCblas(trans_b), m, n, k, alpha, a, lda, b, ldb,
              beta, c, ldc);
}

void BlasGemm(BlasTranspose trans_a, BlasTranspose trans_b, int32_t m, int32_t n, int32_t k,
              double alpha, const double* a, int32_t lda, const double* b, int32_t ldb,
              double beta, double* c, int32_t ldc) {
  EnsureConfigured();
  cblas_dgemm(CblasRowMajor, ToCblas(trans_a), ToCblas(trans_b), m, n, k, alpha, a, lda, b, ldb,
              beta, c, ldc);
}

int32_t LapackSymmetricEigen(bool vectors, int32_t n, float* a, int32_t lda, float* w) {
  EnsureConfigured();
  return LAPACKE_ssyev(LAPACK_ROW_MAJOR, vectors ? 'V' : 'N', 'L', n, a, lda, w);
}

int32_t LapackSymmetricEigen(bool vectors, int32_t n, double* a, int32_t lda, double* w) {
  EnsureConfigured();
  return LAPACKE_dsyev(LAPACK_ROW_MAJOR, vectors ? 'V' : 'N', 'L', n, a, lda, w);
}

int32_t LapackCholesky(int32_t n, double* a, int32_t lda) {
  EnsureConfigured();
  // The _work form: no NaN scan of the matrix and no allocation.
  return LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', n, a, lda);
}

int32_t LapackCholeskySolve(int32_t n, int32_t nrhs, const double* a, int32_t lda, double* b, int32_t ldb) {
  EnsureConfigured();
  return LAPACKE_dpotrs_work(LAPACK_COL_MAJOR, 'L', n, nrhs, a, lda, b, ldb);
}

}  // namespace qe_platform
