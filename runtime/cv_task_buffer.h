// CvTaskBuffer: the result ring of the cross-validation drivers.
//
// Drivers gather the results of their tasks in runs of 1024 records; the
// entry layout (a done flag and the values of one record) belongs to the
// driver. Allocate makes the buffer hold exactly 1024 entries (zeroed when
// newly allocated), reallocating only when it holds another count; when
// memory is short it throws the integer 1 (the driver turns that into code 2)
// and leaves the buffer empty. Not safe for concurrent mutation; tasks write distinct
// entries.
#pragma once

#include <cstdint>

#include "runtime/heap_array.h"

namespace qe_ns {

template <class Entry>
class CvTaskBuffer {
 public:
  static constexpr uint32_t kCapacity = 1024;

  void Allocate() { entries_.Resize(kCapacity); }

  uint32_t count() const { return static_cast<uint32_t>(entries_.Size()); }
  Entry* entries() { return entries_.Data(); }
  Entry& operator[](uint32_t i) { return entries_[i]; }
  const Entry& operator[](uint32_t i) const { return entries_[i]; }

 private:
  HeapArray<Entry> entries_;
};

}  // namespace qe_ns
