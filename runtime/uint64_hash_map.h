// A compact hash map with 64-bit integer keys.
//
// Entries live in one vector in insertion order (never reordered) and are
// chained through 32-bit entry indexes; a second vector holds one chain head
// per bucket (-1 for an empty bucket). The bucket count steps through a table
// of 24 primes (53, 97, 193, ... 402653189), each about twice the previous,
// and moves to the next when an insertion finds the entry count at least the
// bucket count, so the load factor stays at most 1.
//
// `insert` always appends: it does not look for an entry with the same key
// (an owner that needs unique keys calls `find` first). Chains run from the
// newest entry to the oldest, so `find` returns the most recently inserted
// entry of a key. Iteration over `entries()` is in insertion order, and an
// entry keeps its index for the life of the map (until `clear`).
//
// Instances differ only in the value type: a 64-bit value (entries of 24
// bytes), a 32-bit value (16 bytes), a pointer, or no value at all (a set,
// Value = void). Keys may be signed or unsigned 64-bit integers; the bucket is
// the unsigned 64-bit remainder of the key's bits.
//
// Failure: a failed growth of either vector throws std::bad_alloc, and so does
// an insertion past the last bucket count of the table; the map then still
// holds exactly the entries it held before the call, all findable. No internal locking: owners that share a map
// between threads guard every call with their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace qe_ns {

template <class Value, class Key>
struct UInt64HashMapEntry {
  Key key;
  Value value;
  int32_t next;  // index of the next entry of the same chain, -1 at the end
};

template <class Key>
struct UInt64HashMapEntry<void, Key> {
  Key key;
  int32_t next;
};

// The bucket counts, in order of growth.
inline constexpr uint32_t kUInt64HashMapPrimes[24] = {
    53,      97,      193,      389,      769,      1543,     3079,      6151,
    12289,   24593,   49157,    98317,    196613,   393241,   786433,    1572869,
    3145739, 6291469, 12582917, 25165843, 50331653, 100663319, 201326611, 402653189};

template <class Value, class Key = uint64_t>
class UInt64HashMap {
  static_assert(std::is_integral_v<Key> && sizeof(Key) == 8, "keys are 64-bit integers");

 public:
  using Entry = UInt64HashMapEntry<Value, Key>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // The entry whose key equals key (the newest such), else entries().end().
  iterator find(Key key) { return entries_.begin() + FindIndex(key); }
  const_iterator find(Key key) const { return entries_.begin() + FindIndex(key); }

  // Appends {key, value} and links it; returns an iterator to the new entry.
  template <class V = Value>
    requires(!std::is_void_v<V>)
  iterator insert(Key key, const std::type_identity_t<V>& value) {
    Prepare();
    entries_.push_back(Entry{key, value, -1});
    return LinkNewest();
  }
  template <class V = Value>
    requires std::is_void_v<V>
  iterator insert(Key key) {
    Prepare();
    entries_.push_back(Entry{key, -1});
    return LinkNewest();
  }

  // Empties the entries and the buckets.
  void clear() {
    entries_.clear();
    buckets_.clear();
    prime_index_ = -1;
  }

  // Pushes entry i at the head of its bucket's chain.
  void link(int32_t i) {
    Entry& entry = entries_[static_cast<size_t>(i)];
    int32_t& head = buckets_[Bucket(entry.key)];
    entry.next = head;
    head = i;
  }

  // Moves to the next bucket count and rebuilds every chain, entries in
  // ascending index order. Throws std::bad_alloc past the last bucket count.
  void rehash() {
    std::vector<int32_t> fresh(NextBucketCount(prime_index_), -1);
    buckets_.swap(fresh);
    ++prime_index_;
    const int32_t count = static_cast<int32_t>(entries_.size());
    for (int32_t i = 0; i < count; ++i) link(i);
  }

  // The bucket count that follows the one at prime_index (-1: none yet).
  // Past the last one the table cannot grow: std::bad_alloc, the failure its
  // owners already handle for a full memory.
  static uint32_t NextBucketCount(int32_t prime_index) {
    if (prime_index + 1 >= static_cast<int32_t>(std::size(kUInt64HashMapPrimes))) {
      throw std::bad_alloc();
    }
    return kUInt64HashMapPrimes[prime_index + 1];
  }

  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t bucket_count() const { return buckets_.size(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  size_t Bucket(Key key) const {
    return static_cast<size_t>(static_cast<uint64_t>(key) % static_cast<uint64_t>(buckets_.size()));
  }

  ptrdiff_t FindIndex(Key key) const {
    if (buckets_.empty()) return static_cast<ptrdiff_t>(entries_.size());
    for (int32_t i = buckets_[Bucket(key)]; i >= 0; i = entries_[static_cast<size_t>(i)].next) {
      if (entries_[static_cast<size_t>(i)].key == key) return i;
    }
    return static_cast<ptrdiff_t>(entries_.size());
  }

  // Grows the buckets when full and makes room for one entry, so that the
  // append that follows cannot fail halfway.
  void Prepare() {
    if (entries_.size() >= buckets_.size()) rehash();
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() * 2 + 1);
  }

  iterator LinkNewest() {
    const int32_t index = static_cast<int32_t>(entries_.size() - 1);
    link(index);
    return entries_.begin() + index;
  }

  std::vector<Entry> entries_;
  int32_t prime_index_ = -1;
  std::vector<int32_t> buckets_;
};

// The key set of the parameter searches (entries {key, next}, 16 bytes).
class U64HashMap16 : public UInt64HashMap<void, uint64_t> {
 public:
  const_iterator Find(uint64_t key) const { return find(key); }
  iterator Insert(uint64_t key) { return insert(key); }
};

static_assert(sizeof(UInt64HashMapEntry<uint64_t, uint64_t>) == 24);
static_assert(sizeof(UInt64HashMapEntry<int32_t, uint64_t>) == 16);
static_assert(sizeof(UInt64HashMapEntry<void, uint64_t>) == 16);

}  // namespace qe_ns
