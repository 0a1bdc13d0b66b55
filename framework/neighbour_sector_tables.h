// The sector tables of a sector-search status: per sector, the neighbours
// found so far in ascending order of squared distance, in a chain of blocks
// of 62 entries.
//
// A status owns one chain of blocks (its first eight are the first blocks of
// the eight possible sectors, chained in sector order); a sector that
// outgrows its current block takes the next block of the chain after the
// status's block cursor, obtaining and appending a new one only when the
// chain ends. Blocks are kept for later queries, so a warm status allocates
// nothing. Only the status's thread touches them.
//
// Order among equal squared distances: a new entry follows the equal entries
// of the block it lands in (the first block whose last entry is not below
// it); an equal entry that closes that block, when the block is full, moves
// behind the new one into the next block.
#pragma once

#include <cstdint>

#include "qeengine/search_neighbours_2d.h"

namespace qe_ns {

inline constexpr int32_t kEntriesPerNeighbourBlock = 62;

struct NeighbourEntry {
  int32_t index;
  double d2;
};

struct NeighbourBlock {
  NeighbourBlock* chain_next;
  NeighbourBlock* sector_next;
  NeighbourBlock* sector_prev;
  int32_t count;
  NeighbourEntry entries[kEntriesPerNeighbourBlock];
};

// A new block with every entry {-1, 0}, unlinked and empty; null when memory
// runs out.
NeighbourBlock* NewNeighbourBlock();

// Empties a sector table for a new query (its first block stays).
inline void ResetSectorTable(PointsTableDescriptor& table) {
  table.current = table.first;
  table.count = 0;
  table.first->count = 0;
  table.first->sector_next = nullptr;
  table.largest = -1.0;
  table.smallest = 1.7976931348623157e308;
}

namespace sector_table_detail {

// Inserts entry in ascending order into the table starting at block, shifting
// larger entries towards the end across block boundaries. With grow the
// table gains one entry (its current block has room); otherwise its last
// entry is dropped.
inline void InsertSorted(PointsTableDescriptor& table, NeighbourEntry entry, bool grow) {
  NeighbourBlock* b = table.first;
  if (b == table.current) {
    // One block: the entries above it move up by one from the end, and it
    // lands after the equal ones (the same place as the search below finds).
    int32_t i = grow ? b->count : b->count - 1;
    if (i < 0) return;
    for (; i > 0 && entry.d2 < b->entries[i - 1].d2; --i) b->entries[i] = b->entries[i - 1];
    if (!grow && i == b->count - 1 && !(entry.d2 < b->entries[i].d2)) return;
    b->entries[i] = entry;
    if (grow) ++b->count;
    return;
  }
  while (b != table.current && b->entries[b->count - 1].d2 < entry.d2) b = b->sector_next;
  // Position after the equal entries of the landing block.
  int32_t p = 0;
  while (p < b->count && !(entry.d2 < b->entries[p].d2)) ++p;
  while (b != table.current) {
    // A full block that is not the last: its last entry moves on.
    if (p == kEntriesPerNeighbourBlock) p = kEntriesPerNeighbourBlock - 1;
    const NeighbourEntry carried = b->entries[kEntriesPerNeighbourBlock - 1];
    for (int32_t i = kEntriesPerNeighbourBlock - 1; i > p; --i) b->entries[i] = b->entries[i - 1];
    b->entries[p] = entry;
    entry = carried;
    b = b->sector_next;
    p = 0;
  }
  int32_t last = grow ? b->count : b->count - 1;
  if (p > last) return;  // the entry itself is the one dropped
  for (int32_t i = last; i > p; --i) b->entries[i] = b->entries[i - 1];
  b->entries[p] = entry;
  if (grow) ++b->count;
}

// Appends a block to the table from the status's chain; -1 when a new block
// cannot be obtained.
int TakeNextBlock(PointsTableDescriptor& table, NeighbourBlock*& cursor);

}  // namespace sector_table_detail

// Adds an entry (the table grows by one). 0, or -1 when a block could not be
// obtained (the table is then unchanged).
inline int AddToSectorTable(PointsTableDescriptor& table, NeighbourBlock*& cursor, int32_t index, double d2) {
  if (table.current->count == kEntriesPerNeighbourBlock) {
    if (sector_table_detail::TakeNextBlock(table, cursor) != 0) return -1;
  }
  ++table.count;
  NeighbourBlock* current = table.current;
  if (d2 > table.largest) {
    current->entries[current->count++] = NeighbourEntry{index, d2};
    table.largest = d2;
  } else {
    sector_table_detail::InsertSorted(table, NeighbourEntry{index, d2}, true);
    table.largest = current->entries[current->count - 1].d2;
  }
  if (d2 < table.smallest) table.smallest = d2;
  return 0;
}

// Replaces the farthest entry when d2 is below it (the count stays).
inline void InsertIntoSectorTable(PointsTableDescriptor& table, int32_t index, double d2) {
  if (!(d2 < table.largest)) return;
  sector_table_detail::InsertSorted(table, NeighbourEntry{index, d2}, false);
  table.largest = table.current->entries[table.current->count - 1].d2;
  if (d2 < table.smallest) table.smallest = d2;
}

}  // namespace qe_ns
