/*
 * Exercises the two-operand and operand-with-scalar matrix operations, in the memoized form that
 * stores its result under a key and in the Direct form that builds a new node per call. Small
 * literal operands go in, and the tests read back values, bit patterns, node identities and
 * dependant counts. Node equality shows whether an entry was reused, while the dependant count on
 * an operand shows how many entries currently hang on it. The key tests pin the hash of a key and
 * then show which properties of operands and parameters separate two entries.
 */
#include "matrix/elementwise_binary.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/key_hash.h"
#include "runtime/process_values.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::MakeKey;
using qe_ns::OperandField;
using qe_ns::Param;
using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;
using qe_test::MatrixValues;
using qe_test::VectorValues;

using BinaryTest = qe_test::MatrixSlotTest;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Comparing bit patterns lets an expected NaN match a result NaN and keeps -0.0 apart from 0.0,
// neither of which == on doubles does.
std::vector<uint64_t> Bits(const std::vector<double>& v) {
  std::vector<uint64_t> bits;
  for (double x : v) bits.push_back(std::bit_cast<uint64_t>(x));
  return bits;
}

// Another exception type is not caught here and fails the calling test on its own, so both the
// type and the exact message are pinned.
void ExpectWrongSizes(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Wrong sizes");
  }
}

// Scale<double>'s key is (identity, c): the low identity word, then c's low
// and high words; ScalarMinus<double>'s is (c, identity).
TEST(BinaryKeys, GoldenHashesOnBothPaths) {
  struct Golden {
    uint32_t hash;
    qe_ns::MemoKey<OperandField, qe_ns::DoubleField> key;
  };
  const std::vector<Golden> scale = {
      {0xF04134F8u, MakeKey(OperandField{1}, Param(0.5))},
      {0x6718A5EAu, MakeKey(OperandField{1}, Param(-0.0))},
  };
  // The same 0.5 and identity 1 in the opposite field order hash to 0x67B9CBFB instead of
  // 0xF04134F8, so field order is part of the key.
  const auto minus = MakeKey(Param(0.5), OperandField{1});
  for (const Golden& g : scale) EXPECT_EQ(g.key.Hash(qe_ns::KeyHashPath::kTable), g.hash);
  EXPECT_EQ(minus.Hash(qe_ns::KeyHashPath::kTable), 0x67B9CBFBu);
  // The hardware path runs only where the CPU reports SSE4.2. It must reproduce the table path's
  // values, so that a key hashes alike on both kinds of machine.
  if (qe_ns::CpuSse42Flag()) {
    for (const Golden& g : scale) EXPECT_EQ(g.key.Hash(qe_ns::KeyHashPath::kHardware), g.hash);
    EXPECT_EQ(minus.Hash(qe_ns::KeyHashPath::kHardware), 0x67B9CBFBu);
  }
}

// 0.2 * 0.3 is formed in double and then rounded to 0x3D75C28F. Rounding the operands to float
// first gives 0x3D75C290, one step higher, so these inputs tell the two orders apart.
TEST_F(BinaryTest, ToFloatFormsRoundTheDoubleProductOnce) {
  SharedMatrix x = Vector<double>({0.2});
  const float memo = VectorValues<float>(ops::ScaleToFloat(x, 0.3))[0];
  const float direct = VectorValues<float>(ops::ScaleToFloatDirect(x, 0.3))[0];
  EXPECT_EQ(std::bit_cast<uint32_t>(memo), 0x3D75C28Fu);
  EXPECT_EQ(std::bit_cast<uint32_t>(direct), 0x3D75C28Fu);
  EXPECT_EQ(std::bit_cast<uint32_t>(0.2f * 0.3f), 0x3D75C290u) << "the float product lies above";
  SharedMatrix m = Matrix<double>(1, 2, {0.2, 1});
  EXPECT_EQ(std::bit_cast<uint32_t>(MatrixValues<float>(ops::ScaleMatrixToFloat(m, 0.3))[0]), 0x3D75C28Fu);
  // The widened 0.1f is not the double 0.1, so the expectation starts from the float and
  // multiplies in double.
  EXPECT_EQ(VectorValues<double>(ops::ScaleToDouble(Vector<float>({0.1f}), 3.0)),
            std::vector<double>{double{0.1f} * 3.0});
}

