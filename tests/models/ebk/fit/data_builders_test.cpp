/*
 * Checks the data containers an empirical Bayesian fit works on: a base object of points and
 * values, the copies derived from it, a serialised vector block and the model records. The derived
 * copies all start from one small fixture, and each test checks which fields travel, which are
 * reset and which are computed afresh. Node identity is compared where storage must be shared
 * rather than duplicated, and failures are checked through the integer codes the functions return.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/model_records.h"
#include "support/hex_bytes.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EBK_DataBase;
using qe_ns::SharedMatrix;
using qe_test::VectorValues;

class EbkDataBaseTest : public qe_test::MatrixSlotTest {
 protected:
  // Three (x, y) rows with values that are powers of two, so the reciprocals and their product are
  // exact in float and can be compared with EXPECT_EQ. The replicate fields are non-zero so that a
  // reset can be told from a copy.
  void SetUp() override {
    src.coordinates = Matrix<float>(3, 2, {0, 0, 1, 0, 0, 1});
    src.values = Vector<float>({1.0f, 2.0f, 4.0f});
    src.replicateCount = 5;
    src.replicateSumOfSquares = 2.5f;
  }
  EBK_DataBase<float> src;
};

TEST_F(EbkDataBaseTest, NewObjectIsEmpty) {
  EBK_DataBase<float> d;
  EXPECT_TRUE(d.coordinates.Empty() && d.values.Empty() && d.residuals.Empty() && d.varianceFactors.Empty());
  EXPECT_EQ(d.parent, nullptr);
  EXPECT_EQ(d.replicateCount, 0u);
  EXPECT_EQ(d.replicateSumOfSquares, 0.0f);
  EXPECT_EQ(d.jacobian.exponent, 0);
  EXPECT_EQ(d.jacobian.mantissa, 0.0f);
  EXPECT_TRUE(d.GetInverseSqrtVector().Empty());
}

TEST_F(EbkDataBaseTest, ScaledValuesDivideByRootVarianceFactors) {
  EBK_DataBase<float> d;
  d.values = Vector<float>({2.0f, 3.0f});
  // With no variance factors the result is the very node of values, not an equal copy.
  EXPECT_EQ(d.ScaledValues().Node(), d.values.Node());
  d.varianceFactors = Vector<float>({4.0f, 1.0f});
  // Element by element: 2 / sqrt(4) = 1 and 3 / sqrt(1) = 3.
  EXPECT_EQ(VectorValues<float>(d.ScaledValues()), (std::vector<float>{1.0f, 3.0f}));
  // A simulated copy carries residuals, no values: nothing to scale.
  EBK_DataBase<float> copy;
  EBK_DataBase<float>::CopyFrom(copy, d);
  EXPECT_TRUE(copy.ScaledValues().Empty());
}

TEST_F(EbkDataBaseTest, CopyKeepsReplicateCountOnly) {
  EBK_DataBase<float> copy;
  EBK_DataBase<float>::CopyFrom(copy, src);
  EXPECT_EQ(copy.parent, &src);
  EXPECT_EQ(copy.coordinates.Node(), src.coordinates.Node());
  EXPECT_EQ(copy.replicateCount, 5u);
  // The count of 5 travels but the sum of squares, 2.5 in the source, starts again from zero.
  EXPECT_EQ(copy.replicateSumOfSquares, 0.0f);
  EXPECT_TRUE(copy.values.Empty());
}

TEST_F(EbkDataBaseTest, LogCopyHasJacobianOfReciprocals) {
  EBK_DataBase<float> log;
  ASSERT_EQ(EBK_DataBase<float>::FromLogValues(log, src), 0);
  const std::vector<float> v = VectorValues<float>(log.values);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], static_cast<float>(std::log(2.0)));
  EXPECT_EQ(v[2], static_cast<float>(std::log(4.0)));
  // The derivative of log x is 1/x, so the product is 1 * 1/2 * 1/4 = 1/8, held as 0.5 * 2^-2.
  EXPECT_EQ(log.jacobian.exponent, -2);
  EXPECT_EQ(log.jacobian.mantissa, 0.5f);
  EXPECT_EQ(log.replicateCount, 0u);
  src.values = Vector<float>({1.0f, 0.0f, 4.0f});
  EBK_DataBase<float> bad;
  // Zero has no finite logarithm; one such value makes the whole copy fail with 33.
  EXPECT_EQ(EBK_DataBase<float>::FromLogValues(bad, src), 33);
}

TEST_F(EbkDataBaseTest, PointVectorCOfOnesIsStoredAsNone) {
  EBK_DataBase<float> d;
  d.SetPointVectorC(Vector<float>({1.0f, 1.0f}));
  EXPECT_TRUE(d.pointVectorC.Empty());
  // One element different from 1 is enough for the whole vector to be kept.
  d.SetPointVectorC(Vector<float>({1.0f, 0.999f}));
  EXPECT_FALSE(d.pointVectorC.Empty());
}

TEST_F(EbkDataBaseTest, CurveCopiesSubtractOffsetAndInput) {
  const float knots[7] = {0, 1, 2, 3, 4, 5, 6};
  const float slopes[7] = {1, 1, 1, 1, 1, 1, 1};
  const auto curve = qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes);
  EBK_DataBase<float> cached;
  ASSERT_EQ(EBK_DataBase<float>::FromCurveCached(cached, src, curve, SharedMatrix(), 0.5f), 0);
  EBK_DataBase<float> direct;
  // The cached copy gets no input vector, so the two results must differ by exactly this 0.25; the
  // offset 0.5 is taken off in both.
  const SharedMatrix input = Vector<float>({0.25f, 0.25f, 0.25f});
  ASSERT_EQ(EBK_DataBase<float>::FromCurve(direct, src, curve, input, false, 0.5f), 0);
  const std::vector<float> a = VectorValues<float>(cached.values);
  const std::vector<float> b = VectorValues<float>(direct.values);
  for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(a[i] - 0.25f, b[i]);
  // A product of three slopes of 1 is 1, which in this form is mantissa 0.5 with exponent 1.
  EXPECT_EQ(cached.jacobian.exponent, 1);  // straight curve: slopes 1
  // FromCurve called this way leaves the Jacobian at its empty state; only the cached copy carries
  // one.
  EXPECT_EQ(direct.jacobian.mantissa, 0.0f);
  EXPECT_EQ(direct.replicateCount, 0u);
}

TEST_F(EbkDataBaseTest, OptionalVectorBlockBytes) {
  std::vector<uint8_t> buffer(64);
  SharedMatrix none;
  qe_ns::StreamCursor c1(buffer.data(), buffer.size());
  uint32_t size = 0;
  ASSERT_EQ(qe_ns::SaveLoadOptionalVector(none, &c1, &size, 1, Slot()), 0);
  EXPECT_EQ(size, 1u);
  // A leading 1 means there is no vector, and nothing follows it. A vector that exists starts with
  // 0 and a four-byte length, even when it has no elements.
  EXPECT_EQ(buffer[0], 1);
  SharedMatrix empty;
  empty.CreateVectorNode<double>(Slot());
  qe_ns::StreamCursor c2(buffer.data(), buffer.size());
  size = 0;
  ASSERT_EQ(qe_ns::SaveLoadOptionalVector(empty, &c2, &size, 1, Slot()), 0);
  EXPECT_EQ(qe_test::ToHex(buffer.data(), size), "00 00 00 00 00");
  SharedMatrix v = Vector<double>({1.5, std::nan("")});
  size = 0;
  // A null cursor writes nothing and only adds up the size: flag 1, length 4, two doubles 16, so
  // 21 bytes. That size then bounds the readers below.
  ASSERT_EQ(qe_ns::SaveLoadOptionalVector(v, nullptr, &size, 1, Slot()), 0);
  EXPECT_EQ(size, 1u + 4u + 16u);
  qe_ns::StreamCursor c3(buffer.data(), buffer.size());
  ASSERT_EQ(qe_ns::SaveLoadOptionalVector(v, &c3, nullptr, 1, Slot()), 0);
  SharedMatrix back;
  auto reader = qe_ns::StreamCursor::ForReading(buffer.data(), size);
  ASSERT_EQ(qe_ns::SaveLoadOptionalVector(back, &reader, nullptr, 2, Slot()), 0);
  const std::vector<double> r = VectorValues<double>(back);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 1.5);
  EXPECT_TRUE(std::isnan(r[1]));
  // A length beyond the bytes left, and a flag byte of 2, are refused.
  buffer[1] = 0xFF;
  // The changed byte belongs to the length field, which now asks for far more elements than the 16
  // bytes left can hold.
  auto huge = qe_ns::StreamCursor::ForReading(buffer.data(), size);
  EXPECT_EQ(qe_ns::SaveLoadOptionalVector(back, &huge, nullptr, 2, Slot()), 29);
  buffer[0] = 2;
  auto flag = qe_ns::StreamCursor::ForReading(buffer.data(), size);
  EXPECT_EQ(qe_ns::SaveLoadOptionalVector(back, &flag, nullptr, 2, Slot()), 29);
}

TEST_F(EbkDataBaseTest, ModelFitCopiesShareCoefficients) {
  qe_ns::EbkModelFit fit;
  EXPECT_EQ(fit.score, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(fit.nugget) && std::isnan(fit.partialSill) && std::isnan(fit.parameterA) &&
              std::isnan(fit.parameterB));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(std::isnan(fit.curve.knotX[i]));
  fit.objective.coefficients = Vector<float>({1.0f});
  {
    // The inner scope destroys the copy before the coefficients are read again, which shows that
    // the original still holds the shared node.
    qe_ns::EbkModelFit copy = fit;
    EXPECT_EQ(copy.objective.coefficients.Node(), fit.objective.coefficients.Node());
  }
  EXPECT_EQ(VectorValues<float>(fit.objective.coefficients), std::vector<float>{1.0f});
  qe_ns::EbkSubregionModels<float> models(Slot(), true, 2);
  // Built from true and 2, both bytes come out as 1.
  EXPECT_EQ(models.keepCurves, 1);
  EXPECT_EQ(models.optionByte, 1);
  EXPECT_EQ(models.reserved, 0);
  EXPECT_EQ(qe_ns::EbkSubregionModels<float>(Slot(), false, 0).keepCurves, 0);
}

}  // namespace
