// The second-generation regression's measures: leave-one-out sums, the
// condition-limit search, sigma² and the effective number of parameters
// against the long-double reference, the same bits on 1 and 15 workers,
// the memoised twins, refusals and cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gwr2_test_data.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"

namespace {

using qe_test::Gwr2Fixture;
// The cancellation flag in its lowered state. Calls given 0 run to the end, while the tests below
// that pass a flag of 1 get kCancelled back.
const int32_t kDown = 0;

// Both measures are rebuilt record by record from independent local fits. The cross-validation sum
// leaves each record out of its own fit, while sigma² and the effective number keep it in, so
// every record needs two reference fits.
TEST(Gwr2Measures, LeaveOneOutSigmaAndEnpMatchTheReference) {
  for (bool weighted : {false, true}) {
    Gwr2Fixture f(qe_test::SurfaceRecords(150, 21, weighted), weighted, 2, 3, 0.45, 0.45);
    f.model.UseConditionNumberLimit(false);
    ASSERT_EQ(f.model.InitGWR2(kDown), 0);
    double cvAll = 0.0;
    ASSERT_EQ(f.model.CalculateCVAll(cvAll, nullptr), 0);
    ASSERT_EQ(f.model.CalculateError(false, kDown), 0);
    const auto settings = f.Reference();
    long double cv = 0, rss = 0, shares = 0;
    for (size_t i = 0; i < f.records.size(); ++i) {
      const auto& r = f.records[i];
      const auto row = qe_test::MonomialRow(r.x, r.y, 2);
      // Of the two index arguments the first names the record left out of the fit and the second
      // the record whose leverage is wanted; -1 means none. Here record i is left out.
      const auto out = qe_test::GwrReferenceAt(f.records, settings, r.x, r.y, static_cast<int64_t>(i), -1, row);
      ASSERT_TRUE(out.ok);
      cv += r.weight * (r.value - out.prediction) * (r.value - out.prediction);
      const auto in = qe_test::GwrReferenceAt(f.records, settings, r.x, r.y, -1, static_cast<int64_t>(i), row);
      rss += r.weight * (r.value - in.prediction) * (r.value - in.prediction);
      // A record's share is twice its leverage minus its weight times q, capped at 1 so that no
      // record uses up more than one degree of freedom. Leverage 0.1, weight 1 and q 0.04 give
      // 0.16; leverage 0.9 and q 0.5 would give 1.3 and count as 1.
      shares += std::min<long double>(2 * in.leverage - r.weight * in.q, 1);
    }
    const double n = static_cast<double>(f.records.size());
    EXPECT_NEAR(cvAll, static_cast<double>(cv), 1e-10 * static_cast<double>(cv));
    // The divisor is the record count less the summed shares, not the plain record count, so a
    // mistake in the shares shows up in sigma² as well as in the effective number.
    EXPECT_NEAR(f.model.GetSigma2(), static_cast<double>(rss / (n - shares)), 1e-10);
    EXPECT_NEAR(f.model.GetEffectiveNumber(), static_cast<double>(shares), 1e-9);
  }
}

// The same failing data run through each measure shows how they differ. CalculateCVAll gives up
// with a code, CalculateCVFixed and CalculateCV charge a penalty per record and succeed, and
// CalculateError depends on its strict flag.
TEST(Gwr2Measures, EveryRecordSoft) {
  // A search far below the spacing: fewer neighbours than basis functions.
  Gwr2Fixture f(qe_test::SurfaceRecords(60, 22, true), true, 1, 3, 0.005, 0.005);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  double v = 0.0;
  EXPECT_EQ(f.model.CalculateCVAll(v, nullptr), qe_ns::kNotEnoughNeighbours);
  uint32_t valid = 99;
  ASSERT_EQ(f.model.CalculateCVFixed(v, valid, nullptr), 0);
  // No record can be predicted, so the expected sum is the failure penalty times each record's
  // weight, with no residual in it.
  long double penalty = 0;
  for (const auto& r : f.records) penalty += r.weight * f.model.GetFailurePenalty();
  EXPECT_NEAR(v, static_cast<double>(penalty), 1e-12 * v);
  EXPECT_EQ(valid, 0u);
  f.model.SetMaxConditionNumberLimit();
  double cv = 0.0, limit = 0.0;
  ASSERT_EQ(f.model.CalculateCV(cv, limit, valid, nullptr), 0);
  EXPECT_NEAR(cv, static_cast<double>(penalty), 1e-12 * cv);
  // With no condition number to accommodate, the search settles on 1.01, the smallest limit it
  // returns.
  EXPECT_EQ(limit, 1.01);
  EXPECT_EQ(valid, 0u);
  // Not strict and with the limit in use the records are skipped: none
  // left, too few degrees of freedom.
  EXPECT_EQ(f.model.CalculateError(false, kDown), qe_ns::kNotEnoughNeighbours);
  EXPECT_TRUE(std::isnan(f.model.GetSigma2()));
  // Strict: a record that cannot be fitted is an error in itself and is not skipped, so the code
  // differs from the one for too few degrees of freedom.
  EXPECT_EQ(f.model.CalculateError(true, kDown), qe_ns::kCovarianceNotPositiveDefinite);
}

// When every record is predicted under the largest limit, no smaller limit can gain anything by
// refusing records, so the search has to reproduce the fixed-limit sum and settle just above the
// worst condition number.
TEST(Gwr2Measures, ConditionLimitSearchWithEveryRecordPredicted) {
  Gwr2Fixture f(qe_test::SurfaceRecords(200, 23, false), false, 1, 3, 0.5, 0.5);
  f.model.SetMaxConditionNumberLimit();
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  uint32_t fixedValid = 0, valid = 0;
  double fixed = 0.0, cv = 0.0, limit = 0.0;
  ASSERT_EQ(f.model.CalculateCVFixed(fixed, fixedValid, nullptr), 0);
  ASSERT_EQ(fixedValid, 200u);
  ASSERT_EQ(f.model.CalculateCV(cv, limit, valid, nullptr), 0);
  EXPECT_EQ(valid, 200u);
  EXPECT_NEAR(cv, fixed, 1e-9 * fixed);
  // The limit lies within one class above the largest condition number.
  double largest = 0.0;
  qe_ns::GWR2Status status;
  for (int64_t i = 0; i < 200; ++i) {
    double xy[2] = {f.records[static_cast<size_t>(i)].x, f.records[static_cast<size_t>(i)].y};
    // Record i is passed as the one left out, so these are the same leave-one-out fits that the
    // search scored. Including the record would give other condition numbers.
    ASSERT_EQ(f.model.InPointFuncInternal(status, 4, xy, i, -1), 0);
    largest = std::max(largest, status.conditionNumber);
  }
  EXPECT_GE(limit, largest);
  // One class is log(1e10) / 262144, about 8.8e-5 on the log scale. One and a half of them let the
  // limit lie at most about 0.013 percent above the largest condition number.
  EXPECT_LE(std::log(limit) - std::log(largest), std::log(1e10) / 262144.0 * 1.5);
}

// The comparisons are exact on purpose: floating-point sums depend on the order of addition, so
// the result may not depend on how the records are shared out among workers.
TEST(Gwr2Measures, SameBitsOnOneAndFifteenWorkers) {
  Gwr2Fixture f(qe_test::SurfaceRecords(1500, 24, true), true, 2, 2, 0.15, 0.08);
  f.model.SetMaxConditionNumberLimit();
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  qe_ns::WorkerPool one, fifteen;
  ASSERT_EQ(one.Start(1), 1u);
  ASSERT_EQ(fifteen.Start(15), 15u);
  // The members of each pair start out different, so two calls that both left an output unwritten
  // could not pass as equal.
  double a1 = 0, a15 = 1, c1 = 0, c15 = 1, l1 = 0, l15 = 1, x1 = 0, x15 = 1;
  uint32_t v1 = 0, v15 = 1, w1 = 0, w15 = 1;
  ASSERT_EQ(f.model.CalculateCVFixed(a1, v1, nullptr, one), 0);
  ASSERT_EQ(f.model.CalculateCVFixed(a15, v15, nullptr, fifteen), 0);
  ASSERT_EQ(f.model.CalculateCV(c1, l1, w1, nullptr, one), 0);
  ASSERT_EQ(f.model.CalculateCV(c15, l15, w15, nullptr, fifteen), 0);
  ASSERT_EQ(f.model.CalculateError(false, kDown, one), 0);
  // Sigma² is kept in the model and the next CalculateError replaces it, so it is read out between
  // the two runs.
  x1 = f.model.GetSigma2();
  ASSERT_EQ(f.model.CalculateError(false, kDown, fifteen), 0);
  x15 = f.model.GetSigma2();
  EXPECT_EQ(f.model.GetnProcessRecords(), 1000u);
  EXPECT_EQ(a1, a15);
  EXPECT_EQ(v1, v15);
  EXPECT_EQ(c1, c15);
  EXPECT_EQ(l1, l15);
  EXPECT_EQ(w1, w15);
  EXPECT_EQ(x1, x15);
}

// The counter of field reads is the witness: an answer from the memo leaves it at 0, a computed
// one raises it. It is set back to 0 before the calls whose reads are to be judged.
TEST(Gwr2Measures, CachedAnswersReadNoRecordAndMissOnAnyChange) {
  Gwr2Fixture f(qe_test::SurfaceRecords(120, 25, false), false, 1, 3, 0.4, 0.4, "cache-test-a");
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  double sum = 0.0, again = 0.0;
  uint32_t valid = 0, validAgain = 0;
  // A cancelled call stores nothing.
  const int32_t raised = 1;
  EXPECT_EQ(f.model.CalculateCVFixedCache(sum, valid, &raised), qe_ns::kCancelled);
  ASSERT_EQ(f.model.CalculateCVFixedCache(sum, valid, nullptr), 0);
  EXPECT_GT(f.values.reads.load(), 0);
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateCVFixedCache(again, validAgain, nullptr), 0);
  EXPECT_EQ(f.values.reads.load(), 0);
  EXPECT_EQ(again, sum);
  EXPECT_EQ(validAgain, valid);
  // Another result kind shares the key.
  f.model.SetResultType(9, 0, 0);
  ASSERT_EQ(f.model.CalculateCVFixedCache(again, validAgain, nullptr), 0);
  EXPECT_EQ(f.values.reads.load(), 0);
  // A changed setting misses.
  f.model.SetCuttingProportion(0.06);
  // The new cutting proportion counts as soon as it is set; there is no InitGWR2 between the
  // change and this call.
  ASSERT_EQ(f.model.CalculateCVFixedCache(again, validAgain, nullptr), 0);
  EXPECT_GT(f.values.reads.load(), 0);

