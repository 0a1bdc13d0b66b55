// Counts the heap allocations made by the calling thread, for tests that
// check a hot path allocates nothing once warm. Linking a test that calls
// AllocationsOnThisThread replaces the global operator new of that test
// program with a counting one (same behaviour otherwise).
#pragma once

#include <cstdint>

namespace qe_test {

// operator new calls made so far by this thread.
uint64_t AllocationsOnThisThread();

}  // namespace qe_test
