// The pairs manager: the index maps of the three pair kinds, the cloud values
// against a brute-force evaluation, 64-bit pair counts, names, and the state
// stream (golden bytes, round trip, refusal of truncated or corrupted input).
#include "qeengine/pairs_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "models/kriging/pairs_set.h"
#include "qeengine/data_vect_arr2d.h"
#include "runtime/state_buffer.h"
#include "support/hex_bytes.h"
#include "support/state_bytes.h"
#include "support/value_point_array_2d.h"

namespace {

using qe_test::ValuePoint;
using qe_test::ValuePointArray2d;

// Builds small point arrays, hands them to a PairsSet through SetData, prepares one pair kind with
// SetType, and compares the pairs that come back with ones worked out separately. The order
// matters: SetData puts the kind back to 0, so SetType or a state read has to follow it. The set
// takes locations and values from the arrays it was given, so each test keeps them alive beside
// the set. The manager tests work one level up, on the set created by Init and on 30 name slots.
// The stream tests save a state, cut or patch its bytes and read it back, expecting code 29 on
// refusal.
constexpr int kSemivariogram = PairsBase::kTypeSemivariogram;
constexpr int kCovariance = PairsBase::kTypeCovariance;

// The seed fixes the points, so a failing index can be reproduced. Braced initialisers are
// evaluated left to right, so each point draws x, y and value in that order. The values centre on
// 3 rather than 0, so a covariance that left out the subtraction of the mean would not match by
// luck.
std::vector<ValuePoint> RandomPoints(int n, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  std::normal_distribution<double> value(3.0, 2.0);
  std::vector<ValuePoint> points;
  for (int i = 0; i < n; ++i) points.push_back({coordinate(random), coordinate(random), value(random)});
  return points;
}

// An array that only reports a record count (for pair counts of large sets).
class CountOnlyArray final : public DataVectArr2d {
 public:
  // The count is all that is stored, so a set of 2,147,483,647 records costs no memory. Values,
  // locations and extent are plain zeros, which is enough for tests that ask for counts and record
  // indices alone.
  explicit CountOnlyArray(int n) : n_(n) {}
  uint32_t GetCount() const override { return static_cast<uint32_t>(n_); }
  double GetValue(uint32_t) const override { return 0.0; }
  int GetnRecords() const override { return n_; }
  void GetLocation(int, double* xy) const override { xy[0] = xy[1] = 0.0; }
  void QueryExtent(double* a, double* b, double* c, double* d) const override { *a = *b = *c = *d = 0.0; }

