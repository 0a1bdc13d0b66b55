// A fixed, reproducible subset of the records of a data set for models that
// process a sample instead of every record.
//
// BuildProcessRecords draws k distinct indices out of [0, n), uniformly
// without replacement, and returns them in ascending order. The generator is
// reseeded with the same seed on every call, so the same (k, n) gives the
// same indices in every call and every process, whatever other generators
// did before. Memory grows with k log n, never with n. Pure apart from the
// output array; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

namespace qe_ns {

// The generator seed of every call.
inline constexpr uint32_t kProcessRecordSeed = 4039793865u;  // 0xF0CA5CC9

// Fills out[0 .. k-1] and returns true. k = 0 returns true and writes
// nothing. False when k > n (so also when n <= 0 and k > 0), when out is
// null, or when memory runs out (out is then incomplete).
bool BuildProcessRecords(uint32_t k, int64_t* out, int64_t n);

// The selection a model keeps for its records: when key differs from n,
// draws min(n, limit) records into records and sets count and key = n.
// True when the selection for n is in place; false when memory runs out or
// the draw fails (key is then -1, so the next call draws again).
bool RefreshProcessRecords(int64_t n, uint32_t limit, int64_t& key, uint32_t& count, std::vector<int64_t>& records);

// What one call cost: generator outputs consumed (one per inner tree node
// passed) and tree nodes whose remaining counts were tracked.
struct ProcessRecordCost {
  uint64_t generator_outputs = 0;
  uint64_t tracked_nodes = 0;
};

// BuildProcessRecords that also reports its cost.
bool BuildProcessRecords(uint32_t k, int64_t* out, int64_t n, ProcessRecordCost* cost);

}  // namespace qe_ns
