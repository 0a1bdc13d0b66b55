// Serialising an object's state into a new buffer and restoring it from
// bytes, by the state-routine contract of qeengine/state_stream.h.
//
// Functions only; they are as thread-safe as the routine and object given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeengine/state_stream.h"
#include "runtime/heap_array.h"

namespace qe_ns {

// A size pass (null cursor; mode is 1 unless a class adds fields under
// further bits), exactly that many bytes allocated (none for 0), then a write
// pass in the same mode. Returns 0; the routine's first non-zero code (the
// buffer is then emptied); 29 when the write pass does not fill the measured
// size exactly (a routine whose passes disagree); or 2 when the buffer cannot
// be allocated (exceptions are caught and the floating-point state is reset).
int SerializeState(StateRoutineRef routine, HeapArray<uint8_t>& buffer, int mode = kStreamWrite);

// Restores from bytes through a read-only cursor (mode 2 unless given).
// Returns the routine's code, or 29 when the cursor ran out without the
// routine reporting it. Bytes after the state are not an error. Exceptions
// give 2 after resetting the floating-point state.
int RestoreState(StateRoutineRef routine, const uint8_t* bytes, size_t length, int mode = kStreamRead);

}  // namespace qe_ns
