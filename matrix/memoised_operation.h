// The memo procedure every memoised operation follows, and the static array
// of 40 tables (one per context slot) each operation owns.
//
// An operation is one line:
//
//   template <class T>
//   struct ReciprocalMemo
//       : MemoisedOperation<ReciprocalMemo<T>, MemoKey<OperandField>, HandleResult, 1> {};
//
// and its body builds the key, names its operands and computes on a miss:
//
//   HandleResult out = ReciprocalMemo<T>::Run(slot, MakeKey(Operand(x)), {&x},
//       [&](HandleResult& r) { r.value.CreateVectorNode<T>(slot); Kernel(...); });
//
// Run looks the key up in the table of `slot`; on a hit it returns the stored
// results. On a miss it computes into fresh results first (an exception there
// records nothing and releases what was made), then inserts the entry, moves
// the results into it and links it, in operand order, at the tail of each
// operand's dependants list. The returned reference is the entry's: copy it
// before anything can release an operand.
//
// The tables are built while the library loads (BuildTables) and are never
// destroyed: at exit, handles held by late objects and workers still erase
// their entries. Single-threaded per slot, like the tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "matrix/context_slot_pool.h"
#include "matrix/key_hash.h"
#include "matrix/operation_cache_table.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// Result shapes of entries.
struct HandleResult {
  SharedMatrix value;
};
struct HandlePairResult {
  SharedMatrix first;
  SharedMatrix second;
};

template <class Tag, class KeyT, class ResultsT, size_t kOperands>
class MemoisedOperation {
 public:
  using Key = KeyT;
  using Results = ResultsT;
  using Entry = CacheEntry<KeyT, ResultsT, kOperands>;
  using Table = OperationCacheTable<Entry>;
  using Operands = std::array<const SharedMatrix*, kOperands>;

  // This operation's table of the slot.
  static Table& TableOf(const ContextSlot& slot) { return Tables()[slot.id]; }
  // Builds the 40 tables (done at load; later calls do nothing).
  static void BuildTables() { (void)Tables(); }

  template <class Compute>
  static const ResultsT& Run(ContextSlot& slot, const KeyT& key, const Operands& operands, Compute&& compute) {
    (void)kBuiltAtLoad;
    Table& table = TableOf(slot);
    const uint32_t hash = key.Hash();
    if (Entry* hit = table.Find(key, hash)) return hit->results;
    ResultsT fresh{};
    compute(fresh);
    Entry* entry = table.Insert(key, hash);
    entry->results = std::move(fresh);
    for (size_t i = 0; i < kOperands; ++i) operands[i]->Node()->Dependants().Append(&entry->operands[i].link);
    return entry->results;
  }

  // Erases the entry with this key from the slot's table; false when there
  // was none.
  static bool Erase(ContextSlot& slot, const KeyT& key) {
    Table& table = TableOf(slot);
    Entry* entry = table.Find(key, key.Hash());
    if (entry == nullptr) return false;
    table.Erase(entry);
    return true;
  }

 private:
  // Odr-used by Run, so that every operation the library can run has its
  // tables built while the library loads, not on a first call.
  static inline const bool kBuiltAtLoad = (BuildTables(), true);

  static Table* Tables() {
    static Table* const tables = new Table[kContextSlotCount];
    return tables;
  }
};

}  // namespace qe_ns
