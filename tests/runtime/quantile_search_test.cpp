/*
 * Checks QuantileSearch, which finds quartiles and chosen ranks of a range of values without
 * sorting it, against results from a sorted copy. Init makes the first pass, which finds the
 * smallest and largest values with their counts. Quartiles and SelectRanks then add counting
 * passes for ranks still unknown, and Runs holds what has been found, keyed by rank. Init must
 * succeed and Ready must be true before a query can give a result. Comparisons are exact, so the
 * search has to interpolate to the same bits as the reference.
 */
#include "runtime/quantile_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/result_codes.h"
#include "runtime/value_accessors.h"
#include "support/value_generators.h"

namespace {

using qe_ns::ArrayValues;
using Search = qe_ns::QuantileSearch<ArrayValues>;

struct Quartiles {
  double q25, median, q75;
};

// The same rule over a sorted copy: position n p - 0.5 clamped to [0, n - 1],
// linear between the ranks around it.
Quartiles SortedQuartiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  double q[3];
  for (int k = 0; k < 3; ++k) {
    // For n = 5 the positions are 0.75, 2 and 3.25. For n = 1 they are -0.25, 0 and 0.25, and the
    // clamp brings all three to 0.
    const double position = std::clamp(n * (k + 1) / 4.0 - 0.5, 0.0, n - 1.0);
    const double lower = std::floor(position);
    const double f = position - lower;
    // ceil instead of lower + 1 keeps the index inside the array at position n - 1. Weighting both
    // ends avoids upper - lower, which could overflow for huge values of opposite sign.
    q[k] = (1.0 - f) * values[static_cast<size_t>(lower)] + f * values[static_cast<size_t>(std::ceil(position))];
  }
  return {q[0], q[1], q[2]};
}

struct SearchResult {
  Quartiles quartiles;
  // Counting passes made after Init; 0 means the runs of the two extremes already answered
  // everything.
  int64_t passes;
};

SearchResult SearchQuartiles(const std::vector<double>& values) {
  Search search(ArrayValues{values.data()}, 0, static_cast<int64_t>(values.size()));
  EXPECT_EQ(search.Init(nullptr), qe_ns::kSuccess);
  EXPECT_TRUE(search.Ready());
  double q[3];
  // A null selection asks for all three quartiles, and a null flag means the search cannot be
  // cancelled.
  EXPECT_EQ(search.Quartiles(nullptr, q, nullptr), qe_ns::kSuccess);
  return {{q[0], q[1], q[2]}, search.CountingPasses()};
}

// For {1, 1, 1, 10} the upper quartile is at 4 * 0.75 - 0.5 = 2.5, halfway between rank 2 (1) and
// rank 3 (10), which gives 5.5. Both ranks lie in the runs of the extremes, so no counting pass is
// needed.
TEST(QuantileSearch, SmallCasesOfTheMidpointRule) {
  struct Case {
    std::vector<double> values;
    Quartiles expected;
    int64_t passes;  // -1: not checked
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {1.5, 2.5, 3.5}, -1},
      {{4, 1, 3, 2}, {1.5, 2.5, 3.5}, -1},
      {{1, 2, 3, 4, 5}, {1.75, 3.0, 4.25}, -1},
      // The first pass alone: runs {1 x 3} at rank 0 and {10 x 1} at rank 3.
      {{1, 1, 1, 10}, {1.0, 1.0, 5.5}, 0},
      {{10, 1, 1, 1}, {1.0, 1.0, 5.5}, 0},
      {{7}, {7, 7, 7}, 0},
      {{-3, -3, -3, -3, -3}, {-3, -3, -3}, 0},
      {{2, 5}, {2.0, 3.5, 5.0}, 0},
  };
  for (const Case& c : cases) {
    const SearchResult got = SearchQuartiles(c.values);
    EXPECT_EQ(got.quartiles.q25, c.expected.q25) << testing::PrintToString(c.values);
    EXPECT_EQ(got.quartiles.median, c.expected.median) << testing::PrintToString(c.values);
    EXPECT_EQ(got.quartiles.q75, c.expected.q75) << testing::PrintToString(c.values);
    if (c.passes >= 0) {
      EXPECT_EQ(got.passes, c.passes) << testing::PrintToString(c.values);
    }
  }
}

