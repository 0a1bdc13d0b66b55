/*
 * Checks chains of reflections that map n values to n - k by removing the part that lies along k
 * given orthonormal columns. Build makes a chain from row pointers, or, given null rows and k = 1,
 * for the constant column. Apply shortens a vector, ApplyReverse lengthens it again, and
 * ApplySymmetric works on both sides of a symmetric matrix. The plain tests compare these with
 * long double references. The fixture tests go through the memoised operations and check which
 * entries live, which die with their operands, and that a failed allocation leaves nothing behind.
 */
#include "matrix/reflection_chain.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/allocation_counter.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::ReflectionChain;
using qe_ns::SharedMatrix;
namespace ops = qe_ns::SharedOps;
using qe_test::VectorValues;

using ChainTest = qe_test::MatrixSlotTest;

// n × k orthonormal columns (Gram-Schmidt in long double of uniform values),
// row-major; the last row of column 0 is forced negative and of column 1 to
// 0, so that both sign branches of the vector step run.
std::vector<double> OrthonormalColumns(uint32_t n, uint32_t k, uint64_t seed) {
  // Needs k <= n and independent columns, since a column that becomes zero would be divided by a
  // zero norm.
  std::vector<double> raw = qe_test::UniformMatrixValues<double>(size_t{n} * k, seed);
  std::vector<long double> q(raw.begin(), raw.end());
  // The 0.5 keeps the value away from zero. Nothing is subtracted from column 0 later and its norm
  // is positive, so its last value is still negative in the result.
  q[size_t{n - 1} * k + 0] = -std::fabs(static_cast<double>(q[size_t{n - 1} * k])) - 0.5L;
  if (k > 1) q[size_t{n - 1} * k + 1] = 0;
  for (uint32_t c = 0; c < k; ++c) {
    // Each dot product uses the column as already reduced by the earlier ones, which loses less
    // orthogonality than taking all dots from the original column. Columns p < c already have unit
    // length, so no division is needed here.
    for (uint32_t p = 0; p < c; ++p) {
      long double dot = 0;
      for (uint32_t r = 0; r < n; ++r) dot += q[size_t{r} * k + c] * q[size_t{r} * k + p];
      for (uint32_t r = 0; r < n; ++r) q[size_t{r} * k + c] -= dot * q[size_t{r} * k + p];
    }
    long double norm = 0;
    for (uint32_t r = 0; r < n; ++r) norm += q[size_t{r} * k + c] * q[size_t{r} * k + c];
    norm = std::sqrt(norm);
    for (uint32_t r = 0; r < n; ++r) q[size_t{r} * k + c] /= norm;
  }
  return std::vector<double>(q.begin(), q.end());
}

// The (n - k) × n matrix Q of a chain, column j = forward(e_j).
std::vector<std::vector<double>> ChainRows(ReflectionChain<double>& chain) {
  // The chain is applied to each unit vector in turn, so the matrix comes from the forward path
  // itself. It can therefore check the two-sided application against Apply, but not Apply itself.
  const uint32_t n = chain.inputSize;
  const uint32_t m = chain.outputSize;
  std::vector<std::vector<double>> q(m, std::vector<double>(n));
  std::vector<double> e(n), out(m);
  for (uint32_t j = 0; j < n; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[j] = 1;
    ReflectionChain<double>::Apply(chain, out.data(), e.data());
    for (uint32_t i = 0; i < m; ++i) q[i][j] = out[i];
  }
  return q;
}

