/*
 * Pins down the arithmetic of MantissaExponent, whose value is mantissa times 2^exponent with a
 * nonzero mantissa kept in [0.5, 1). Small cases with hand-computed answers compare both fields
 * exactly, so they fix the normalised form as well as the value. A long run of random products and
 * sums is then checked through logarithms in long double, where the values themselves may leave
 * the range of float.
 */
#include "matrix/mantissa_exponent.h"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/ebk_subset.h"

namespace {

using qe_ns::MantissaExponent;

// Stores the pair as given, without normalising, so tests can also build zeros that carry an
// exponent.
MantissaExponent Me(int32_t e, float m) { return MantissaExponent{e, m}; }

void ExpectMe(const MantissaExponent& v, int32_t e, float m) {
  EXPECT_EQ(v.exponent, e);
  EXPECT_EQ(v.mantissa, m);
}

TEST(MantissaExponentTest, OrderTreatsZeroAsLeast) {
  EXPECT_FALSE(MantissaExponent::Less(Me(0, 0.0f), Me(0, 0.0f)));
  EXPECT_TRUE(MantissaExponent::Less(Me(0, 0.0f), MantissaExponent::One()));
  // A zero mantissa must be recognised before exponents are compared: this zero carries exponent
  // 7, yet is not greater than One with its exponent 1.
  EXPECT_FALSE(MantissaExponent::Less(MantissaExponent::One(), Me(7, 0.0f)));
  // With normalised mantissas the exponent decides alone: 0.5 * 2^3 = 4 exceeds 0.9 * 2^2 = 3.6
  // despite the smaller mantissa.
  EXPECT_FALSE(MantissaExponent::Less(Me(3, 0.5f), Me(2, 0.9f)));
  EXPECT_TRUE(MantissaExponent::Less(Me(-3, 0.9f), Me(2, 0.5f)));
  EXPECT_TRUE(MantissaExponent::Less(Me(2, 0.5f), Me(2, 0.75f)));
}

TEST(MantissaExponentTest, SumRules) {
  MantissaExponent one = MantissaExponent::One();
  one += MantissaExponent::One();
  // 1 + 1 = 2 is stored as 0.5 * 2^2, because a mantissa of 1 is outside the normal range.
  ExpectMe(one, 2, 0.5f);
  MantissaExponent big = Me(10, 0.5f);
  big += Me(-20, 0.5f);  // 30 binary orders apart: ignored
  ExpectMe(big, 10, 0.5f);
  MantissaExponent small = Me(-20, 0.5f);
  small += Me(10, 0.5f);  // the larger term replaces it
  ExpectMe(small, 10, 0.5f);
  MantissaExponent zero = MantissaExponent::Zero();
  zero += Me(4, 0.75f);
  ExpectMe(zero, 4, 0.75f);
  MantissaExponent a = Me(1, 0.75f);  // 1.5 + 3 = 4.5
  a += Me(2, 0.75f);
  ExpectMe(a, 3, 0.5625f);
}

TEST(MantissaExponentTest, ProductQuotientAndReciprocal) {
  // The raw product is 0.25 * 2^2, which is renormalised to 0.5 * 2^1.
  ExpectMe(MantissaExponent::Multiply(Me(1, 0.5f), Me(1, 0.5f)), 1, 0.5f);
  // A zero product is reset to exponent 0, whereas the zero quotient below keeps the exponent 5 of
  // its numerator.
  ExpectMe(MantissaExponent::Multiply(Me(9, 0.5f), Me(3, 0.0f)), 0, 0.0f);
  ExpectMe(MantissaExponent::Reciprocal(Me(1, 0.5f)), 1, 0.5f);
  ExpectMe(MantissaExponent::Divide(Me(3, 0.75f), Me(1, 0.5f)), 3, 0.75f);  // 6 / 1
  ExpectMe(MantissaExponent::Divide(Me(5, 0.0f), Me(1, 0.5f)), 5, 0.0f);
  // Dividing by zero throws instead of returning infinity. The text differs between Divide and
  // Reciprocal, and both wordings are checked.
  try {
    MantissaExponent::Divide(MantissaExponent::One(), MantissaExponent::Zero());
    ADD_FAILURE() << "no exception";
  } catch (const std::overflow_error& e) {
    EXPECT_EQ(std::string(e.what()), "Division by 0");
  }
  try {
    MantissaExponent::Reciprocal(MantissaExponent::Zero());
    ADD_FAILURE() << "no exception";
  } catch (const std::overflow_error& e) {
    EXPECT_EQ(std::string(e.what()), "Division by zero");
  }
}

TEST(MantissaExponentTest, PowerExpAndFromDouble) {
  const MantissaExponent b = Me(3, 0.7f);
  ExpectMe(MantissaExponent::Power(b, 0), 1, 0.5f);
  ExpectMe(MantissaExponent::Power(Me(0, 0.0f), 3), 0, 0.0f);
  // A negative power has to agree with the division in both fields, not just approximately.
  const MantissaExponent inv = MantissaExponent::Power(b, -1);
  const MantissaExponent div = MantissaExponent::Divide(MantissaExponent::One(), b);
  ExpectMe(inv, div.exponent, div.mantissa);
  ExpectMe(MantissaExponent::Exp(0.0f), 1, 0.5f);
  ExpectMe(MantissaExponent::FromDouble(1.0), 1, 0.5f);
  // Just below 1 rounds up to a mantissa of 1: renormalised.
  ExpectMe(MantissaExponent::FromDouble(0.99999999999), 1, 0.5f);
  // The exponential of minus infinity is the plain zero with exponent 0, not a NaN.
  ExpectMe(MantissaExponent::Exp(-std::numeric_limits<float>::infinity()), 0, 0.0f);
}

TEST(MantissaExponentTest, ThousandFactorProductsAndSumsMatchLongDoubleLogs) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> logs(-60.0, 60.0);
  MantissaExponent product = MantissaExponent::One();
  MantissaExponent sum = MantissaExponent::Zero();
  MantissaExponent expProduct = MantissaExponent::One();
  long double logProduct = 0.0L;
  // The first term sets the scale and counts as 1 in sumValue; later terms are added relative to
  // it. The logarithm of the sum is then sumScale + ln(sumValue).
  long double sumScale = 0.0L;  // ln Σ by log-sum-exp
  long double sumValue = 0.0L;
  long double logExp = 0.0L;
  for (int i = 0; i < 1000; ++i) {
    // Dividing by 10 keeps the factors between e^-6 and e^6, roughly 0.0025 to 403.
    const float f = static_cast<float>(std::exp(logs(rng) / 10.0));
    product *= MantissaExponent::FromFloat(f);
    logProduct += std::log(static_cast<long double>(f));
    const float x = static_cast<float>(logs(rng));
    expProduct *= MantissaExponent::Exp(x);
    logExp += x;
    // Terms within 2^24 of each other all count.
    const float t = static_cast<float>(std::exp(logs(rng) / 10.0));
    sum += MantissaExponent::FromFloat(t);
    if (i == 0) sumScale = std::log(static_cast<long double>(t));
    sumValue += static_cast<long double>(t) / std::exp(sumScale);
  }
  EXPECT_NEAR(qe_test::LogOf(product.exponent, product.mantissa), logProduct, 1e-4L);
  EXPECT_NEAR(qe_test::LogOf(expProduct.exponent, expProduct.mantissa), logExp, 2e-3L);
  EXPECT_NEAR(qe_test::LogOf(sum.exponent, sum.mantissa), sumScale + std::log(sumValue), 1e-4L);
  EXPECT_LT(std::fabs(logProduct), 1e9L);
  // Far outside the float range, and still a normal mantissa.
  EXPECT_GE(product.mantissa, 0.5f);
  EXPECT_LT(product.mantissa, 1.0f);
}

TEST(MantissaExponentTest, SquareRootAndFloatConversion) {
  // The exponent must be even before it is halved. An odd one is raised by 1 and the mantissa
  // halved: 0.5 * 2^3 = 0.25 * 2^4, whose root is 0.5 * 2^2.
  ExpectMe(MantissaExponent::Sqrt(Me(4, 0.5f)), 2, 0.70710677f);  // sqrt(8)
  ExpectMe(MantissaExponent::Sqrt(Me(3, 0.5f)), 2, 0.5f);         // sqrt(4)
  ExpectMe(MantissaExponent::Sqrt(Me(-3, 0.5f)), -1, 0.5f);  // sqrt(1/16) = 0.25
  // 0.9 * 2^-149 lies just below the smallest subnormal float and becomes 0 instead of being
  // rounded up to it.
  EXPECT_EQ(MantissaExponent::ToFloat(Me(-149, 0.9f)), 0.0f);
  // 0.5 * 2^129 = 2^128 is the first power of two beyond the float range.
  EXPECT_EQ(MantissaExponent::ToFloat(Me(129, 0.5f)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(MantissaExponent::ToFloat(Me(-1, 0.75f)), 0.375f);
}

}  // namespace
