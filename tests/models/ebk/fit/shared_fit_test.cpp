// A subset fitted by its owner with helper threads, each on its own slot and
// copy of the data, gives the records and bins of the fit on one thread bit
// for bit, and the shared decomposition table hands a reservation on and
// wakes its waiters.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/fit/shared_decompositions.h"
#include "models/ebk/fit/shared_simulations.h"
#include "models/ebk/fit/subregion_fit.h"
#include "runtime/load_constants.h"
#include "support/ebk_subset.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::EbkSubregionModels;
using qe_ns::EbkVariogramKind;
using qe_ns::LogBinTable;

// Passes NaN as the scale, so no case brings a usable scale of its own into the fit.
EbkVariogramKind<float> KindRecord(int32_t kind) {
  return EbkVariogramKind<float>::Make(kind, std::numeric_limits<float>::quiet_NaN(), 0.5f);
}

// Every bit of the records: code, then each model's five floats.
std::vector<uint32_t> Bits(int code, const EbkSubregionModels<float>& models) {
  std::vector<uint32_t> out{static_cast<uint32_t>(code)};
  for (const auto& s : models.summaries) {
    for (float v : {s.weight, s.nugget, s.partialSill, s.parameterA, s.parameterB}) {
      uint32_t b = 0;
      // Copying the bits lets identical NaNs compare equal and tells 0 from -0, neither of which
      // == on floats would do.
      std::memcpy(&b, &v, sizeof b);
      out.push_back(b);
    }
  }
  return out;
}

// Compares the tables byte for byte over the common bin count. A table without bins counts as
// different, so two fits that both left none do not pass.
bool SameBins(const LogBinTable& a, const LogBinTable& b) {
  const uint32_t n = qe_ns::LogBinRange::Instance().binCount;
  return a.bins != nullptr && b.bins != nullptr && std::memcmp(a.bins, b.bins, n * sizeof(qe_ns::LogBin)) == 0;
}

class SharedFitTest : public qe_test::MatrixSlotTest {};

// Fits each case on one thread for reference, then again with an owner and three helpers that poll
// the same share until ownerDone is set. Both results are reduced to bits before their slots are
// released, and the helpers are joined before their bins and counts are read.
TEST_F(SharedFitTest, OwnerWithHelpersRepeatsTheSequentialFit) {
  struct Case {
    int32_t dataType;
    int32_t kind;
    uint32_t simulations;
    bool weighted;
  };
  const Case cases[] = {{1, 2, 40, false}, {3, 6, 30, false}, {1, 8, 20, false}, {1, 0, 30, false},
                        {3, 4, 20, false}, {1, 1, 30, false}, {1, 2, 30, true}};
  uint32_t helped = 0;
  for (const Case& c : cases) {
    // Both kind 2 cases ask for points with the same arguments, 93 being the last, and differ in
    // weights and number of simulations.
    qe_test::SubsetPoints p = qe_test::RandomSubset(40, 6.0, 91 + c.kind);
    if (c.weighted) {
      // The factors repeat with period 7, from 0.5 up to 1.1: point 8 gets 0.5 + 0.1 * 1 = 0.6.
      for (size_t i = 0; i < p.values.size(); ++i) p.varianceFactors.push_back(0.5 + 0.1 * static_cast<double>(i % 7));
    }
    const auto kind = KindRecord(c.kind);

    std::vector<uint32_t> sequential;
    LogBinTable sequentialBins;
    {
      qe_ns::ContextSlotHolder holder;
      qe_test::EbkSubset subset(holder.Slot(), p, c.dataType);
      EbkSubregionModels<float> models(holder.Slot(), false, 0);
      const int code = qe_ns::EbkFitSubregion(models, sequentialBins, c.simulations, c.simulations, subset.Data(),
                                              subset.Whitening(), 0, holder.Slot(), nullptr, 1.0, kind);
      sequential = Bits(code, models);
      // The reference must succeed, or two equal failures would pass for a match.
      ASSERT_EQ(code, 0) << "kind " << c.kind;
    }

    qe_ns::EbkFitShare share;
    std::atomic<bool> ownerDone{false};
    std::atomic<uint32_t> refitted{0};
    std::vector<std::thread> helpers;
    std::vector<LogBinTable> helperBins(3);
    for (int h = 0; h < 3; ++h) {
      // h is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them through the join.
      helpers.emplace_back([&, h] {
        qe_ns::ContextSlotHolder holder;
        qe_test::EbkSubset subset(holder.Slot(), p, c.dataType);
        qe_ns::EbkResidualLogBins(helperBins[h], subset.Data(), subset.Whitening(), 1.0);
        while (!ownerDone.load()) {
          qe_ns::EbkHelpDecompositions(share, subset.Data(), subset.Whitening(), nullptr);
          refitted += qe_ns::EbkHelpSimulations(share, subset.Data(), subset.Whitening(), holder.Slot(), nullptr, kind);
          std::this_thread::yield();
        }
      });
    }
    std::vector<uint32_t> shared;
    {
      qe_ns::ContextSlotHolder holder;
      qe_test::EbkSubset subset(holder.Slot(), p, c.dataType);
      EbkSubregionModels<float> models(holder.Slot(), false, 0);
      const int code = qe_ns::EbkFitSubregionShared(models, c.simulations, c.simulations, subset.Data(),
                                                    subset.Whitening(), holder.Slot(), nullptr, kind, share);
      shared = Bits(code, models);
    }
    // The flag must be set before the joins, or the helpers would never leave their loop. A fatal
    // assertion between their start and the joins would return with joinable threads, whose
    // destructors end the process.
    ownerDone = true;
    for (std::thread& t : helpers) t.join();
    helped += refitted.load();
    EXPECT_EQ(shared, sequential) << "kind " << c.kind;
    for (const LogBinTable& b : helperBins) EXPECT_TRUE(SameBins(b, sequentialBins)) << "kind " << c.kind;
  }
  // The helpers joined in (they wait from the start, the sets are many).
  EXPECT_GT(helped, 0u);
}