TEST(ReflectionChain, UniformChainRemovesTheMeanAndKeepsTheRest) {
  for (uint32_t n : {2u, 3u, 10u, 257u}) {
    ReflectionChain<double> chain;
    // Null rows with k = 1 ask for the chain of the constant column. A return of 0 means success.
    ASSERT_EQ(ReflectionChain<double>::Build(chain, n, 1, nullptr), 0);
    EXPECT_EQ(chain.outputSize, n - 1);
    std::vector<double> ones(n, 1.0), out(n - 1);
    // A constant vector lies wholly along the removed direction, so nothing of it may remain.
    ReflectionChain<double>::Apply(chain, out.data(), ones.data());
    for (double v : out) EXPECT_NEAR(v, 0.0, 1e-14) << n;
    std::vector<double> x = qe_test::UniformMatrixValues<double>(n, n);
    ReflectionChain<double>::Apply(chain, out.data(), x.data());
    long double sum = 0, squares = 0, kept = 0;
    for (double v : x) {
      sum += v;
      squares += static_cast<long double>(v) * v;
    }
    for (double v : out) kept += static_cast<long double>(v) * v;
    // Reflections keep the length, so the output has the input's squared length less the removed
    // part, sum² / n. For x = (3, 1) that is 10 - 16 / 2 = 2.
    EXPECT_NEAR(static_cast<double>(kept), static_cast<double>(squares - sum * sum / n), 1e-12) << n;
  }
  // Size 1: nothing is left.
  ReflectionChain<float> one;
  // With one value and one removed direction the build still succeeds, and the output is empty.
  ASSERT_EQ(ReflectionChain<float>::Build(one, 1, 1, nullptr), 0);
  EXPECT_EQ(one.outputSize, 0u);
}

// The step's vector is v = (s u + e_last) / sqrt(1 + |u_last|) for a unit u, with s the sign of
// u_last and 0 counted as positive. Then v·v = 2, and H = I - v vᵀ is a reflection that needs no
// further factor. Matching the sign avoids cancellation in the last value.
TEST(ReflectionChain, VectorStepTakesTheSignOfTheLastValue) {
  struct Case {
    std::vector<double> u;
    double last;  // v's last value
    double sign;  // v[j] / u[j] * last
  };
  // For the first case v is (-0.6, 0, 1.8) / sqrt(1.8), whose squared length is 0.2 + 0 + 1.8 = 2.
  const Case cases[] = {
      {{0.6, 0.0, -0.8}, std::sqrt(1.8), -1},
      {{0.6, 0.8, 0.0}, 1.0, 1},
      {{0.0, 0.6, 0.8}, std::sqrt(1.8), 1},
  };
  for (const Case& k : cases) {
    qe_ns::VectorReflectionStep<double> step;
    ASSERT_TRUE(step.SetUp(k.u.data(), 3));
    EXPECT_EQ(step.capacity, 3u);
    EXPECT_DOUBLE_EQ(step.vector[2], k.last);
    // Multiplied out instead of divided by u, so that the zero values of u can be checked too.
    EXPECT_DOUBLE_EQ(step.vector[0] * k.last, k.sign * k.u[0]);
    EXPECT_DOUBLE_EQ(step.vector[1] * k.last, k.sign * k.u[1]);
    // H u = -e_last or +e_last: forward leaves zeros, reverse of them is 0.
    double out[3];
    // A step of size 3 gives two values. The third, along the removed direction, is not part of
    // the output.
    step.Forward(out, k.u.data());
    EXPECT_NEAR(out[0], 0.0, 1e-15);
    EXPECT_NEAR(out[1], 0.0, 1e-15);
  }
  // A smaller set-up reuses the vector.
  qe_ns::VectorReflectionStep<double> step;
  const double u3[3] = {0, 0, 1};
  const double u2[2] = {1, 0};
  ASSERT_TRUE(step.SetUp(u3, 3));
  // The pointer is kept to show that the smaller set-up neither frees nor replaces the storage.
  // Only size shrinks, and capacity remembers the 3.
  const double* kept = step.vector;
  ASSERT_TRUE(step.SetUp(u2, 2));
  EXPECT_EQ(step.vector, kept);
  EXPECT_EQ(step.size, 2u);
  EXPECT_EQ(step.capacity, 3u);
  double one[1];
  const double x[2] = {3, 4};
  // Here v = (1, 1) and v·x = 7, so x - 7v = (-4, -3). The first value is the output, and the -3
  // is the dropped part along u.
  step.Forward(one, x);  // m = 2 forwards to one value
  EXPECT_NEAR(one[0], -4.0, 1e-15);
}

