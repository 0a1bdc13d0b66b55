/*
 * Exercises the one-operand matrix operations: element maps, constants, conversions, whole-vector
 * tests and searches for extremes. Memoized calls take a slot or go through the ops wrappers, and
 * the tests watch node identity, reference counts and dependant counts to see when an entry is
 * shared, kept or dropped. Values are compared by bits where a signed zero matters. Outputs passed
 * by reference are preset to wrong or marker values, so that a call which writes nothing, or
 * writes before throwing, is noticed.
 */
#include "matrix/elementwise_unary.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/matrix_values.h"

namespace {

using qe_ns::IndexedValue;
using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;
using qe_test::VectorValues;

using UnaryTest = qe_test::MatrixSlotTest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// std::bit_cast needs source and target of equal size, hence the branch on sizeof. Float patterns
// are widened to 64 bits so that both element types return the same vector type.
template <class T>
std::vector<uint64_t> Bits(const std::vector<T>& v) {
  std::vector<uint64_t> bits;
  for (T x : v) {
    if constexpr (sizeof(T) == 4) {
      bits.push_back(std::bit_cast<uint32_t>(x));
    } else {
      bits.push_back(std::bit_cast<uint64_t>(x));
    }
  }
  return bits;
}

TEST_F(UnaryTest, RepeatedRequestsShareOneEntryThatLeavesWithItsOperand) {
  SharedMatrix x = Vector<float>({2, 4});
  SharedMatrix r1 = ops::Reciprocal<float>(x);
  SharedMatrix r2 = ops::Reciprocal<float>(x);
  EXPECT_EQ(r1.Node(), r2.Node());
  EXPECT_EQ(r1.Node()->RefCount(), 3u) << "the entry and two callers";
  EXPECT_EQ(VectorValues<float>(r1), (std::vector<float>{0.5f, 0.25f}));
  // The new vector has equal contents but another identity. Assigning it drops the last handle on
  // the old operand, whose entry then releases its reference: 3 becomes 2.
  x = Vector<float>({2, 4});
  EXPECT_EQ(r1.Node()->RefCount(), 2u) << "the entry left with the old operand";
  // r1 still keeps its node alive, so the new result cannot land on the same address by chance.
  EXPECT_NE(ops::Reciprocal<float>(x).Node(), r1.Node());
  // A result lands in the output handle, whatever it held before.
  SharedMatrix out = x;
  // At the call out and x name the same node. The result has to replace what the handle points to,
  // giving 2 * 2 and 4 * 4.
  cache::Square<float>(out, x, Slot());
  EXPECT_EQ(VectorValues<float>(out), (std::vector<float>{4, 16}));
}

TEST_F(UnaryTest, ConstantsAreKeyedByBitsAndStayInTheirTable) {
  // Zero and minus zero get separate entries because the key compares bits, yet the vector
  // requested with -0.0 is filled with +0.0, as the bit comparison below requires.
  SharedMatrix plus = ops::ConstantVector<double>(3, 0.0, Slot());
  SharedMatrix minus = ops::ConstantVector<double>(3, -0.0, Slot());
  EXPECT_NE(plus.Node(), minus.Node());
  EXPECT_EQ(Bits(VectorValues<double>(minus)), Bits(std::vector<double>{0.0, 0.0, 0.0}));
  // Length 0 is a valid request and yields an empty vector, not an exception.
  EXPECT_EQ(ops::ConstantVector<double>(0, 1.0, Slot()).Vector<double>().Size(), 0u);
  const qe_ns::SharedNode* node = plus.Node();
  // A constant has no operand whose release could drop its entry. After the caller lets go, the
  // entry's own reference keeps the node, and the next request finds it.
  plus.Reset();
  EXPECT_EQ(ops::ConstantVector<double>(3, 0.0, Slot()).Node(), node) << "the entry holds the constant";

  // A constant column is a matrix of n rows and one column, so elements are addressed as [row][0].
  // With n = 0 it has no rows.
  SharedMatrix column = ops::ConstantColumn<float>(4, 2.5f, Slot());
  EXPECT_EQ(column.Matrix<float>().Rows(), 4u);
  EXPECT_EQ(column.Matrix<float>().Cols(), 1u);
  EXPECT_EQ(qe_test::MatrixValues<float>(column), (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f}));
  EXPECT_EQ(ops::ConstantColumn<double>(0, 1.0, Slot()).Matrix<double>().Rows(), 0u);
  SharedMatrix nan = ops::ConstantColumn<double>(2, kNan, Slot());
  EXPECT_TRUE(std::isnan(nan.Matrix<double>()[1][0]));
  EXPECT_EQ(VectorValues<float>(ops::ScalarVector<float>(1.0f, Slot())), std::vector<float>{1.0f});
}

