/*
 * Wraps the platform's one-call deflate and inflate, accepting only the end-of-stream code as
 * success and mapping the rest to the project's result codes.
 */
#include "storage/zlib_blocks.h"

#include "platform/compression.h"
#include "runtime/result_codes.h"

namespace share_ns {
namespace {

int MapFailure(int code) {
  return code == qe_platform::kCompressionMemoryError ? qe_ns::kNotEnoughMemory : qe_ns::kUnusableInput;
}

}  // namespace

int ZlibCompress(uint32_t& destinationLength, void* destination, uint32_t sourceLength, const void* source) {
  uint32_t produced = 0;
  const int code = qe_platform::DeflateBlock(source, sourceLength, destination, destinationLength, produced);
  // Z_OK from the finishing step means the output did not fit.
  if (code != qe_platform::kCompressionStreamEnd) return MapFailure(code);
  // Set only on success; after a failure the caller still has the capacity it passed in.
  destinationLength = produced;
  return qe_ns::kSuccess;
}

int ZlibUncompress(uint32_t destinationLength, void* destination, uint32_t sourceLength, const void* source) {
  uint32_t produced = 0;
  const int code = qe_platform::InflateBlock(source, sourceLength, destination, destinationLength, produced);
  if (code != qe_platform::kCompressionStreamEnd) return MapFailure(code);
  // A stream that ends early, say after 90 bytes for a destination of 100, is refused.
  return produced == destinationLength ? qe_ns::kSuccess : qe_ns::kUnusableInput;
}

}  // namespace share_ns
