/*
 * Serialises a tag, a version byte, a model digest and a sample count into the bytes of a cache
 * key; a keeper failure returns its code before key is touched.
 */
#include "framework/samples_cache.h"

#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"

namespace qe_ns {

int BuildSamplesCacheKey(const uint8_t (&digest)[16], uint32_t n, std::vector<uint8_t>& key) {
  StreamSaverKeeper keeper;
  keeper.AddTag(kSamplesCacheTag);
  keeper.AddByte(kSamplesCacheVersion);
  keeper.AddDigest(digest);
  keeper.AddInt32(n);
  HeapArray<uint8_t> buffer;
  if (int code = StreamSaverKeeper::SaveLoadToBuffer(buffer, keeper)) return code;
  key.assign(buffer.Data(), buffer.Data() + buffer.Size());
  return 0;
}

}  // namespace qe_ns
