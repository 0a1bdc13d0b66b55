/*
 * Checks the reductions, column sums and symmetric products for exact values, for the order in
 * which they add, for refused sizes and for how their results are memoised. The cache functions
 * write to an output argument and keep an entry in the slot, while the ops functions return a
 * value or a new shared matrix. Most inputs are small integers, whose sums are exact, so results
 * are compared with equality and not with a tolerance. The dependant count of an operand's node
 * shows how many entries hang on it.
 */
#include "matrix/reductions.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;
using qe_test::VectorValues;

using ReductionTest = qe_test::MatrixSlotTest;

// One float accumulator in index order: [1e8, 1, -1e8, 1] sums to 1, where a
// pairwise sum ((1e8 + 1) + (-1e8 + 1)) gives 0.
TEST_F(ReductionTest, SumsKeepOneAccumulatorInIndexOrder) {
  // Starts at a value that is not the answer, so the check also proves that the output is written.
  float s = -1;
  // Floats near 1e8 are 8 apart, so 1e8 + 1 stays 1e8, adding -1e8 gives 0, and the last 1
  // survives.
  cache::Sum<float>(s, Vector<float>({1e8f, 1, -1e8f, 1}), Slot());
  EXPECT_EQ(s, 1.0f);
  EXPECT_EQ((1e8f + 1.0f) + (-1e8f + 1.0f), 0.0f);

  // This is 2^24 + 1 ones. From 2^24 on, floats are 2 apart, and 2^24 + 1 is a tie that rounds
  // back to 2^24. A double still counts exactly here.
  const std::vector<float> ones(16777217, 1.0f);
  cache::Sum<float>(s, Vector<float>(ones), Slot());
  EXPECT_EQ(s, 16777216.0f) << "the float accumulator stops at 2^24";
  const std::vector<double> ones_d(16777217, 1.0);
  EXPECT_EQ(ops::Sum<double>(Vector<double>(ones_d)), 16777217.0);
}

