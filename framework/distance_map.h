// The maps of a shortest-path query: int64 key -> double distance, entries in
// the order of first insertion (a lowered distance keeps its place).
//
// Open addressing over a power-of-two slot table; emptying the map only
// starts a new generation of the slots, so a warm map is emptied and filled
// again without allocating. Growth (when the entries reach half the slots)
// throws std::bad_alloc when memory is short; the map keeps its entries.
// One thread per map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace qe_ns {

class DistanceMap {
 public:
  struct Entry {
    int64_t key;
    double value;
  };

  void clear() {
    entries_.clear();
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }

  // The entry index of key, or -1.
  int32_t find(int64_t key) const {
    if (slots_.empty()) return -1;
    for (size_t s = Home(key);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.generation != generation_) return -1;
      if (entries_[static_cast<size_t>(slot.index)].key == key) return slot.index;
    }
  }

  // Appends an entry for a key that find did not see.
  void insert(int64_t key, double value) {
    if (2 * (entries_.size() + 1) > slots_.size()) Grow();
    entries_.push_back({key, value});
    Place(key, static_cast<int32_t>(entries_.size() - 1));
  }

  Entry& at(int32_t index) { return entries_[static_cast<size_t>(index)]; }
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Slot {
    int32_t index = -1;
    uint32_t generation = 0;
  };

  size_t Home(int64_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void Place(int64_t key, int32_t index) {
    size_t s = Home(key);
    while (slots_[s].generation == generation_) s = (s + 1) & mask_;
    slots_[s] = {index, generation_};
  }

  void Grow() {
    const size_t count = std::max<size_t>(64, slots_.size() * 2);
    if (count > (size_t{1} << 31)) throw std::bad_alloc();
    std::vector<Slot> fresh(count);
    entries_.reserve(count / 2);
    slots_.swap(fresh);
    generation_ = 1;
    mask_ = count - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(count));
    for (size_t i = 0; i < entries_.size(); ++i) Place(entries_[i].key, static_cast<int32_t>(i));
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  uint32_t generation_ = 1;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace qe_ns
