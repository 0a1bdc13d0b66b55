/*
 * Checks trend rows, projection onto the plane perpendicular to a reference, and direct squared
 * distances, using small inputs whose results can be worked out by hand. Operations on shared
 * handles are also tested for caching by comparing result nodes: equal inputs give the same node
 * for trend rows and the float projection, but a new one for direct distances. The double
 * projection is called on plain containers and has no node to compare.
 */
#include "matrix/trend_operations.h"

#include <cfloat>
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
using qe_test::MatrixValues;
using qe_test::VectorValues;

using TrendTest = qe_test::MatrixSlotTest;

TEST_F(TrendTest, TrendRowsTable) {
  // The centre may be longer than the point: the 99 has no matching coordinate and must not affect
  // the result.
  SharedMatrix c2 = Vector<double>({1, 2, 99});
  SharedMatrix c3 = Vector<float>({1, 1, 1});
  struct Case {
    const char* name;
    std::vector<double> got;
    std::vector<double> expected;
  };
  // These are 1.5 and 2, each coordinate less its centre, times the scale. The quadratic terms
  // follow as 2.25, 3 and 4, all exact in binary, so the table can be compared with ==.
  const double l0 = (4 - 1) * 0.5, l1 = (6 - 2) * 0.5;
  // The scaled coordinates are 2, 4 and 8. The products follow row by row over the upper triangle:
  // 4, 8, 16, then 16, 32, then 64.
  const std::vector<float> quad3 =
      VectorValues<float>(ops::QuadraticTrendRow<float>(Vector<float>({2, 3, 5}), c3, 2.0f));
  const std::vector<Case> cases = {
      {"linear", VectorValues<double>(ops::LinearTrendRow<double>(Vector<double>({4, 6}), c2, 0.5)), {1, l0, l1}},
      {"quadratic d=2", VectorValues<double>(ops::QuadraticTrendRow<double>(Vector<double>({4, 6}), c2, 0.5)),
       {1, l0, l1, l0 * l0, l0 * l1, l1 * l1}},
      {"at the centre", VectorValues<double>(ops::QuadraticTrendRow<double>(Vector<double>({1, 2}), c2, 0.5)),
       {1, 0, 0, 0, 0, 0}},
      {"quadratic d=3", std::vector<double>(quad3.begin(), quad3.end()),
       {1, 2, 4, 8, 4, 8, 16, 16, 32, 64}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  SharedMatrix rows = ops::QuadraticTrendRows<double>(Matrix<double>(2, 2, {4, 6, 1, 2}), c2, 0.5);
  EXPECT_EQ(rows.Matrix<double>().Cols(), 6u);
  EXPECT_EQ(MatrixValues<double>(rows),
            (std::vector<double>{1, l0, l1, l0 * l0, l0 * l1, l1 * l1, 1, 0, 0, 0, 0, 0}));
  // No rows still gives the full width: a constant and three linear terms.
  SharedMatrix none = ops::LinearTrendRows<float>(Matrix<float>(0, 3, {}), c3, 1.0f);
  EXPECT_EQ(none.Matrix<float>().Rows(), 0u);
  EXPECT_EQ(none.Matrix<float>().Cols(), 4u);
  // The scale's bits are part of the key.
  SharedMatrix x = Vector<double>({4, 6});
  EXPECT_EQ(ops::LinearTrendRow<double>(x, c2, 0.5).Node(), ops::LinearTrendRow<double>(x, c2, 0.5).Node());
  EXPECT_NE(ops::LinearTrendRow<double>(x, c2, 0.5).Node(), ops::LinearTrendRow<double>(x, c2, 0.25).Node());
}

TEST_F(TrendTest, FloatProjectionRemovesTheReferenceComponent) {
  SharedMatrix r = Vector<float>({0, 0, 2});
  SharedMatrix p = Matrix<float>(2, 3, {0, 0, 5, 3, 4, 0});
  SharedMatrix out;
  EXPECT_TRUE(cache::ProjectToTangentPlane(out, p, r, 1.0f, Slot()));
  // The reference points along the third axis, so (0, 0, 5) loses everything and (3, 4, 0) is
  // already in the plane. The result keeps all three columns.
  EXPECT_EQ(MatrixValues<float>(out), (std::vector<float>{0, 0, 0, 3, 4, 0}));
  SharedMatrix again;
  EXPECT_TRUE(cache::ProjectToTangentPlane(again, p, r, 1.0f, Slot()));
  EXPECT_EQ(again.Node(), out.Node());
  // A direction scaled to nothing is refused, and the refusal is kept.
  SharedMatrix refused = out;
  EXPECT_FALSE(cache::ProjectToTangentPlane(refused, p, Vector<float>({0, 0, 0}), 1.0f, Slot()));
  EXPECT_TRUE(refused.Empty());
  // The reference is not zero here, but its scaled length of 2e-30 is refused as well.
  EXPECT_FALSE(cache::ProjectToTangentPlane(refused, p, r, 1e-30f, Slot()));
}

TEST_F(TrendTest, DoubleProjectionKeepsDistancesFromTheReference) {
  qe_ns::AlignedMatrix<double> out;
  SharedMatrix r = Vector<double>({1, 2, 3});
  SharedMatrix p = Matrix<double>(3, 3, {1, 2, 3, 4, 6, 3, 1, 2, 10});
  ASSERT_TRUE(qe_ns::ProjectToTangentPlane(out, p.Matrix<double>(), r.Vector<double>(), 1.0));
  // Three coordinates become two, expressed in axes of the plane itself.
  EXPECT_EQ(out.Cols(), 2u);
  EXPECT_EQ(out[0][0], 0.0);
  EXPECT_EQ(out[0][1], 0.0);
  // Less the reference, the rows are (3, 4, 0) and (0, 0, 7), of lengths 5 and 7. The whole
  // distance is kept, not just its part within the plane; hypot leaves the direction in the plane
  // open.
  EXPECT_NEAR(std::hypot(out[1][0], out[1][1]), 5.0, 1e-12);
  EXPECT_NEAR(std::hypot(out[2][0], out[2][1]), 7.0, 1e-12);
  // u2 exactly 0 takes the positive branch: a = 1.
  SharedMatrix flat = Vector<double>({1, 0, 0});
  ASSERT_TRUE(qe_ns::ProjectToTangentPlane(out, Matrix<double>(1, 3, {1, 3, 0}).Matrix<double>(),
                                           flat.Vector<double>(), 1.0));
  EXPECT_NEAR(std::hypot(out[0][0], out[0][1]), 3.0, 1e-12);
  qe_ns::AlignedMatrix<double> untouched;
  EXPECT_FALSE(qe_ns::ProjectToTangentPlane(untouched, p.Matrix<double>(), Vector<double>({0, 0, 0}).Vector<double>(),
                                            1.0));
  EXPECT_EQ(untouched.Rows(), 0u);
}

TEST_F(TrendTest, DirectSquaredDistancesMakeANewNodeEachCall) {
  SharedMatrix m = Matrix<double>(2, 2, {0, 0, 3, 4});
  SharedMatrix q = Vector<double>({0, 0});
  SharedMatrix a = ops::SquaredDistancesDirect<double>(m, q);
  EXPECT_EQ(VectorValues<double>(a), (std::vector<double>{0, 25}));
  // The first result is still held by a, so its address cannot be reused and different pointers do
  // mean a new node.
  EXPECT_NE(ops::SquaredDistancesDirect<double>(m, q).Node(), a.Node());
  EXPECT_THROW(ops::SquaredDistancesDirect<double>(m, Vector<double>({1})), std::invalid_argument);
}

}  // namespace
