// The second-generation regression's parameter searches: candidate
// settings, the optimum record's stream, the bandwidth search and the
// condition-number search with their memoised results, refusals and
// cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gwr2_test_data.h"
#include "qeengine/gwr2_optimize_condition_number.h"
#include "qeengine/gwr2_optimize_parameter.h"
#include "qeengine/gwr2_support.h"
#include "runtime/result_codes.h"

namespace {

using qe_test::Gwr2Fixture;
using Support = qe_ns::GWR2Support2D;
using Optimiser = qe_ns::GWR2OptimizeParameter2D;
using Optimum = Optimiser::OptimumParameters;
// Flag value for a search that is not to be cancelled; a flag of 1 ends it with kCancelled.
const int32_t kDown = 0;

// Checks how a bandwidth and a kernel are turned into a kernel parameter and a neighbour search.
// All rows of the table use bandwidth 1; the last case hands in a ready search.
TEST(Gwr2Support, CandidateSettings) {
  struct Case {
    int id;
    Support::OptimizeNSPType type;
    bool limit;
    double parameter, radius, t;
    int minimum, flags;
  };
  // At bandwidth 1 kernel 2 gets the parameter 1 / sqrt(3), kernel 1 gets 1/3 and the others
  // listed get 1. The plain search asks for at least 10 neighbours. The last row casts a bare 7 to
  // the search type and still gets a defined result, with no smoothing and flags 0 although the
  // limit is on.
  const Case cases[] = {
      {2, Support::eSmoothedSearch, true, 0.5773502691896257, 1.125, 0.1, 0, 1},
      {1, Support::eSmoothedSearch, true, 1.0 / 3.0, 1.25, 0.2, 0, 1},
      {8, Support::eSmoothedSearch, true, 1.0, 1.0, 0.5, 0, 1},
      {3, Support::eSmoothedSearch, true, 1.0, 1.0, 0.0, 0, 1},
      {9, Support::ePlainSearch, false, 1.0, 1.25, 0.0, 10, 0},
      {10, static_cast<Support::OptimizeNSPType>(7), true, 1.0, 1.125, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    double parameter = 0.0;
    NeighboursSearchParam p;
    Support::FillParametersCV(parameter, p, c.limit, static_cast<eWeightFunctionID>(c.id), c.type, nullptr, 1.0);
    EXPECT_EQ(parameter, c.parameter) << c.id;
    EXPECT_EQ(p.a, c.radius);
    EXPECT_EQ(p.b, c.radius);
    EXPECT_EQ(p.t, c.t);
    EXPECT_EQ(p.minNeighbours, c.minimum);
    EXPECT_EQ(p.maxNeighbours, 1000);
    EXPECT_EQ(p.searchMode, 2);
    EXPECT_EQ(p.flags, c.flags);
  }
  NeighboursSearchParam given;
  given.a = 7.0;
  given.maxNeighbours = 12;
  double parameter = 0.0;
  NeighboursSearchParam p;
  // A given search is taken over as it stands: the radius stays 7 although the bandwidth is 2, and
  // only the kernel parameter follows the bandwidth.
  Support::FillParametersCV(parameter, p, true, eWeightFunction3, Support::eGivenSearch, &given, 2.0);
  EXPECT_EQ(p.a, 7.0);
  EXPECT_EQ(p.maxNeighbours, 12);
  EXPECT_EQ(parameter, 2.0);
}

TEST(Gwr2OptimumParameters, RoundTripAndVersion) {
  // The initialiser is positional, so it depends on the order of the record's members. The measure
  // is NaN on purpose, since an optimum without a usable candidate must survive the stream too.
  Optimum o{-1.0, 2.0, 0.5, std::nan(""), 1.5, NeighboursSearchParam{}, 30.0, 900, 850};
  o.nsp.a = 3.0;
  o.nsp.maxNeighbours = 77;
  uint32_t size = 0;
  // The null cursor makes this a counting pass; the buffer is then allocated at exactly that size.
  ASSERT_EQ(o.SaveLoad(nullptr, &size, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(size, 18u + 112u);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor writer(bytes.data(), size);
  ASSERT_EQ(o.SaveLoad(&writer, nullptr, qe_ns::kStreamWrite), 0);
  Optimum back{};
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  ASSERT_EQ(back.SaveLoad(&reader, nullptr, qe_ns::kStreamRead), 0);
  EXPECT_EQ(back.lowerBound, -1.0);
  EXPECT_TRUE(std::isnan(back.cv));
  EXPECT_EQ(back.nsp.a, 3.0);
  EXPECT_EQ(back.nsp.maxNeighbours, 77);
  EXPECT_EQ(back.conditionNumberLimit, 30.0);
  EXPECT_EQ(back.nCVRecords, 900u);
  EXPECT_EQ(back.nValid, 850u);
  // The version byte comes directly after the first 18 bytes. Everything before it still matches,
  // so the refusal is due to the version alone.
  bytes[18] = 4;  // version 4
  qe_ns::StreamCursor old = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  EXPECT_EQ(back.SaveLoad(&old, nullptr, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
}

// Gives the optimiser a fixture's data, kernel 3 and a plain search. Calling it again with another
// fixture switches the same optimiser to new data.
void Configure(Optimiser& o, Gwr2Fixture& f, int power) {
  o.SetData(&f.storage, &f.values);
  o.SetPower(power);
  o.SetWeightFunction(eWeightFunction3);
  o.OptimizeNSP(Support::ePlainSearch);
}

TEST(Gwr2OptimizeParameter, SearchIsMemoisedPerSettingAndModificator) {
  Gwr2Fixture f(qe_test::SurfaceRecords(120, 31, false), false, 1, 3, 0.4, 0.4, "opt-a");
  Optimiser o;
  Configure(o, f, 1);
  bool found = false;
  Optimum optimum{};
  // The bounds are natural logarithms of the bandwidth: about -1.90 for 0.15 and -0.22 for 0.8.
  // The optimum's logBandwidth is on the same scale.
  const double lo = std::log(0.15), hi = std::log(0.8);
  const int32_t raised = 1;
  // The cancelled search comes first, so an incomplete result wrongly kept would be found by the
  // next call, which would then read no records.
  EXPECT_EQ(o.Optimize(found, optimum, lo, hi, raised), qe_ns::kCancelled);
  f.values.reads = 0;
  ASSERT_EQ(o.Optimize(found, optimum, lo, hi, kDown), 0);
  EXPECT_GT(f.values.reads.load(), 0) << "the cancelled search stored nothing";
  ASSERT_TRUE(found);
  EXPECT_EQ(optimum.lowerBound, lo);
  EXPECT_EQ(optimum.upperBound, hi);
  EXPECT_GE(optimum.logBandwidth, lo);
  EXPECT_LE(optimum.logBandwidth, hi);
  EXPECT_EQ(optimum.nCVRecords, 120u);
  EXPECT_GE(optimum.conditionNumberLimit, 1.01);
  EXPECT_TRUE(std::isfinite(optimum.cv));
  f.values.reads = 0;
  Optimum again{};
  bool foundAgain = false;
  ASSERT_EQ(o.Optimize(foundAgain, again, lo, hi, kDown), 0);
  // No field value was read, so the answer came from the memo. That is why the bandwidth and the
  // measure can be compared for exact equality afterwards.
  EXPECT_EQ(f.values.reads.load(), 0);
  EXPECT_TRUE(foundAgain);
  EXPECT_EQ(again.logBandwidth, optimum.logBandwidth);
  EXPECT_EQ(again.cv, optimum.cv);
  // The same data under another transform is another search.
  Gwr2Fixture g(qe_test::SurfaceRecords(120, 31, false), false, 1, 3, 0.4, 0.4, "opt-b");
  Configure(o, g, 1);
  ASSERT_EQ(o.Optimize(foundAgain, again, lo, hi, kDown), 0);
  EXPECT_GT(g.values.reads.load(), 0);
  // Power 0 scores the fixed-limit measure and reports the fixed limit.
  o.SetPower(0);
  o.SetConditionNumberLimit(55.0);
  ASSERT_EQ(o.Optimize(foundAgain, again, lo, hi, kDown), 0);
  EXPECT_EQ(again.conditionNumberLimit, 55.0);
}

// A search in which every candidate fails is not an error: the call returns 0, reports found as
// false and hands back a cleared record.
TEST(Gwr2OptimizeParameter, UnfittableCandidatesScoreNaN) {
  Gwr2Fixture f(qe_test::SurfaceRecords(60, 32, false), false, 1, 7, 0.4, 0.4, "opt-unfit");
  Optimiser o;
  Configure(o, f, 1);
  // Kernel 7 weighs the disc 0: no candidate has a basis.
  o.SetWeightFunction(eWeightFunction7);
  // The outputs start with stale values, so the checks below show that the search really resets
  // them and does not just leave them alone.
  bool found = true;
  Optimum optimum{};
  optimum.nValid = 99;
  optimum.cv = 1.0;
  ASSERT_EQ(o.Optimize(found, optimum, std::log(0.2), std::log(0.5), kDown), 0);
  EXPECT_FALSE(found);
  EXPECT_TRUE(std::isnan(optimum.cv));
  EXPECT_EQ(optimum.nValid, 0u);
  EXPECT_EQ(optimum.nsp.a, 0.0);
  // Cached, the same clean record.
  optimum.nValid = 5;
  // The memoised answer must also overwrite the caller's record; the stale count of 5 may not
  // survive a hit.
  ASSERT_EQ(o.Optimize(found, optimum, std::log(0.2), std::log(0.5), kDown), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(optimum.nValid, 0u);
}

TEST(Gwr2OptimizeConditionNumber, LimitSearchAndItsCache) {
  Gwr2Fixture f(qe_test::SurfaceRecords(150, 33, false), false, 1, 3, 0.4, 0.4, "cn-a");
  qe_ns::GWR2OptimizeConditionNumber2D o;
  o.SetData(&f.storage, &f.values);
  o.SetPower(1);
  o.SetWeightFunction(eWeightFunction3, 0.4);
  NeighboursSearchParam p;
  p.a = p.b = 0.4;
  p.maxNeighbours = 1000;
  o.SetNSP(p);
  double limit = 0.0;
  const int32_t raised = 1;
  EXPECT_EQ(o.Optimize(limit, &raised), qe_ns::kCancelled);
  // The cancelled search leaves the limit at 0, which lies outside the range of 1.01 to 1e10 that
  // a finished search returns here.
  EXPECT_EQ(limit, 0.0);
  ASSERT_EQ(o.Optimize(limit, nullptr), 0);
  EXPECT_GE(limit, 1.01);
  EXPECT_LE(limit, 1e10);
  f.values.reads = 0;
  double again = 0.0;
  ASSERT_EQ(o.Optimize(again, nullptr), 0);
  EXPECT_EQ(f.values.reads.load(), 0);
  EXPECT_EQ(again, limit);
  o.SetWeightFunction(eWeightFunction3, 0.41);
  ASSERT_EQ(o.Optimize(again, nullptr), 0);
  // The counter still stood at 0 after the memoised call, so any reads now come from this search.
  // A kernel parameter of 0.41 instead of 0.4 is enough to miss.
  EXPECT_GT(f.values.reads.load(), 0);
  // Every record refused (a search far below the spacing): the smallest limit.
  p.a = p.b = 0.005;
  // The changed settings have to be handed over again before the search, together with a matching
  // kernel parameter, so that both shrink to 0.005.
  o.SetNSP(p);
  o.SetWeightFunction(eWeightFunction3, 0.005);
  ASSERT_EQ(o.Optimize(again, nullptr), 0);
  EXPECT_EQ(again, 1.01);
}

}  // namespace
