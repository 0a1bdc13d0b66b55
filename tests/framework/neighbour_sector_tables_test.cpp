/*
 * Checks a table of squared distances and indexes that stays sorted while it is spread over a
 * chain of fixed-size blocks. Adding makes the table grow, while inserting keeps the count and
 * pushes out the farthest entry. Two tests compare long random runs with a plain sorted vector,
 * and the third pins where equal distances land.
 */
#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/neighbour_sector_tables.h"

namespace {

using qe_ns::NeighbourBlock;

// One sector table over a private chain, as a status holds it.
class Table {
 public:
  // The reset receives nothing but the table, so the first block has to be in place before the
  // call.
  Table() {
    first_ = qe_ns::NewNeighbourBlock();
    table_.first = first_;
    cursor_ = first_;
    qe_ns::ResetSectorTable(table_);
  }
  // Walks chain_next and not sector_next, because after a reset the chain can hold blocks that the
  // table no longer uses. The next pointer is read before its block is deleted.
  ~Table() {
    for (NeighbourBlock* b = first_; b != nullptr;) {
      NeighbourBlock* next = b->chain_next;
      delete b;
      b = next;
    }
  }
  // The cursor goes back together with the table, so that new entries reuse the chain from its
  // first block.
  void Reset() {
    cursor_ = first_;
    qe_ns::ResetSectorTable(table_);
  }
  void Add(int32_t index, double d2) { ASSERT_EQ(qe_ns::AddToSectorTable(table_, cursor_, index, d2), 0); }
  void Insert(int32_t index, double d2) { qe_ns::InsertIntoSectorTable(table_, index, d2); }
  std::vector<std::pair<double, int32_t>> Entries() const {
    std::vector<std::pair<double, int32_t>> out;
    for (const NeighbourBlock* b = table_.first; b != nullptr; b = b->sector_next) {
      for (int32_t i = 0; i < b->count; ++i) out.emplace_back(b->entries[i].d2, b->entries[i].index);
      // Stops at the current block, since later ones may still hold entries from a longer earlier
      // fill.
      if (b == table_.current) break;
    }
    return out;
  }
  const PointsTableDescriptor& descriptor() const { return table_; }

 private:
  NeighbourBlock* first_;
  NeighbourBlock* cursor_;
  PointsTableDescriptor table_;
};

TEST(SectorTables, AddKeepsEveryEntrySortedAcrossBlocks) {
  std::mt19937_64 rng(17);
  Table table;
  for (int round = 0; round < 3; ++round) {  // reused chain after reset
    table.Reset();
    std::vector<std::pair<double, int32_t>> expected;
    // The rounds add 500, 800 and 1100 entries. At 62 to a block that takes at least 9, 13 and 18
    // blocks, so each round goes beyond the chain the last one needed.
    const int n = 500 + round * 300;
    for (int32_t i = 0; i < n; ++i) {
      const double d2 = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      table.Add(i, d2);
      expected.emplace_back(d2, i);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.Entries(), expected);
    EXPECT_EQ(table.descriptor().count, n);
    EXPECT_EQ(table.descriptor().largest, expected.back().first);
    EXPECT_EQ(table.descriptor().smallest, expected.front().first);
  }
}

TEST(SectorTables, InsertKeepsTheNearestAtAFixedCount) {
  std::mt19937_64 rng(23);
  // The counts sit around the block size: 5 is a partly filled block, 62 exactly one, 63 one entry
  // more, and 130 needs a third block.
  for (int capacity : {5, 62, 63, 130}) {
    Table table;
    std::vector<std::pair<double, int32_t>> all;
    for (int32_t i = 0; i < 2000; ++i) {
      const double d2 = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      // Insert replaces an entry and does not grow the table, so the table is first filled to its
      // capacity with Add.
      if (table.descriptor().count < capacity) {
        table.Add(i, d2);
      } else {
        table.Insert(i, d2);
      }
      all.emplace_back(d2, i);
    }
    std::sort(all.begin(), all.end());
    all.resize(static_cast<size_t>(capacity));
    EXPECT_EQ(table.Entries(), all) << capacity;
  }
}

TEST(SectorTables, EqualDistancesFollowTheEntriesOfTheirBlock) {
  Table table;
  // 62 entries fill the first block, its last one at 5.0.
  for (int32_t i = 0; i < 61; ++i) table.Add(i, 1.0 + i * 0.01);
  table.Add(61, 5.0);
  table.Add(62, 6.0);   // second block
  table.Add(100, 5.0);  // lands in the first block, before the 5.0 that closes it
  const auto e = table.Entries();
  ASSERT_EQ(e.size(), 64u);
  // The first block is full, so index 100 takes its last place and index 61 moves to the front of
  // the second block. Equal distances therefore do not keep the order in which they were added.
  EXPECT_EQ(e[61], (std::pair<double, int32_t>{5.0, 100}));
  EXPECT_EQ(e[62], (std::pair<double, int32_t>{5.0, 61}));
  table.Add(101, 6.0);  // in the last block: after the equal entry
  EXPECT_EQ(table.Entries().back(), (std::pair<double, int32_t>{6.0, 101}));
  // Insert at the largest changes nothing.
  const auto before = table.Entries();
  table.Insert(102, 6.0);
  EXPECT_EQ(table.Entries(), before);
}

}  // namespace
