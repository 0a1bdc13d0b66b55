// One-shot zlib blocks, as the saved states of the empirical Bayesian model
// keep their simulation blocks.
//
// Results: 0 success, 2 out of memory (zlib reported Z_MEM_ERROR), 1 any
// other failure. A compressed block that does not fit the destination is a
// failure; an uncompressed block must fill the destination exactly. Safe
// from any thread.
#pragma once

#include <cstdint>

namespace share_ns {

// Deflates source (default level) into destination; on success
// destinationLength becomes the number of bytes produced.
int ZlibCompress(uint32_t& destinationLength, void* destination, uint32_t sourceLength, const void* source);

// Inflates source into exactly destinationLength bytes of destination.
int ZlibUncompress(uint32_t destinationLength, void* destination, uint32_t sourceLength, const void* source);

}  // namespace share_ns
