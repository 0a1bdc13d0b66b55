/*
 * Checks FFTn against two independent references and a set of hand-worked cases. DirectDft
 * evaluates the defining sum in long double and serves to bound the numerical error, while
 * ClassicOrderFft runs radix-2 passes in a fixed order, so its output can be compared byte by
 * byte. Data is interleaved, real part first, with the last dimension contiguous, and random
 * inputs come from fixed seeds, so a failure repeats. The remaining cases cover the sign of the
 * exponent, trivial sizes, the cancel flag and dimensions that have to be refused.
 */
#include "qeengine/fft.h"

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <utility>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Direct multidimensional DFT with the same kernel and layout, in long
// double: the oracle for any transform.
std::vector<std::complex<long double>> DirectDft(const std::vector<std::complex<long double>>& x,
                                                 const std::vector<int>& dims, int isign) {
  std::vector<std::complex<long double>> data = x;
  const size_t total = data.size();
  size_t stride = 1;
  // The last dimension is contiguous, so it goes first at stride 1, and each pass multiplies the
  // stride by its length. For dims {4, 8, 2} the strides are 1, 2 and 16.
  for (size_t d = dims.size(); d-- > 0;) {
    const size_t n = static_cast<size_t>(dims[d]);
    std::vector<std::complex<long double>> out(total);
    for (size_t index = 0; index < total; ++index) {
      // Splits index into the position k along this dimension and the first element of its line.
      // With stride 2 and n = 8, index 21 gives k = 10 % 8 = 2 and base = 21 - 4 = 17.
      const size_t k = (index / stride) % n;
      const size_t base = index - k * stride;
      std::complex<long double> sum = 0;
      for (size_t j = 0; j < n; ++j) {
        // The kernel has period n in j * k, so reducing the product first keeps the angle within
        // one turn and the sine and cosine accurate.
        const long double angle = isign * 2.0L * 3.14159265358979323846264338327950288L *
                                  static_cast<long double>(j * k % n) / n;
        sum += data[base + j * stride] * std::complex<long double>(std::cos(angle), std::sin(angle));
      }
      out[index] = sum;
    }
    data.swap(out);
    stride *= n;
  }
  return data;
}

template <class T>
std::vector<T> Interleave(const std::vector<std::complex<long double>>& x) {
  std::vector<T> out;
  for (const auto& z : x) {
    out.push_back(static_cast<T>(z.real()));
    out.push_back(static_cast<T>(z.imag()));
  }
  return out;
}