TEST_F(SharedFitTest, ClaimsEndAtTheFirstFailureAndUnclaimedSetsStayCancelled) {
  qe_ns::SharedSimulations sims;
  uint32_t i = 0;
  EXPECT_FALSE(sims.Claim(i));  // nothing before Open
  sims.Open(std::vector<qe_ns::SimulationDraw>(5));
  EXPECT_EQ(sims.Unclaimed(), 5u);
  ASSERT_TRUE(sims.Claim(i));
  EXPECT_EQ(i, 0u);
  ASSERT_TRUE(sims.Claim(i));
  EXPECT_EQ(i, 1u);
  qe_ns::SimulationOutcome failed;
  failed.code = 73;
  // Index 1 fails while index 0 is still open. Sets 2 to 4 can't be claimed from then on, yet
  // index 0 may still be completed.
  sims.Complete(1, failed);
  EXPECT_FALSE(sims.Claim(i));
  EXPECT_EQ(sims.Unclaimed(), 0u);
  qe_ns::SimulationOutcome fine;
  fine.code = 0;
  // A second thread completes index 0, because CloseAndWait would block this one before it got
  // there.
  std::thread late([&] { sims.Complete(0, fine); });
  sims.CloseAndWait();  // returns once index 0 is complete
  late.join();
  const auto& outcomes = sims.Outcomes();
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0].code, 0);
  EXPECT_EQ(outcomes[1].code, 73);
  for (size_t k = 2; k < 5; ++k) EXPECT_EQ(outcomes[k].code, 25);
}

TEST_F(SharedFitTest, DecompositionTableWaitsForTheReserverAndHandsOnAnAbandonedKey) {
  qe_ns::SharedModelDecompositions table;
  const auto kind = EbkVariogramKind<float>::Make(2, 1.25f, 0.5f);
  const auto key = qe_ns::SharedModelDecompositions::KeyOf(kind);
  // A null result makes the caller the reserver, who must later publish or abandon the key; others
  // that ask through FindOrReserve wait until then.
  EXPECT_EQ(table.FindOrReserve(key), nullptr);  // reserved here
  EXPECT_FALSE(table.TryReserve(key));

  qe_ns::ModelEigenResult result;
  result.vectors = Matrix<float>(2, 2, {1.0f, 0.0f, 0.0f, 1.0f});
  result.values = Vector<float>({0.5f, 2.0f});
  result.largest = 2.0f;
  const qe_ns::SharedModelDecompositions::Entry* seen = nullptr;
  std::thread waiter([&] { seen = table.FindOrReserve(key); });
  // The pause gives the waiter time to block. The checks hold as well if it arrives after Publish,
  // as it then finds the entry ready.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  table.Publish(key, result);
  waiter.join();
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->ready);
  EXPECT_EQ(seen->largest, 2.0f);
  ASSERT_EQ(seen->values.Size(), 2u);
  EXPECT_EQ(seen->values[1], 2.0f);
  EXPECT_EQ(seen->vectors[1][1], 1.0f);

  const auto other = qe_ns::SharedModelDecompositions::KeyOf(EbkVariogramKind<float>::Make(2, 0.75f, 0.5f));
  ASSERT_TRUE(table.TryReserve(other));
  bool reservedByWaiter = false;
  // After Abandon the waiter gets null and not an entry, which means that the reservation is now
  // its own.
  std::thread second([&] { reservedByWaiter = table.FindOrReserve(other) == nullptr; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  table.Abandon(other);
  second.join();
  EXPECT_TRUE(reservedByWaiter);

  // Past the budget nothing is kept: the next one to ask reserves again.
  qe_ns::SharedModelDecompositions small(16);  // less than the 24 bytes of the result
  ASSERT_EQ(small.FindOrReserve(key), nullptr);
  small.Publish(key, result);
  EXPECT_EQ(small.FindOrReserve(key), nullptr);
  small.Publish(key, qe_ns::ModelEigenResult{});  // none found: nothing to hold
  // The empty result is kept as an entry, so the next caller learns that there is none instead of
  // getting null and computing it again.
  ASSERT_NE(small.FindOrReserve(key), nullptr);

  // Offered parameters go from the back, skipping those already known.
  table.Offer({EbkVariogramKind<float>::Make(2, 0.5f, 0.5f), kind, EbkVariogramKind<float>::Make(2, 1.5f, 0.5f)});
  EbkVariogramKind<float> claimed;
  ASSERT_TRUE(table.ClaimOffered(claimed));
  EXPECT_EQ(claimed.scale, 1.5f);
  // The middle offer, with scale 1.25, was published above and is skipped, so the claims give 1.5,
  // then 0.5, then nothing.
  ASSERT_TRUE(table.ClaimOffered(claimed));
  EXPECT_EQ(claimed.scale, 0.5f);
  EXPECT_FALSE(table.ClaimOffered(claimed));
  EXPECT_FALSE(table.HasOffered());
}

}  // namespace