// Forward then reverse is I - P, reverse then forward is I, against long
// double; the two-sided application is Q A Qᵀ.
TEST(ReflectionChain, ForwardReverseAndTwoSidedAgainstLongDouble) {
  const uint32_t n = 9, k = 3;
  const std::vector<double> cols = OrthonormalColumns(n, k, 5);
  std::vector<const double*> rows(n);
  // Build takes one pointer per row, so the row-major block is viewed as rows without a copy. The
  // block has to outlive the pointers.
  for (uint32_t r = 0; r < n; ++r) rows[r] = cols.data() + size_t{r} * k;
  ReflectionChain<double> chain;
  ASSERT_EQ(ReflectionChain<double>::Build(chain, n, k, rows.data()), 0);
  ASSERT_EQ(chain.outputSize, n - k);

  const std::vector<double> x = qe_test::UniformMatrixValues<double>(n, 6);
  std::vector<double> y(n - k), back(n);
  ReflectionChain<double>::Apply(chain, y.data(), x.data());
  ReflectionChain<double>::ApplyReverse(chain, back.data(), y.data());
  for (uint32_t r = 0; r < n; ++r) {
    // The reference for forward then reverse: x less its projection on each of the k columns.
    long double projected = x[r];
    for (uint32_t c = 0; c < k; ++c) {
      long double dot = 0;
      for (uint32_t s = 0; s < n; ++s) dot += static_cast<long double>(cols[size_t{s} * k + c]) * x[s];
      projected -= dot * cols[size_t{r} * k + c];
    }
    EXPECT_NEAR(back[r], static_cast<double>(projected), 1e-14) << r;
  }
  // The other order loses nothing, because the shorter vector has no part along the removed
  // columns.
  const std::vector<double> z = qe_test::UniformMatrixValues<double>(n - k, 7);
  std::vector<double> up(n), again(n - k);
  ReflectionChain<double>::ApplyReverse(chain, up.data(), z.data());
  ReflectionChain<double>::Apply(chain, again.data(), up.data());
  for (uint32_t i = 0; i < n - k; ++i) EXPECT_NEAR(again[i], z[i], 1e-14);

  // Two-sided on a random symmetric A.
  const std::vector<double> lower = qe_test::UniformMatrixValues<double>(n * (n + 1) / 2, 8);
  std::vector<std::vector<double>> a(n, std::vector<double>(n));
  std::vector<const double*> inRows(n);
  // Walks the packed lower triangle once. It records where each row starts and fills both halves
  // of a full matrix, which serves as the reference and as a copy of the input.
  for (uint32_t i = 0, at = 0; i < n; ++i) {
    inRows[i] = lower.data() + at;
    for (uint32_t j = 0; j <= i; ++j, ++at) a[i][j] = a[j][i] = lower[at];
  }
  std::vector<double> result((n - k) * (n - k + 1) / 2);
  std::vector<double*> outRows(n - k);
  // Row i starts at i (i + 1) / 2. The step increments i first and then adds it, so the starts run
  // 0, 1, 3, 6.
  for (uint32_t i = 0, at = 0; i < n - k; at += ++i) outRows[i] = result.data() + at;
  ReflectionChain<double>::ApplySymmetric(chain, outRows.data(), inRows.data());
  const std::vector<std::vector<double>> q = ChainRows(chain);
  for (uint32_t i = 0; i < n - k; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      long double expected = 0;
      for (uint32_t r = 0; r < n; ++r) {
        // Sums q[i][r] a[r][s] q[j][s] over the full matrix, in long double so that the rounding
        // of the reference stays small beside the tolerance.
        for (uint32_t s = 0; s < n; ++s) expected += static_cast<long double>(q[i][r]) * a[r][s] * q[j][s];
      }
      EXPECT_NEAR(outRows[i][j], static_cast<double>(expected), 1e-13) << i << "," << j;
    }
  }
  // The input rows are untouched.
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(inRows[i][0], a[i][0]);
}