// The transform in its classic loop order (1-based positions, every line of
// a dimension visited offset by offset), with no checks: the fixed order of
// arithmetic that FFTn must reproduce bit for bit.
template <class T>
void ClassicOrderFft(T* data, int ndim, const int* dims, int isign) {
  size_t ntot = 1;
  for (int d = 0; d < ndim; ++d) ntot *= static_cast<size_t>(dims[d]);
  T* v = data - 1;
  size_t nprev = 1;
  for (int d = ndim - 1; d >= 0; --d) {
    const size_t n = static_cast<size_t>(dims[d]);
    const size_t nrem = ntot / (n * nprev);
    // Strides in units of T: ip1 between neighbours along this dimension, ip2 between blocks of
    // lines, ip3 for the whole array. For dims {4, 8, 2} at d = 1, nprev is 2 and nrem is 4, which
    // gives 4, 32 and 128.
    const size_t ip1 = nprev << 1, ip2 = ip1 * n, ip3 = ip2 * nrem;
    size_t i2rev = 1;
    for (size_t i2 = 1; i2 <= ip2; i2 += ip1) {
      // Swapping only when i2 is the smaller position exchanges each pair once; a second exchange
      // would undo the reordering.
      if (i2 < i2rev) {
        for (size_t i1 = i2; i1 <= i2 + ip1 - 2; i1 += 2) {
          for (size_t i3 = i1; i3 <= ip3; i3 += ip2) {
            const size_t i3rev = i2rev + i3 - i2;
            std::swap(v[i3], v[i3rev]);
            std::swap(v[i3 + 1], v[i3rev + 1]);
          }
        }
      }
      // Adds one to i2rev in bit-reversed order, with the carry running from the top bit down. For
      // n = 8 and ip1 = 2 it goes through 1, 9, 5, 13, 3, 11, 7, 15. This relies on n being a
      // power of two.
      size_t bit = ip2 >> 1;
      while (bit >= ip1 && i2rev > bit) {
        i2rev -= bit;
        bit >>= 1;
      }
      i2rev += bit;
    }
    // Each stage joins transforms of length ifp1 / ip1 into ones twice as long, so n = 8 takes
    // three stages and n = 1 takes none.
    for (size_t ifp1 = ip1; ifp1 < ip2; ifp1 <<= 1) {
      const size_t ifp2 = ifp1 << 1;
      const double theta = isign * 6.283185307179586 / static_cast<double>(ifp2 / ip1);
      double wtemp = std::sin(0.5 * theta);
      // wpr is cos(theta) - 1 in the form -2 sin^2(theta / 2), which avoids cancellation at small
      // angles.
      const double wpr = -2.0 * wtemp * wtemp, wpi = std::sin(theta);
      double wr = 1.0, wi = 0.0;
      for (size_t i3 = 1; i3 <= ifp1; i3 += ip1) {
        for (size_t i1 = i3; i1 <= i3 + ip1 - 2; i1 += 2) {
          for (size_t k1 = i1; k1 <= ip3; k1 += ifp2) {
            const size_t k2 = k1 + ifp1;
            // The factors are kept in double but narrowed before the product; multiplying in
            // double would change the float bits. Both temporaries must be taken before v[k2] is
            // overwritten, and v[k2] before v[k1].
            const T tempr = static_cast<T>(wr) * v[k2] - static_cast<T>(wi) * v[k2 + 1];
            const T tempi = static_cast<T>(wr) * v[k2 + 1] + static_cast<T>(wi) * v[k2];
            v[k2] = v[k1] - tempr;
            v[k2 + 1] = v[k1 + 1] - tempi;
            v[k1] += tempr;
            v[k1 + 1] += tempi;
          }
        }
        // wi needs the wr from before this step. Calling sin and cos afresh would round
        // differently and break the bitwise comparison.
        wtemp = wr;
        wr = wr + (wr * wpr - wi * wpi);
        wi = wi + (wi * wpr + wtemp * wpi);
      }
    }
    nprev *= n;
  }
}

template <class T>
void ExpectClassicOrderBits(const std::vector<int>& dims, int isign, uint64_t seed) {
  size_t total = 1;
  for (int d : dims) total *= static_cast<size_t>(d);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<T> data(2 * total);
  for (T& x : data) x = static_cast<T>(value(rng));
  // One extra leading element so that the classic 1-based pointer stays
  // inside its array.
  std::vector<T> classic(data.size() + 1);
  std::copy(data.begin(), data.end(), classic.begin() + 1);
  ASSERT_TRUE(FFTn(data.data(), static_cast<int>(dims.size()), dims.data(), isign, nullptr));
  ClassicOrderFft(classic.data() + 1, static_cast<int>(dims.size()), dims.data(), isign);
  // memcmp is stricter than ==, as it also tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(data.data(), classic.data() + 1, data.size() * sizeof(T)), 0)
      << dims.size() << " dimensions";
}

TEST(FFTn, ResultsEqualTheClassicOrderBitForBit) {
  const std::vector<std::vector<int>> shapes = {{16}, {4, 8, 2}, {32, 64}, {2, 1, 8, 4}, {256}};
  uint64_t seed = 1;
  for (const auto& dims : shapes) {
    for (int isign : {1, -1}) {
      ExpectClassicOrderBits<float>(dims, isign, seed++);
      ExpectClassicOrderBits<double>(dims, isign, seed++);
    }
  }
}

