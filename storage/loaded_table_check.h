// The check of a record table's records read back from a save set: one pass
// over the record bytes that feeds the content digest and recomputes the
// statistics the saved table claims, so that a load never hands out records
// under the digest or the statistics of other records.
//
// A claim is the cached statistics of one value of a double field, as
// ComputeFieldStats left them. It holds when the recomputed finite count,
// minimum and maximum equal the stored ones (the extremes compared as
// numbers: which of 0 and -0 a run keeps depends on the record order) and
// the stored mean and deviation lie within the rounding of the same sums
// taken in another record order: a point storage may have computed them
// before its build reordered the records. Inside that bound the stored bits
// stay the table's answer; a difference beyond it is damage.
//
// The records are read window by window through the store (a value that
// straddles two windows is copied); a store that cannot map a window throws
// the integer 1. No state of its own: safe on separate stores from several
// threads, the store itself must not change during the pass.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "runtime/md5.h"

namespace qe_ns {

struct StoredFieldStats {
  int64_t offset;        // byte offset of the value in a record
  int64_t finite_count;  // as stored: -1 when no value was finite
  double minimum;
  double maximum;
  double mean;
  double deviation;
};

// Feeds the bytes [0, n_records x record_size) to digest (when not null)
// and answers whether every claim holds for the values at its offset.
bool CheckLoadedRecords(const share_ns::AbstractStorage<char, int64_t>& records, uint32_t record_size,
                        int64_t n_records, Md5Context* digest, const std::vector<StoredFieldStats>& claims);

}  // namespace qe_ns