 private:
  int n_;
};

// Both records start at -1, which is no valid record. GetPairRecords writes nothing for an index
// it refuses, so a refusal comes back as (-1, -1) and fails the range checks of the callers.
std::pair<int32_t, int32_t> RecordsOf(PairsBase& set, int64_t index) {
  int32_t a = -1;
  int32_t b = -1;
  set.GetPairRecords(index, &a, &b);
  return {a, b};
}

// Returns -1 when the two records form no pair of the current kind. The second output has to be 0
// in either case, since this check also runs for the refused pairs of
// IndicesOutsideThePairsWriteNothing.
int64_t IndexOf(PairsBase& set, int32_t a, int32_t b) {
  int64_t index = -1;
  int32_t extra = -1;
  set.GetPairIndex(&index, &extra, a, b);
  EXPECT_EQ(extra, 0);
  return index;
}

// Pins the exact order of the pairs, which the bijection test below leaves open. The order does
// not simply follow the first record: among the semivariogram pairs (2, 3) comes at index 3, ahead
// of (1, 3) and (1, 2). Covariance also pairs each record with itself, giving 4 x 5 / 2 = 10 pairs
// against 4 x 3 / 2 = 6.
TEST(PairsSetIndexMaps, FourRecordTablesAndTheirInverse) {
  ValuePointArray2d array(RandomPoints(4, 1));
  qe_ns::PairsSet set;
  set.SetData(&array, nullptr);
  struct Case {
    int type;
    std::vector<std::pair<int32_t, int32_t>> pairs;
  };
  const Case cases[] = {
      {kSemivariogram, {{0, 3}, {0, 2}, {0, 1}, {2, 3}, {1, 3}, {1, 2}}},
      {kCovariance, {{0, 3}, {0, 2}, {0, 1}, {0, 0}, {1, 3}, {1, 2}, {1, 1}, {3, 3}, {2, 3}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(set.SetType(c.type), 0);
    ASSERT_EQ(set.GetnPairs(), static_cast<int64_t>(c.pairs.size()));
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(RecordsOf(set, static_cast<int64_t>(i)), c.pairs[i]) << "index " << i;
      EXPECT_EQ(IndexOf(set, c.pairs[i].first, c.pairs[i].second), static_cast<int64_t>(i));
      // Within one array a pair has no direction, so (3, 0) must lead to the same index as (0, 3).
      EXPECT_EQ(IndexOf(set, c.pairs[i].second, c.pairs[i].first), static_cast<int64_t>(i));
    }
  }
  // With a second array the map is a plain grid in which the record of the first array runs
  // fastest. Four records by three give 12 pairs, and a = 3, b = 2 lands on 3 + 4 x 2 = 11, the
  // last index.
  ValuePointArray2d other(RandomPoints(3, 2));
  set.SetData(&array, &other);
  ASSERT_EQ(set.SetType(kCovariance), 0);
  ASSERT_EQ(set.GetnPairs(), 12);
  for (int32_t b = 0; b < 3; ++b) {
    for (int32_t a = 0; a < 4; ++a) {
      EXPECT_EQ(IndexOf(set, a, b), a + 4 * b);
      EXPECT_EQ(RecordsOf(set, a + 4 * b), std::make_pair(a, b));
    }
  }
}

// Every index of [0, nPairs) gives a distinct pair of its kind, all of them
// together are every pair, and GetPairIndex maps each back.
TEST(PairsSetIndexMaps, AreBijectionsForOneToSixtyRecords) {
  for (int n = 1; n <= 60; ++n) {
    // The second array's size cycles through 1 to 7, so it is sometimes larger than the first (n =
    // 1, m = 2), sometimes equal and mostly smaller. A map that swapped the two counts would break
    // on the unequal sizes.
    const int m = n % 7 + 1;
    ValuePointArray2d array(std::vector<ValuePoint>(static_cast<size_t>(n), ValuePoint{0, 0, 0}));
    ValuePointArray2d second(std::vector<ValuePoint>(static_cast<size_t>(m), ValuePoint{0, 0, 0}));
    struct Kind {
      int type;
      bool two;
      int64_t count;
    };
    // At n = 1 the semivariogram has 1 x 0 / 2 = 0 pairs, and SetType must still accept it: zero
    // pairs is a valid result, not a refusal. The int64_t braces make the products 64-bit.
    const Kind kinds[] = {{kSemivariogram, false, int64_t{n} * (n - 1) / 2},
                          {kCovariance, false, int64_t{n} * (n + 1) / 2},
                          {kCovariance, true, int64_t{n} * m}};
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(testing::Message() << "n " << n << " type " << kind.type << " two " << kind.two);
      qe_ns::PairsSet set;
      set.SetData(&array, kind.two ? &second : nullptr);
      ASSERT_EQ(set.SetType(kind.type), 0);
      ASSERT_EQ(set.GetnPairs(), kind.count);
      std::set<std::pair<int32_t, int32_t>> seen;
      for (int64_t index = 0; index < kind.count; ++index) {
        auto [a, b] = RecordsOf(set, index);
        ASSERT_GE(a, 0);
        ASSERT_LT(a, n);
        ASSERT_GE(b, 0);
        ASSERT_LT(b, kind.two ? m : n);
        if (kind.type == kSemivariogram) {
          ASSERT_NE(a, b) << index;
        }
        // In one array (1, 3) and (3, 1) are the same pair, so the key is sorted and either form
        // counts as a repeat. Across two arrays the numbers refer to different arrays, so there
        // the order is kept.
        const std::pair<int32_t, int32_t> key =
            kind.two ? std::make_pair(a, b) : std::make_pair(std::min(a, b), std::max(a, b));
        // Each key is within range and new, and there are as many indices as possible pairs, so
        // passing this for the whole loop means that no pair is left out.
        ASSERT_TRUE(seen.insert(key).second) << "index " << index << " repeats (" << a << ", " << b << ")";
        ASSERT_EQ(IndexOf(set, a, b), index);
        if (!kind.two) {
          ASSERT_EQ(IndexOf(set, b, a), index);
        }
      }
      EXPECT_EQ(static_cast<int64_t>(seen.size()), kind.count);
    }
  }
}

// Counts above the int32 range (and above 46,341 records, where n (n - 1)
// overflows int32) and the maps near the ends of the 64-bit index range.
TEST(PairsSetIndexMaps, LargeSetsCountAndMapIn64Bits) {
  struct Case {
    int n;
    int m;
    int type;
    int64_t count;
  };
  // 46342 x 46341 is 2,147,534,622, just past the int32 limit of 2,147,483,647, although half of
  // it, 1,073,767,311, would fit; the product has to be widened before the division. In the last
  // row n (n - 1) is about 4.6e18, which still fits in int64.
  const Case cases[] = {
      {46342, 0, kSemivariogram, 1073767311},
      {100000, 0, kSemivariogram, 4999950000},
      {100000, 0, kCovariance, 5000050000},
      {100000, 70000, kCovariance, 7000000000},
      {std::numeric_limits<int32_t>::max(), 0, kSemivariogram, 2305843005992468481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.m << " type " << c.type);
    CountOnlyArray first(c.n);
    CountOnlyArray second(c.m);
    qe_ns::PairsSet set;
    set.SetData(&first, c.m > 0 ? &second : nullptr);
    ASSERT_EQ(set.SetType(c.type), 0);
    ASSERT_EQ(set.GetnPairs(), c.count);
    // Samples the start, the first index that int32 cannot hold, the middle and the last two. The
    // first row has fewer than 2^31 pairs, so that sample is skipped there.
    for (int64_t index : {int64_t{0}, int64_t{1} << 31, c.count / 2, c.count - 2, c.count - 1}) {
      if (index >= c.count) continue;
      auto [a, b] = RecordsOf(set, index);
      ASSERT_GE(a, 0);
      ASSERT_LT(a, c.n);
      ASSERT_GE(b, 0);
      ASSERT_LT(b, c.m > 0 ? c.m : c.n);
      EXPECT_EQ(IndexOf(set, a, b), index);
    }
  }
}

// Lags and values of every pair against the points themselves.
TEST(PairsSetCloud, ValuesAndLagsMatchBruteForce) {
  const std::vector<ValuePoint> p = RandomPoints(23, 7);
  const std::vector<ValuePoint> q = RandomPoints(11, 8);
  ValuePointArray2d first(p);
  ValuePointArray2d second(q);
  auto mean = [](const std::vector<ValuePoint>& points) {
    double sum = 0;
    for (const ValuePoint& point : points) sum += point.value;
    return sum / static_cast<double>(points.size());
  };
  const double mp = mean(p);
  const double mq = mean(q);
  struct Kind {
    int type;
    bool two;
  };
  // The semivariogram over two arrays is left out because it gives the pairs of the first array
  // alone, as AvailabilityDefaultsAndRefusals shows.
  for (const Kind kind : {Kind{kSemivariogram, false}, Kind{kCovariance, false}, Kind{kCovariance, true}}) {
    SCOPED_TRACE(testing::Message() << "type " << kind.type << " two " << kind.two);
    // The three kinds share these two arrays, and using a set can leave statistics behind in an
    // array, as CovarianceOfOneTwoThree shows. Clearing the flag keeps one kind from resting on
    // what an earlier one left.
    first.minMaxFlag = false;
    second.minMaxFlag = false;
    qe_ns::PairsSet set;
    set.SetData(&first, kind.two ? &second : nullptr);
    ASSERT_EQ(set.SetType(kind.type), 0);
    ASSERT_EQ(set.GetDimension(), 2);
    for (int64_t index = 0; index < set.GetnPairs(); ++index) {
      auto [a, b] = RecordsOf(set, index);
      // NaN marks outputs that have not been written. It fails each comparison below, so a GetPair
      // that skipped one of its outputs could not pass unnoticed.
      double lag[2] = {NAN, NAN};
      double value = NAN;
      double weight = NAN;
      set.GetPair(index, lag, &value, &weight);
      const ValuePoint& pa = p[static_cast<size_t>(a)];
      const ValuePoint& pb = kind.two ? q[static_cast<size_t>(b)] : p[static_cast<size_t>(b)];
      double expected = 0;
      if (kind.type == kSemivariogram) {
        // Half the squared difference, which needs no mean: values 1 and 3 give 0.5 x 4 = 2.
        expected = 0.5 * (pa.value - pb.value) * (pa.value - pb.value);
      } else {
        // Each value is taken relative to the mean of its own array. Using the first mean for both
        // would go unnoticed with one array but fail with two, since p and q come from different
        // seeds.
        expected = (pa.value - mp) * (pb.value - (kind.two ? mq : mp));
      }
      // One array: from record b to record a; two arrays: from a to b.
      const double sign = kind.two ? 1.0 : -1.0;
      // The tolerance is absolute near zero and relative for large values: an expected 9 allows
      // 1e-11. Summing the values in another order may change the last bits of a mean, so exact
      // equality would be too strict here.
      EXPECT_NEAR(value, expected, 1e-12 * (1 + std::fabs(expected))) << index;
      EXPECT_DOUBLE_EQ(lag[0], sign * (pb.x - pa.x)) << index;
      EXPECT_DOUBLE_EQ(lag[1], sign * (pb.y - pa.y)) << index;
      EXPECT_EQ(weight, 1.0);
    }
  }
}

// Small whole numbers make the result exact: the mean is 2, so records 0 and 2 give (1 - 2) x (3 -
// 2) = -1. The mean is also left in the caller's array with its flag raised, a side effect that
// other users of that array will see.
TEST(PairsSetCloud, CovarianceOfOneTwoThree) {
  ValuePointArray2d array({{0, 0, 1}, {1, 0, 2}, {0, 1, 3}});
  qe_ns::PairsSet set;
  set.SetData(&array, nullptr);
  ASSERT_EQ(set.SetType(kCovariance), 0);
  const int64_t index = IndexOf(set, 0, 2);
  double lag[2];
  double value = 0;
  double weight = 0;
  set.GetPair(index, lag, &value, &weight);
  EXPECT_EQ(value, -1.0);
  EXPECT_TRUE(array.minMaxFlag);
  EXPECT_EQ(array.mean, 2.0);
}

TEST(PairsSetKinds, AvailabilityDefaultsAndRefusals) {
  ValuePointArray2d one(RandomPoints(5, 3));
  ValuePointArray2d two(RandomPoints(4, 4));
  struct Case {
    const char* name;
    DataVectArr2d* first;
    DataVectArr2d* second;
    // The 5 and 6 in these names are the semivariogram and covariance kinds. Availability says
    // what is offered for the data, not what SetType accepts: with two arrays kind 5 is not
    // available, yet SetType still returns 0 for it.
    bool available5, available6;
    int defaultType;
    bool symmetric5, symmetric6;
  };
  const Case cases[] = {
      {"one array", &one, nullptr, true, true, kSemivariogram, true, true},
      {"two arrays", &one, &two, false, true, kCovariance, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qe_ns::PairsSet set;
    EXPECT_FALSE(set.IsTypeAvailable(kSemivariogram));
    EXPECT_EQ(set.GetDefaultType(), 0);
    set.SetData(c.first, c.second);
    EXPECT_TRUE(set.IsInitialised());
    EXPECT_TRUE(set.IsTypeAvailable(0));
    EXPECT_EQ(set.IsTypeAvailable(kSemivariogram), c.available5);
    EXPECT_EQ(set.IsTypeAvailable(kCovariance), c.available6);
    EXPECT_FALSE(set.IsTypeAvailable(7));
    EXPECT_EQ(set.GetDefaultType(), c.defaultType);
    EXPECT_EQ(set.HasSecondArray(), c.second != nullptr);
    // Kind 5 over two arrays still gives the pairs of the first.
    ASSERT_EQ(set.SetType(kSemivariogram), 0);
    // The first array has five records in both cases, so 5 x 4 / 2 = 10 whether or not a second
    // array of four is present.
    EXPECT_EQ(set.GetnPairs(), 10);
    EXPECT_EQ(set.IsSymmetric(), c.symmetric5);
    ASSERT_EQ(set.SetType(kCovariance), 0);
    // Covariance between two arrays is not symmetric, because exchanging a and b would name
    // records of the other array.
    EXPECT_EQ(set.IsSymmetric(), c.symmetric6);
    // A refused kind advertises no pairs and gives none.
    EXPECT_EQ(set.SetType(7), 1);
    EXPECT_EQ(set.GetnPairs(), 0);
    EXPECT_FALSE(set.IsSymmetric());
    double lag[2] = {5, 5};
    double value = 5;
    double weight = 5;
    // After the refusal there are zero pairs, so even index 0 is out of range and the fives and
    // nines set beforehand must survive. Callers cannot learn of a refused index from these calls,
    // as the test sees it by the untouched outputs.
    set.GetPair(0, lag, &value, &weight);
    int32_t a = 9, b = 9;
    set.GetPairRecords(0, &a, &b);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(weight, 5);
    EXPECT_EQ(a, 9);
    // SetData resets the kind.
    ASSERT_EQ(set.SetType(kSemivariogram), 0);
    // Giving the very same arrays again still drops the prepared kind, so SetType has to be called
    // after each SetData.
    set.SetData(c.first, c.second);
    EXPECT_EQ(set.GetType(), 0);
    EXPECT_EQ(set.GetnPairs(), 0);
  }
  // Kinds that read data are refused before any data is given.
  qe_ns::PairsSet empty;
  EXPECT_EQ(empty.SetType(kSemivariogram), 1);
  EXPECT_EQ(empty.SetType(kCovariance), 1);
  // Kind 0 means that nothing is prepared. It needs no data and is accepted even by a set that has
  // never seen an array.
  EXPECT_EQ(empty.SetType(0), 0);
}

TEST(PairsSetKinds, IndicesOutsideThePairsWriteNothing) {
  ValuePointArray2d array(RandomPoints(5, 5));
  qe_ns::PairsSet set;
  set.SetData(&array, nullptr);
  ASSERT_EQ(set.SetType(kSemivariogram), 0);
  // Five records give indices 0 to 9, so -1 and 10 are the nearest values outside on either side,
  // and the largest int64 covers the far end.
  for (int64_t index : {int64_t{-1}, int64_t{10}, std::numeric_limits<int64_t>::max()}) {
    double value = 7;
    double weight = 7;
    double lag[2] = {7, 7};
    set.GetPair(index, lag, &value, &weight);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(lag[0], 7);
  }
  struct Records {
    int32_t a, b;
  };
  // One pair for each reason to refuse: a record with itself, which the semivariogram does not
  // count, a negative record, and record 5 where the last one is 4.
  for (const Records r : {Records{2, 2}, Records{-1, 3}, Records{0, 5}}) {
    EXPECT_EQ(IndexOf(set, r.a, r.b), -1) << r.a << ", " << r.b;
  }
}

// Follows a manager from construction to copies. There is no set before Init, and the variable
// count stays 2 whatever SetnVariables is given. Slots 0 to 29 hold names; a null name clears its
// slot, while an index outside returns 1 and changes nothing.
TEST(PairsManager, InitNamesAndCopies) {
  PairsManager1 manager;
  EXPECT_EQ(manager.GetPairsSet(0), nullptr);
  EXPECT_EQ(manager.GetnVariables(), 2);
  manager.SetnVariables(5);
  EXPECT_EQ(manager.GetnVariables(), 2);
  ASSERT_EQ(manager.Init(), 0);
  PairsBase* set = manager.GetPairsSet(0);
  ASSERT_NE(set, nullptr);
  // Other variable numbers still lead to the one set, so the arguments do not select among
  // several.
  EXPECT_EQ(manager.GetPairsSet(3, 4), set);
  int32_t a = -1, b = -1;
  manager.QueryPairsSetVariables(0, a, b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);

  EXPECT_EQ(manager.SetName(0, L"Zinc"), 0);
  EXPECT_EQ(manager.SetName(29, L"Lead \u00e9\U0001F600"), 0);
  EXPECT_EQ(manager.SetName(30, L"out"), 1);
  EXPECT_EQ(manager.SetName(-1, L"out"), 1);
  EXPECT_EQ(manager.GetName(30), nullptr);
  EXPECT_STREQ(manager.GetName(0), L"Zinc");
  EXPECT_EQ(manager.SetName(0, nullptr), 0);
  EXPECT_EQ(manager.GetName(0), nullptr);
  EXPECT_EQ(manager.SetName(0, L"Zinc"), 0);

  ValuePointArray2d array(RandomPoints(6, 6));
  set->SetData(&array, nullptr);
  ASSERT_EQ(set->SetType(kCovariance), 0);

  PairsManager1 copy(manager);
  ASSERT_NE(copy.GetPairsSet(0), nullptr);
  EXPECT_NE(copy.GetPairsSet(0), set);
  // The pointers must differ while the text is equal: each manager has its own copy of the names,
  // so changing or destroying one leaves the other's names valid.
  EXPECT_NE(copy.GetName(0), manager.GetName(0));
  EXPECT_STREQ(copy.GetName(29), L"Lead \u00e9\U0001F600");
  // Six records with themselves included make 6 x 7 / 2 = 21 pairs. The copied set keeps its
  // prepared kind, so no new SetType is needed.
  EXPECT_EQ(copy.GetPairsSet(0)->GetnPairs(), 21);
  EXPECT_EQ(copy.GetPairsSet(0)->GetType(), kCovariance);

  PairsManager1 assigned;
  ASSERT_EQ(assigned.SetName(3, L"old"), 0);
  assigned = manager;
  // Assignment replaces the whole name table. A slot that is empty in the source clears the
  // target's old name instead of leaving it in place.
  EXPECT_EQ(assigned.GetName(3), nullptr);
  EXPECT_STREQ(assigned.GetName(0), L"Zinc");
  EXPECT_EQ(assigned.GetPairsSet(0)->GetnPairs(), 21);
  // The copies are independent of the source.
  ASSERT_EQ(set->SetType(kSemivariogram), 0);
  EXPECT_EQ(copy.GetPairsSet(0)->GetnPairs(), 21);
  ASSERT_EQ(manager.Init(), 0);
  // A second Init starts over with an unprepared set. The pointer is fetched again here rather
  // than reusing the one taken before Init.
  EXPECT_EQ(manager.GetPairsSet(0)->GetnPairs(), 0);
}

// ---- state stream ------------------------------------------------------------------------------

// A set over the values 1, 2, 3 prepared for the covariance cloud.
constexpr const char* kSetBytes =
    "01 00 00 00  27 00 00 00"  // block: version 1, 39 bytes
    "01 01 00"                  // initialised, ready, one array
    "02 00 00 00  03 00 00 00  00 00 00 00"  // dimension, count1, count2
    "00 00 00 00 00 00 00 40"   // mean1 = 2
    "01 00 00 00 00 00 F0 7F"   // mean2: NaN
    "06 00 00 00  06 00 00 00";  // type 6, 6 pairs

// Name 0 "Zn", the other 29 absent.
constexpr const char* kManagerBytes =
    "01 00 00 00  34 00 00 00"  // manager block: version 1, 52 bytes
    "01 00 00 00  2C 00 00 00"  // base block: version 1, 44 bytes
    "00 00 00 00"               // nVariablesField
    "01  06 00 00 00  5A 00 6E 00 00 00"  // name 0
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// The array is declared before the set that refers to it. Members are destroyed in reverse order,
// so the set goes first and does not outlive its data. The constructor uses EXPECT_EQ because
// gtest's fatal assertions cannot be used in constructors.
struct OneTwoThree {
  ValuePointArray2d array{{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}};
  qe_ns::PairsSet set;
  OneTwoThree() {
    set.SetData(&array, nullptr);
    EXPECT_EQ(set.SetType(kCovariance), 0);
  }
};

// Fixes the byte layout, so a change that would make older saved states unreadable shows up here.
// Comparing hex text makes a mismatch readable. The manager's stream holds names but not the
// contents of its pairs set, although Init has created one.
TEST(PairsStateStream, GoldenBytes) {
  OneTwoThree source;
  EXPECT_EQ(qe_test::ToHex(qe_test::StateBytes(source.set)), qe_test::ToHex(qe_test::HexBytes(kSetBytes)));

  PairsManager1 manager;
  ASSERT_EQ(manager.Init(), 0);
  ASSERT_EQ(manager.SetName(0, L"Zn"), 0);
  EXPECT_EQ(qe_test::ToHex(qe_test::StateBytes(manager)), qe_test::ToHex(qe_test::HexBytes(kManagerBytes)));

  // Identity words: one for the manager's set, two for the set's arrays.
  uint32_t plain = 0;
  uint32_t withIdentities = 0;
  // A null cursor only measures: the size is reported and no bytes are written. An identity word
  // takes 4 bytes, so the manager grows by 4 and the set by 8. The set has a word for its second
  // array even when there is none, and a null pointer's word is 0.
  ASSERT_EQ(manager.SaveLoad(nullptr, &plain, qe_ns::kStreamWrite), 0);
  ASSERT_EQ(manager.SaveLoad(nullptr, &withIdentities, qe_ns::kStreamWrite | kStreamIdentities), 0);
  EXPECT_EQ(withIdentities, plain + 4);
  plain = 0;
  ASSERT_EQ(source.set.SaveLoad(nullptr, &plain, qe_ns::kStreamWrite), 0);
  withIdentities = 0;
  ASSERT_EQ(source.set.SaveLoad(nullptr, &withIdentities, qe_ns::kStreamWrite | kStreamIdentities), 0);
  EXPECT_EQ(withIdentities, plain + 8);
  EXPECT_EQ(StreamIdentityWord(nullptr), 0u);
}

TEST(PairsStateStream, RoundTrips) {
  OneTwoThree source;
  const std::vector<uint8_t> bytes = qe_test::StateBytes(source.set);
  // Into a set over the same array that has not prepared anything yet.
  qe_ns::PairsSet target;
  // The stream carries counts, means and the kind but not the points, so the array has to be
  // attached before reading. The read then stands in for SetType.
  target.SetData(&source.array, nullptr);
  ASSERT_EQ(qe_test::ReadStateBytes(target, bytes), 0);
  EXPECT_EQ(target.GetType(), kCovariance);
  EXPECT_EQ(target.GetnPairs(), 6);
  double lag[2];
  double value = 0;
  double weight = 0;
  target.GetPair(IndexOf(target, 0, 2), lag, &value, &weight);
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(qe_test::StateBytes(target), bytes);

  // With identity words, which are consumed and not compared.
  const int mode = qe_ns::kStreamWrite | kStreamIdentities;
  qe_ns::HeapArray<uint8_t> identified;
  ASSERT_EQ(qe_ns::SerializeState(qe_ns::StateRoutineRef::Of(source.set), identified, mode), 0);
  // The read must ask for identity words just as the write did, because they take up extra bytes
  // among the fields. The target here is a different set from the one saved.
  ASSERT_EQ(qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(target), identified.Data(), identified.Size(),
                                qe_ns::kStreamRead | kStreamIdentities),
            0);

  PairsManager1 manager;
  ASSERT_EQ(manager.SetName(0, L"Zn"), 0);
  // An empty name is not the same as no name. After loading, slot 7 must give an empty string,
  // while slot 1, absent from the stream, must give null and lose its earlier text.
  ASSERT_EQ(manager.SetName(7, L""), 0);
  ASSERT_EQ(manager.SetName(12, L"Cd \U0001F600"), 0);
  const std::vector<uint8_t> managerBytes = qe_test::StateBytes(manager);
  PairsManager1 loaded;
  ASSERT_EQ(loaded.SetName(1, L"dropped"), 0);
  ASSERT_EQ(qe_test::ReadStateBytes(loaded, managerBytes), 0);
  EXPECT_STREQ(loaded.GetName(0), L"Zn");
  EXPECT_EQ(loaded.GetName(1), nullptr);
  EXPECT_STREQ(loaded.GetName(7), L"");
  EXPECT_STREQ(loaded.GetName(12), L"Cd \U0001F600");
  EXPECT_EQ(qe_test::StateBytes(loaded), managerBytes);
}

// Every truncation is refused, and a refused read leaves the set as it was.
TEST(PairsStateStream, TruncatedStreamsAreRefused) {
  OneTwoThree source;
  const std::vector<uint8_t> setBytes = qe_test::StateBytes(source.set);
  for (size_t length = 0; length < setBytes.size(); ++length) {
    qe_ns::PairsSet target;
    target.SetData(&source.array, nullptr);
    // The target starts with the semivariogram and its 3 pairs, while the stream describes
    // covariance with 6. If a cut stream were applied in part before being refused, the kind or
    // the count would show it.
    ASSERT_EQ(target.SetType(kSemivariogram), 0);
    const std::vector<uint8_t> cut(setBytes.begin(), setBytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(qe_test::ReadStateBytes(target, cut), 29) << length;
    EXPECT_EQ(target.GetType(), kSemivariogram);
    EXPECT_EQ(target.GetnPairs(), 3);
  }
  PairsManager1 manager;
  ASSERT_EQ(manager.SetName(0, L"Zn"), 0);
  const std::vector<uint8_t> managerBytes = qe_test::StateBytes(manager);
  for (size_t length = 0; length < managerBytes.size(); ++length) {
    PairsManager1 target;
    const std::vector<uint8_t> cut(managerBytes.begin(),
                                   managerBytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(qe_test::ReadStateBytes(target, cut), 29) << length;
  }
}

// Fields of the set's golden stream replaced: (offset, bytes) patches.
struct Patch {
  // Counted from the start of the set's stream: version 0, block length 4, the three flag bytes 8
  // to 10, dimension 11, count1 15, count2 19, the means 23 and 31, kind 39, pair count 43.
  // Integers are little-endian, so a one-byte patch changes just the lowest byte.
  size_t offset;
  std::vector<uint8_t> bytes;
};
struct SetCorruption {
  const char* name;
  std::vector<Patch> patches;
  // When false the target gets no data at all, and even the unaltered golden stream has to be
  // refused, since its kind needs an array.
  bool withArray;
};

TEST(PairsStateStream, CorruptedSetStreamsAreRefused) {
  // Some rows keep the other fields consistent so that a single check has to catch them. A count1
  // of 4 comes with 4 x 5 / 2 = 10 pairs, leaving only the array's 3 records to contradict it. A
  // claimed second array of 2 records fits the 6 pairs as 3 x 2, so the absent array must be
  // noticed. The block length is 39, so 40 runs past the end and 38 cuts into the last field.
  const SetCorruption cases[] = {
      {"version 2", {{0, {0x02}}}, true},
      {"count1 above the records", {{15, {0x04}}, {43, {0x0A}}}, true},
      {"negative count1", {{15, {0xFF, 0xFF, 0xFF, 0xFF}}}, true},
      {"negative count2", {{19, {0xFF, 0xFF, 0xFF, 0xFF}}}, true},
      {"dimension 3", {{11, {0x03}}}, true},
      {"negative dimension", {{11, {0xFF, 0xFF, 0xFF, 0xFF}}}, true},
      // Not initialised: the dimension is still what GetPair writes.
      {"dimension 393216 behind a cleared initialised byte", {{8, {0x00}}, {11, {0x00, 0x00, 0x06, 0x00}}}, true},
      {"pair count that does not follow", {{43, {0x07}}}, true},
      {"pair count -1 for a small set", {{43, {0xFF, 0xFF, 0xFF, 0xFF}}}, true},
      {"unknown prepared kind", {{39, {0x09}}}, true},
      {"not ready with pairs", {{9, {0x00}}}, true},
      {"prepared kind without arrays", {}, false},
      {"second array missing", {{10, {0x01}}, {19, {0x02}}}, true},
      {"block length past the end", {{4, {0x28}}}, true},
      {"block length short of the fields", {{4, {0x26}}}, true},
  };
  for (const SetCorruption& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = qe_test::HexBytes(kSetBytes);
    for (const Patch& patch : c.patches) {
      // Patches overwrite in place and never lengthen the stream. The furthest one covers bytes 43
      // to 46, exactly the end of the 47.
      std::copy(patch.bytes.begin(), patch.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(patch.offset));
    }
    OneTwoThree holder;
    qe_ns::PairsSet target;
    if (c.withArray) target.SetData(&holder.array, nullptr);
    EXPECT_EQ(qe_test::ReadStateBytes(target, bytes), 29);
    EXPECT_EQ(target.GetType(), 0);
    EXPECT_EQ(target.GetnPairs(), 0);
  }
}

// Names are outside input too: their counts are checked before anything is
// allocated for them.
TEST(PairsStateStream, CorruptedNamesAreRefused) {
  struct Case {
    const char* name;
    // A presence byte, a four-byte length in bytes, then UTF-16 little-endian text whose
    // terminating zero is included in the length. "Zn" is therefore 1 + 4 + 6 = 11 bytes.
    const char* nameBytes;  // replaces name 0 of the golden stream
    int code;
    const wchar_t* loaded = nullptr;  // name 0 after a successful read
  };
  // The length 0xFFFFFFF0 is even, so the check for odd lengths does not catch it and the
  // comparison with the bytes left has to. An unpaired surrogate is no reason to refuse: it is
  // read as the replacement character U+FFFD.
  const Case cases[] = {
      {"presence byte 2", "02 06 00 00 00 5A 00 6E 00 00 00", 29},
      {"odd byte count", "01 05 00 00 00 5A 00 6E 00 00 00", 29},
      {"count past the end", "01 F0 FF FF FF 5A 00 6E 00 00 00", 29},
      {"no terminating zero", "01 06 00 00 00 5A 00 6E 00 41 00", 29},
      {"count 0 gives no name", "01 00 00 00 00", 0},
      {"an empty name", "01 02 00 00 00 00 00", 0, L""},
      {"a lone surrogate", "01 04 00 00 00 00 D8 00 00", 0, L"\uFFFD"},
  };
  const std::vector<uint8_t> golden = qe_test::HexBytes(kManagerBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Name 0 is bytes 20 to 30; both block lengths follow its new size.
    const std::vector<uint8_t> name = qe_test::HexBytes(c.nameBytes);
    std::vector<uint8_t> bytes(golden.begin(), golden.begin() + 20);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), golden.begin() + 31, golden.end());
    // Adjusting both lengths keeps the blocks well formed, so a refusal can come only from the
    // name. A five-byte name turns 52 into 46 and 44 into 38; the values stay below 256, so
    // changing the lowest byte is enough.
    bytes[4] = static_cast<uint8_t>(bytes[4] + name.size() - 11);
    bytes[12] = static_cast<uint8_t>(bytes[12] + name.size() - 11);
    PairsManager1 target;
    ASSERT_EQ(target.SetName(0, L"before"), 0);
    qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
    uint32_t size = 0;
    EXPECT_EQ(target.SaveLoad(&cursor, &size, qe_ns::kStreamRead), c.code);
    if (c.code == 0) {
      // gtest treats two null pointers as equal strings but null and an empty string as different,
      // so this tells a cleared name from an empty one.
      EXPECT_STREQ(target.GetName(0), c.loaded);
    }
  }
}

}  // namespace
