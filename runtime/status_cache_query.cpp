/*
 * Looks up a computed result by the serialised bytes of its key and input, and stores it when it
 * is missing. Lookup must come first: it builds the entry handle that Store and Pin use. A true
 * return with found_ false means the caller computes the outputs and then calls Store; a false
 * return means the cache could not complete the call.
 */
#include "runtime/status_cache_query.h"

#include <limits>
#include <memory>

#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"

namespace qe_ns {

bool StatusCacheQuery::Lookup(StatusCacheKeyLock& guard) {
  found_ = false;
  guard.Release();
  try {
    handle_.Reset();
    uint32_t key_size = 0;
    uint32_t input_size = 0;
    if (key_.SaveLoad(nullptr, &key_size, kStreamWrite) != kSuccess) return false;
    if (input_.SaveLoad(nullptr, &input_size, kStreamWrite) != kSuccess) return false;
    // Added in 64 bits, since the sum of two 32-bit sizes can wrap.
    const uint64_t total = uint64_t{key_size} + input_size;
    if (total > std::numeric_limits<uint32_t>::max()) return false;
    HeapArray<uint8_t> bytes(total);
    StreamCursor cursor(bytes.Data(), bytes.Size());
    if (key_.SaveLoad(&cursor, nullptr, kStreamWrite) != kSuccess) return false;
    // The key must fill exactly its measured size, because Pin later takes the first key_length_
    // bytes as the key alone.
    if (cursor.Failed() || bytes.Size() - cursor.Left() != key_size) return false;
    if (input_.SaveLoad(&cursor, nullptr, kStreamWrite) != kSuccess) return false;
    if (cursor.Failed() || cursor.Left() != 0) return false;
    key_length_ = key_size;
    handle_.NewEntry(bytes.Data(), static_cast<uint32_t>(total));

    if (!GlobalStatusCache::Instance().FindOrInsert(handle_, guard)) return false;
    // Held while the outputs are read, even if another thread replaces it.
    const std::shared_ptr<void> value = handle_.Value();
    if (value == nullptr) return true;  // a miss: this thread computes
    const auto* blob = static_cast<const StatusCacheBlob*>(value.get());
    const int code = RestoreState(StateRoutineRef::Of(output_), blob->bytes.Data(), blob->bytes.Size());
    if (code == kSuccess) {
      found_ = true;
      return Pin();
    }
    if (code == kStreamMismatch) {
      // Outputs that do not match the stored layout are dropped, but only if the entry still holds
      // this same value; the lookup then counts as a miss.
      handle_.ClearValueIf(value.get());
      return true;
    }
    return false;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool StatusCacheQuery::Store() {
  if (handle_.Empty()) return false;
  try {
    auto blob = std::make_shared<StatusCacheBlob>();
    if (SerializeState(StateRoutineRef::Of(output_), blob->bytes) != kSuccess) return false;
    // Set only once fully serialised, so other threads cannot see a half-filled blob.
    handle_.SetValue(std::move(blob));
    return Pin();
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

bool StatusCacheQuery::Pin() {
  if (handle_.Empty()) return false;
  try {
    // Both arrays are optional: a null cache_array_ or a keep_count_ of 0 skips that one.
    if (cache_array_ != nullptr && !cache_array_->Put(&handle_, nullptr, 1)) return false;
    if (keep_count_ == 0) return true;
    // The key keeper's stream is the front of the entry's key.
    const gs_ns::CacheKey key{key_length_, handle_.KeyBytes()};
    return GlobalCacheArray::Instance().Put(&handle_, &key, keep_count_);
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

}  // namespace qe_ns