TEST_F(BinaryTest, ElementRulesTable) {
  struct Case {
    const char* name;
    SharedMatrix result;
    std::vector<double> expected;
  };
  // One element for each branch of the positive part: negative, zero, positive and NaN.
  SharedMatrix x = Vector<double>({-2, 0, 3, kNan});
  // In the divide row 0/0 is expected to be +inf, where plain IEEE division gives NaN. With c =
  // NaN the elements -2 and 0 still give 0, so the sign test is on x and not on the product, while
  // a NaN element stays NaN. Inverse linear gives 1 / (1 + 1) = 0.5 and, for -1, 1 / 0 = +inf.
  const std::vector<Case> cases = {
      {"divide", ops::DivideElements<double>(Vector<double>({1, -1, 0, 1}), Vector<double>({0, -0.0, 0, 2})),
       {kInf, kInf, kInf, 0.5}},
      {"positive part c=1", ops::ScaledPositivePart<double>(x, 1.0), {0, 0, 3, kNan}},
      {"positive part c=2", ops::ScaledPositivePart<double>(x, 2.0), {0, 0, 6, kNan}},
      {"positive part c=nan", ops::ScaledPositivePart<double>(x, kNan), {0, 0, kNan, kNan}},
      {"subtract scalar", ops::SubtractScalar<double>(Vector<double>({3, 5}), 1.0), {2, 4}},
      {"scalar minus", ops::ScalarMinus<double>(Vector<double>({3, 5}), 1.0), {-2, -4}},
      {"add", ops::Add<double>(Vector<double>({1, 2}), Vector<double>({10, 20})), {11, 22}},
      {"multiply", ops::MultiplyElements<double>(Vector<double>({1, 2}), Vector<double>({10, 20})), {10, 40}},
      {"inverse linear", ops::InverseLinearDirect<double>(Vector<double>({1, -1}), 1.0), {0.5, kInf}},
      {"empty", ops::Scale<double>(Vector<double>({}), 2.0), {}},
  };
  // The bit comparison also requires the zeros of the positive part to be +0.0.
  for (const Case& c : cases) EXPECT_EQ(Bits(VectorValues<double>(c.result)), Bits(c.expected)) << c.name;

  // With c = 1 the sums are 4, 0 and -1, so the results are 1 / 2, +inf and the NaN of a negative
  // root.
  const std::vector<float> inv_sqrt =
      VectorValues<float>(ops::InverseSqrtLinearDirect<float>(Vector<float>({3, -1, -2}), 1.0f));
  EXPECT_EQ(inv_sqrt[0], 0.5f);
  EXPECT_EQ(inv_sqrt[1], std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(inv_sqrt[2]));
  EXPECT_EQ(VectorValues<float>(ops::AddScalar<float>(Vector<float>({1, 2}), 0.5f)),
            (std::vector<float>{1.5f, 2.5f}));
  // The packed values of order 2 stand for (0,0), (0,1), (1,1), so element (0,1) is 2 + 20, and
  // (1,1) of the scaled matrix below is 3 * 2.
  SharedMatrix sum = ops::AddSymmetric<double>(Packed<double>(2, {1, 2, 3}), Packed<double>(2, {10, 20, 30}));
  EXPECT_EQ(sum.Packed<double>().At(0, 1), 22.0);
  SharedMatrix scaled = ops::ScaleSymmetric<float>(Packed<float>(2, {1, 2, 3}), 2.0f);
  EXPECT_EQ(scaled.Packed<float>().At(1, 1), 6.0f);
}

