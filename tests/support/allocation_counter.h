// Counts the heap allocations made by the calling thread, for tests that
// check a hot path allocates nothing once warm, and makes chosen nothrow
// allocations of the calling thread fail, for tests of the memory refusals.
// Linking a test that calls either function replaces the global operator
// new of that test program with a counting one (same behaviour otherwise).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_test {

// operator new calls made so far by this thread.
uint64_t AllocationsOnThisThread();

// The next `count` nothrow allocations of exactly `bytes` bytes made by this
// thread return null (0 stops it).
void FailNothrowAllocationsOnThisThread(size_t bytes, uint32_t count);

}  // namespace qe_test
