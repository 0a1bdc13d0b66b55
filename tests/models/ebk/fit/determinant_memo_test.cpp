#include "models/ebk/fit/determinant_memo.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::DeterminantMemo;
using qe_ns::EigenvalueProduct;
using qe_ns::MantissaExponent;

void ExpectSame(const MantissaExponent& a, const MantissaExponent& b) {
  EXPECT_EQ(a.exponent, b.exponent);
  EXPECT_EQ(a.mantissa, b.mantissa);
}

std::vector<float> RandomEigenvalues(std::mt19937& rng, uint32_t n) {
  std::uniform_real_distribution<float> u(0.0f, 50.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

TEST(DeterminantMemoTest, RemembersTheProductOfTheLoop) {
  std::mt19937 rng(5);
  const std::vector<float> lambda = RandomEigenvalues(rng, 100);
  const float ratios[][2] = {{1.0f, 1e-4f}, {0.25f, 1.0f}, {1.0f, 0.0f}, {3e-3f, 1.0f}};
  // Twice: the second round is answered from the memo.
  for (int round = 0; round < 2; ++round) {
    DeterminantMemo::Products& p = DeterminantMemo::ForEigenvalues(lambda.data(), 100);
    for (const auto& r : ratios) ExpectSame(p.Get(r[0], r[1]), EigenvalueProduct(lambda.data(), 100, r[0], r[1]));
  }
  // Hundreds of factors far from one still neither overflow nor underflow.
  const MantissaExponent big = EigenvalueProduct(lambda.data(), 100, 1.0f, 1e6f);
  EXPECT_GT(big.exponent, 128);
  EXPECT_GE(big.mantissa, 0.5f);
}

// Entries are found by contents: a buffer rewritten in place, a vector that
// differs in one element or in its length, and vectors beyond the memo's
// capacity all get their own products.
TEST(DeterminantMemoTest, FindsVectorsByContentsNotAddress) {
  std::mt19937 rng(9);
  std::vector<float> buffer = RandomEigenvalues(rng, 64);
  const MantissaExponent first = DeterminantMemo::ForEigenvalues(buffer.data(), 64).Get(0.5f, 1.0f);
  ExpectSame(first, EigenvalueProduct(buffer.data(), 64, 0.5f, 1.0f));
  buffer[17] += 1.0f;
  ExpectSame(DeterminantMemo::ForEigenvalues(buffer.data(), 64).Get(0.5f, 1.0f),
             EigenvalueProduct(buffer.data(), 64, 0.5f, 1.0f));
  ExpectSame(DeterminantMemo::ForEigenvalues(buffer.data(), 63).Get(0.5f, 1.0f),
             EigenvalueProduct(buffer.data(), 63, 0.5f, 1.0f));
  std::vector<std::vector<float>> many;
  for (int i = 0; i < 200; ++i) many.push_back(RandomEigenvalues(rng, 30));
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<float>& v : many) {
      ExpectSame(DeterminantMemo::ForEigenvalues(v.data(), 30).Get(1.0f, 0.125f),
                 EigenvalueProduct(v.data(), 30, 1.0f, 0.125f));
    }
  }
  ExpectSame(DeterminantMemo::ForEigenvalues(buffer.data(), 0).Get(1.0f, 1.0f), MantissaExponent::One());
}

// One vector asked for more products than the memo keeps (its table grows,
// then drops them all and starts again): every answer is still the loop's.
TEST(DeterminantMemoTest, ManyRatiosOfOneVectorKeepTheirProducts) {
  std::mt19937 rng(23);
  const std::vector<float> lambda = RandomEigenvalues(rng, 40);
  std::uniform_real_distribution<float> ratio(1e-4f, 1.0f);
  std::vector<std::pair<float, float>> keys(5000);
  for (auto& k : keys) k = {ratio(rng), ratio(rng)};
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : keys) {
      DeterminantMemo::Products& p = DeterminantMemo::ForEigenvalues(lambda.data(), 40);
      ExpectSame(p.Get(k.first, k.second), EigenvalueProduct(lambda.data(), 40, k.first, k.second));
      // A repeated request right away is answered from the table.
      ExpectSame(p.Get(k.first, k.second), EigenvalueProduct(lambda.data(), 40, k.first, k.second));
    }
  }
}

// The product is MantissaExponent's own *= over the factors, bit for bit:
// long vectors (several renormalisations of the running mantissa), factors
// of every magnitude down to subnormal, and zero or non-finite factors.
TEST(DeterminantMemoTest, ProductIsTheStepwiseProductBitForBit) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0.5f, 1.0f);
  std::uniform_int_distribution<int> power(-140, 120);
  const auto stepwise = [](const std::vector<float>& lambda, float a, float b) {
    MantissaExponent det = MantissaExponent::One();
    for (float l : lambda) det *= MantissaExponent::FromFloat(l * b + a);
    return det;
  };
  const uint32_t sizes[] = {0, 1, 63, 64, 65, 128, 129, 500};
  const float ratios[][2] = {{1.0f, 1e-4f}, {2e-3f, 1.0f}, {1.0f, 0.0f}, {1e-30f, 1.0f}, {0.0f, 1.0f}};
  for (uint32_t n : sizes) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> lambda(n);
      for (float& x : lambda) x = std::ldexp(unit(rng), power(rng));
      if (trial == 1 && n > 2) lambda[n / 2] = 0.0f;
      if (trial == 2 && n > 2) lambda[n / 3] = std::numeric_limits<float>::infinity();
      if (trial == 3 && n > 2) lambda[n - 1] = std::numeric_limits<float>::quiet_NaN();
      for (const auto& r : ratios) {
        const MantissaExponent expected = stepwise(lambda, r[0], r[1]);
        const MantissaExponent got = EigenvalueProduct(lambda.data(), n, r[0], r[1]);
        EXPECT_EQ(got.exponent, expected.exponent) << "n " << n << " trial " << trial << " a " << r[0];
        EXPECT_EQ(std::bit_cast<uint32_t>(got.mantissa), std::bit_cast<uint32_t>(expected.mantissa))
            << "n " << n << " trial " << trial << " a " << r[0];
      }
    }
  }
}

}  // namespace
