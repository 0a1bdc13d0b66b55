// What a matrix value knows of the cache entries computed from it.
//
// Every cache entry hangs in the dependants list of each of its operands by
// one DependantLink. When an operand dies it walks its list backwards and
// asks each entry's owning table to erase the entry; the table unlinks all of
// the entry's links (so a value given twice to one operation sees its entry
// erased once) and releases the entry's results. Single-threaded: entries,
// tables and values of one context slot belong to the thread holding it.
#pragma once

#include "matrix/list_link.h"

namespace qe_ns {

class CacheTableBase;

// The common head of every cache entry.
struct CacheEntryBase {
  CacheTableBase* table = nullptr;  // owning table
  ListLink bucket;                  // in a bucket, or in the free list when erased
};

class CacheTableBase {
 public:
  // Erases one entry of this table: unlinks it from its bucket and from its
  // operands, releases its results and keeps it for reuse.
  virtual void Erase(CacheEntryBase* entry) = 0;

 protected:
  CacheTableBase() = default;
  ~CacheTableBase() = default;
};

// The link of one entry in one operand's dependants list. The list link comes
// first so that a list element converts back to its DependantLink.
struct DependantLink {
  ListLink link;
  CacheEntryBase* entry = nullptr;

  static DependantLink* FromLink(ListLink* l) { return reinterpret_cast<DependantLink*>(l); }
};

}  // namespace qe_ns
