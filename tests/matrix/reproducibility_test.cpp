// Results of the engine are reused across calls, contexts and processes
// (memo tables, spilled states), so they must not depend on which nodes,
// which slot, how many threads or which process computed them: equal inputs
// give equal bits.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/dense_kernels.h"
#include "matrix/dense_operations.h"
#include "platform/blas.h"
#include "runtime/md5.h"
#include "support/child_process.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;

// Folds results into one MD5 over their raw bytes, in the order they are added. A short text can
// be compared between threads and also passed through the output of another process.
class Digest {
 public:
  template <class T>
  void Add(const T* values, uint64_t count) {
    // An empty result adds nothing, and its pointer is not handed to Update.
    if (count != 0) md5_.Update(values, count * sizeof(T));
  }
  template <class T>
  void AddVector(const SharedMatrix& v) { Add(v.Vector<T>().Data(), v.Vector<T>().Size()); }
  template <class T>
  void AddMatrix(const SharedMatrix& m) { Add(m.Matrix<T>().Values(), m.Matrix<T>().ElementCount()); }
  // Finishes the MD5 state, so call it once, after the last Add.
  std::string Hex() {
    uint8_t digest[qe_ns::Md5Context::kDigestSize];
    md5_.Final(digest);
    static const char* kDigits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
      // High half first, so the byte 0xaf becomes "af".
      text += kDigits[b >> 4];
      text += kDigits[b & 15];
    }
    return text;
  }

 private:
  qe_ns::Md5Context md5_;
};

// Every operation of the engine on operands made afresh in the slot, with the
// memoised ones asked twice.
std::string WorkloadDigest(qe_ns::ContextSlot& slot) {
  const uint32_t n = 120;
  const uint32_t k = 37;
  // Eigenvalues 1 to 120, all positive and 1 apart. The solve below needs a positive matrix, and
  // distinct eigenvalues fix each eigenvector up to its sign.
  std::vector<long double> spectrum(n);
  for (uint32_t i = 0; i < n; ++i) spectrum[i] = 1.0L + i;
  SharedMatrix s = qe_test::MakePacked<float>(slot, n, qe_test::SymmetricWithSpectrum<float>(spectrum, 1));
  SharedMatrix sd = qe_test::MakePacked<double>(slot, n, qe_test::SymmetricWithSpectrum<double>(spectrum, 2));
  SharedMatrix a = qe_test::MakeMatrix<float>(slot, n, k, qe_test::UniformMatrixValues<float>(n * k, 3));
  SharedMatrix ad = qe_test::MakeMatrix<double>(slot, n, k, qe_test::UniformMatrixValues<double>(n * k, 4));
  SharedMatrix b = qe_test::MakeVector<float>(slot, qe_test::UniformMatrixValues<float>(n, 5));
  SharedMatrix bd = qe_test::MakeVector<double>(slot, qe_test::UniformMatrixValues<double>(n, 6));

  Digest digest;
  for (int round = 0; round < 2; ++round) {
    SharedMatrix v, w, vd, wd;
    cache::SymmetricEigen<float>(v, w, s, slot);
    cache::SymmetricEigen<double>(vd, wd, sd, slot);
    digest.AddMatrix<float>(v);
    digest.AddVector<float>(w);
    digest.AddMatrix<double>(vd);
    digest.AddVector<double>(wd);
    // The flags mark a transposed operand. With a of 120 × 37, this product is 37 × 37 and the
    // next one is 120 × 120.
    digest.AddMatrix<float>(ops::MultiplyMatrices<float>(a, 1, a, 0, 0.5f));
    digest.AddMatrix<float>(ops::MultiplyMatrices<float>(a, 0, a, 1, 1.0f));
    digest.AddMatrix<double>(ops::MultiplyMatrices<double>(ad, 0, ad, 1, 1.0));
    digest.AddVector<float>(ops::MultiplyMatrixVector<float>(a, 1, b, 1.0f));
    digest.AddVector<double>(ops::MultiplyMatrixVector<double>(ad, 1, bd, 1.0));
    // Same operands through the direct form, next to the memoised product above.
    digest.AddVector<double>(ops::MultiplyMatrixVectorDirect<double>(ad, 1, bd, 2.0));
  }
  SharedMatrix x;
  // Starts at 0, so the check for 1 shows that the solver reported success itself.
  uint8_t ok = 0;
  ops::SolveSymmetricPositive<float>(x, ok, s, b, 1000.0f);
  EXPECT_EQ(ok, 1);
  digest.AddVector<float>(x);
  // These kernels write to plain matrices and take no slot, so they run once, outside the rounds.
  qe_ns::PackedSymmetricMatrix<float> g, rg;
  qe_ns::GramMatrix(g, a.Matrix<float>());
  qe_ns::RowGramMatrix(rg, a.Matrix<float>());
  digest.Add(g.Values(), g.ElementCount());
  digest.Add(rg.Values(), rg.ElementCount());
  qe_ns::PackedSymmetricMatrix<double> gd;
  qe_ns::GramMatrix(gd, ad.Matrix<double>());
  digest.Add(gd.Values(), gd.ElementCount());
  return digest.Hex();
}

