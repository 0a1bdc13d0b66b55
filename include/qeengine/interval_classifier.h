// IntervalClassifier: the interval lookup of a piecewise-linear table.
//
// It holds the interior breakpoints 1 .. n - 2 of an ascending breakpoint
// array, each distinct key with the number of keys inserted before it, so
// that a key's value is the index of the interval that begins at that
// breakpoint. While not built, Insert adds a key (an equal key raises its
// count); Build turns the counts into an exclusive prefix sum and records the
// total number of keys, the index of the last interval. Lookup then gives the
// interval of any finite input in a logarithmic search.
//
// Keys are kept in a sorted array. Non-finite keys are refused, so the order
// is always a strict weak order. Plain value type: copies are deep and
// independent; a built classifier may be read from several threads at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class Key>
class IntervalClassifier {
 public:
  // The total of a classifier that is not built (all bits set).
  static constexpr uint32_t kNotBuilt = 0xFFFFFFFFu;

  // Removes every key and marks the classifier not built.
  void Clear() {
    keys_.clear();
    values_.clear();
    inserted_ = 0;
    total_ = kNotBuilt;
  }

  bool IsBuilt() const { return total_ != kNotBuilt; }
  // The number of keys inserted (the index of the last interval) once built.
  uint32_t Total() const { return total_; }
  // The number of distinct keys.
  size_t DistinctKeys() const { return keys_.size(); }

  // Adds key with count 1, or raises the count of an equal key. False (and
  // nothing added) once built, for a key that is not finite, or when the
  // count would reach kNotBuilt. Throws std::bad_alloc when memory is short.
  bool Insert(Key key) {
    if (IsBuilt() || !std::isfinite(key) || inserted_ == kNotBuilt - 1) return false;
    if (keys_.empty() || keys_.back() < key) {
      keys_.push_back(key);
      values_.push_back(1);
    } else {
      // Keys normally arrive in order; an earlier key is placed where it sorts.
      auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
      const size_t index = static_cast<size_t>(at - keys_.begin());
      if (*at == key) {
        ++values_[index];
      } else {
        keys_.insert(at, key);
        values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(index), 1u);
      }
    }
    ++inserted_;
    return true;
  }

  // Turns every count into the number of keys inserted before it, in key
  // order with duplicates counted by their multiplicity, and sets the total.
  // Nothing happens when already built.
  void Build() {
    if (IsBuilt()) return;
    uint32_t before = 0;
    for (uint32_t& value : values_) {
      const uint32_t count = value;
      value = before;
      before += count;
    }
    total_ = before;
    inserted_ = 0;
  }

  // -1 when not built or when key is not finite; otherwise the value stored
  // at the smallest key strictly greater than key, or the total when no key
  // is greater. An input equal to a breakpoint falls into the interval that
  // begins there.
  int64_t Lookup(Key key) const {
    if (!IsBuilt() || !std::isfinite(key)) return -1;
    auto above = std::upper_bound(keys_.begin(), keys_.end(), key);
    if (above == keys_.end()) return static_cast<int64_t>(total_);
    return static_cast<int64_t>(values_[static_cast<size_t>(above - keys_.begin())]);
  }

 private:
  std::vector<Key> keys_;
  std::vector<uint32_t> values_;
  uint32_t inserted_ = 0;
  uint32_t total_ = kNotBuilt;
};
