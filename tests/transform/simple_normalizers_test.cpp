// The closed-form normalizers (arcsine, Box-Cox, logarithm), the single-value
// transforms and their factory.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "qeengine/asin.h"
#include "qeengine/box_cox.h"
#include "qeengine/normal_distribution.h"
#include "qeengine/normalizer_log_normal.h"
#include "qeengine/transform_data.h"

namespace {

// Recomputes each expected value with the standard math functions or a hand calculation and
// compares it with what the normalizers and transforms return. ASin and BoxCox answer Normalize
// and Normalize_1 from formulas, with or without a table; ASinInit and BoxCoxInit fill the
// breakpoint table, which the tests read directly through massiveZ and massiveY. The TransformData
// classes map a single value and report whether a whole range can be mapped. Each test builds its
// own objects, so the tests share no state and can run in any order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargestFloat = 3.4028234663852886e38;
constexpr double kSmallestNormalFloat = 1.1754943508222875e-38;
constexpr double kSmallestNormalDouble = 2.2250738585072014e-308;

TEST(ASinNormalizer, ClosedFormsClampOutsideTheUnitInterval) {
  ASin a;
  EXPECT_EQ(a.GetNormalizerType(), QENormalizerTypeASin);
  const struct {
    double x;
    double y;
    bool out;
  } cases[] = {{-0.5, 0.0, true}, {1.5, std::asin(1.0), true}, {0.25, std::asin(0.25), false}, {0.0, 0.0, false},
               {1.0, std::asin(1.0), false}};
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails.
    bool out = !c.out;
    EXPECT_DOUBLE_EQ(a.Normalize(c.x, &out), c.y) << c.x;
    EXPECT_EQ(out, c.out) << c.x;
  }
  bool out = false;
  EXPECT_TRUE(std::isnan(a.Normalize(kNaN, &out)));
  EXPECT_TRUE(out);
  out = true;
  EXPECT_DOUBLE_EQ(a.Normalize_1(0.7, &out), std::sin(0.7));
  EXPECT_FALSE(out);
  EXPECT_DOUBLE_EQ(a.Derivative1(0.7), std::cos(0.7));
  EXPECT_DOUBLE_EQ(a.Derivative2(0.7), -std::sin(0.7));
}

TEST(ASinNormalizer, TableCoversTheUnitInterval) {
  ASin a;
  ASSERT_EQ(a.ASinInit(), 0);
  ASSERT_EQ(a.massiveZ.size(), 10000u);
  ASSERT_EQ(a.massiveY.size(), 10000u);
  ASSERT_EQ(a.coefZtoY.size(), 9999u);
  ASSERT_EQ(a.GetCountOfIntervalYtoZ(), 9999u);
  // Breakpoints sit at the middle of 10000 equal cells, (i + 0.5) / 10000, so index 0 gives
  // 0.00005 and index 1234 gives 0.12345. Both ends stay strictly inside 0 and 1.
  EXPECT_DOUBLE_EQ(a.massiveZ.front(), 0.00005);
  EXPECT_DOUBLE_EQ(a.massiveZ.back(), 0.99995);
  EXPECT_EQ(a.massiveY[1234], static_cast<float>(std::asin(1234.5 / 10000)));
  EXPECT_EQ(a.GetMassiveY(), a.massiveY.data());
  // getDf uses the closed-form Normalize: no clamp to the first breakpoint.
  EXPECT_EQ(a.getDf(0.00001), static_cast<float>(Laplace(std::asin(0.00001))));
  // Outside the domain the probability is exactly 0 or 1, not that of the clamped score:
  // Laplace(0) would give 0.5 here, and Laplace(asin(1)) about 0.94 on the next line.
  EXPECT_EQ(a.getDf(-0.5), 0.0f);
  EXPECT_EQ(a.getDf(1.5), 1.0f);
  EXPECT_TRUE(a.getCpb(2));
  // Filling twice gives the same table.
  ASin b;
  ASSERT_EQ(b.ASinInit(), 0);
  // The second fill must replace the first; appending would double the vectors and fail the
  // comparisons below.
  ASSERT_EQ(b.ASinInit(), 0);
  EXPECT_EQ(b.massiveY, a.massiveY);
  EXPECT_EQ(b.massiveZ, a.massiveZ);
}

