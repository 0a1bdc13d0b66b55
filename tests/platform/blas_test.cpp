/*
 * Checks thin wrappers around BLAS and LAPACK: that products and eigenvectors use row-major
 * storage and that the library ends up on one thread. The thread count is state of the whole
 * process, so the case about the very first product needs a fresh one: one test starts this same
 * binary again, filtered to the disabled test, and judges it by exit code and printed summary. The
 * other cases run in place on matrices small enough to work out by hand.
 */
#include "platform/blas.h"

#include <cblas.h>

#include <cmath>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// Run only in a fresh process (see below): the first product of a program
// that links the wrappers without the load-time initialiser still runs on
// one thread.
TEST(Blas, DISABLED_FirstCallInAFreshProcessSetsOneThread) {
  // Three threads are set and read back first, so the count of 1 at the end can only come from the
  // product in between.
  openblas_set_num_threads(3);
  ASSERT_EQ(qe_platform::BlasThreadCount(), 3);
  const double a[4] = {1, 2, 3, 4};
  const double x[2] = {1, 1};
  double y[2];
  // y may stay uninitialised because a beta of 0 makes BLAS overwrite it; y[1] is 3 * 1 + 4 * 1 =
  // 7.
  qe_platform::BlasGemv(qe_platform::BlasTranspose::kNo, 2, 2, 1.0, a, 2, x, 0.0, y);
  EXPECT_EQ(y[1], 7.0);
  EXPECT_EQ(qe_platform::BlasThreadCount(), 1);
}

TEST(Blas, FirstCallSetsOneThreadWithoutTheLoadInitialiser) {
  const qe_test::CommandResult result = qe_test::RunCommand(
      "/proc/self/exe", {"--gtest_also_run_disabled_tests",
                         "--gtest_filter=Blas.DISABLED_FirstCallInAFreshProcessSetsOneThread"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // An exit code of 0 can also come from a filter that matches nothing, so the summary must show
  // that one test really ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(Blas, ConfigureSetsOneThread) {
  qe_platform::ConfigureBlasForWorkerPool();
  EXPECT_EQ(qe_platform::BlasThreadCount(), 1);
}

TEST(Blas, OnlySmpBuildsCountAsThreadSafe) {
  struct Case {
    const char* config;
    int parallel;
    bool safe;
  };
  // The text and the number must both agree: the fourth row fails on SINGLE_THREADED although its
  // number is 1, the fifth on the number 0 although its text looks threaded.
  const Case cases[] = {
      {"OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH NO_AFFINITY Zen MAX_THREADS=64", 1, true},
      {"OpenBLAS 0.3.21 USE_OPENMP DYNAMIC_ARCH Zen MAX_THREADS=64", 2, true},
      {"OpenBLAS 0.3.21 DYNAMIC_ARCH NO_AFFINITY Zen SINGLE_THREADED", 0, false},
      {"OpenBLAS 0.3.21 DYNAMIC_ARCH Zen SINGLE_THREADED", 1, false},
      {"OpenBLAS 0.3.21 DYNAMIC_ARCH Zen MAX_THREADS=64", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qe_platform::IsThreadSafeBlasBuild(c.config, c.parallel), c.safe) << c.config;
  }
}

TEST(Blas, ProductsAreRowMajor) {
  // A = [[1, 2, 3], [4, 5, 6]] stored by rows.
  const double a[6] = {1, 2, 3, 4, 5, 6};
  const double x3[3] = {1, 0, -1};
  const double x2[2] = {1, 2};
  double y[3] = {7, 7, 7};
  qe_platform::BlasGemv(qe_platform::BlasTranspose::kNo, 2, 3, 1.0, a, 3, x3, 0.0, y);
  EXPECT_EQ(y[0], -2.0);
  EXPECT_EQ(y[1], -2.0);
  // The sizes stay those of A as stored, 2 by 3, though the result now has three entries: y[0] = 2
  // * (1 * 1 + 4 * 2) = 18.
  qe_platform::BlasGemv(qe_platform::BlasTranspose::kYes, 2, 3, 2.0, a, 3, x2, 0.0, y);
  EXPECT_EQ(y[0], 18.0);
  EXPECT_EQ(y[1], 24.0);
  EXPECT_EQ(y[2], 30.0);

  const float af[6] = {1, 2, 3, 4, 5, 6};
  float c[4] = {};
  // A * A^T = [[14, 32], [32, 77]].
  qe_platform::BlasGemm(qe_platform::BlasTranspose::kNo, qe_platform::BlasTranspose::kYes, 2, 2, 3,
                        1.0f, af, 3, af, 3, 0.0f, c, 2);
  EXPECT_EQ(c[0], 14.0f);
  EXPECT_EQ(c[1], 32.0f);
  EXPECT_EQ(c[2], 32.0f);
  EXPECT_EQ(c[3], 77.0f);
}

TEST(Blas, SymmetricEigenLeavesVectorsInColumns) {
  // [[2, 1], [1, 2]]: eigenvalues 1 and 3 ascending; only the lower triangle
  // is read, so the upper entry may hold anything.
  double a[4] = {2, 99, 1, 2};
  double w[2] = {};
  ASSERT_EQ(qe_platform::LapackSymmetricEigen(true, 2, a, 2, w), 0);
  EXPECT_NEAR(w[0], 1.0, 1e-12);
  EXPECT_NEAR(w[1], 3.0, 1e-12);
  // Column 1 is the eigenvector of 3: (1, 1) / sqrt 2 up to sign.
  EXPECT_NEAR(std::fabs(a[1]), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(a[1], a[3], 1e-12);
  // Column 0 belongs to eigenvalue 1 and is (1, -1) / sqrt 2 up to sign, so its two entries
  // cancel.
  EXPECT_NEAR(a[0], -a[2], 1e-12);

  float af[4] = {4, 0, 0, 9};
  float wf[2] = {};
  ASSERT_EQ(qe_platform::LapackSymmetricEigen(false, 2, af, 2, wf), 0);
  EXPECT_EQ(wf[0], 4.0f);
  EXPECT_EQ(wf[1], 9.0f);
}

}  // namespace
