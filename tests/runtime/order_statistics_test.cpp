/*
 * Tests SelectOrderStatistics, which rearranges an array in place only as far as needed for each
 * wanted position to hold the value a full sort would put there. Wanted positions are passed as
 * pointers into the array, along with an optional cancel flag. The fixture's CheckAgainstSort does
 * the comparison for random, extreme, tied and patterned data; the remaining tests cover input
 * that must stay untouched, cancellation, and every position wanted at once.
 */
#include "runtime/order_statistics.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/result_codes.h"
#include "support/value_generators.h"

namespace {

using qe_ns::SelectOrderStatistics;

template <class T>
class SelectOrderStatisticsTest : public ::testing::Test {
 protected:
  // Selects the given ranks of `values` and checks the result against a full
  // sort: each wanted position holds the sorted value, nothing greater lies
  // before it, nothing smaller after it, and the array is a permutation.
  static void CheckAgainstSort(std::vector<T> values, const std::vector<size_t>& ranks) {
    // Taken before the selection, which reorders the array.
    std::vector<T> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<T*> wanted;
    // The pointers refer to this function's own copy, which must not be resized from here on.
    // Callers pass ranks in ascending order, and duplicates are allowed.
    for (size_t r : ranks) wanted.push_back(values.data() + r);
    // A flag of zero lets the selection run to its end.
    const int32_t never = 0;
    ASSERT_EQ(SelectOrderStatistics<T>(values.data(), values.data() + values.size(), wanted.size(), wanted.data(),
                                       &never),
              qe_ns::kSuccess);
    for (size_t r : ranks) {
      ASSERT_EQ(values[r], sorted[r]) << "rank " << r;
      for (size_t i = 0; i < r; ++i) ASSERT_FALSE(values[r] < values[i]) << r << " " << i;
      for (size_t i = r + 1; i < values.size(); ++i) ASSERT_FALSE(values[i] < values[r]) << r << " " << i;
    }
    // Needed because the checks above look only at order: an array overwritten with copies of one
    // wanted value would pass them for a single rank.
    std::vector<T> again = values;
    std::sort(again.begin(), again.end());
    ASSERT_TRUE(std::equal(again.begin(), again.end(), sorted.begin(),
                           [](T a, T b) { return !(a < b) && !(b < a); }));
  }

  static std::vector<size_t> RandomRanks(size_t n, size_t count, uint64_t seed) {
    // A fixed seed gives the same ranks in every run, so a failure can be repeated.
    std::mt19937_64 engine(seed);
    std::vector<size_t> ranks(count);
    // The remainder keeps ranks within 0 to n - 1, so n must not be zero.
    for (size_t& r : ranks) r = engine() % n;
    // Sorting puts the ranks in the order in which the tests pass wanted positions; repeated ranks
    // stay in.
    std::sort(ranks.begin(), ranks.end());
    return ranks;
  }
};

using ValueTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SelectOrderStatisticsTest, ValueTypes);

TYPED_TEST(SelectOrderStatisticsTest, EqualsASortOnRandomWideAndExtremeData) {
  using T = TypeParam;
  const size_t n = 20011;
  const std::vector<std::vector<T>> sets = {
      qe_test::UniformValues<T>(n, 1), qe_test::WideLogUniformValues<T>(n, 2), qe_test::ExtremeValues<T>(n, 3),
      qe_test::TiedValues<T>(n, 4, 4)};
  for (size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE(s);
    // The five knots of a quantile curve, then random ranks with duplicates.
    this->CheckAgainstSort(sets[s], {0, n / 4, n / 2, 3 * n / 4, n - 1});
    // Seeds 10 to 13 give each data set its own 40 ranks. The call goes through this-> because the
    // fixture is a template base whose members are not found by plain name.
    this->CheckAgainstSort(sets[s], this->RandomRanks(n, 40, 10 + s));
    // The same position three times must behave like one request.
    this->CheckAgainstSort(sets[s], {n / 3, n / 3, n / 3});
  }
}

TYPED_TEST(SelectOrderStatisticsTest, OrderedAndAdversarialLayouts) {
  using T = TypeParam;
  const size_t n = 5000;
  std::vector<T> ascending(n), descending(n), organ(n), sawtooth(n);
  // The organ layout climbs to 2500 in the middle and falls back to 1, so its values mostly come
  // in pairs; the sawtooth has just 17 distinct values among 5000, so ties dominate.
  for (size_t i = 0; i < n; ++i) {
    ascending[i] = static_cast<T>(i);
    descending[i] = static_cast<T>(n - i);
    organ[i] = static_cast<T>(i < n / 2 ? i : n - i);
    sawtooth[i] = static_cast<T>(i % 17);
  }
  for (const auto& values : {ascending, descending, organ, sawtooth}) {
    this->CheckAgainstSort(values, {0, 1, n / 2, n - 2, n - 1});
    this->CheckAgainstSort(values, this->RandomRanks(n, 200, 5));
  }
}