// Computed once per process, in a slot that is gone afterwards. The initialisation of the static
// is thread-safe.
std::string Baseline() {
  static const std::string digest = [] {
    qe_ns::ContextSlotHolder holder;
    return WorkloadDigest(holder.Slot());
  }();
  return digest;
}

TEST(Reproducibility, FreshNodesAndWarmContextsGiveTheSameBits) {
  qe_ns::ContextSlotHolder holder;
  const std::string first = WorkloadDigest(holder.Slot());
  EXPECT_EQ(first, Baseline());
  // Warm the slot: grown tables, entries of other values still alive.
  std::vector<SharedMatrix> kept;
  // Every matrix has its own seed, and products and operands are both kept, so their entries stay
  // in the tables during the second workload.
  for (int i = 0; i < 200; ++i) {
    SharedMatrix m = qe_test::MakeMatrix<float>(holder.Slot(), 4, 4, qe_test::UniformMatrixValues<float>(16, 100 + i));
    kept.push_back(ops::MultiplyMatrices<float>(m, 0, m, 1, 1.0f));
    kept.push_back(m);
  }
  EXPECT_EQ(WorkloadDigest(holder.Slot()), first);
}

TEST(Reproducibility, SixteenThreadsGiveTheBitsOfOne) {
  // Taken before the threads start, so the reference does not run beside them.
  const std::string expected = Baseline();
  std::vector<std::string> digests(16);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < digests.size(); ++t) {
    // The index is captured by value, because the loop changes t while the threads run. Each
    // thread writes only its own string.
    threads.emplace_back([&digests, t] {
      qe_ns::ContextSlotHolder holder;
      digests[t] = WorkloadDigest(holder.Slot());
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& d : digests) EXPECT_EQ(d, expected);
  // A BLAS that splits work over several threads may add in another order and change the last
  // bits, so the count has to stay 1.
  EXPECT_EQ(qe_platform::BlasThreadCount(), 1);
}

// Prints the digest of a fresh process, where every slot is cold.
TEST(Reproducibility, DISABLED_PrintDigest) {
  std::printf("digest=%s\n", Baseline().c_str());
  EXPECT_EQ(qe_platform::BlasThreadCount(), 1);
}

TEST(Reproducibility, AnotherProcessGivesTheSameBits) {
  // Starts this same binary through the Linux /proc link. The filter names only the printing test,
  // so the child does not start children of its own.
  const qe_test::CommandResult result = qe_test::RunCommand(
      "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=Reproducibility.DISABLED_PrintDigest"});
  // Stops here if the child failed, because its output would then explain more than a missing
  // digest.
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("digest=" + Baseline()), std::string::npos) << result.output;
}

}  // namespace
