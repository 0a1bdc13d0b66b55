/*
 * Carries one random subset from fit to predictions and requires the same bits when the models are
 * spilled, when the run is repeated and when fifteen threads run at once. The first direct run is
 * the reference, and the later runs are held against it with SameBits. Its own codes are checked
 * first, so that two failed runs cannot pass as equal.
 */
#include "support/ebk_single_subset_driver.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Compares with memcmp because == would take 0.0 for -0.0 and reject equal NaNs.
bool SameBits(const qe_test::SingleSubsetRun& a, const qe_test::SingleSubsetRun& b) {
  if (a.predictions.size() != b.predictions.size() || a.codes != b.codes) return false;
  for (size_t i = 0; i < a.predictions.size(); ++i) {
    if (std::memcmp(&a.predictions[i].value, &b.predictions[i].value, sizeof(double)) != 0) return false;
    if (std::memcmp(&a.predictions[i].standardError, &b.predictions[i].standardError, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(EbkSingleSubsetDriver, PredictionsDoNotDependOnSpillRerunOrThreads) {
  const qe_test::SubsetPoints p = qe_test::RandomSubset(40, 100.0, 21);
  const std::vector<std::pair<double, double>> locations = {{0.0, 0.0}, {12.5, -30.0}, {45.0, 45.0}};
  const qe_test::SingleSubsetRun direct = qe_test::RunSingleSubset(p, 6, 12, locations, false);
  ASSERT_EQ(direct.fitCode, 0);
  ASSERT_GT(direct.modelCount, 0u);
  for (int code : direct.codes) ASSERT_EQ(code, 0);
  for (const auto& r : direct.predictions) {
    EXPECT_TRUE(std::isfinite(r.value));
    EXPECT_GT(r.standardError, 0.0);
  }
  const qe_test::SingleSubsetRun spilled = qe_test::RunSingleSubset(p, 6, 12, locations, true);
  ASSERT_EQ(spilled.spillCode, 0);
  EXPECT_TRUE(SameBits(direct, spilled));
  EXPECT_TRUE(SameBits(direct, qe_test::RunSingleSubset(p, 6, 12, locations, true)));

  // Sized before the threads start, so each one writes its own element and nothing reallocates
  // under them.
  std::vector<qe_test::SingleSubsetRun> runs(15);
  std::vector<std::thread> threads;
  for (int i = 0; i < 15; ++i) {
    threads.emplace_back([&, i] { runs[i] = qe_test::RunSingleSubset(p, 6, 12, locations, i % 2 == 0); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : runs) EXPECT_TRUE(SameBits(direct, r));
}

}  // namespace
