// Settings and test hooks behind StatEngineError (the record itself is
// declared for the host in qeengine/stat_engine_error.h).
#pragma once

#include <cstdint>

#include "qeengine/stat_engine_error.h"

namespace qe_ns {

inline constexpr int32_t kDefaultMaxWarnings = 10;

// The number of warnings of one code a record keeps: QE_MAX_WARNINGS as a
// decimal integer, 10 when unset. Read on every call.
int32_t GetMaxWarnings();

// Makes the allocation after `successful` more successful ones fail, in every
// StatEngineError of the process; a negative value turns the hook off.
void FailStatEngineAllocationForTesting(int32_t successful);

}  // namespace qe_ns
