// The check values of the empirical Bayesian model's state check: expected
// values passed through a state stream (written, or read and compared), so
// that a stream saved by another build or of another model is refused.
// Each returns true when what was read equals the expected value(s), and
// whenever the pass does not read; false for a differing or short stream.
#pragma once

#include <cstdint>

#include "qeengine/state_stream.h"

namespace qe_ns {

// One byte.
bool StreamSaverCheckValue(uint8_t expected, StreamCursor* cursor, uint32_t* size, int mode);
// Two u32, a then b.
bool StreamSaverCheckValue(StreamCursor* cursor, uint32_t* size, int mode, uint32_t a, uint32_t b);
// One 64-bit integer, low word first.
bool StreamSaverCheckValue(StreamCursor* cursor, uint32_t* size, int64_t expected, int mode);

}  // namespace qe_ns
