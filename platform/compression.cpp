/*
 * Runs zlib over a whole block in one step: a shared helper describes both buffers, then each
 * entry point initialises a stream, makes a single Z_FINISH call, records the byte count and ends
 * the stream.
 */
#include "platform/compression.h"

#include <zlib.h>

namespace qe_platform {
namespace {

// Callers compare against the header's plain numbers without including zlib, so a mismatch must
// stop the build.
static_assert(Z_OK == kCompressionOk && Z_STREAM_END == kCompressionStreamEnd && Z_MEM_ERROR == kCompressionMemoryError);

z_stream MakeStream(const void* source, uint32_t source_length, void* destination, uint32_t destination_length) {
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream stream{};
  // zlib takes a non-const input pointer but only reads through it.
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(source));
  stream.avail_in = source_length;
  stream.next_out = static_cast<Bytef*>(destination);
  stream.avail_out = destination_length;
  return stream;
}

}  // namespace

int DeflateBlock(const void* source, uint32_t source_length, void* destination, uint32_t destination_length,
                 uint32_t& produced) {
  produced = 0;
  z_stream stream = MakeStream(source, source_length, destination, destination_length);
  // The macro passes the linked zlib's version text and stream size.
  int code = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  if (code != Z_OK) return code;
  // A destination that is too small yields Z_OK here, so only Z_STREAM_END means the block is
  // whole.
  code = deflate(&stream, Z_FINISH);
  produced = static_cast<uint32_t>(stream.total_out);
  deflateEnd(&stream);
  return code;
}

int InflateBlock(const void* source, uint32_t source_length, void* destination, uint32_t destination_length,
                 uint32_t& produced) {
  produced = 0;
  z_stream stream = MakeStream(source, source_length, destination, destination_length);
  int code = inflateInit(&stream);
  if (code != Z_OK) return code;
  // Unlike deflate, an output that is too small or a truncated source gives Z_BUF_ERROR; produced
  // still counts the bytes written.
  code = inflate(&stream, Z_FINISH);
  produced = static_cast<uint32_t>(stream.total_out);
  inflateEnd(&stream);
  return code;
}

}  // namespace qe_platform
