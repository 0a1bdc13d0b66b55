/*
 * Stores a row order as fixed-size blocks and replaces it as a whole: new blocks are filled aside
 * and moved in only when complete, so running out of memory leaves the old order intact.
 */
#include "framework/cross_validation_row_order.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qe_ns {

CrossValidationRowOrder::CrossValidationRowOrder(const CrossValidationRowOrder& other) : length_(other.length_) {
  blocks_.reserve(other.blocks_.size());
  for (const auto& block : other.blocks_) {
    auto copy = std::make_unique<uint32_t[]>(kBlockEntries);
    std::memcpy(copy.get(), block.get(), kBlockEntries * sizeof(uint32_t));
    blocks_.push_back(std::move(copy));
  }
}

CrossValidationRowOrder& CrossValidationRowOrder::operator=(const CrossValidationRowOrder& other) {
  if (this != &other) {
    // The copy may throw; the move after it cannot, so a failed assignment changes nothing.
    CrossValidationRowOrder copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void CrossValidationRowOrder::Clear() {
  blocks_.clear();
  length_ = 0;
}

bool CrossValidationRowOrder::Assign(const std::vector<uint32_t>& rows) {
  // The comparator already breaks ties by row, so any sort gives the same
  // order.
  const auto count = static_cast<uint32_t>(rows.size());
  std::vector<std::unique_ptr<uint32_t[]>> blocks;
  try {
    // Rounds up: 20000 rows give (20000 + 16383) >> 14 = 2 blocks, the second starting at row
    // 16384 and taking 3616 entries; no rows give no blocks, the natural order.
    const uint32_t block_count = (count + kEntryMask) >> kBlockShift;
    blocks.reserve(block_count);
    for (uint32_t b = 0; b < block_count; ++b) {
      auto block = std::unique_ptr<uint32_t[]>(new uint32_t[kBlockEntries]);
      const uint32_t first = b << kBlockShift;
      const uint32_t n = std::min(kBlockEntries, count - first);
      std::memcpy(block.get(), rows.data() + first, n * sizeof(uint32_t));
      blocks.push_back(std::move(block));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  blocks_ = std::move(blocks);
  length_ = count;
  return true;
}

}  // namespace qe_ns
