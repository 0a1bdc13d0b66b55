#include "platform/blas.h"

#include <cblas.h>
#include <dirent.h>
#include <lapacke.h>

#include <memory>
#include <new>
#include <stdexcept>

// OpenBLAS's own shutdown of its thread server (used by its fork handler);
// weak, so that a build without it links and simply keeps its threads.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace qe_platform {

namespace {

CBLAS_TRANSPOSE ToCblas(BlasTranspose trans) {
  return trans == BlasTranspose::kYes ? CblasTrans : CblasNoTrans;
}

// The threads of this process, counted in /proc/self/task; 0 when unknown.
int ProcessThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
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
  // The pthread build starts one server thread per further processor when
  // it is loaded. Measured on 15 processors: they spin in sched_yield for
  // OpenBLAS's time-out (2^28 cycles, about 0.1 s) after their start and
  // after every multi-threaded call, then sleep on a condition variable;
  // openblas_set_num_threads(1) leaves them as they are (1.2 s of processor
  // time in the first 0.25 s after load, none after that), and with one
  // thread per call nothing wakes them again. So one thread is the setting
  // (thread-safe: the pthread build guards its buffers for concurrent
  // callers), and the servers are also stopped at once when every other
  // thread of the process is one of them: no call of the host can then be
  // using them, and OpenBLAS starts them again by itself should the host
  // later ask for more threads. The process is then quiet from load on.
  const int servers = openblas_get_num_threads() - 1;
  openblas_set_num_threads(1);
  if (blas_thread_shutdown_ != nullptr && servers > 0 && ProcessThreadCount() == servers + 1) {
    blas_thread_shutdown_();
  }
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

int32_t LapackTridiagonalReduction(int32_t n, float* a, int32_t lda, float* d, float* e) {
  EnsureConfigured();
  const char vectors = 'V';
  const char lower = 'L';
  lapack_int info = 0;
  // ?syev's workspace: its blocking follows the size, so the halves get the
  // very size ?syev would hand them (e and the reflections' scalars first).
  float query = 0.0f;
  const lapack_int ask = -1;
  LAPACK_ssyev(&vectors, &lower, &n, a, &lda, d, &query, &ask, &info);
  if (info != 0) return info;
  const lapack_int total = static_cast<lapack_int>(query);
  if (total < 2 * n) return -1;
  std::unique_ptr<float[]> work(new (std::nothrow) float[static_cast<size_t>(total)]);
  if (work == nullptr) return -1010;
  float* tau = work.get() + n;
  float* rest = work.get() + 2 * static_cast<size_t>(n);
  const lapack_int size = total - 2 * n;
  LAPACK_ssytrd(&lower, &n, a, &lda, d, work.get(), tau, rest, &size, &info);
  if (info != 0) return info;
  for (lapack_int i = 0; i + 1 < n; ++i) e[i] = work[static_cast<size_t>(i)];
  LAPACK_sorgtr(&lower, &n, a, &lda, tau, rest, &size, &info);
  return info;
}

int32_t LapackTridiagonalEigen(int32_t n, float* d, float* e, float* z, int32_t ldz) {
  EnsureConfigured();
  const char vectors = 'V';
  lapack_int info = 0;
  std::unique_ptr<float[]> work(new (std::nothrow) float[2 * static_cast<size_t>(n > 1 ? n : 1)]);
  if (work == nullptr) return -1010;
  LAPACK_ssteqr(&vectors, &n, d, e, z, &ldz, work.get(), &info);
  return info;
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