TEST(QuantileSearch, FirstPassFindsTheRunsOfTheExtremes) {
  const std::vector<double> values = {3, 1, 9, 1, 9, 5, 9};
  Search search(ArrayValues{values.data()}, 0, 7);
  ASSERT_EQ(search.Init(nullptr), qe_ns::kSuccess);
  // Sorted, the values are 1 1 3 5 9 9 9. A run is keyed by the rank of its first element, so the
  // three nines are found at 7 - 3 = 4.
  ASSERT_EQ(search.Runs().size(), 2u);
  EXPECT_EQ(search.Runs().at(0).value, 1.0);
  EXPECT_EQ(search.Runs().at(0).count, 2);
  EXPECT_EQ(search.Runs().at(4).value, 9.0);
  EXPECT_EQ(search.Runs().at(4).count, 3);
}

TEST(QuantileSearch, OneToHundredInAnyOrder) {
  std::vector<double> values(100);
  std::iota(values.begin(), values.end(), 1.0);
  std::shuffle(values.begin(), values.end(), std::mt19937(5));
  Search search(ArrayValues{values.data()}, 0, 100);
  ASSERT_EQ(search.Init(nullptr), qe_ns::kSuccess);
  // Only the median is wanted: position 100 / 2 - 0.5 = 49.5, so ranks 49 and 50. Quartiles not
  // selected come back as NaN.
  const bool median_only[3] = {false, true, false};
  double q[3];
  ASSERT_EQ(search.Quartiles(median_only, q, nullptr), qe_ns::kSuccess);
  EXPECT_TRUE(std::isnan(q[0]));
  EXPECT_EQ(q[1], 50.5);
  EXPECT_TRUE(std::isnan(q[2]));
  // The first counting pass splits (1, 100) at 1 + 99 k / 32 and finds the
  // values next to every split: 50 (below 50.5) and 51 (at or above) among
  // them, so one pass resolves the median's two ranks.
  EXPECT_EQ(search.CountingPasses(), 1);
  EXPECT_EQ(search.Runs().at(49).value, 50.0);
  EXPECT_EQ(search.Runs().at(50).value, 51.0);
}

TEST(QuantileSearch, NonFiniteValueLeavesTheSearchNotReady) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const std::vector<double>& values :
       {std::vector<double>{1, 2, nan, 4}, std::vector<double>{inf, 1}, std::vector<double>{1, -inf}}) {
    Search search(ArrayValues{values.data()}, 0, static_cast<int64_t>(values.size()));
    // Init itself succeeds on a NaN or an infinity; Ready is what tells the caller, and a query
    // made anyway is refused.
    EXPECT_EQ(search.Init(nullptr), qe_ns::kSuccess);
    EXPECT_FALSE(search.Ready());
    double q[3];
    EXPECT_EQ(search.Quartiles(nullptr, q, nullptr), qe_ns::kUnusableInput);
  }
  // An empty range gives Init nothing to read, so even a null array is accepted, but the search is
  // not ready.
  Search empty(ArrayValues{nullptr}, 0, 0);
  EXPECT_EQ(empty.Init(nullptr), qe_ns::kSuccess);
  EXPECT_FALSE(empty.Ready());
}

TEST(QuantileSearch, QuartilesEqualASortOnLargeWideAndExtremeData) {
  struct Set {
    const char* name;
    std::vector<double> values;
  };
  // The sizes leave different remainders modulo 4, so the lower quartile is interpolated with
  // weights 0.25, 0.75, 0 and 0.5 in turn.
  const Set sets[] = {
      {"uniform", qe_test::UniformValues<double>(200003, 21)},
      {"wide log-uniform", qe_test::WideLogUniformValues<double>(20001, 22)},
      {"extreme", qe_test::ExtremeValues<double>(30002, 23)},
      {"ties", qe_test::TiedValues<double>(100000, 3, 24)},
  };
  for (const Set& set : sets) {
    const Quartiles expected = SortedQuartiles(set.values);
    const SearchResult got = SearchQuartiles(set.values);
    EXPECT_EQ(got.quartiles.q25, expected.q25) << set.name;
    EXPECT_EQ(got.quartiles.median, expected.median) << set.name;
    EXPECT_EQ(got.quartiles.q75, expected.q75) << set.name;
  }
}