TEST_F(UnaryTest, ConversionsKeepValuesAndShapes) {
  SharedMatrix v = Vector<float>({0.1f, -3});
  // Widening is exact, so the expected value is the double equal to 0.1f and not the closer double
  // 0.1.
  EXPECT_EQ(VectorValues<double>(ops::ToDoubleVector(v)), (std::vector<double>{double{0.1f}, -3.0}));
  SharedMatrix m = Matrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
  SharedMatrix md = ops::ToDoubleMatrix(m);
  EXPECT_EQ(md.Matrix<double>().Rows(), 2u);
  EXPECT_EQ(qe_test::MatrixValues<double>(md), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  SharedMatrix row = ops::VectorAsRowMatrix<float>(Vector<float>({7, 8, 9}));
  EXPECT_EQ(row.Matrix<float>().Rows(), 1u);
  EXPECT_EQ(row.Matrix<float>().Cols(), 3u);
  EXPECT_EQ(qe_test::MatrixValues<float>(row), (std::vector<float>{7, 8, 9}));
  // An empty vector still makes one row, with zero columns: the row count does not depend on the
  // length.
  SharedMatrix empty_row = ops::VectorAsRowMatrix<float>(Vector<float>({}));
  EXPECT_EQ(empty_row.Matrix<float>().Rows(), 1u);
  EXPECT_EQ(empty_row.Matrix<float>().Cols(), 0u);
}

TEST_F(UnaryTest, ElementRulesAtTheirEdges) {
  // The two reciprocals differ at minus zero: ReciprocalOrInf gives +inf, while Reciprocal below
  // keeps the IEEE sign and gives -inf. Abs must clear the sign bit of -0.0 as well.
  EXPECT_EQ(Bits(VectorValues<double>(ops::ReciprocalOrInf<double>(Vector<double>({-0.0, 2})))),
            Bits(std::vector<double>{kInf, 0.5}));
  EXPECT_EQ(Bits(VectorValues<double>(ops::Reciprocal<double>(Vector<double>({-0.0})))),
            Bits(std::vector<double>{-kInf}));
  EXPECT_EQ(Bits(VectorValues<double>(ops::Abs<double>(Vector<double>({-0.0, -2, 3})))),
            Bits(std::vector<double>{0.0, 2, 3}));
  // Arguments outside the domain do not throw: log(0) is -inf, and log(-1) and sqrt(-1) are NaN.
  const std::vector<double> logs = VectorValues<double>(ops::Log<double>(Vector<double>({0, -1, 1})));
  EXPECT_EQ(logs[0], -kInf);
  EXPECT_TRUE(std::isnan(logs[1]));
  EXPECT_EQ(logs[2], 0.0);
  EXPECT_TRUE(std::isnan(VectorValues<double>(ops::Sqrt<double>(Vector<double>({-1})))[0]));
  EXPECT_EQ(ops::Square<double>(Vector<double>({})).Vector<double>().Size(), 0u);
  // Packed order 2 holds (0,0), (0,1), (1,1), so the roots 3 and 4 are expected at (0,1) and
  // (1,1). The root is taken element by element, not as a matrix square root.
  SharedMatrix packed = Packed<double>(2, {4, 9, 16});
  SharedMatrix root = ops::SqrtSymmetric<double>(packed);
  EXPECT_EQ(root.Packed<double>().Order(), 2u);
  EXPECT_EQ(root.Packed<double>().At(1, 1), 4.0);
  EXPECT_EQ(root.Packed<double>().At(0, 1), 3.0);
  EXPECT_EQ(ops::SqrtSymmetric<float>(Packed<float>(0, {})).Packed<float>().Order(), 0u);
}

// A float map is the double function of the widened element rounded once;
// the inputs are chosen so that a float-precision function would differ on
// some of them.
TEST_F(UnaryTest, FloatMapsRoundTheDoubleFunctionOnce) {
  std::vector<float> x;
  // The inputs run from 0.371 to about 1480 and are all positive, so each root and logarithm is
  // finite. The i % 7 term breaks up the even spacing.
  for (int i = 1; i <= 4000; ++i) x.push_back(static_cast<float>(i) * 0.37f + 1e-3f * static_cast<float>(i % 7));
  SharedMatrix v = Vector<float>(x);
  const std::vector<float> roots = VectorValues<float>(ops::Sqrt<float>(v));
  const std::vector<float> logs = VectorValues<float>(ops::Log<float>(v));
  for (size_t i = 0; i < x.size(); ++i) {
    // Bits are compared, so a difference in the last place fails, and ASSERT stops at the first
    // one instead of reporting thousands.
    ASSERT_EQ(std::bit_cast<uint32_t>(roots[i]),
              std::bit_cast<uint32_t>(static_cast<float>(std::sqrt(static_cast<double>(x[i])))));
    ASSERT_EQ(std::bit_cast<uint32_t>(logs[i]),
              std::bit_cast<uint32_t>(static_cast<float>(std::log(static_cast<double>(x[i])))));
  }
  SharedMatrix sq = ops::SquareDirect<float>(v);
  EXPECT_NE(sq.Node(), ops::SquareDirect<float>(v).Node()) << "a new node on every call";
  // The direct and the memoized form must produce equal values.
  EXPECT_EQ(VectorValues<float>(sq), VectorValues<float>(ops::Square<float>(v)));
}

struct TestCase {
  std::vector<double> x;
  double v;
  bool all_equal;
  bool all_greater;
};

TEST_F(UnaryTest, ElementTestsTable) {
  // An empty vector passes both tests. AllGreater fails only on an element that is <= v, so a NaN
  // element or a NaN v passes it: {NaN, 2} against 0 is true. AllEqual is false as soon as a NaN
  // takes part, and it treats -0.0 as equal to 0.0.
  const std::vector<TestCase> cases = {
      {{1, 1, 1}, 1, true, false},  {{}, 5, true, true},        {{kNan}, kNan, false, true},
      {{1, 2}, 0, false, true},     {{0, 2}, 0, false, false},  {{kNan, 2}, 0, false, true},
      {{2, 2}, kNan, false, true},  {{-0.0}, 0.0, true, false},
  };
  for (const TestCase& c : cases) {
    SharedMatrix x = Vector<double>(c.x);
    // Each output starts as the opposite of the expected answer, so a call that leaves it
    // unwritten fails.
    bool equal = !c.all_equal;
    bool greater = !c.all_greater;
    cache::AllEqual<double>(equal, x, c.v, Slot());
    cache::AllGreater<double>(greater, x, c.v, Slot());
    EXPECT_EQ(equal, c.all_equal) << "x[0] " << (c.x.empty() ? 0 : c.x[0]) << " v " << c.v;
    EXPECT_EQ(greater, c.all_greater) << "x[0] " << (c.x.empty() ? 0 : c.x[0]) << " v " << c.v;
  }
  bool equal = false;
  cache::AllEqual<float>(equal, Vector<float>({1, 1, 1}), 1.0f, Slot());
  EXPECT_TRUE(equal);
  // The test value is part of the key.
  SharedMatrix x = Vector<float>({1, 2});
  bool greater = false;
  // Against 0 both elements are greater. Against 1 the first is only equal, so the answer changes,
  // and x ends with one entry for each test value.
  cache::AllGreater<float>(greater, x, 0.0f, Slot());
  EXPECT_TRUE(greater);
  cache::AllGreater<float>(greater, x, 1.0f, Slot());
  EXPECT_FALSE(greater);
  EXPECT_EQ(x.Node()->DependantCount(), 2u);
}

// lo and hi are expected from MinMax, first_max from ArgMax. Each is written as index, then value.
struct ExtremeCase {
  std::vector<double> x;
  IndexedValue<double> lo, hi, first_max;
};

// Values are compared by bits, so a zero of the wrong sign would count as a different result.
bool Same(IndexedValue<double> a, IndexedValue<double> b) {
  return a.index == b.index && std::bit_cast<uint64_t>(a.value) == std::bit_cast<uint64_t>(b.value);
}

TEST_F(UnaryTest, ExtremeSearchesTable) {
  // The ties fix which index wins: {2, 2} has its minimum at index 1 but its maximum at index 0,
  // and {5, 3, 1, 1} has its minimum at 3. The other rows cover a single element, odd and even
  // lengths, and extremes at either end.
  const std::vector<ExtremeCase> cases = {
      {{2, 2}, {1, 2}, {0, 2}, {0, 2}},
      {{5, 3, 1, 1}, {3, 1}, {0, 5}, {0, 5}},
      {{4}, {0, 4}, {0, 4}, {0, 4}},
      {{1, 3, 3}, {0, 1}, {1, 3}, {1, 3}},
      {{3, 1, 2, 0, 9}, {3, 0}, {4, 9}, {4, 9}},
      {{1, 5, -2}, {2, -2}, {1, 5}, {1, 5}},
      {{7, 1, 9}, {1, 1}, {2, 9}, {2, 9}},
  };
  for (const ExtremeCase& c : cases) {
    SharedMatrix x = Vector<double>(c.x);
    IndexedValue<double> lo{}, hi{}, best{};
    cache::MinMax<double>(lo, hi, x, Slot());
    cache::ArgMax<double>(best, x, Slot());
    EXPECT_TRUE(Same(lo, c.lo)) << c.x.size() << " values: lo " << lo.index;
    EXPECT_TRUE(Same(hi, c.hi)) << c.x.size() << " values: hi " << hi.index;
    EXPECT_TRUE(Same(best, c.first_max)) << c.x.size() << " values: argmax " << best.index;
  }
  // ArgMin resolves ties the other way from MinMax: of the two ones it returns the first, at index
  // 1.
  const IndexedValue<float> min = qe_ns::ArgMin(Vector<float>({2, 1, 1}).Vector<float>());
  EXPECT_EQ(min.index, 1u);
  IndexedValue<float> max{};
  // 5 > NaN is false, so a NaN in front is not displaced and is returned with its index 0.
  cache::ArgMax<float>(max, Vector<float>({std::nanf(""), 5}), Slot());
  EXPECT_EQ(max.index, 0u);
  EXPECT_TRUE(std::isnan(max.value));
}

TEST_F(UnaryTest, SearchesOfAnEmptyVectorThrowAndStoreNothing) {
  SharedMatrix x = Vector<double>({});
  // Index 9 cannot come from an empty vector, so it marks the outputs as untouched.
  IndexedValue<double> lo{9, 9.0}, hi{9, 9.0};
  EXPECT_THROW(
      {
        try {
          cache::MinMax<double>(lo, hi, x, Slot());
        } catch (const std::invalid_argument& e) {
          // The message is checked here, then the exception is thrown on so that the enclosing
          // EXPECT_THROW still sees its type.
          EXPECT_STREQ(e.what(), "Empty");
          throw;
        }
      },
      std::invalid_argument);
  // This call also takes lo as its output, so the check of lo below covers both searches.
  EXPECT_THROW(cache::ArgMax<double>(lo, x, Slot()), std::invalid_argument);
  EXPECT_EQ(lo.index, 9u) << "the output is not written";
  EXPECT_EQ(x.Node()->DependantCount(), 0u) << "nothing stored";
  EXPECT_THROW(qe_ns::ArgMin(x.Vector<double>()), std::invalid_argument);
}

}  // namespace
