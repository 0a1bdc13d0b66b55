#include <dlfcn.h>

#include <cblas.h>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

TEST(BlasStartup, LoadingTheLibrarySetsOneBlasThread) {
  // In a fresh child: let the linear algebra library use several threads,
  // then load the engine as a host would; its load-time initialiser must
  // bring the count back to 1 before any call.
  const int code = qe_test::RunInChildProcess([] {
    openblas_set_num_threads(3);
    if (openblas_get_num_threads() != 3) return 10;
    void* library = dlopen(QE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 11;
    return openblas_get_num_threads();
  });
  EXPECT_EQ(code, 1);
}

}  // namespace