TEST(BoxCoxNormalizer, TableSpansTheWidenedRangeInEqualRatios) {
  BoxCox b;
  EXPECT_TRUE(std::isnan(b.GetLambda()));
  ASSERT_EQ(b.BoxCoxInit(0.5, 1.0, 100.0), 0);
  EXPECT_EQ(b.GetLambda(), 0.5);
  ASSERT_EQ(b.massiveZ.size(), 10000u);
  // The range is widened at both ends by the tenth root of upper / lower. For 1 to 100 that is
  // about 1.585, so the table runs from about 0.631 to 158.5.
  const double r = std::pow(100.0, 0.1);
  EXPECT_DOUBLE_EQ(b.massiveZ.front(), 1 / r);
  EXPECT_NEAR(b.massiveZ.back(), 100 * r, 100 * r * 1e-11);
  const double q = b.massiveZ[1] / b.massiveZ[0];
  EXPECT_NEAR(b.massiveZ[5000] / b.massiveZ[4999], q, 1e-13);
  // 10000 breakpoints make 9999 equal ratio steps, whose product is the whole span, 100 * r * r,
  // or about 251.
  EXPECT_NEAR(std::pow(q, 9999), b.massiveZ.back() / b.massiveZ.front(), 1e-9);
  EXPECT_EQ(b.massiveY[17], static_cast<float>((std::sqrt(b.massiveZ[17]) - 1) / 0.5));
  // Closed forms.
  bool out = true;
  // (sqrt(9) - 1) / 0.5 = 4, and back again (0.5 * 4 + 1)^2 = 9.
  EXPECT_DOUBLE_EQ(b.Normalize(9.0, &out), 4.0);
  EXPECT_FALSE(out);
  EXPECT_DOUBLE_EQ(b.Normalize_1(4.0, &out), 9.0);
  EXPECT_FALSE(out);
  EXPECT_DOUBLE_EQ(b.Derivative1(4.0), 3.0);  // (0.5 y + 1)^(1/0.5 - 1)
  EXPECT_DOUBLE_EQ(b.Derivative2(4.0), 0.5);  // (0.5 y + 1)^0 * (1 - 0.5)
}

TEST(BoxCoxNormalizer, LowerBoundRaisedForPositiveLambda) {
  BoxCox b;
  ASSERT_EQ(b.BoxCoxInit(0.5, 0.0, 10.0), 0);
  // A lower bound of 0 has no ratio to the upper one, so it is raised to 1e-10 before widening; r
  // is then 10^1.1, about 12.6.
  const double lo = std::pow(1e-5, 2.0);  // 1e-5^(1 / lambda)
  const double r = std::pow(10.0 / lo, 0.1);
  EXPECT_DOUBLE_EQ(b.massiveZ.front(), lo / r);
}

TEST(BoxCoxNormalizer, ClampsOutsideTheDomain) {
  BoxCox b;
  ASSERT_EQ(b.BoxCoxInit(0.5, 1.0, 100.0), 0);
  bool out = false;
  // Far below -1 / lambda: the power of the smallest normal float.
  EXPECT_DOUBLE_EQ(b.Normalize_1(-100.0, &out), std::pow(kSmallestNormalFloat, 2.0));
  EXPECT_TRUE(out);
  out = false;
  // The negative input is replaced by the smallest normal double, whose root is negligible, so the
  // score is practically -1 / lambda = -2.
  EXPECT_DOUBLE_EQ(b.Normalize(-3.0, &out), (std::pow(kSmallestNormalDouble, 0.5) - 1) / 0.5);
  EXPECT_TRUE(out);
  // The inverse would be about 2.5e59, so it is capped at the largest float. The flag pointer may
  // be null.
  EXPECT_EQ(b.Normalize_1(1e30, nullptr), kLargestFloat);
  EXPECT_EQ(b.Derivative1(1e300), kLargestFloat);
}