TEST(FFTn, SmallKnownTransforms) {
  for (int isign : {1, -1}) {
    double impulse[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const int dims[1] = {4};
    ASSERT_TRUE(FFTn(impulse, 1, dims, isign, nullptr));
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(impulse[2 * k], 1.0);
      EXPECT_EQ(impulse[2 * k + 1], 0.0);
    }
    float ones[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    ASSERT_TRUE(FFTn(ones, 1, dims, isign, nullptr));
    EXPECT_EQ(ones[0], 4.0f);
    for (int i = 1; i < 8; ++i) EXPECT_NEAR(ones[i], 0.0f, 1e-6f) << i;
  }
  double single[2] = {3, -2};
  const int one[1] = {1};
  ASSERT_TRUE(FFTn(single, 1, one, 1, nullptr));
  EXPECT_EQ(single[0], 3.0);
  EXPECT_EQ(single[1], -2.0);
  EXPECT_TRUE(FFTn(single, 0, one, 1, nullptr));
  // T cannot be deduced from a null pointer, hence the explicit argument. With no dimensions, null
  // data and dims are accepted.
  EXPECT_TRUE(FFTn<double>(nullptr, 0, nullptr, 1, nullptr));
}

TEST(FFTn, SignConventionOfTheKernel) {
  // x[j] = exp(2 pi i j / n): isign -1 gathers it at k = 1, +1 at k = n - 1.
  const int n = 8;
  const int dims[1] = {n};
  for (int isign : {-1, 1}) {
    std::vector<double> x;
    for (int j = 0; j < n; ++j) {
      x.push_back(std::cos(2 * M_PI * j / n));
      x.push_back(std::sin(2 * M_PI * j / n));
    }
    ASSERT_TRUE(FFTn(x.data(), 1, dims, isign, nullptr));
    // The terms add up to n only where 1 + isign * k is a multiple of n, and cancel elsewhere.
    const int peak = isign == -1 ? 1 : n - 1;
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(x[2 * k], k == peak ? n : 0.0, 1e-12) << isign << " " << k;
      EXPECT_NEAR(x[2 * k + 1], 0.0, 1e-12) << isign << " " << k;
    }
  }
}

// A 4 x 8 x 2 transform in both precisions against the direct DFT, and back.
TEST(FFTn, ThreeDimensionalTransformMatchesTheDirectDft) {
  const std::vector<int> dims = {4, 8, 2};
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<std::complex<long double>> x(64);
  for (auto& z : x) z = {value(rng), value(rng)};
  for (int isign : {1, -1}) {
    const auto expected = Interleave<double>(DirectDft(x, dims, isign));
    auto d = Interleave<double>(x);
    ASSERT_TRUE(FFTn(d.data(), 3, dims.data(), isign, nullptr));
    auto f = Interleave<float>(x);
    ASSERT_TRUE(FFTn(f.data(), 3, dims.data(), isign, nullptr));
    for (size_t i = 0; i < d.size(); ++i) {
      EXPECT_NEAR(d[i], expected[i], 1e-13) << i;
      // The input itself was rounded to float, so the bound is far looser than for double.
      EXPECT_NEAR(f[i], expected[i], 1e-5) << i;
    }
    // The other direction returns N times the input.
    ASSERT_TRUE(FFTn(d.data(), 3, dims.data(), -isign, nullptr));
    const auto original = Interleave<double>(x);
    for (size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], 64.0 * original[i], 1e-12) << i;
  }
}

TEST(FFTn, RaisedCancelFlagStopsAtTheFirstStep) {
  double data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const int dims[1] = {8};
  volatile int32_t cancel = 1;
  EXPECT_FALSE(FFTn(data, 1, dims, 1, &cancel));
  EXPECT_EQ(data[2], 3.0);  // stopped before the first swap
  cancel = 0;
  EXPECT_TRUE(FFTn(data, 1, dims, 1, &cancel));
  // Real parts sum to 64, which also needs the cancelled call to have left all the input in place.
  EXPECT_EQ(data[0], 1 + 3 + 5 + 7 + 9 + 11 + 13 + 15);
}

TEST(FFTn, DimensionsThatWouldOverrunAreRefused) {
  // Each case would index outside an array of its claimed size (or has no
  // size at all); the data must stay untouched, which the sanitizer builds
  // check for out-of-bounds access.
  const std::vector<std::vector<int>> cases = {
      {3}, {6}, {4, 12}, {0}, {-4}, {8, 0}, {1 << 30, 1 << 30, 1 << 30}, {INT32_MIN}};
  // The cases reach different checks: {4, 12} has one good length, three lengths of 2^30 are
  // powers of two whose product overflows 64 bits, and INT32_MIN has a single bit set, so a bit
  // test alone would take it for a power of two.
  for (const auto& dims : cases) {
    std::vector<float> data = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(FFTn(data.data(), static_cast<int>(dims.size()), dims.data(), 1, nullptr))
        << dims[0];
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  }
  double data[2] = {1, 2};
  EXPECT_FALSE(FFTn(data, 1, nullptr, 1, nullptr));
}

}  // namespace