TEST_F(BinaryTest, RowAndColumnForms) {
  SharedMatrix m = Matrix<double>(2, 3, {1, 2, 3, 4, 5, 6});
  // The vector needs one element per column, here three. It is taken from each row in turn, so the
  // second row gives 4-1, 5-2, 6-3.
  ExpectWrongSizes([&] { ops::SubtractRowVector<double>(m, Vector<double>({1, 2})); });
  EXPECT_EQ(MatrixValues<double>(ops::SubtractRowVector<double>(m, Vector<double>({1, 2, 3}))),
            (std::vector<double>{0, 0, 0, 3, 3, 3}));
  qe_ns::AlignedMatrix<float> rows;
  SharedMatrix mf = Matrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
  // Here the vector holds one factor per row: element (1,2) is 6 * 2 and (0,2) is 3 * 1. Three
  // factors for two rows are refused.
  qe_ns::ScaleRows(rows, Vector<float>({1, 2}).Vector<float>(), mf.Matrix<float>());
  EXPECT_EQ(rows[1][2], 12.0f);
  EXPECT_EQ(rows[0][2], 3.0f);
  EXPECT_THROW(qe_ns::ScaleRows(rows, Vector<float>({1, 2, 3}).Vector<float>(), mf.Matrix<float>()),
               std::invalid_argument);
  // One factor per column this time: the second row becomes 4*1, 5*2, 6*3.
  EXPECT_EQ(MatrixValues<float>(ops::ScaleColumnsDirect<float>(mf, Vector<float>({1, 2, 3}))),
            (std::vector<float>{1, 4, 9, 4, 10, 18}));
}

TEST_F(BinaryTest, AMismatchThrowsAndStoresNothing) {
  SharedMatrix a = Vector<double>({1, 2, 3});
  SharedMatrix b = Vector<double>({1, 2, 3, 4});
  // The output starts as a second handle on a, so any write before the size check would show as a
  // changed node.
  SharedMatrix out = a;
  ExpectWrongSizes([&] { cache::Subtract<double>(out, a, b, Slot()); });
  EXPECT_EQ(out.Node(), a.Node()) << "the output keeps what it held";
  EXPECT_EQ(a.Node()->DependantCount(), 0u);
  EXPECT_EQ(b.Node()->DependantCount(), 0u);
  ExpectWrongSizes([&] { ops::MultiplyElementsDirect<double>(a, b); });
  SharedMatrix c = Vector<double>({1, 1, 1});
  // A valid request after the failed one raises the count from 0 to exactly 1, so the failure left
  // no entry behind.
  EXPECT_EQ(VectorValues<double>(ops::Subtract<double>(a, c)), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(a.Node()->DependantCount(), 1u);
}

TEST_F(BinaryTest, KeysAreIdentitiesInOrderAndParameterBits) {
  SharedMatrix a = Vector<double>({1, 2});
  SharedMatrix b = Vector<double>({3, 4});
  // Addition is commutative, but the key is not normalised: swapped operands get a second entry
  // holding equal values.
  SharedMatrix ab = ops::Add<double>(a, b);
  EXPECT_EQ(ops::Add<double>(a, b).Node(), ab.Node());
  SharedMatrix ba = ops::Add<double>(b, a);
  EXPECT_NE(ba.Node(), ab.Node());
  EXPECT_EQ(VectorValues<double>(ba), VectorValues<double>(ab));

  SharedMatrix aa = ops::Add<double>(a, a);
  EXPECT_EQ(a.Node()->DependantCount(), 4u) << "(a, b), (b, a) and twice (a, a)";
  const qe_ns::SharedNode* aa_node = aa.Node();
  aa.Reset();
  // This drops the last handle on a. The callers still hold ab and ba, yet b's count falls to
  // zero, since it follows the entries and not the result handles.
  a.Reset();
  EXPECT_EQ(b.Node()->DependantCount(), 0u) << "every entry of a left with it";
  (void)aa_node;

  SharedMatrix x = Vector<double>({1, 2});
  // The two zeros compare equal as numbers but give results of different sign, so the key has to
  // compare parameter bits.
  EXPECT_NE(ops::Scale<double>(x, 0.0).Node(), ops::Scale<double>(x, -0.0).Node());
  EXPECT_EQ(Bits(VectorValues<double>(ops::Scale<double>(x, -0.0))), Bits({-0.0, -0.0}));
  // The same content in place: a hit, since the key is the identity.
  SharedMatrix scaled = ops::Scale<double>(x, 2.0);
  // Writing through the handle keeps the node, so the entry computed from 1 and 2 is still the one
  // returned.
  x.Vector<double>()[0] = 100;
  EXPECT_EQ(ops::Scale<double>(x, 2.0).Node(), scaled.Node());
  // Both temporaries live until the comparison ends, so the two addresses cannot be one reused
  // allocation.
  EXPECT_NE(ops::ScaleDirect<double>(x, 2.0).Node(), ops::ScaleDirect<double>(x, 2.0).Node());
}

}  // namespace
