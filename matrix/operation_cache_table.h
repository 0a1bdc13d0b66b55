// The hash table of one memoised operation in one context slot.
//
// Entries are keyed by the operation's MemoKey (operand identities and
// parameter bits) and hold the operation's results. Each entry hangs in the
// dependants list of each of its operands, so the death of any operand erases
// it (the table needs no eviction policy of its own); erased entries go to a
// free list and are reused. Entries live in chunks of the largest power of two
// that stays below 128 KiB, constructed when the chunk is allocated and
// destroyed only with the table, so after warm-up an insertion allocates
// nothing.
//
// Buckets start as four inline lists; an insertion that finds count at the
// grow limit first rehashes into count × 2 buckets (count × 8 when the address
// space is large) and sets the limit to count × 2. Buckets never shrink.
// Lookups walk a bucket from its most recent entry.
//
// A table belongs to the thread that holds its slot: nothing is locked.
// Allocation failures throw BadAllocation and leave the table as it was.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "matrix/cache_entry.h"
#include "matrix/list_link.h"
#include "runtime/bad_allocation.h"
#include "runtime/process_values.h"

namespace qe_ns {

// One entry: the common head, the results, the key and one dependant link
// per operand (in operand order).
template <class KeyT, class ResultsT, size_t kOperands>
struct CacheEntry : CacheEntryBase {
  using Key = KeyT;
  using Results = ResultsT;
  static constexpr size_t kOperandCount = kOperands;

  ResultsT results{};
  KeyT key{};
  std::array<DependantLink, kOperands> operands{};
};

template <class Entry>
class OperationCacheTable final : public CacheTableBase {
 public:
  using Key = typename Entry::Key;

  static constexpr size_t kChunkBytesLimit = 131072;
  static_assert(sizeof(Entry) < kChunkBytesLimit, "an entry must fit a chunk");
  static constexpr uint32_t kEntriesPerChunk =
      static_cast<uint32_t>(std::bit_floor((kChunkBytesLimit - 1) / sizeof(Entry)));

  OperationCacheTable() : grow_limit_(AddressSpaceScale::Instance().large ? 1 : 4), buckets_(inline_buckets_) {}
  OperationCacheTable(const OperationCacheTable&) = delete;
  OperationCacheTable& operator=(const OperationCacheTable&) = delete;

  ~OperationCacheTable() {
    Clear();
    if (buckets_ != inline_buckets_) delete[] buckets_;
    // The free list's links live in the chunks: empty it before they go.
    while (!free_list_.Empty()) free_list_.Last()->Unlink();
    for (Entry* chunk : chunks_) delete[] chunk;
  }

  // The entry with this key, or null.
  Entry* Find(const Key& key, uint32_t hash) const {
    const ListHead& bucket = buckets_[hash & mask_];
    if (bucket.Empty()) return nullptr;
    for (ListLink* l = bucket.Last(); l != nullptr; l = bucket.Before(l)) {
      Entry* entry = FromBucketLink(l);
      if (entry->key == key) return entry;
    }
    return nullptr;
  }

  // A new entry with this key at the tail of its bucket; its results are
  // empty and its operand links unlinked.
  Entry* Insert(const Key& key, uint32_t hash) {
    if (grow_limit_ <= count_) Rehash();
    Entry* entry = TakeEntry();
    entry->key = key;
    buckets_[hash & mask_].Append(&entry->bucket);
    ++count_;
    return entry;
  }

  void Erase(CacheEntryBase* base) override {
    Entry* entry = static_cast<Entry*>(base);
    entry->bucket.Unlink();
    for (DependantLink& link : entry->operands) {
      if (link.link.Linked()) link.link.Unlink();
    }
    // Releasing a result may erase further entries, of this table too.
    entry->results = typename Entry::Results{};
    free_list_.Append(&entry->bucket);
    --count_;
  }

  // Erases every entry, bucket by bucket, the most recent first.
  void Clear() {
    for (uint32_t i = 0; i < bucket_count_; ++i) {
      while (!buckets_[i].Empty()) Erase(FromBucketLink(buckets_[i].Last()));
    }
  }

  uint32_t Count() const { return count_; }
  uint32_t BucketCount() const { return bucket_count_; }
  uint32_t GrowLimit() const { return grow_limit_; }
  uint32_t HandedOut() const { return handed_out_; }
  // Heap bytes the table holds: chunks, the bucket array and the chunk array.
  size_t ResidentBytes() const {
    size_t bytes = chunks_.size() * size_t{kEntriesPerChunk} * sizeof(Entry) + chunks_.capacity() * sizeof(Entry*);
    if (buckets_ != inline_buckets_) bytes += size_t{bucket_count_} * sizeof(ListHead);
    return bytes;
  }

 private:
  static Entry* FromBucketLink(ListLink* link) {
    auto* base = reinterpret_cast<CacheEntryBase*>(reinterpret_cast<char*>(link) - offsetof(CacheEntryBase, bucket));
    return static_cast<Entry*>(base);
  }

  void Rehash() {
    const uint32_t new_count = AddressSpaceScale::Instance().large ? count_ << 3 : count_ << 1;
    ListHead* fresh = new (std::nothrow) ListHead[new_count];
    if (fresh == nullptr) throw BadAllocation();
    const uint32_t new_mask = new_count - 1;
    for (uint32_t i = 0; i < bucket_count_; ++i) {
      while (!buckets_[i].Empty()) {
        ListLink* l = buckets_[i].Last();
        l->Unlink();
        fresh[FromBucketLink(l)->key.Hash() & new_mask].Append(l);
      }
    }
    if (buckets_ != inline_buckets_) delete[] buckets_;
    buckets_ = fresh;
    bucket_count_ = new_count;
    mask_ = new_mask;
    grow_limit_ = count_ * 2;
  }

  Entry* TakeEntry() {
    if (!free_list_.Empty()) {
      ListLink* l = free_list_.Last();
      l->Unlink();
      return FromBucketLink(l);
    }
    const uint32_t i = handed_out_;
    const size_t chunk = i / kEntriesPerChunk;
    if (chunks_.size() <= chunk) AddChunk();
    handed_out_ = i + 1;
    return &chunks_[chunk][i % kEntriesPerChunk];
  }

  void AddChunk() {
    try {
      chunks_.reserve(chunks_.size() + 1);
    } catch (const std::bad_alloc&) {
      throw BadAllocation();
    }
    Entry* chunk = new (std::nothrow) Entry[kEntriesPerChunk];
    if (chunk == nullptr) throw BadAllocation();
    for (uint32_t k = 0; k < kEntriesPerChunk; ++k) {
      chunk[k].table = this;
      for (DependantLink& link : chunk[k].operands) link.entry = &chunk[k];
    }
    chunks_.push_back(chunk);
  }

  uint32_t bucket_count_ = 4;
  uint32_t mask_ = 3;
  uint32_t count_ = 0;
  uint32_t grow_limit_;
  ListHead* buckets_;
  ListHead inline_buckets_[4];
  ListHead free_list_;
  std::vector<Entry*> chunks_;
  uint32_t handed_out_ = 0;
};

}  // namespace qe_ns
