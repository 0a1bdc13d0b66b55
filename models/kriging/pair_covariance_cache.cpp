#include "models/kriging/pair_covariance_cache.h"

#include <cstring>

namespace qe_ns {

bool PairCovarianceCache::Same(const Key& a, const Key& b) {
  return a.record == b.record && a.variable == b.variable && a.dataSet == b.dataSet && a.x == b.x && a.y == b.y;
}

bool PairCovarianceCache::SameAllFields(const Key& a, const Key& b) {
  // Same without its early exits: every field compared, the results combined.
  return static_cast<bool>(static_cast<int>(a.record == b.record) & static_cast<int>(a.variable == b.variable) &
                           static_cast<int>(a.dataSet == b.dataSet) & static_cast<int>(a.x == b.x) &
                           static_cast<int>(a.y == b.y));
}

uint64_t PairCovarianceCache::Hash(const Key& k) {
  // Fibonacci hashing: the table takes the product's top bits, which every
  // bit of the record, variable and data set reaches.
  const uint64_t mixed = static_cast<uint64_t>(k.record) ^
                         (static_cast<uint64_t>(static_cast<uint32_t>(k.variable)) << 40) ^
                         (static_cast<uint64_t>(static_cast<uint32_t>(k.dataSet)) << 52);
  return mixed * 0x9E3779B97F4A7C15ull;
}

void PairCovarianceCache::Clear() {
  generation_ = 0;
  previousN_ = 0;
  currentN_ = 0;
}

bool PairCovarianceCache::Begin(uint64_t generation, const KrigingDatum* data, uint32_t n) {
  if (generation == 0 || n > kMaxCachedData) {
    Clear();
    return false;
  }
  // The table of this neighbourhood's keys is built as they are looked up in
  // the last one's, so that the next neighbourhood finds it ready: four times
  // the count, rounded up to a power of two. A table a quarter full mostly
  // answers at its first slot, whereas the length of a probe (which a branch
  // must guess) follows the data. The table holds positions plus one (0: an
  // empty slot) and the keys sit from cell 1 on: cell 0 takes a copy of the
  // key looked up, so that an empty slot compares equal too and one test
  // settles the first slot either way. Whether a datum was in the last
  // neighbourhood follows the data, which no branch predicts.
  uint32_t bits = 3;
  while ((size_t{1} << bits) < 4 * static_cast<size_t>(n)) ++bits;
  const size_t size = size_t{1} << bits;
  try {
    currentKeys_.resize(static_cast<size_t>(n) + 1);
    current_.resize(static_cast<size_t>(n) * n);
    previousIndex_.resize(n);
    currentTable_.assign(size, 0);
  } catch (...) {
    Clear();
    return false;
  }
  if (generation != generation_) {
    previousN_ = 0;
    generation_ = generation;
  }
  Key* keys = currentKeys_.data() + 1;
  int32_t* index = previousIndex_.data();
  int32_t* currentTable = currentTable_.data();
  const size_t currentMask = size - 1;
  const uint32_t currentShift = 64 - bits;
  currentShift_ = currentShift;
  if (previousN_ == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      const Key key{data[i].record, data[i].variable, data[i].dataSet, data[i].x, data[i].y};
      keys[i] = key;
      size_t free = Hash(key) >> currentShift;
      while (currentTable[free] != 0) free = (free + 1) & currentMask;
      currentTable[free] = static_cast<int32_t>(i) + 1;
      index[i] = -1;
    }
  } else {
    Key* previousKeys = previousKeys_.data();
    const int32_t* table = table_.data();
    const size_t previousMask = table_.size() - 1;
    const uint32_t previousShift = shift_;
    for (uint32_t i = 0; i < n; ++i) {
      const Key key{data[i].record, data[i].variable, data[i].dataSet, data[i].x, data[i].y};
      keys[i] = key;
      const uint64_t h = Hash(key);
      size_t free = h >> currentShift;
      while (currentTable[free] != 0) free = (free + 1) & currentMask;
      currentTable[free] = static_cast<int32_t>(i) + 1;
      previousKeys[0] = key;
      size_t slot = h >> previousShift;
      int32_t held = table[slot];
      if (!SameAllFields(previousKeys[held], key)) {
        // Another key at the first slot: probe on.
        do {
          slot = (slot + 1) & previousMask;
          held = table[slot];
        } while (held != 0 && !Same(previousKeys[held], key));
      }
      index[i] = held - 1;
    }
  }
  currentN_ = n;
  return true;
}

bool PairCovarianceCache::SameAsPrevious() const {
  if (currentN_ != previousN_ || currentN_ == 0) return false;
  for (uint32_t i = 0; i < currentN_; ++i) {
    if (previousIndex_[i] != static_cast<int32_t>(i)) return false;
  }
  return true;
}

void PairCovarianceCache::Finish() {
  previousKeys_.swap(currentKeys_);
  previous_.swap(current_);
  table_.swap(currentTable_);
  shift_ = currentShift_;
  previousN_ = currentN_;
  currentN_ = 0;
}

}  // namespace qe_ns