  double cvAll = 0.0;
  ASSERT_EQ(f.model.CalculateCVAllCache(cvAll, nullptr), 0);
  ASSERT_EQ(f.model.CalculateErrorCache(false, kDown), 0);
  const double sigma2 = f.model.GetSigma2();
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateCVAllCache(again, nullptr), 0);
  EXPECT_EQ(again, cvAll);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);  // forgets sigma²
  f.values.reads = 0;
  ASSERT_EQ(f.model.CalculateErrorCache(false, kDown), 0);
  EXPECT_EQ(f.values.reads.load(), 0);
  // A hit must also put sigma² back into the model, because the fit step just before has cleared
  // it.
  EXPECT_EQ(f.model.GetSigma2(), sigma2);

  // The same data under another modificator state misses.
  Gwr2Fixture g(qe_test::SurfaceRecords(120, 25, false), false, 1, 3, 0.4, 0.4, "cache-test-b");
  // The first fixture ended with 0.06 too. With equal settings and data, the modificator text is
  // the only difference left, so the miss below must come from it, and the recomputed sum must
  // still be the same.
  g.model.SetCuttingProportion(0.06);
  ASSERT_EQ(g.model.InitGWR2(kDown), 0);
  ASSERT_EQ(g.model.CalculateCVAllCache(again, nullptr), 0);
  EXPECT_GT(g.values.reads.load(), 0);
  EXPECT_EQ(again, cvAll);
}

