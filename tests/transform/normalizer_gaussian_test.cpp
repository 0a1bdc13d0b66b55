// The Gaussian-kernel normalizer: fits of skewed data with a monotone table
// that follows the mixture, the kernel cap and count rules, light-kernel
// removal, the density, copies, and the state block with its golden bytes and
// refusals.
#include "qeengine/normalizer_gaussian.h"

#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/normal_distribution.h"
#include "support/hex_bytes.h"
#include "support/normalizer_samples.h"
#include "support/state_bytes.h"
#include "transform/chord_fit.h"
#include "transform/kernel_mixture_table.h"

namespace {

using qe_test::HexBytes;
using qe_test::ReadStateBytes;
using qe_test::StateBytes;
using qe_test::ToHex;
using qe_test::WeightedSample;

// The default for the cancel argument of Fit. It has static storage, so the reference parameter
// can bind to it for as long as a fit runs.
const int32_t kNoCancel = 0;

// A normalizer whose kernels a test may set or read directly.
class OpenGaussian : public NormalizerGaussian {
 public:
  using GaussianKernelsParams::kernels;
  using GaussianKernelsParams::maxNumberOfKernels;
  using Transformation::FillIntervalCoefficients;
};

// Wraps a sample in the parameter block that NormalizerGaussianInit takes. The pointer in p refers
// to a local, so it is good only until this call returns. A kernels value of -1 leaves the number
// of kernels to the fit, a positive value fixes it, and the result is the fit's code, 0 for
// success.
int Fit(NormalizerGaussian& g, const WeightedSample& s, int32_t kernels, const volatile int32_t& cancel = kNoCancel) {
  const NormalizerSampleData data = s.Data();
  NormalizerGaussianParameters p;
  p.data = &data;
  p.numberOfKernels = kernels;
  return g.NormalizerGaussianInit(p, cancel);
}

// The reference for the table checks: the probability computed straight from the fitted kernels,
// without passing through the table's lines.
double MixtureCdf(const NormalizerGaussian& g, double x) {
  return qe_ns::KernelMixtureCdf(g.GetKernels(), g.GetNumberOfKernels(), x);
}

// The table is monotone and follows the mixture's normal scores.
void ExpectFollowsTheMixture(const NormalizerGaussian& g) {
  // These two must stop the helper, since front() and back() need a node and the loops below index
  // both axes with one counter.
  ASSERT_GE(g.massiveZ.size(), 100u);
  ASSERT_EQ(g.massiveY.size(), g.massiveZ.size());
  for (size_t i = 1; i < g.massiveZ.size(); ++i) {
    // Values have to rise strictly so that each line has a width. Scores are stored as float, so
    // two close ones may round to the same number and only have to be non-decreasing.
    EXPECT_LT(g.massiveZ[i - 1], g.massiveZ[i]) << i;
    EXPECT_LE(g.massiveY[i - 1], g.massiveY[i]) << i;
  }
  // The table must stop where the mixture has between 1e-7 and 1e-6 of its probability left on
  // either side.
  const double F0 = MixtureCdf(g, g.massiveZ.front());
  const double F1 = MixtureCdf(g, g.massiveZ.back());
  EXPECT_GE(F0, 1e-7);
  EXPECT_LE(F0, 1e-6);
  EXPECT_GE(F1, 0.999999);
  EXPECT_LE(F1, 0.9999999);
  // Carried across the intervals, so the order is also checked where one line meets the next.
  double previous = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i + 1 < g.massiveZ.size(); ++i) {
    // The fraction 0 hits the node itself and the others fall inside the interval: between nodes 2
    // and 4 the samples are 2, 2.6, 3 and 3.8.
    for (double f : {0.0, 0.3, 0.5, 0.9}) {
      const double x = g.massiveZ[i] + f * (g.massiveZ[i + 1] - g.massiveZ[i]);
      // Starts as true so that the check below proves that the lookup cleared it.
      bool out = true;
      const double y = g.Normalize(x, &out);
      EXPECT_FALSE(out);
      EXPECT_GE(y, previous) << x;
      previous = y;
      // Straight within 5e-5 on both axes (and the score approximation).
      EXPECT_NEAR(Laplace(y), MixtureCdf(g, x), 1.5e-4) << x;
      EXPECT_NEAR(g.getDf(x), MixtureCdf(g, x), 1.5e-4) << x;
    }
  }
  // Beyond the table the end lines are extended.
  bool out = true;
  EXPECT_LT(g.Normalize(g.massiveZ.front() - 1.0, &out), g.massiveY.front());
  EXPECT_FALSE(out);
}

