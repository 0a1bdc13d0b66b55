#include "runtime/uint64_hash_map.h"

#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::UInt64HashMap;

TEST(UInt64HashMap, NewAndClearedMapsFindNothing) {
  UInt64HashMap<uint64_t> map;
  EXPECT_EQ(map.find(0), map.end());
  EXPECT_EQ(map.bucket_count(), 0u);
  map.insert(5, 50);
  map.clear();
  EXPECT_EQ(map.bucket_count(), 0u);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(5), map.end());
  // A cleared map starts again at the first bucket count.
  map.insert(5, 51);
  EXPECT_EQ(map.bucket_count(), 53u);
  EXPECT_EQ(map.find(5)->value, 51u);
}

TEST(UInt64HashMap, BucketCountsGrowThroughThePrimes) {
  UInt64HashMap<int32_t> map;
  map.insert(0, 0);
  EXPECT_EQ(map.bucket_count(), 53u);
  for (int32_t i = 1; i < 53; ++i) map.insert(static_cast<uint64_t>(i) * 1000003u, i);
  EXPECT_EQ(map.size(), 53u);
  EXPECT_EQ(map.bucket_count(), 53u);  // the 53rd entry triggers no rehash
  map.insert(999, 53);
  EXPECT_EQ(map.bucket_count(), 97u);  // the 54th does
  for (int32_t i = 54; i < 97; ++i) map.insert(static_cast<uint64_t>(i) << 33, i);
  EXPECT_EQ(map.bucket_count(), 97u);
  map.insert(1, 98);
  EXPECT_EQ(map.bucket_count(), 193u);
}

TEST(UInt64HashMap, DuplicateKeysAreKeptAndTheNewestIsFound) {
  UInt64HashMap<uint64_t> map;
  map.insert(7, 1);
  map.insert(7, 2);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find(7)->value, 2u);
  EXPECT_EQ(map.find(7) - map.begin(), 1);
  // Still the newest after the chains are rebuilt by a rehash.
  for (uint64_t k = 100; k < 160; ++k) map.insert(k, k);
  EXPECT_EQ(map.bucket_count(), 97u);
  EXPECT_EQ(map.find(7)->value, 2u);
}

TEST(UInt64HashMap, KeysSharingABucketAreToldApart) {
  UInt64HashMap<double, int64_t> map;
  // 53 apart: one chain while there are 53 buckets; negative keys use the
  // remainder of their unsigned bits.
  const int64_t keys[] = {3, 56, 109, 3 + 53 * 1000000, -1, -54};
  for (int i = 0; i < 6; ++i) map.insert(keys[i], i + 0.5);
  for (int i = 0; i < 6; ++i) {
    auto it = map.find(keys[i]);
    ASSERT_NE(it, map.end()) << keys[i];
    EXPECT_EQ(it->value, i + 0.5);
    EXPECT_EQ(it->key, keys[i]);
  }
  EXPECT_EQ(map.find(162), map.end());
  // A found entry's value can be written in place.
  map.find(56)->value = -1.0;
  EXPECT_EQ(map.find(56)->value, -1.0);
}

// Differential test against std::multimap: entries keep their index and
// insertion order across rehashes, and every key finds its newest entry.
TEST(UInt64HashMap, AgreesWithAnOrderedOracle) {
  std::mt19937_64 rng(1234);
  UInt64HashMap<uint64_t> map;
  std::map<uint64_t, size_t> newest;  // key -> index of its newest entry
  std::vector<uint64_t> inserted;
  for (size_t i = 0; i < 5000; ++i) {
    // Small keys repeat often, large ones rarely.
    const uint64_t key = (i % 3 == 0) ? rng() % 200 : rng();
    map.insert(key, i);
    newest[key] = i;
    inserted.push_back(key);
  }
  EXPECT_EQ(map.bucket_count(), 6151u);
  for (size_t i = 0; i < inserted.size(); ++i) {
    EXPECT_EQ(map.entries()[i].key, inserted[i]);
    EXPECT_EQ(map.entries()[i].value, i);
  }
  for (const auto& [key, index] : newest) {
    auto it = map.find(key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(static_cast<size_t>(it - map.begin()), index);
  }
  for (int i = 0; i < 200; ++i) {
    const uint64_t key = rng();
    EXPECT_EQ(map.find(key) == map.end(), newest.count(key) == 0);
  }
}

TEST(UInt64HashMap, PointerValuesAndKeySets) {
  int a = 1, b = 2;
  UInt64HashMap<int*> pointers;
  pointers.insert(10, &a);
  pointers.insert(20, &b);
  EXPECT_EQ(*pointers.find(20)->value, 2);

  qe_ns::U64HashMap16 visited;
  EXPECT_EQ(visited.Find(42), visited.end());
  visited.Insert(42);
  visited.Insert(UINT64_MAX);
  EXPECT_NE(visited.Find(42), visited.end());
  EXPECT_NE(visited.Find(UINT64_MAX), visited.end());
  EXPECT_EQ(visited.Find(43), visited.end());
}

TEST(UInt64HashMap, GrowingPastTheLastPrimeIsAnAllocationFailure) {
  // Walking the real table would take 1.6 GB of buckets; the step function
  // that rehash uses is checked instead.
  using Map = UInt64HashMap<void>;
  EXPECT_EQ(Map::NextBucketCount(-1), 53u);
  EXPECT_EQ(Map::NextBucketCount(0), 97u);
  EXPECT_EQ(Map::NextBucketCount(22), 402653189u);
  EXPECT_THROW(Map::NextBucketCount(23), std::bad_alloc);
  // Every count is about twice the previous one.
  for (int32_t i = 0; i < 23; ++i) {
    const double ratio = static_cast<double>(Map::NextBucketCount(i)) / Map::NextBucketCount(i - 1);
    EXPECT_GT(ratio, 1.8);
    EXPECT_LT(ratio, 2.1);
  }
}

}  // namespace