// lambda = 0 is the logarithm everywhere (the power forms would divide by
// zero and give NaN).
TEST(BoxCoxNormalizer, LambdaZeroIsTheLogarithm) {
  BoxCox b;
  ASSERT_EQ(b.BoxCoxInit(0.0, 1.0, 100.0), 0);
  for (float y : b.massiveY) ASSERT_TRUE(std::isfinite(y));
  EXPECT_EQ(b.massiveY[100], static_cast<float>(std::log(b.massiveZ[100])));
  EXPECT_DOUBLE_EQ(b.Normalize(std::exp(2.0), nullptr), 2.0);
  EXPECT_DOUBLE_EQ(b.Normalize_1(2.0, nullptr), std::exp(2.0));
  EXPECT_DOUBLE_EQ(b.Derivative1(2.0), std::exp(2.0));
  EXPECT_DOUBLE_EQ(b.Derivative2(2.0), std::exp(2.0));
  EXPECT_NEAR(b.getDf(std::exp(0.5)), Laplace(0.5), 1e-6);
  double mean = 0, sd = 0;
  b.CalculateMeanOrVariation(&mean, &sd, 2.0, 0.5);
  // The mean of a log-normal variable is exp(m + s^2 / 2), so the last argument, 0.5, acts as a
  // standard deviation. The tolerance is wide because the result is compared with the exact
  // formula while the table is finite.
  EXPECT_NEAR(mean, std::exp(2.0 + 0.125), 2e-3);
}

TEST(BoxCoxNormalizer, RefusedRangesKeepThePreviousTable) {
  BoxCox b;
  ASSERT_EQ(b.BoxCoxInit(0.5, 1.0, 100.0), 0);
  const std::vector<double> before = b.massiveZ;
  const struct {
    const char* name;
    double lambda;
    double lo;
    double hi;
  } cases[] = {
      {"negative lower bound", 0.5, -1.0, 10.0},
      {"upper bound beyond the float range", 0.5, 1.0, 1e39},
      {"lower above upper", 0.5, 10.0, 1.0},
      {"upper below the raised lower bound", 0.5, 0.0, 1e-12},
      {"zero range of a logarithm", 0.0, 0.0, 0.0},
      {"NaN bound", 0.5, kNaN, 10.0},
      {"NaN lambda", kNaN, 1.0, 10.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b.BoxCoxInit(c.lambda, c.lo, c.hi), 3) << c.name;
    // A refused call still stores the new lambda, so afterwards lambda and the kept table may
    // disagree. NaN never equals itself and needs its own test.
    EXPECT_TRUE(b.GetLambda() == c.lambda || (std::isnan(c.lambda) && std::isnan(b.GetLambda()))) << c.name;
    EXPECT_EQ(b.massiveZ, before) << c.name;
    EXPECT_TRUE(b.classifyZ.IsBuilt()) << c.name;
  }
  // Scores beyond the float range cannot be a table: refused, no lookups.
  EXPECT_EQ(b.BoxCoxInit(5.0, 1.0, 1e30), 3);
  EXPECT_FALSE(b.classifyY.IsBuilt());
}

TEST(LogNormalNormalizer, ClosedFormsAndDefaults) {
  NormalizerLogNormal n;
  EXPECT_EQ(n.GetNormalizerType(), QENormalizerTypeLogNormal);
  bool out = true;
  EXPECT_DOUBLE_EQ(n.Normalize(std::exp(1.5), &out), 1.5);
  EXPECT_FALSE(out);
  // Zero and negative inputs share one floor, the log of the smallest normal double, about -708.4,
  // so the result stays finite.
  EXPECT_DOUBLE_EQ(n.Normalize(0.0, &out), std::log(kSmallestNormalDouble));
  EXPECT_TRUE(out);
  EXPECT_DOUBLE_EQ(n.Normalize(-4.0, &out), std::log(kSmallestNormalDouble));
  EXPECT_TRUE(out);
  out = true;
  EXPECT_DOUBLE_EQ(n.Normalize_1(1.5, &out), std::exp(1.5));
  EXPECT_FALSE(out);
  // The probability and derivative calls return a constant 0 here, which is no real answer; getCpb
  // is false for the codes 0 to 3.
  EXPECT_EQ(n.getDf(1.0), 0.0f);
  EXPECT_EQ(n.getPd(1.0), 0.0f);
  EXPECT_EQ(n.GetDf_1(0.3), 0.0);
  EXPECT_EQ(n.Derivative1(1.0), 0.0);
  for (int c = 0; c < 4; ++c) EXPECT_FALSE(n.getCpb(c));
}

