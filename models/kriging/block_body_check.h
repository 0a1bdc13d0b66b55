// A check for readers of versioned blocks: the fields read must fill the
// block's stored body length exactly, so a corrupted length is refused
// rather than leaving the next reader misaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qeengine/state_stream.h"

namespace qe_ns {

// The position right after SaveLoadBlock::Open (null without a cursor).
inline const uint8_t* BlockBodyStart(const StreamCursor* cursor) {
  return cursor != nullptr ? cursor->Position() : nullptr;
}

// True unless a read pass (without the write bit) consumed a body of another
// length than the one stored before body.
inline bool BlockBodyMatches(const StreamCursor* cursor, int mode, const uint8_t* body) {
  if (cursor == nullptr || body == nullptr || (mode & kStreamRead) == 0 || (mode & kStreamWrite) != 0) return true;
  int32_t stored = 0;
  std::memcpy(&stored, body - 4, 4);
  return cursor->Position() - body == static_cast<std::ptrdiff_t>(stored);
}

}  // namespace qe_ns