// Two inputs with known answers. The rows of Q are orthonormal, so Q I Qᵀ is the identity of order
// n - 1, and Q x xᵀ Qᵀ is the outer product of the forwarded x.
TEST_F(ChainTest, TwoSidedOfIdentityAndOfAnOuterProduct) {
  const uint32_t n = 6;
  SharedMatrix chain = ops::ReflectionChainFromSize<double>(n, Slot());
  std::vector<double> identity, outer;
  const std::vector<double> x = {0.3, -1.2, 2.0, 0.7, -0.4, 1.1};
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      identity.push_back(i == j ? 1.0 : 0.0);
      outer.push_back(x[i] * x[j]);
    }
  }
  SharedMatrix eye = ops::ApplyReflectionChainSymmetric<double>(chain, Packed<double>(n, identity));
  ASSERT_EQ(eye.Packed<double>().Order(), n - 1);
  for (uint32_t i = 0; i < n - 1; ++i) {
    for (uint32_t j = 0; j <= i; ++j) EXPECT_NEAR(eye.Packed<double>().At(i, j), i == j ? 1.0 : 0.0, 1e-15);
  }
  SharedMatrix xv = Vector<double>(x);
  // Uses the one-sided application as the reference, which ties the two paths together.
  const std::vector<double> y = VectorValues<double>(ops::ApplyReflectionChain<double>(chain, xv));
  SharedMatrix yy = ops::ApplyReflectionChainSymmetric<double>(chain, Packed<double>(n, outer));
  for (uint32_t i = 0; i < n - 1; ++i) {
    for (uint32_t j = 0; j <= i; ++j) EXPECT_NEAR(yy.Packed<double>().At(i, j), y[i] * y[j], 1e-14);
  }
}

TEST_F(ChainTest, MemoisedChainsAndApplicationsShareTheirEntries) {
  SharedMatrix c1 = ops::ReflectionChainFromSize<float>(5, Slot());
  EXPECT_EQ(ops::ReflectionChainFromSize<float>(5, Slot()).Node(), c1.Node());
  // Kept as a bare address for comparison only, so it holds no reference that would keep the node
  // alive.
  const qe_ns::SharedNode* sizeChain = c1.Node();
  c1.Reset();
  EXPECT_EQ(ops::ReflectionChainFromSize<float>(5, Slot()).Node(), sizeChain) << "a size chain stays in the table";
  c1 = ops::ReflectionChainFromSize<float>(5, Slot());
  // A chain made from a size removes one direction, so it has a single step.
  EXPECT_EQ(c1.Get<ReflectionChain<float>>().stepCount, 1u);

  SharedMatrix x = Vector<float>({1, 2, 3, 4, 5});
  SharedMatrix y = ops::ApplyReflectionChain<float>(c1, x);
  EXPECT_EQ(ops::ApplyReflectionChain<float>(c1, x).Node(), y.Node());
  EXPECT_EQ(VectorValues<float>(ops::ApplyReflectionChainDirect<float>(c1, x)), VectorValues<float>(y));
  // The direct form gives equal values in a node of its own and does not return the memoised one.
  EXPECT_NE(ops::ApplyReflectionChainDirect<float>(c1, x).Node(), y.Node());
  const uint32_t links = c1.Node()->DependantCount();
  // Assigning a new vector drops the last handle to the old one. The values are equal, but entries
  // go by node, so the old result leaves the table and only y still holds it.
  x = Vector<float>({1, 2, 3, 4, 5});
  EXPECT_EQ(y.Node()->RefCount(), 1u) << "the entry left with the vector";
  EXPECT_EQ(c1.Node()->DependantCount(), links - 1) << "the chain stays";
  EXPECT_THROW(ops::ApplyReflectionChain<float>(c1, Vector<float>({1, 2})), std::invalid_argument);

  // A data chain leaves with its matrix and takes its applications along.
  const std::vector<double> cols = OrthonormalColumns(7, 2, 9);
  SharedMatrix data = Matrix<double>(7, 2, cols);
  SharedMatrix chain = ops::ReflectionChainFromData<double>(data);
  EXPECT_EQ(ops::ReflectionChainFromData<double>(data).Node(), chain.Node());
  EXPECT_EQ(chain.Get<ReflectionChain<double>>().outputSize, 5u);
  SharedMatrix v = Vector<double>(qe_test::UniformMatrixValues<double>(7, 10));
  SharedMatrix forward = ops::ApplyReflectionChain<double>(chain, v);
  SharedMatrix reverse = ops::ApplyReflectionChainReverse<double>(chain, forward);
  EXPECT_EQ(reverse.Vector<double>().Size(), 7u);
  // The reversed vector has no part along the removed columns, so forwarding it again returns the
  // same five values.
  SharedMatrix again = ops::ApplyReflectionChain<double>(chain, reverse);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_NEAR(again.Vector<double>()[i], forward.Vector<double>()[i], 1e-14);
  // Both handles have to go. Without the matrix the table gives up the chain, but the chain's own
  // handle would still keep it and its applications alive.
  data.Reset();
  chain.Reset();
  EXPECT_EQ(forward.Node()->RefCount(), 1u) << "the chain's death erased its applications";
  EXPECT_EQ(v.Node()->DependantCount(), 0u);

  // k = n: every value goes.
  SharedMatrix whole = ops::ReflectionChainFromSize<double>(1, Slot());
  EXPECT_EQ(ops::ApplyReflectionChain<double>(whole, Vector<double>({4})).Vector<double>().Size(), 0u);
}

