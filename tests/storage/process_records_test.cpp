/*
 * Checks a repeatable draw of k distinct record numbers from 0 to n - 1, returned in ascending
 * order. The reference is a plain walk down a binary tree of ranges that uses one generator output
 * per split, and the results must match it exactly. Other tests fix the edge cases, the refusals,
 * the cost counters for a huge n, and independence from other generators and threads.
 */
#include "storage/process_records.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/mersenne_twister.h"

namespace {

using qe_ns::BuildProcessRecords;
using qe_ns::ProcessRecordCost;

// The same draw written plainly: nodes named by their ranges, the engine as
// std::mt19937 with the midpoint conversion.
std::vector<int64_t> Oracle(uint32_t k, int64_t n) {
  std::mt19937 engine(qe_ns::kProcessRecordSeed);
  // Counts how many draws have passed through each half-open range [lo, hi).
  std::map<std::pair<int64_t, int64_t>, int64_t> taken;
  std::vector<int64_t> result;
  for (uint32_t i = 0; i < k; ++i) {
    int64_t lo = 0, hi = n;
    for (;;) {
      // The leaf is counted too, so a record already drawn has nothing left and cannot be drawn
      // again.
      ++taken[{lo, hi}];
      if (hi - lo == 1) break;
      // Rounding up gives the left child the odd element: a range of 7 splits into 4 and 3.
      const int64_t mid = lo + (hi - lo + 1) / 2;
      const double left = static_cast<double>((mid - lo) - taken[{lo, mid}]);
      const double right = static_cast<double>((hi - mid) - taken[{mid, hi}]);
      // Adding 0.5 keeps u strictly between 0 and 1. With left = 0 the test below then fails, and
      // with right = 0 it holds, so an exhausted side is not entered.
      const double u = (engine() + 0.5) / 4294967296.0;
      if (left >= u * (left + right)) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    result.push_back(lo);
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<int64_t> Build(uint32_t k, int64_t n, ProcessRecordCost* cost = nullptr) {
  // -1 is no valid record number, so a slot left unwritten would be noticed.
  std::vector<int64_t> out(k, -1);
  EXPECT_TRUE(BuildProcessRecords(k, out.data(), n, cost));
  return out;
}

TEST(BuildProcessRecords, MatchesThePlainTreeDraw) {
  const std::pair<uint32_t, int64_t> cases[] = {{1, 2}, {1, 3}, {2, 3}, {5, 7}, {10, 10}, {37, 100}, {100, 1001}, {1000, 123457}};
  for (auto [k, n] : cases) EXPECT_EQ(Build(k, n), Oracle(k, n)) << k << " of " << n;
}

TEST(BuildProcessRecords, OddElementGoesToTheLeftChild) {
  // n = 3: the root splits into [0, 2) and [2, 3), so the first output picks
  // the left part when 2 >= 3u.
  std::mt19937 engine(qe_ns::kProcessRecordSeed);
  const double u1 = (engine() + 0.5) / 4294967296.0;
  const double u2 = (engine() + 0.5) / 4294967296.0;
  // If u1 <= 2/3 the walk enters [0, 2) and needs u2 to choose between 0 and 1. Otherwise it ends
  // at record 2 after a single output.
  const int64_t expected = 2.0 >= 3.0 * u1 ? (1.0 >= 2.0 * u2 ? 0 : 1) : 2;
  ProcessRecordCost cost;
  EXPECT_EQ(Build(1, 3, &cost), std::vector<int64_t>{expected});
  EXPECT_EQ(cost.generator_outputs, expected == 2 ? 1u : 2u);
}

TEST(BuildProcessRecords, EdgeCases) {
  int64_t sentinel = -7;
  EXPECT_TRUE(BuildProcessRecords(0, &sentinel, 10));
  EXPECT_TRUE(BuildProcessRecords(0, nullptr, 0));
  EXPECT_EQ(sentinel, -7);

  ProcessRecordCost cost;
  EXPECT_EQ(Build(1, 1, &cost), std::vector<int64_t>{0});
  // With one record the root is already a leaf, so no output is used.
  EXPECT_EQ(cost.generator_outputs, 0u);

  // Drawing as many records as exist must return each one once, which after sorting is 0 to 256.
  std::vector<int64_t> all = Build(257, 257);
  for (int64_t i = 0; i < 257; ++i) ASSERT_EQ(all[i], i);
}

TEST(BuildProcessRecords, RefusesMoreRecordsThanThereAre) {
  std::vector<int64_t> out(4, -1);
  EXPECT_FALSE(BuildProcessRecords(4, out.data(), 3));
  EXPECT_FALSE(BuildProcessRecords(1, out.data(), 0));
  EXPECT_FALSE(BuildProcessRecords(1, out.data(), -5));
  EXPECT_FALSE(BuildProcessRecords(1, nullptr, 5));
  EXPECT_EQ(out, std::vector<int64_t>(4, -1));
}

TEST(BuildProcessRecords, RepeatableWhateverOtherGeneratorsDid) {
  const std::vector<int64_t> first = Build(1000, 54321);
  // A generator with the same seed is advanced between two equal calls; shared generator state
  // would change the second result.
  qe_dependency::rnd_MersenneTwister other(qe_ns::kProcessRecordSeed);
  for (int i = 0; i < 100; ++i) other.Random();
  EXPECT_EQ(Build(1000, 54321), first);
}

TEST(BuildProcessRecords, ThousandOfFiveBillionInBoundedMemory) {
  const int64_t n = 5000000000;
  ProcessRecordCost cost;
  const std::vector<int64_t> out = Build(1000, n, &cost);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(std::set<int64_t>(out.begin(), out.end()).size(), 1000u);
  EXPECT_GE(out.front(), 0);
  EXPECT_LT(out.back(), n);
  // Both halves of the range are reached.
  EXPECT_LT(out.front(), n / 2);
  EXPECT_GE(out.back(), n / 2);
  // At most one tracked node per tree level per draw.
  const uint64_t levels = std::bit_width(static_cast<uint64_t>(n - 1)) + 1;
  EXPECT_LE(cost.tracked_nodes, 1000 * levels);
  EXPECT_LE(cost.generator_outputs, 1000 * (levels - 1));
}

}  // namespace

namespace {

TEST(BuildProcessRecords, ConcurrentCallsAgree) {
  const std::vector<int64_t> expected = Build(500, 1000003);
  // The vectors get their full size before the threads start, so each thread writes to its own
  // memory and nothing is reallocated meanwhile.
  std::vector<std::vector<int64_t>> results(4, std::vector<int64_t>(500));
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] { EXPECT_TRUE(BuildProcessRecords(500, result.data(), 1000003)); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
