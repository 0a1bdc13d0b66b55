/*
 * Exercises a growable array stored in fixed-length pages: how pages appear, what a pointer window
 * covers, and how copies and refused sizes behave. Growth adds zero-filled pages, shrinking keeps
 * them, and clear() drops them, so the tests read PageCount() beside size(). The element counts
 * sit on or just past a page boundary, where an index error would show.
 */
#include "storage/page_based_array.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/runtime_services.h"

namespace {

using qe_ns::page_based_array;

struct Record144 {
  unsigned char bytes[144];
};
struct Pair16 {
  int64_t a, b;
};

// The page lengths of the instances the library uses: N = floor((2^20 - 1) /
// element size) gives pages between 1 and 2 MiB.
static_assert(page_based_array<char, 1048575>::kPageLength == 1048576);
static_assert(page_based_array<uint64_t, 131071>::kPageLength == 131072);
static_assert(page_based_array<Pair16, 65535>::kPageLength == 65536);
// The page length is the power of two just above N: floor(1048575 / 144) = 7281 gives 8192
// records, or 1179648 bytes.
static_assert(page_based_array<Record144, 7281>::kPageLength == 8192);
static_assert(page_based_array<float, 16371>::kPageLength == 16384);
struct Record40 {
  unsigned char bytes[40];
};
struct Record80 {
  unsigned char bytes[80];
};
static_assert(page_based_array<Record40, 26214>::kPageLength == 32768);
static_assert(page_based_array<Record80, 13107>::kPageLength == 16384);

TEST(PageBasedArray, BytePagesAreAllocatedByGrowthAndFreedOnlyByClear) {
  page_based_array<char, 1048575> bytes;
  EXPECT_EQ(bytes.PageCount(), 0u);
  bytes.resize(1);
  EXPECT_EQ(bytes.PageCount(), 1u);
  bytes.resize(1048576);
  EXPECT_EQ(bytes.PageCount(), 1u);
  bytes.resize(1048577);
  EXPECT_EQ(bytes.PageCount(), 2u);
  // Index 1048576 is the first byte of the second page. The mark survives resize(0) because
  // shrinking changes the size but not the pages.
  bytes.SetValue(1048576, 'z');
  bytes.resize(0);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.PageCount(), 2u);
  bytes.resize(1048577);
  EXPECT_EQ(bytes.GetValue(1048576), 'z') << "existing pages keep their contents";
  bytes.clear();
  EXPECT_EQ(bytes.PageCount(), 0u);
  EXPECT_EQ(bytes.size(), 0);
}

TEST(PageBasedArray, WindowsAreWholePagesWithoutTokens) {
  page_based_array<Record144, 7281> records;
  records.resize(10000);
  const Record144* p = nullptr;
  int64_t first = -1, end = -1;
  const auto& crecords = records;
  EXPECT_EQ(crecords.QueryPointer(p, first, end, 8191), 0u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(end, 8192);
  Record144* w = nullptr;
  EXPECT_EQ(records.QueryPointer(w, first, end, 8192), 0u);
  EXPECT_EQ(first, 8192);
  // The window ends at the page end, 16384, although the size is 10000, so callers must bound
  // their own reads by size().
  EXPECT_EQ(end, 16384);
  EXPECT_NE(static_cast<const void*>(w), static_cast<const void*>(p));
  EXPECT_THROW(records.QueryPointer(w, first, end, 16384), int) << "no page there";
}

TEST(PageBasedArray, NewPagesAreZeroFilledAndElementsRoundTrip) {
  page_based_array<Pair16, 65535> runs;
  // 70000 passes the page boundary at 65536, so the iterator has to change pages on the way.
  runs.resize(70000);
  int64_t nonzero = 0;
  for (auto it = runs.begin(), end = runs.end(); it != end; ++it) nonzero += (it->a != 0) + (it->b != 0);
  EXPECT_EQ(nonzero, 0);
  for (int64_t i = 0; i < 70000; ++i) runs.SetValue(i, Pair16{i, -i});
  for (int64_t i = 0; i < 70000; i += 999) EXPECT_EQ(runs.GetValue(i).b, -i);
}

TEST(PageBasedArray, SizesThe32BitArithmeticCannotHoldAreRefusedWithoutTheFileFlag) {
  // The flag is shared state, so it is cleared first; otherwise a value left by an earlier test
  // could fail the last check.
  share_ns::FileStorageError() = false;
  page_based_array<Record144, 7281> records;
  constexpr int64_t kMax = page_based_array<Record144, 7281>::kMaxSize;
  EXPECT_EQ(kMax, (int64_t{1} << 32) - 8192);
  EXPECT_THROW(records.resize(kMax + 1), int);
  EXPECT_THROW(records.resize(int64_t{1} << 32), int);
  EXPECT_THROW(records.resize(-1), int);
  EXPECT_EQ(records.size(), 0);
  EXPECT_EQ(records.PageCount(), 0u);
  EXPECT_FALSE(share_ns::FileStorageError());
}

TEST(PageBasedArray, CopyHasPagesOfItsOwn) {
  page_based_array<int32_t, 1000> source;
  for (int32_t i = 0; i < 5000; ++i) source.push_back(i);
  page_based_array<int32_t, 1000> copy(source);
  copy.SetValue(7, -7);
  EXPECT_EQ(source.GetValue(7), 7);
  EXPECT_EQ(copy.GetValue(4999), 4999);
  page_based_array<int32_t, 1000> assigned;
  // The element already present must be replaced by the assignment, giving 5000 elements and not
  // 5001.
  assigned.push_back(1);
  assigned = copy;
  EXPECT_EQ(assigned.size(), 5000);
  EXPECT_EQ(assigned.GetValue(7), -7);
}

}  // namespace