TYPED_TEST(SelectOrderStatisticsTest, MinimumMiddleAndMaximum) {
  using T = TypeParam;
  std::vector<T> values = qe_test::UniformValues<T>(1001, 8);
  std::vector<T> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  T* first = values.data();
  T* last = first + values.size();
  T* wanted[] = {first, first + 500, last - 1};
  // A null flag pointer is accepted and means the call cannot be cancelled.
  ASSERT_EQ(SelectOrderStatistics<T>(first, last, 3, wanted, nullptr), qe_ns::kSuccess);
  EXPECT_EQ(values.front(), sorted.front());
  EXPECT_EQ(values[500], sorted[500]);
  EXPECT_EQ(values.back(), sorted.back());
  // Stricter than the fixture's check: it also needs the drawn values to hold no tie with the
  // median at index 500.
  for (size_t i = 0; i < 500; ++i) ASSERT_LT(values[i], values[500]);
}

TYPED_TEST(SelectOrderStatisticsTest, NothingToDoLeavesTheArrayAlone) {
  using T = TypeParam;
  const std::vector<T> original = qe_test::UniformValues<T>(100, 9);
  std::vector<T> values = original;
  T* first = values.data();
  T* last = first + values.size();
  std::vector<T> elsewhere(4);
  // These point into another array, so none falls between first and last and there is nothing to
  // select.
  T* outside[] = {elsewhere.data(), elsewhere.data() + 3};
  const int32_t never = 0;
  EXPECT_EQ(SelectOrderStatistics<T>(first, last, 0, outside, &never), qe_ns::kSuccess);
  EXPECT_EQ(SelectOrderStatistics<T>(first, last, 2, outside, &never), qe_ns::kSuccess);
  T* inside[] = {first + 5};
  // An empty range has no positions, so even a pointer into the same array selects nothing.
  EXPECT_EQ(SelectOrderStatistics<T>(first, first, 1, inside, &never), qe_ns::kSuccess);
  EXPECT_EQ(values, original);

  // One element, and all equal values: nothing moves.
  T* one[] = {first + 7};
  EXPECT_EQ(SelectOrderStatistics<T>(first + 7, first + 8, 1, one, &never), qe_ns::kSuccess);
  EXPECT_EQ(values, original);
  std::vector<T> equal(300, T(2.5));
  // Index 299 is the last valid position, since the end pointer is exclusive.
  T* middle[] = {equal.data() + 150, equal.data() + 299};
  EXPECT_EQ(SelectOrderStatistics<T>(equal.data(), equal.data() + 300, 2, middle, &never), qe_ns::kSuccess);
  EXPECT_EQ(equal, std::vector<T>(300, T(2.5)));
}

TYPED_TEST(SelectOrderStatisticsTest, RaisedCancelFlagStopsBeforeAnythingMoves) {
  using T = TypeParam;
  const std::vector<T> original = qe_test::UniformValues<T>(1000, 10);
  std::vector<T> values = original;
  T* wanted[] = {values.data() + 250, values.data() + 500};
  // Nonzero before the call, so the flag has to be read before the first exchange; otherwise the
  // array would already differ from the original.
  const int32_t raised = 1;
  EXPECT_EQ(SelectOrderStatistics<T>(values.data(), values.data() + values.size(), 2, wanted, &raised),
            qe_ns::kCancelled);
  EXPECT_EQ(values, original);
}

TEST(SelectOrderStatistics, ManyWantedPositionsEqualAFullSort) {
  // Every position wanted: the result is the sorted array, with the recursion
  // depth bounded by the halving of the wanted list.
  std::vector<double> values = qe_test::UniformValues<double>(50000, 11);
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::vector<double*> wanted(values.size());
  for (size_t i = 0; i < values.size(); ++i) wanted[i] = values.data() + i;
  ASSERT_EQ(SelectOrderStatistics<double>(values.data(), values.data() + values.size(), wanted.size(),
                                          wanted.data(), nullptr),
            qe_ns::kSuccess);
  // With every position wanted the result is fully determined, so one comparison is enough. The
  // fixture's check scans the whole array for each rank, which here would mean 50000 * 50000
  // comparisons.
  EXPECT_EQ(values, sorted);
}

}  // namespace