// The outputs start with odd values to show what a cancelled call does to them: CalculateCVAll
// sets its sum to 0, while CalculateCV leaves the caller's limit as it was.
TEST(Gwr2Measures, CancelledMeasures) {
  Gwr2Fixture f(qe_test::SurfaceRecords(80, 26, false), false, 1, 3, 0.4, 0.4);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  const int32_t raised = 1;
  double v = 5.0, limit = 7.0;
  uint32_t valid = 3;
  EXPECT_EQ(f.model.CalculateCVAll(v, &raised), qe_ns::kCancelled);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(f.model.CalculateCV(v, limit, valid, &raised), qe_ns::kCancelled);
  EXPECT_EQ(limit, 7.0);
  EXPECT_EQ(f.model.CalculateError(false, raised), qe_ns::kCancelled);
  EXPECT_TRUE(std::isnan(f.model.GetSigma2()));
}

// Three records are enough for the fit step of a local mean but not for the error measure, which
// refuses and leaves the effective number NaN rather than a partial sum.
TEST(Gwr2Measures, TooFewDegreesOfFreedom) {
  Gwr2Fixture f(qe_test::SurfaceRecords(3, 27, false), false, 0, 8, 5.0, 5.0);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  EXPECT_EQ(f.model.CalculateError(false, kDown), qe_ns::kNotEnoughNeighbours);
  EXPECT_TRUE(std::isnan(f.model.GetEffectiveNumber()));
}

}  // namespace
