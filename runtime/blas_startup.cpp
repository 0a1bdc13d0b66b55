// Load-time setting of the linear algebra library: one thread per call, and
// a refusal to run on a build that is unsafe for concurrent callers. A
// namespace-scope initialiser, so it runs when the library is loaded, before
// the host's first call; it starts no thread of its own.
#include "platform/blas.h"

namespace {

[[maybe_unused]] const bool g_blas_configured = [] {
  qe_platform::ConfigureBlasForWorkerPool();
  return true;
}();

}  // namespace
