/*
 * Tests the whitening of a trend's design matrix, from the adapter that supplies the trend terms
 * to the saved state. A WhiteningState is constructed on a slot with an adapter, WhitenByEigen
 * fills it from coordinates and optional weights, and the results are read back from its public
 * fields. The return code tells a usable basis from too few points or a degenerate design. Saving
 * works in two passes, first for the size and then for the bytes, and reading needs a state made
 * with an adapter beforehand.
 */
#include "models/ebk/fit/whitening.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/data_grid_adapter.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::DataGridAdapterFor;
using qe_ns::SharedMatrix;
using qe_ns::WhiteningState;

class WhiteningTest : public qe_test::MatrixSlotTest {};

// Forms the product of the transposed matrix with itself entry by entry and compares it with the
// identity. Summing in long double keeps the rounding of the check well below that of the basis.
template <class T>
void ExpectOrthonormalColumns(const SharedMatrix& q, double tolerance) {
  const auto& m = q.Matrix<T>();
  for (uint32_t a = 0; a < m.Cols(); ++a) {
    for (uint32_t b = 0; b < m.Cols(); ++b) {
      long double s = 0.0L;
      for (uint32_t i = 0; i < m.Rows(); ++i) s += static_cast<long double>(m[i][a]) * m[i][b];
      EXPECT_NEAR(static_cast<double>(s), a == b ? 1.0 : 0.0, tolerance) << a << "," << b;
    }
  }
}

TEST_F(WhiteningTest, AdaptersReportTheirTerms) {
  struct Case {
    int32_t id;
    uint32_t d;
    uint32_t terms;
    bool constant;
  };
  // The counts follow from d: the linear trend has 1 + d terms, and the quadratic (d + 1)(d + 2) /
  // 2, so 6 for d = 2 and 10 for d = 3.
  for (const Case& c : {Case{1, 2, 1, true}, Case{3, 2, 3, false}, Case{3, 3, 4, false}, Case{6, 2, 6, false},
                        Case{6, 3, 10, false}}) {
    const auto* f = DataGridAdapterFor<float>(c.id, c.d);
    const auto* d = DataGridAdapterFor<double>(c.id, c.d);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(f->TermCount(), c.terms);
    EXPECT_EQ(d->TermCount(), c.terms);
    EXPECT_EQ(f->IsConstantOnly(), c.constant);
    EXPECT_EQ(f->Centres(), !c.constant);
    EXPECT_EQ(d->Scales(), !c.constant);
    EXPECT_EQ(f->DataTypeId(), c.id);
  }
  EXPECT_EQ(DataGridAdapterFor<float>(2, 2), nullptr);
}

TEST_F(WhiteningTest, ConstantTrendWithoutWeightsIsEmpty) {
  WhiteningState<float> s(Slot(), DataGridAdapterFor<float>(1, 2));
  const SharedMatrix x = Matrix<float>(2, 2, {0, 0, 1, 1});
  ASSERT_EQ(qe_ns::WhitenByEigen<float>(s, x, SharedMatrix(), 1000.0f), 0);
  // Success without a matrix: code 0 comes with W empty, so code must look at `empty` before it
  // uses W. Rank and terms are still 1.
  EXPECT_EQ(s.empty, 1);
  EXPECT_EQ(s.built, 0);
  EXPECT_EQ(s.rank, 1u);
  EXPECT_EQ(s.terms, 1u);
  EXPECT_TRUE(s.W.Empty());
}