TEST(NormalizerGaussian, FitsSkewedData) {
  for (uint32_t n : {155u, 10000u}) {
    const WeightedSample s = qe_test::SkewedSample(n, 200 + n);
    NormalizerGaussian g;
    ASSERT_EQ(Fit(g, s, -1), 0) << n;
    EXPECT_EQ(g.GetNormalizerType(), QENormalizerTypeGaussian);
    // Equal pointers show that the accessor hands out the base part of this very object and not a
    // separate copy of the kernels.
    EXPECT_EQ(g.GetGaussianKernelsParams(), static_cast<const GaussianKernelsParams*>(&g));
    EXPECT_TRUE(g.getCpb(1));
    EXPECT_TRUE(g.getCpb(2));
    EXPECT_FALSE(g.getCpb(3));
    EXPECT_EQ(g.GetMaxNumberOfKernels(), 8u);
    // A skewed sample with outliers needs more than one kernel.
    EXPECT_GE(g.GetNumberOfKernels(), 2u);
    // The kernels come in order of falling weight, and their weights add up to 1.
    double total = 0.0;
    for (unsigned k = 0; k < g.GetNumberOfKernels(); ++k) {
      total += g.GetKernels()[k].weight;
      if (k > 0) {
        EXPECT_LE(g.GetKernels()[k].weight, g.GetKernels()[k - 1].weight);
      }
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    ExpectFollowsTheMixture(g);
    // Round trips through the table.
    for (double p : {0.01, 0.2, 0.5, 0.9, 0.995}) {
      // The quantile is read from the table but judged by the mixture, so an error in the inverse
      // lines cannot cancel itself out.
      const double x = g.GetDf_1(p);
      EXPECT_NEAR(MixtureCdf(g, x), p, 1.5e-4) << p;
      bool out = true;
      // The inner lookup finishes before the outer one starts, so both may share the flag. The
      // tolerance grows with the value: at x = 99 it is 1e-4.
      EXPECT_NEAR(g.Normalize_1(g.Normalize(x, &out), &out), x, 1e-6 * (1 + std::fabs(x)));
    }
    // The density integrates to 1 over the table's span.
    double integral = 0.0;
    // A midpoint sum over 200000 steps. The end checks in ExpectFollowsTheMixture leave at most
    // 2e-6 of the mixture outside the span, well within the tolerance of 2e-5.
    const double lo = g.massiveZ.front();
    const double hi = g.massiveZ.back();
    const int steps = 200000;
    for (int i = 0; i < steps; ++i) integral += g.getPd(lo + (i + 0.5) * (hi - lo) / steps) * (hi - lo) / steps;
    EXPECT_NEAR(integral, 1.0, 2e-5);
  }
}

TEST(NormalizerGaussian, KernelCapAndCount) {
  // One request and what it must give. A count of 0 means that the fit chooses the number, so just
  // the cap is checked.
  struct Case {
    uint32_t n;
    int32_t asked;
    unsigned cap;
    unsigned count;
  };
  // A fixed count above (n + 1) / 3 is reduced to it.
  for (const Case& c : {Case{10, -1, 3, 0}, Case{100, -1, 8, 0}, Case{10, 5, 3, 3}, Case{100, 3, 8, 3}}) {
    // With 10 values the limit is (10 + 1) / 3 = 3 in whole numbers, so 5 asked kernels become 3.
    // With 100 values it would be 33, and the stored cap stops at 8.
    const WeightedSample s = qe_test::SkewedSample(c.n, 300 + c.n);
    NormalizerGaussian g;
    ASSERT_EQ(Fit(g, s, c.asked), 0) << c.n << " " << c.asked;
    EXPECT_EQ(g.GetMaxNumberOfKernels(), c.cap);
    if (c.count > 0) {
      EXPECT_EQ(g.GetNumberOfKernels(), c.count);
    }
    EXPECT_LE(g.GetNumberOfKernels(), c.cap);
  }
  // 64 kernels may be fixed although the stored cap is 8.
  const WeightedSample many = qe_test::SkewedSample(400, 5);
  NormalizerGaussian g;
  // For 400 values the limit is 401 / 3 = 133, so the 20 asked kernels are not reduced.
  ASSERT_EQ(Fit(g, many, 20), 0);
  EXPECT_EQ(g.GetMaxNumberOfKernels(), 8u);
  EXPECT_EQ(g.GetNumberOfKernels(), 20u);
}

TEST(NormalizerGaussian, NoKernelNarrowerThanTheResolution) {
  // Values with one decimal (12.5, 13.0, ...): resolution 0.1.
  std::vector<double> values;
  // Groups of three, 0.5 apart, with a step of 1.0 to the next group: 12.5, 13.0, 13.5, then 14.5,
  // up to 51.5.
  for (int i = 0; i < 60; ++i) values.push_back(12.5 + 0.5 * (i % 3) + 2.0 * (i / 3));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  const WeightedSample s = qe_test::EqualWeights(values);
  // For 60 values 61 / 3 = 20, so 20 is the largest count that is not reduced, and the one that
  // presses hardest for narrow kernels.
  for (int32_t K : {-1, 4, 8, 20}) {
    NormalizerGaussian g;
    ASSERT_EQ(Fit(g, s, K), 0) << K;
    for (unsigned k = 0; k < g.GetNumberOfKernels(); ++k) {
      // A removed kernel has weight 0 and a NaN sd, which would fail the comparison.
      if (g.GetKernels()[k].weight > 0) {
        EXPECT_GE(g.GetKernels()[k].sd, 0.1 * (1 - 1e-12)) << K;
      }
    }
  }
}

TEST(NormalizerGaussian, LightKernelsStayAsRemovedRecords) {
  // A far cluster carrying 5e-5 of the weight gets its own kernel, which is
  // then removed: weight 0, NaN mean and sd, at the end of the vector.
  std::vector<double> values;
  std::vector<double> weights;
  // The near cluster spans 10.00 to 10.29 and shares 1 - 5e-5 of the weight. The five far values
  // add 5 * 1e-5, so the total is 1.
  for (int i = 0; i < 30; ++i) {
    values.push_back(10.0 + 0.01 * i);
    weights.push_back((1 - 5e-5) / 30);
  }
  for (int i = 0; i < 5; ++i) {
    values.push_back(1000.0 + i);
    weights.push_back(1e-5);
  }
  WeightedSample s;
  s.values = values;
  s.weights = weights;
  // Has to agree with the 30 + 5 values pushed above.
  s.sampleSize = 35;
  NormalizerGaussian g;
  ASSERT_EQ(Fit(g, s, 2), 0);
  ASSERT_EQ(g.GetNumberOfKernels(), 2u);
  // Exactly 1, not 1 - 5e-5: the weight of the removed kernel is given back to the one that stays.
  EXPECT_EQ(g.GetKernels()[0].weight, 1.0);
  EXPECT_EQ(g.GetKernels()[1].weight, 0.0);
  EXPECT_TRUE(std::isnan(g.GetKernels()[1].mean));
  EXPECT_TRUE(std::isnan(g.GetKernels()[1].sd));
  // MixtureCdf passes both records on, so this also shows that the removed one stays out of the
  // sum. A product of 0 and NaN would turn the probability into NaN and fail the checks.
  ExpectFollowsTheMixture(g);
}

TEST(NormalizerGaussian, Refusals) {
  const WeightedSample s = qe_test::SkewedSample(50, 6);
  NormalizerGaussian g;
  // Of the values below 1 tried in these tests, -1 alone is accepted; 0 and -3 are refused.
  EXPECT_EQ(Fit(g, s, 0), 23);
  EXPECT_EQ(Fit(g, s, -3), 23);
  // The same one-value sample gives two codes: 45 when the fit may choose the number of kernels,
  // 23 when one kernel is asked for.
  EXPECT_EQ(Fit(g, qe_test::EqualWeights({3.0}), -1), 45);
  EXPECT_EQ(Fit(g, qe_test::EqualWeights({3.0}), 1), 23);
  NormalizerGaussianParameters none;
  EXPECT_EQ(g.NormalizerGaussianInit(none, kNoCancel), 23);
  // Raised before the call, so the fit finds the request already there.
  const int32_t raised = 1;
  EXPECT_EQ(Fit(g, s, -1, raised), 25);
  // A failed fit leaves no lookups.
  bool out = false;
  EXPECT_TRUE(std::isnan(g.Normalize(1.0, &out)));
  EXPECT_TRUE(out);
}

TEST(NormalizerGaussian, RefitAndCopy) {
  const WeightedSample first = qe_test::SkewedSample(120, 7);
  const WeightedSample second = qe_test::SkewedSample(90, 8);
  NormalizerGaussian twice;
  ASSERT_EQ(Fit(twice, first, -1), 0);
  ASSERT_EQ(Fit(twice, second, -1), 0);
  NormalizerGaussian once;
  ASSERT_EQ(Fit(once, second, -1), 0);
  // Equal bytes mean that nothing of the first, larger fit survives in the saved state.
  EXPECT_EQ(StateBytes(twice), StateBytes(once));

  auto source = std::make_unique<NormalizerGaussian>();
  ASSERT_EQ(Fit(*source, first, -1), 0);
  // The bytes and lookups are taken while the source lives and compared after it is destroyed, so
  // a copy that shared storage with it would show up.
  const std::vector<uint8_t> bytes = StateBytes(*source);
  NormalizerGaussian copy(*source);
  NormalizerGaussian assigned;
  assigned = *source;
  const double y = source->Normalize(4.0, nullptr);
  const float pd = source->getPd(4.0);
  source.reset();
  EXPECT_EQ(StateBytes(copy), bytes);
  EXPECT_EQ(StateBytes(assigned), bytes);
  EXPECT_EQ(copy.Normalize(4.0, nullptr), y);
  EXPECT_EQ(assigned.getPd(4.0), pd);
}

TEST(NormalizerGaussian, FitsOnManyThreadsAreIdentical) {
  const WeightedSample s = qe_test::SkewedSample(155, 9);
  NormalizerGaussian reference;
  ASSERT_EQ(Fit(reference, s, -1), 0);
  const std::vector<uint8_t> expected = StateBytes(reference);
  // One slot for each thread, sized before the first starts, so the references stay valid and no
  // lock is needed.
  std::vector<std::vector<uint8_t>> results(15);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&s, &r] {
      NormalizerGaussian g;
      // A failed fit leaves its slot empty, which then differs from the expected bytes.
      if (Fit(g, s, -1) == 0) r = StateBytes(g);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// The removed kernel's NaN fields are stored as 01 00 00 00 00 00 F0 7F, which is not the quiet
// NaN that std::nan gives, so the writer cannot just copy the kernels from memory.
constexpr const char* kGaussianHex =
    "4E 6F 72 6D 61 6C 69 7A 65 72 47 61 75 73 73 69 61 6E 00 04 00 00 00"      // "NormalizerGaussian", 4
    "54 72 61 6E 73 66 6F 72 6D 61 74 69 6F 6E 00 03 00 00 00 01"               // "Transformation", 3, extrapolate
    "01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 BF"               // 1 line z -> y: (1, -1)
    "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40"               // z: 0, 2
    "01 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 3F"               // 1 line y -> z: (1, 1)
    "02 00 00 00 00 00 80 BF 00 00 80 3F"                                       // y: -1f, 1f
    "01 00 00 00 02 00 00 00"                                                   // cap 1, 2 kernels:
    "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 E0 3F"   // {1, 1, 0.5}
    "00 00 00 00 00 00 00 00 01 00 00 00 00 00 F0 7F 01 00 00 00 00 00 F0 7F";  // {0, NaN, NaN}

// A state small enough to write out by hand. Both axes must be set before the coefficients are
// filled: the points (0, -1) and (2, 1) give y = z - 1 and z = y + 1.
OpenGaussian SmallGaussian() {
  OpenGaussian g;
  g.massiveZ = {0.0, 2.0};
  g.massiveY = {-1.0f, 1.0f};
  g.FillIntervalCoefficients();
  EXPECT_EQ(g.FillClassifies(), 0);
  // The cap is 1 while two records are stored, so reading must not take the cap as a bound on the
  // record count.
  g.maxNumberOfKernels = 1;
  g.kernels = {{1.0, 1.0, 0.5}, {0.0, std::nan(""), std::nan("")}};
  return g;
}

TEST(NormalizerGaussianStream, GoldenBytesAndRoundTrip) {
  OpenGaussian g = SmallGaussian();
  const std::vector<uint8_t> bytes = StateBytes(g);
  EXPECT_EQ(ToHex(bytes), ToHex(HexBytes(kGaussianHex)));
  NormalizerGaussian back;
  ASSERT_EQ(ReadStateBytes(back, bytes), 0);
  EXPECT_EQ(back.GetMaxNumberOfKernels(), 1u);
  ASSERT_EQ(back.GetNumberOfKernels(), 2u);
  // On the line y = z - 1 the value 1.5 gives exactly 0.5.
  EXPECT_EQ(back.Normalize(1.5, nullptr), 0.5);
  EXPECT_EQ(back.getPd(1.0), g.getPd(1.0));

  const WeightedSample s = qe_test::SkewedSample(155, 10);
  NormalizerGaussian fitted;
  ASSERT_EQ(Fit(fitted, s, -1), 0);
  const std::vector<uint8_t> fittedBytes = StateBytes(fitted);
  NormalizerGaussian reloaded;
  ASSERT_EQ(ReadStateBytes(reloaded, fittedBytes), 0);
  EXPECT_EQ(StateBytes(reloaded), fittedBytes);
  // Equal bytes say nothing of what is rebuilt on loading, so the lookups are compared too, and
  // exactly.
  for (double x : {0.5, 2.7, 10.0, 90.0}) {
    EXPECT_EQ(reloaded.Normalize(x, nullptr), fitted.Normalize(x, nullptr));
    EXPECT_EQ(reloaded.getPd(x), fitted.getPd(x));
  }
}

TEST(NormalizerGaussianStream, Refusals) {
  OpenGaussian g = SmallGaussian();
  const std::vector<uint8_t> bytes = StateBytes(g);
  // Counted from the end: two kernels of three doubles take 48 bytes, and the cap and the count
  // before them 4 each. The count therefore starts at capAt + 4.
  const size_t capAt = bytes.size() - 8 - 2 * 24;
  struct Change {
    size_t at;
    uint8_t value;
    const char* what;
  };
  // Offset 19 is the low byte of the version, after 18 letters and the closing zero. A count of 3
  // needs 24 bytes more than there are, and 0x80 in the top byte makes the count 0x80000002.
  for (const Change& c : {Change{19, 5, "version"}, Change{0, 'n', "tag"}, Change{capAt, 9, "cap above 8"},
                          Change{capAt + 4, 65, "more than 64 kernels"},
                          Change{capAt + 4, 3, "count beyond the stream"}, Change{capAt + 7, 0x80, "huge count"}}) {
    std::vector<uint8_t> changed = bytes;
    changed[c.at] = c.value;
    NormalizerGaussian target;
    EXPECT_EQ(ReadStateBytes(target, changed), 29) << c.what;
  }
  // Tries each proper prefix, from no bytes at all to one byte short.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    NormalizerGaussian target;
    EXPECT_EQ(ReadStateBytes(target, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)), 29) << cut;
  }
}

TEST(KernelIntervalTest, SmallAndLargeSteps) {
  const GaussianKernels k[] = {{1.0, 0.0, 1.0}};
  bool accepted = false;
  // The density at 0 is about 0.399, so F rises by about 4.0e-5 over a step of 1e-4 and by about
  // 0.04 over a step of 0.1. The return value reports success, and the verdict comes back through
  // the last argument.
  ASSERT_EQ(qe_ns::KernelIntervalTest(k, 1, 0.0, 1e-4, &accepted), 0);
  EXPECT_TRUE(accepted);  // F rises by less than 5e-5
  ASSERT_EQ(qe_ns::KernelIntervalTest(k, 1, 0.0, 0.1, &accepted), 0);
  EXPECT_FALSE(accepted);  // by more than 0.01
  // A wide step deep in the tail, where F is nearly straight in the scores.
  ASSERT_EQ(qe_ns::KernelIntervalTest(k, 1, -4.0, -3.98, &accepted), 0);
  EXPECT_TRUE(accepted);
}

}  // namespace
