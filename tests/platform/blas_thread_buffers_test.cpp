/*
 * Compares eigendecompositions and symmetric products that work in per-thread buffers with the
 * library's plain calls, bit for bit. A formula builds the matrix, the wrapper and LAPACKE each
 * decompose a copy, and the results are compared as raw bytes. Two counters, of buffer requests
 * and of mappings, show which path was taken and whether memory is given back; the tests read them
 * beforehand and judge the change.
 */
#include "platform/blas_thread_buffers.h"

#include <cblas.h>
#include <lapacke.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/blas.h"

namespace {

// A symmetric row-major matrix of order n with well separated eigenvalues.
template <class T>
std::vector<T> TestMatrix(int n) {
  std::vector<T> a(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const int d = i > j ? i - j : j - i;
      // The entry depends on the distance from the diagonal alone, which makes the matrix
      // symmetric; the diagonal itself grows with i. Entry (0, 1) is 1 / 2 = 0.5, entry (1, 1) is
      // 1 + 0.37 = 1.37.
      a[static_cast<size_t>(i) * n + j] = static_cast<T>(1.0 / (1.0 + d) + (i == j ? 0.37 * i : 0.0));
    }
  }
  return a;
}

template <class T>
struct Decomposition {
  std::vector<T> vectors;
  std::vector<T> values;
  // The sizes are compared first because memcmp would otherwise read past the end of a shorter
  // vector. Comparing bytes is stricter than ==: 0.0 and -0.0 count as different.
  bool operator==(const Decomposition& o) const {
    return vectors.size() == o.vectors.size() && values.size() == o.values.size() &&
           std::memcmp(vectors.data(), o.vectors.data(), vectors.size() * sizeof(T)) == 0 &&
           std::memcmp(values.data(), o.values.data(), values.size() * sizeof(T)) == 0;
  }
};

// The library's own call, every buffer from its table.
Decomposition<double> LibraryDecomposition(const std::vector<double>& a, int n) {
  // LAPACK works in place: vectors starts as a copy of a and ends up holding the eigenvectors, so
  // the caller's matrix stays usable for the next run.
  Decomposition<double> d{a, std::vector<double>(static_cast<size_t>(n))};
  EXPECT_EQ(LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'V', 'L', n, d.vectors.data(), n, d.values.data()), 0);
  return d;
}
Decomposition<float> LibraryDecomposition(const std::vector<float>& a, int n) {
  Decomposition<float> d{a, std::vector<float>(static_cast<size_t>(n))};
  EXPECT_EQ(LAPACKE_ssyev(LAPACK_ROW_MAJOR, 'V', 'L', n, d.vectors.data(), n, d.values.data()), 0);
  return d;
}

template <class T>
Decomposition<T> WrappedDecomposition(const std::vector<T>& a, int n) {
  // Takes the same in-place steps as LibraryDecomposition, also on the lower triangle and with
  // eigenvectors, so the two results can be compared byte for byte.
  Decomposition<T> d{a, std::vector<T>(static_cast<size_t>(n))};
  EXPECT_EQ(qe_platform::LapackSymmetricEigen(true, n, d.vectors.data(), n, d.values.data()), 0);
  return d;
}

TEST(BlasThreadBuffers, DecompositionsTakeThreadBuffersAndKeepTheLibrarysBits) {
  qe_platform::ConfigureBlasForWorkerPool();
  // Order 15 runs the unblocked reduction (a ?symv per column); order 99 the
  // blocked one, whose level-3 driver lays its packed blocks into the buffer.
  const std::vector<double> a15 = TestMatrix<double>(15);
  const std::vector<float> a99 = TestMatrix<float>(99);
  const std::vector<double> a99d = TestMatrix<double>(99);

  unsigned long before = qe_platform::BlasThreadBufferRequests();
  EXPECT_TRUE(WrappedDecomposition(a15, 15) == LibraryDecomposition(a15, 15));
  // Order 15 takes 14 reduction steps. The last reflector has length one, for which LAPACK sets a
  // zero factor and skips the product, which leaves 13.
  EXPECT_GE(qe_platform::BlasThreadBufferRequests() - before, 13u);

  // The counter is read again so that the requests of order 15 cannot satisfy the check for order
  // 99.
  before = qe_platform::BlasThreadBufferRequests();
  EXPECT_TRUE(WrappedDecomposition(a99, 99) == LibraryDecomposition(a99, 99));
  EXPECT_TRUE(WrappedDecomposition(a99d, 99) == LibraryDecomposition(a99d, 99));
  EXPECT_GT(qe_platform::BlasThreadBufferRequests(), before);
}

TEST(BlasThreadBuffers, OnlyRequestsInsideAScopeTakeThreadBuffers) {
  const std::vector<double> a = TestMatrix<double>(8);
  const std::vector<double> x(8, 1.0);
  std::vector<double> outside(8, 0.0);
  std::vector<double> inside(8, 0.0);
  const unsigned long before = qe_platform::BlasThreadBufferRequests();
  cblas_dsymv(CblasRowMajor, CblasLower, 8, 1.0, a.data(), 8, x.data(), 1, 0.0, outside.data(), 1);
  EXPECT_EQ(qe_platform::BlasThreadBufferRequests(), before);
  {
    const qe_platform::BlasThreadBufferScope scope;
    {
      // The inner scope ends before the product. The outer one must still hold then, so leaving a
      // nested scope may not switch the thread buffers off.
      const qe_platform::BlasThreadBufferScope nested;
    }
    cblas_dsymv(CblasRowMajor, CblasLower, 8, 1.0, a.data(), 8, x.data(), 1, 0.0, inside.data(), 1);
  }
  EXPECT_EQ(qe_platform::BlasThreadBufferRequests(), before + 1);
  EXPECT_EQ(std::memcmp(inside.data(), outside.data(), 8 * sizeof(double)), 0);
  // The scope has ended: the library's table again.
  cblas_dsymv(CblasRowMajor, CblasLower, 8, 1.0, a.data(), 8, x.data(), 1, 0.0, inside.data(), 1);
  EXPECT_EQ(qe_platform::BlasThreadBufferRequests(), before + 1);
}

TEST(BlasThreadBuffers, ThreadsDecomposeAtOnceAndGiveTheirBuffersBackWhenTheyEnd) {
  qe_platform::ConfigureBlasForWorkerPool();
  const std::vector<double> a = TestMatrix<double>(15);
  const Decomposition<double> expected = LibraryDecomposition(a, 15);
  const int mappingsBefore = qe_platform::BlasThreadBufferMappings();
  constexpr int kThreads = 8;
  // Each thread writes only its own slot, and the main thread reads the slots after the joins, so
  // no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<unsigned long> requests(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        if (!(WrappedDecomposition(a, 15) == expected)) ++mismatches[static_cast<size_t>(t)];
      }
      requests[static_cast<size_t>(t)] = qe_platform::BlasThreadBufferRequests();
      // Read while the thread is still running and must hold a buffer, so the count has to lie
      // above the starting value. A miss is added to the same tally as wrong results.
      if (qe_platform::BlasThreadBufferMappings() <= mappingsBefore) ++mismatches[static_cast<size_t>(t)];
    });
  }
  // The last check on the mappings depends on these joins: buffers go back when a thread ends, so
  // an earlier reading could still include them.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
    EXPECT_GE(requests[static_cast<size_t>(t)], 200u * 13u) << "thread " << t;
  }
  EXPECT_EQ(qe_platform::BlasThreadBufferMappings(), mappingsBefore);
}

}  // namespace