TEST(TransformDataFamily, TransformsAndDomains) {
  TransformLog log;
  EXPECT_DOUBLE_EQ(log.Transform(std::exp(2.0)), 2.0);
  // The arguments are the ends of a range: the logarithm needs a lower end above 0, the arcsine
  // both ends within 0 and 1.
  EXPECT_TRUE(log.CanTransform(0.1, 5));
  EXPECT_FALSE(log.CanTransform(0.0, 5));
  EXPECT_EQ(log.GetParams(), nullptr);

  TransformASin asin;
  EXPECT_DOUBLE_EQ(asin.Transform(0.5), std::asin(0.5));
  EXPECT_TRUE(asin.CanTransform(0.0, 1.0));
  EXPECT_FALSE(asin.CanTransform(-0.1, 1.0));
  EXPECT_FALSE(asin.CanTransform(0.0, 1.1));
  EXPECT_EQ(asin.GetParams(), nullptr);

  TransformBoxCox boxCox;
  EXPECT_EQ(boxCox.lambda, 1.0);
  EXPECT_EQ(boxCox.Transform(5.0), 4.0);
  // GetParams exposes the object's own lambda, not a copy, so the pointer is valid only while the
  // object lives.
  EXPECT_EQ(boxCox.GetParams(), &boxCox.lambda);
  double zero = 0.0;
  boxCox.SetParams(&zero);
  EXPECT_DOUBLE_EQ(boxCox.Transform(std::exp(3.0)), 3.0);
  double half = 0.5;
  boxCox.SetParams(&half);
  EXPECT_DOUBLE_EQ(boxCox.Transform(9.0), 4.0);
  // Null leaves the current lambda in place instead of resetting it to 1.
  boxCox.SetParams(nullptr);
  EXPECT_EQ(boxCox.lambda, 0.5);
  EXPECT_TRUE(boxCox.CanTransform(1e-300, 1));
  EXPECT_FALSE(boxCox.CanTransform(0, 1));
  TransformBoxCox copy(boxCox);
  EXPECT_EQ(copy.lambda, 0.5);
}

TEST(TransformDataFamily, FactoryMakesOnlyTheSingleValueKinds) {
  const struct {
    QENormalizerTypeEnum kind;
    bool made;
  } cases[] = {{QENormalizerTypeLogNormal, true},   {QENormalizerTypeBoxCox, true},
               {QENormalizerTypeASin, true},        {QENormalizerTypeNone, false},
               {QENormalizerTypeDirect, false},     {QENormalizerTypeDirectLine, false},
               {QENormalizerTypeGaussian, false},   {QENormalizerTypeMultiSkew, false},
               {static_cast<QENormalizerTypeEnum>(3), false}};
  for (const auto& c : cases) {
    // The caller owns the returned object; kinds that are not made give null, so the result must
    // be checked before use.
    std::unique_ptr<TransformData> t(CreateTransformation(c.kind));
    EXPECT_EQ(t != nullptr, c.made) << c.kind;
  }
  std::unique_ptr<TransformData> log(CreateTransformation(QENormalizerTypeLogNormal));
  EXPECT_NE(dynamic_cast<TransformLog*>(log.get()), nullptr);
  std::unique_ptr<TransformData> boxCox(CreateTransformation(QENormalizerTypeBoxCox));
  // Fatal on failure, because the next line dereferences the object and reads its untyped
  // parameter as a double.
  ASSERT_NE(dynamic_cast<TransformBoxCox*>(boxCox.get()), nullptr);
  EXPECT_EQ(*static_cast<double*>(boxCox->GetParams()), 1.0);
  std::unique_ptr<TransformData> asin(CreateTransformation(QENormalizerTypeASin));
  EXPECT_NE(dynamic_cast<TransformASin*>(asin.get()), nullptr);
}

}  // namespace