TEST_F(WhiteningTest, LinearTrendOnThreePointsIsOrthonormal) {
  WhiteningState<float> s(Slot(), DataGridAdapterFor<float>(3, 2));
  const SharedMatrix x = Matrix<float>(3, 2, {0, 0, 1, 0, 0, 1});
  ASSERT_EQ(qe_ns::WhitenByEigen<float>(s, x, SharedMatrix(), 1000.0f), 0);
  EXPECT_EQ(s.rank, 3u);
  EXPECT_EQ(s.W.Matrix<float>().Rows(), 3u);
  EXPECT_EQ(s.W.Matrix<float>().Cols(), 3u);
  // The centre stays at the origin and the scale at 1 although the points' mean is (1/3, 1/3); the
  // quadratic test below gets the mean instead.
  EXPECT_EQ(qe_test::VectorValues<float>(s.centre), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(s.scale, 1.0f);
  ExpectOrthonormalColumns<float>(s.basis, 1e-5);
}

TEST_F(WhiteningTest, TooFewPointsAndPointsOnALine) {
  WhiteningState<float> two(Slot(), DataGridAdapterFor<float>(3, 2));
  // Two points cannot determine three terms, which has a code of its own, 6.
  EXPECT_EQ(qe_ns::WhitenByEigen<float>(two, Matrix<float>(2, 2, {0, 0, 1, 1}), SharedMatrix(), 1000.0f), 6);
  WhiteningState<float> line(Slot(), DataGridAdapterFor<float>(3, 2));
  // On the line y = x the two coordinate columns are equal, so the three terms have rank 2 only.
  const SharedMatrix x = Matrix<float>(4, 2, {0, 0, 1, 1, 2, 2, 3, 3});
  EXPECT_EQ(qe_ns::WhitenByEigen<float>(line, x, SharedMatrix(), 1000.0f), 206);
  EXPECT_EQ(line.rank, 0u);
  EXPECT_EQ(line.basis.Matrix<float>().Cols(), 3u);  // the design stays
}

TEST_F(WhiteningTest, NonFiniteEigenvaluesAreDegenerateNotANaNBasis) {
  // Row weights that overflow the float Gram matrix: whatever the library
  // makes of it, never a basis with code 0.
  WhiteningState<float> s(Slot(), DataGridAdapterFor<float>(3, 2));
  const SharedMatrix x = Matrix<float>(4, 2, {0, 0, 1, 0, 0, 1, 1, 1});
  // 1e30 fits in a float, but its square, 1e60, lies far above the largest float, about 3.4e38.
  const SharedMatrix w = Vector<float>({1e30f, 1.0f, 1.0f, 1.0f});
  EXPECT_EQ(qe_ns::WhitenByEigen<float>(s, x, w, 1000.0f), 206);
  EXPECT_EQ(s.rank, 0u);
}

TEST_F(WhiteningTest, WeightedQuadraticDoubleTrendAndSaveLoad) {
  WhiteningState<double> s(Slot(), DataGridAdapterFor<double>(6, 2));
  std::vector<double> xy;
  std::vector<double> w;
  for (int i = 0; i < 12; ++i) {
    // The two angles advance at different steps on purpose: with one common step the points would
    // lie on an ellipse, and the six quadratic terms would be linearly dependent.
    xy.push_back(100.0 + 3.0 * std::cos(i * 0.9));
    xy.push_back(-40.0 + 2.0 * std::sin(i * 1.7));
    w.push_back(0.5 + 0.1 * i);
  }
  const SharedMatrix x = Matrix<double>(12, 2, xy);
  ASSERT_EQ(qe_ns::WhitenByEigen<double>(s, x, Vector<double>(w), 1000.0), 0);
  ExpectOrthonormalColumns<double>(s.basis, 1e-10);
  const std::vector<double> c = qe_test::VectorValues<double>(s.centre);
  double mx = 0.0;
  double my = 0.0;
  for (int i = 0; i < 12; ++i) {
    mx += xy[2 * i] / 12.0;
    my += xy[2 * i + 1] / 12.0;
  }
  // The centre is the plain mean, even though the row weights run from 0.5 to 1.6.
  EXPECT_NEAR(c[0], mx, 1e-12);
  EXPECT_NEAR(c[1], my, 1e-12);
  double ss = 0.0;
  for (int i = 0; i < 12; ++i) ss += (xy[2 * i] - mx) * (xy[2 * i] - mx) + (xy[2 * i + 1] - my) * (xy[2 * i + 1] - my);
  // 24 is 12 points times 2 coordinates, so the scale is one over the root mean square deviation,
  // and scaled coordinates have a mean square of 1.
  EXPECT_NEAR(s.scale, std::sqrt(24.0 / ss), 1e-12);

  uint32_t size = 0;
  // Mode 1 with no cursor reports the number of bytes; the same mode with a cursor writes them,
  // and mode 2 reads.
  ASSERT_EQ(s.SaveLoad(nullptr, &size, 1), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor out(bytes.data(), bytes.size());
  ASSERT_EQ(s.SaveLoad(&out, nullptr, 1), 0);
  WhiteningState<double> back(Slot(), DataGridAdapterFor<double>(6, 2));
  auto in = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(back.SaveLoad(&in, nullptr, 2), 0);
  // The basis is not part of the stream. A state read back has W, centre, scale, rank and terms,
  // and reports itself as not built.
  EXPECT_EQ(back.built, 0);
  EXPECT_TRUE(back.basis.Empty());
  EXPECT_EQ(back.rank, 6u);
  EXPECT_EQ(back.terms, 6u);
  EXPECT_EQ(back.scale, s.scale);
  EXPECT_EQ(qe_test::VectorValues<double>(back.centre), c);
  EXPECT_EQ(qe_test::MatrixValues<double>(back.W), qe_test::MatrixValues<double>(s.W));
  // A truncated block is refused.
  auto shortIn = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size() - 3);
  WhiteningState<double> cut(Slot(), DataGridAdapterFor<double>(6, 2));
  EXPECT_EQ(cut.SaveLoad(&shortIn, nullptr, 2), 29);

  WhiteningState<double> empty(Slot(), DataGridAdapterFor<double>(1, 2));
  ASSERT_EQ(qe_ns::WhitenByEigen<double>(empty, x, SharedMatrix(), 1000.0), 0);
  size = 0;
  ASSERT_EQ(empty.SaveLoad(nullptr, &size, 1), 0);
  // An empty state has no matrices to store, so one byte is enough.
  EXPECT_EQ(size, 1u);
}

}  // namespace
