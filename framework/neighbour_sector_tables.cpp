/*
 * Allocates neighbour blocks without throwing and links them into sector tables; chain links
 * persist between queries, while sector links are rewritten at each handover.
 */
#include "framework/neighbour_sector_tables.h"

#include <new>

namespace qe_ns {

NeighbourBlock* NewNeighbourBlock() {
  auto* block = new (std::nothrow) NeighbourBlock;
  if (block == nullptr) return nullptr;
  block->chain_next = nullptr;
  block->sector_next = nullptr;
  block->sector_prev = nullptr;
  block->count = 0;
  for (NeighbourEntry& e : block->entries) e = NeighbourEntry{-1, 0.0};
  return block;
}

namespace sector_table_detail {

int TakeNextBlock(PointsTableDescriptor& table, NeighbourBlock*& cursor) {
  NeighbourBlock* next = cursor->chain_next;
  if (next == nullptr) {
    next = NewNeighbourBlock();
    if (next == nullptr) return -1;
    cursor->chain_next = next;
  }
  // Advancing the shared cursor keeps another sector from taking the same block.
  cursor = next;
  table.current->sector_next = next;
  next->sector_prev = table.current;
  // A reused block still carries an earlier query's link and count, which ResetSectorTable clears
  // only in first blocks.
  next->sector_next = nullptr;
  next->count = 0;
  table.current = next;
  return 0;
}

}  // namespace sector_table_detail

}  // namespace qe_ns