TEST_F(ReductionTest, ValuesTable) {
  // Packed values are the lower triangle row by row, so this is A00 = 1, A10 = 2, A11 = 3.
  SharedMatrix a = Packed<double>(2, {1, 2, 3});
  struct Case {
    const char* name;
    double value;
    double expected;
  };
  // The outputs for empty input start at -1, so a 0 in the table must have been stored by the
  // call.
  double frob = 0, wss = 0, triple = 0, dot = 0, norm = 0, frob_m = 0, sum_empty = -1, frob_empty = -1;
  float trace_empty = -1, frob_f_empty = -1, sum_f_empty = -1, trace = 0;
  cache::SquaredFrobeniusSymmetric<double>(frob, a, Slot());
  cache::WeightedSquareSum<double>(wss, Vector<double>({1, 2}), Vector<double>({3, 4}), Slot());
  cache::TripleDot<double>(triple, Vector<double>({1, 2}), Vector<double>({3, 4}), Vector<double>({5, 6}), Slot());
  cache::Dot<double>(dot, Vector<double>({1, 2}), Vector<double>({3, 4}), Slot());
  cache::SquaredNorm<double>(norm, Vector<double>({3, 4}), Slot());
  cache::SquaredFrobenius<double>(frob_m, Matrix<double>(2, 2, {1, 2, 3, 4}), Slot());
  cache::Sum<double>(sum_empty, Vector<double>({}), Slot());
  cache::SquaredFrobenius<double>(frob_empty, Matrix<double>(0, 3, {}), Slot());
  cache::Trace<float>(trace_empty, Packed<float>(0, {}), Slot());
  cache::Trace<float>(trace, Packed<float>(2, {1, 2, 3}), Slot());
  cache::SquaredFrobeniusSymmetric<float>(frob_f_empty, Packed<float>(0, {}), Slot());
  cache::Sum<float>(sum_f_empty, Vector<float>({}), Slot());
  // An off-diagonal value counts twice in the symmetric norm: 1 + 2 * 4 + 9 = 18. The weighted sum
  // squares its first operand: 1 * 3 + 4 * 4 = 19.
  const std::vector<Case> cases = {
      {"frobenius symmetric [[1,2],[2,3]]", frob, 18},
      {"weighted square sum", wss, 19},
      {"triple dot", triple, 63},
      {"dot", dot, 11},
      {"squared norm", norm, 25},
      {"squared frobenius", frob_m, 30},
      {"empty sum", sum_empty, 0},
      {"frobenius 0 x 3", frob_empty, 0},
      {"trace order 0", trace_empty, 0},
      {"trace", trace, 4},
      {"frobenius symmetric order 0", frob_f_empty, 0},
      {"empty float sum", sum_f_empty, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.name;

  EXPECT_EQ(VectorValues<double>(ops::MultiplySymmetricVector<double>(a, Vector<double>({1, 1}))),
            (std::vector<double>{3, 5}));
  // Without rows there is still one sum per column, each 0.
  EXPECT_EQ(VectorValues<double>(ops::ColumnSums<double>(Matrix<double>(0, 3, {}))), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(VectorValues<float>(ops::ColumnSums<float>(Matrix<float>(2, 2, {1, 2, 3, 4}))),
            (std::vector<float>{4, 6}));
  EXPECT_EQ(VectorValues<double>(ops::ColumnSumsDirect<double>(Matrix<double>(2, 2, {1, 2, 3, 4}))),
            (std::vector<double>{4, 6}));
  // The mean of nothing is NaN and does not throw.
  EXPECT_TRUE(std::isnan(VectorValues<float>(ops::MeanDirect<float>(Vector<float>({})))[0]));
  EXPECT_EQ(VectorValues<float>(ops::MeanDirect<float>(Vector<float>({1, 2, 6}))), std::vector<float>{3});
  // Products of rows: (1,2)·(3,4) = 11 and (3,4)·(3,4) = 25.
  SharedMatrix gram = ops::RowGramMatrixDirect<float>(Matrix<float>(2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(gram.Packed<float>().At(1, 0), 11.0f);
  EXPECT_EQ(gram.Packed<float>().At(1, 1), 25.0f);
}

// y[i] is written at row i, then the later rows add x[r] A[r][i] in order:
// the order shows in the last bits of a sum that cancels.
TEST_F(ReductionTest, SymmetricProductFollowsTheRowOrder) {
  // Near 1e16 doubles are 2 apart, so a 1 added to 1e16 is lost. In this order y0 is 0, whereas
  // cancelling the two large terms first would give 1.
  const std::vector<double> lower = {1e16, 1, 1, -1e16, 1, 1};  // order 3
  SharedMatrix a = Packed<double>(3, lower);
  SharedMatrix x = Vector<double>({1, 1, 1});
  const std::vector<double> y = VectorValues<double>(ops::MultiplySymmetricVector<double>(a, x));
  // y0 = A00 x0 (row 0), + x1 A10, + x2 A20.
  EXPECT_EQ(y[0], ((1e16 * 1.0) + 1.0 * 1.0) + 1.0 * -1e16);
  EXPECT_EQ(y[1], (1.0 * 1.0 + 1.0 * 1.0) + 1.0 * 1.0);
  // The off-diagonal part of a row is summed from 0 by itself and then added to the diagonal term.
  // Both ones are lost this way, which leaves -1e16, while adding them together first would give
  // -1e16 + 2.
  EXPECT_EQ(y[2], 1.0 * 1.0 + ((0.0 + 1.0 * -1e16) + 1.0 * 1.0));
}

TEST_F(ReductionTest, SizeRefusalsStoreNothing) {
  SharedMatrix a = Vector<double>({1, 2});
  SharedMatrix b = Vector<double>({1, 2, 3});
  double out = 7;
  // Caught by hand to check the message as well as the type. ADD_FAILURE is reached only if
  // nothing is thrown.
  try {
    cache::Dot<double>(out, a, b, Slot());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Wrong sizes");
  }
  EXPECT_THROW(cache::TripleDot<double>(out, a, a, b, Slot()), std::invalid_argument);
  EXPECT_THROW(cache::WeightedSquareSum<double>(out, a, b, Slot()), std::invalid_argument);
  EXPECT_EQ(out, 7.0) << "the output is not written";
  // A refused call leaves no entry linked to its operands either.
  EXPECT_EQ(a.Node()->DependantCount(), 0u);
  try {
    ops::MultiplySymmetricVector<double>(Packed<double>(2, {1, 2, 3}), b);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Wrong size");
  }
}

TEST_F(ReductionTest, ScalarEntriesAreKeyedByOperandOrder) {
  SharedMatrix a = Vector<double>({1, 2});
  SharedMatrix b = Vector<double>({3, 4});
  double d = 0;
  cache::Dot<double>(d, a, b, Slot());
  cache::Dot<double>(d, a, b, Slot());
  EXPECT_EQ(a.Node()->DependantCount(), 1u) << "computed once";
  // The key is the identity: a change in place is not seen.
  a.Vector<double>()[0] = 100;
  // Still 1 * 3 + 2 * 4 = 11, read from the entry made before the change.
  cache::Dot<double>(d, a, b, Slot());
  EXPECT_EQ(d, 11.0);
  // The exchanged operands form another key, so this is computed now and sees the change: 3 * 100
  // + 4 * 2 = 308.
  cache::Dot<double>(d, b, a, Slot());
  EXPECT_EQ(d, 308.0);
  EXPECT_EQ(b.Node()->DependantCount(), 2u);
  // Drops the last handle to a. Both entries name a, so both go and unlink themselves from b,
  // which is still alive.
  a.Reset();
  EXPECT_EQ(b.Node()->DependantCount(), 0u) << "both entries left with a";
}

}  // namespace
