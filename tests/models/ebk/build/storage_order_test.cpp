// Selection and sorting of store ranges: a range inside one window is ordered
// over the plain array, a range across windows through store cursors, and
// both must leave exactly the same arrangement (the division sums its parts
// in that order), besides ordering correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "models/ebk/build/storage_order.h"
#include "storage/page_based_array.h"

namespace {

struct Entry {
  int32_t key;  // few distinct keys: many ties
  int32_t id;
};

struct KeyBefore {
  bool operator()(const Entry& a, const Entry& b) const { return a.key < b.key; }
};

template <class Store>
void Fill(Store& store, const std::vector<Entry>& entries) {
  store.resize(static_cast<int64_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) store.SetValue(static_cast<int64_t>(i), entries[i]);
}

template <class Store>
std::vector<Entry> Contents(Store& store) {
  std::vector<Entry> out(static_cast<size_t>(store.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = store.GetValue(static_cast<int64_t>(i));
  return out;
}

std::vector<Entry> RandomEntries(size_t n, uint64_t seed, int32_t maxKey) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int32_t> key(0, maxKey);
  std::vector<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) entries[i] = {key(random), static_cast<int32_t>(i)};
  return entries;
}

bool SameArrangement(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Entry& x, const Entry& y) { return x.key == y.key && x.id == y.id; });
}

TEST(StorageOrder, OneWindowAndManyWindowsLeaveTheSameArrangement) {
  // Keys with many ties, nearly distinct keys, and one key throughout; the
  // ranges cross the plain-array scans' blocks of 64 in several ways.
  for (const int32_t maxKey : {40, 1 << 30, 0}) {
    const std::vector<Entry> entries = RandomEntries(5000, 3, maxKey);
    struct Range {
      int64_t first, nth, last;
    } ranges[] = {{0, 2500, 5000},    {100, 101, 4000}, {37, 3999, 4000}, {10, 12, 20},     {0, 0, 17},
                  {4990, 4995, 5000}, {5, 69, 70},      {0, 64, 129},     {300, 555, 1300}, {1, 2, 4999}};
    for (const Range& r : ranges) {
      qe_ns::page_based_array<Entry, 63> many;   // windows of 64 entries
      qe_ns::page_based_array<Entry, 8191> one;  // one window
      Fill(many, entries);
      Fill(one, entries);
      qe_ns::SelectNth(many, r.first, r.nth, r.last, KeyBefore{});
      qe_ns::SelectNth(one, r.first, r.nth, r.last, KeyBefore{});
      const std::vector<Entry> a = Contents(many), b = Contents(one);
      EXPECT_TRUE(SameArrangement(a, b)) << r.first << " " << r.nth << " " << r.last;
      // Outside the range nothing moved; inside, nothing greater before nth and
      // nothing smaller after it.
      for (int64_t i = 0; i < 5000; ++i) {
        if (i < r.first || i >= r.last) {
          EXPECT_EQ(b[i].id, entries[i].id) << i;
        }
      }
      for (int64_t i = r.first; i < r.last; ++i) {
        if (i < r.nth) {
          EXPECT_LE(b[i].key, b[r.nth].key) << i;
        } else if (i > r.nth) {
          EXPECT_GE(b[i].key, b[r.nth].key) << i;
        }
      }

      Fill(many, entries);
      Fill(one, entries);
      qe_ns::SortRange(many, r.first, r.last, KeyBefore{});
      qe_ns::SortRange(one, r.first, r.last, KeyBefore{});
      const std::vector<Entry> c = Contents(many), d = Contents(one);
      EXPECT_TRUE(SameArrangement(c, d)) << r.first << " " << r.last;
      EXPECT_TRUE(std::is_sorted(d.begin() + r.first, d.begin() + r.last, KeyBefore{}));
      std::vector<int32_t> ids, want;
      for (int64_t i = r.first; i < r.last; ++i) ids.push_back(d[i].id), want.push_back(entries[i].id);
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids, want) << "the range holds the same entries";
    }
  }
}

}  // namespace
