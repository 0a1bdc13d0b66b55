// The persisted form of NeighboursSearchParam inside the finders' state
// streams: a, b, angle (8-byte doubles), minNeighbours, maxNeighbours,
// sectorType, searchMode, flags (4-byte integers), t (8-byte double); 52
// bytes, little-endian, unpadded. Non-finite doubles are written as the
// stream's NaN pattern and read back as NaN. Reading assigns every field
// from the stream; nothing is validated here (the finder's SetParam is).
#pragma once

#include <cstdint>

#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

inline constexpr uint32_t kNeighboursSearchParamBytes = 52;

// 0, or 29 when the stream is too short.
int SaveLoadNeighboursSearchParam(NeighboursSearchParam& param, StreamCursor* cursor, uint32_t* size, int mode);

}  // namespace qe_ns