TEST_F(ChainTest, FailedBuildReturnsTwoAndCachesNothing) {
  // Every allocation of the chain below has its own size: the tail block
  // (k (2n - k + 1) / 2 = 9 doubles) and the step object.
  const uint32_t n = 5, k = 2;
  const std::vector<double> cols = OrthonormalColumns(n, k, 3);
  std::vector<const double*> rows(n);
  for (uint32_t r = 0; r < n; ++r) rows[r] = cols.data() + size_t{r} * k;

  ReflectionChain<double> chain;
  // Makes the allocation of the tail block fail by its size. The call with zeros below switches
  // this off again, which has to happen before anything else is built.
  qe_test::FailNothrowAllocationsOnThisThread(9 * sizeof(double), 1);
  EXPECT_EQ(ReflectionChain<double>::Build(chain, n, k, rows.data()), 2);
  qe_test::FailNothrowAllocationsOnThisThread(0, 0);
  // The steps are made before the tail block, so both exist when the block fails.
  EXPECT_NE(chain.steps[1], nullptr) << "the steps made so far are kept";
  EXPECT_EQ(chain.tailRows, nullptr);
  // The caller need not clear a half-built chain, because Build accepts the same object again.
  ASSERT_EQ(ReflectionChain<double>::Build(chain, n, k, rows.data()), 0) << "a rebuild starts afresh";

  SharedMatrix data = Matrix<double>(n, k, cols);
  // Fails once at the tail block and once at a step object. Through the memoised operation the
  // failure becomes bad_alloc, and the matrix gets no dependant.
  for (size_t bytes : {9 * sizeof(double), sizeof(qe_ns::VectorReflectionStep<double>)}) {
    qe_test::FailNothrowAllocationsOnThisThread(bytes, 1);
    try {
      ops::ReflectionChainFromData<double>(data);
      ADD_FAILURE() << "no throw for " << bytes;
    } catch (const std::bad_alloc& e) {
      EXPECT_STREQ(e.what(), "bad allocation");
    }
    qe_test::FailNothrowAllocationsOnThisThread(0, 0);
    EXPECT_EQ(data.Node()->DependantCount(), 0u) << "no partial chain is cached";
  }
  // Size chains use another step type, so the failure is aimed at its size.
  qe_test::FailNothrowAllocationsOnThisThread(sizeof(qe_ns::UniformReflectionStep<double>), 1);
  EXPECT_THROW(ops::ReflectionChainFromSize<double>(n, Slot()), std::bad_alloc);
  qe_test::FailNothrowAllocationsOnThisThread(0, 0);

  // Asked again, both build completely and work.
  SharedMatrix built = ops::ReflectionChainFromData<double>(data);
  EXPECT_NE(built.Get<ReflectionChain<double>>().tailRows, nullptr);
  // A chain of this size that had stayed in the table after the failure would be returned here.
  // The zeros for a constant vector show a complete one.
  SharedMatrix sized = ops::ReflectionChainFromSize<double>(n, Slot());
  SharedMatrix ones = Vector<double>(std::vector<double>(n, 1.0));
  for (double v : VectorValues<double>(ops::ApplyReflectionChain<double>(sized, ones))) EXPECT_NEAR(v, 0.0, 1e-15);
}

}  // namespace
