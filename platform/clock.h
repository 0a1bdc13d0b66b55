// Wall-clock time for seeding random generators.
#pragma once

#include <cstdint>

namespace qe_platform {

// Seconds since 1970-01-01 UTC (the C runtime's 64-bit time). Safe from any
// thread.
int64_t CurrentTime64();

}  // namespace qe_platform
