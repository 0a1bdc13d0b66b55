// The core library's one-shot compression entry points: a block deflated or
// inflated by a single call with the finish flag, over zlib.
//
// Each call initialises a stream (deflate at the default level), runs one
// deflate or inflate step that must consume the whole source, and ends the
// stream. The result is zlib's code of the first step that did not succeed,
// or kCompressionStreamEnd when the block was completed; produced is the
// number of bytes written to the destination. No state survives a call; safe
// from any thread.
#pragma once

#include <cstdint>

namespace qe_platform {

// zlib's codes as the callers tell them apart.
inline constexpr int kCompressionOk = 0;              // Z_OK: the step stopped early
inline constexpr int kCompressionStreamEnd = 1;       // Z_STREAM_END: the block is complete
inline constexpr int kCompressionMemoryError = -4;    // Z_MEM_ERROR

int DeflateBlock(const void* source, uint32_t source_length, void* destination, uint32_t destination_length,
                 uint32_t& produced);
int InflateBlock(const void* source, uint32_t source_length, void* destination, uint32_t destination_length,
                 uint32_t& produced);

}  // namespace qe_platform