TEST(QuantileSearch, SelectedRanksEqualASortInSubranges) {
  const std::vector<double> values = qe_test::ExtremeValues<double>(8000, 31);
  std::mt19937_64 engine(32);
  for (int trial = 0; trial < 20; ++trial) {
    const int64_t first = static_cast<int64_t>(engine() % 4000);
    // first is at most 3999 and last at most 7999, so the range [first, last) is never empty and
    // stays within the 8000 values.
    const int64_t last = first + 1 + static_cast<int64_t>(engine() % 4000);
    std::vector<double> sorted(values.begin() + first, values.begin() + last);
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> ranks(9);
    for (int64_t& r : ranks) r = static_cast<int64_t>(engine() % sorted.size());
    // SelectRanks is given ascending ranks, which may repeat because they are drawn independently.
    // They count from the start of the subrange, not of the array.
    std::sort(ranks.begin(), ranks.end());

    Search search(ArrayValues{values.data()}, first, last);
    ASSERT_EQ(search.Init(nullptr), qe_ns::kSuccess);
    std::vector<double> got(ranks.size());
    ASSERT_EQ(search.SelectRanks(ranks.size(), ranks.data(), got.data(), nullptr), qe_ns::kSuccess);
    for (size_t i = 0; i < ranks.size(); ++i) ASSERT_EQ(got[i], sorted[ranks[i]]) << trial << " rank " << ranks[i];
  }
}

TEST(QuantileSearch, RanksOutsideTheRangeAreRefused) {
  const std::vector<double> values = {1, 2, 3};
  Search search(ArrayValues{values.data()}, 0, 3);
  ASSERT_EQ(search.Init(nullptr), qe_ns::kSuccess);
  // Three values have ranks 0 to 2. One rank outside them refuses the whole call, although rank 0
  // is valid.
  const int64_t bad[] = {0, 3};
  double out[2];
  EXPECT_EQ(search.SelectRanks(2, bad, out, nullptr), qe_ns::kUnusableInput);
}

TEST(QuantileSearch, RaisedCancelFlagGives25) {
  const std::vector<double> values = qe_test::UniformValues<double>(1000, 41);
  const int32_t raised = 1;
  // The flag is honoured in both phases: raised during Init it leaves the search unready, and
  // raised later it stops the query of a search that was ready.
  Search early(ArrayValues{values.data()}, 0, 1000);
  EXPECT_EQ(early.Init(&raised), qe_ns::kCancelled);
  EXPECT_FALSE(early.Ready());

  Search late(ArrayValues{values.data()}, 0, 1000);
  ASSERT_EQ(late.Init(nullptr), qe_ns::kSuccess);
  double q[3];
  EXPECT_EQ(late.Quartiles(nullptr, q, &raised), qe_ns::kCancelled);
}

TEST(QuantileSearch, ReadsValueSourcesAndHostArraysAlike) {
  const std::vector<double> values = qe_test::UniformValues<double>(5001, 51);
  const Quartiles expected = SortedQuartiles(values);

  qe_test::VectorValueSource source(values);
  qe_ns::QuantileSearch<qe_ns::SourceValues> from_source(qe_ns::SourceValues{&source}, 0, 5001);
  qe_test::VectorDataVectArr array(values);
  qe_ns::QuantileSearch<qe_ns::DataVectArrValues> from_array(qe_ns::DataVectArrValues{&array}, 0, 5001);
  double a[3], b[3];
  ASSERT_EQ(from_source.Init(nullptr), qe_ns::kSuccess);
  ASSERT_EQ(from_source.Quartiles(nullptr, a, nullptr), qe_ns::kSuccess);
  ASSERT_EQ(from_array.Init(nullptr), qe_ns::kSuccess);
  ASSERT_EQ(from_array.Quartiles(nullptr, b, nullptr), qe_ns::kSuccess);
  // The sorted copy anchors the first accessor. The second is then compared with the first, so
  // both must yield the same values in the same positions.
  EXPECT_EQ(a[1], expected.median);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
}

TEST(InitNaNIndexTriples, FillsEverySlot) {
  // The fourth slot lies beyond the count of 3 and must keep its nines.
  qe_ns::QuantileSlot slots[4] = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {9, 9, 9}};
  qe_ns::InitNaNIndexTriples(slots, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(slots[i].position));
    EXPECT_EQ(slots[i].lower_rank, -1);
    EXPECT_EQ(slots[i].upper_rank, -1);
  }
  EXPECT_EQ(slots[3].lower_rank, 9);
}

}  // namespace
