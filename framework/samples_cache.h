// The memoised sample sets behind InWApproximator::FillSamplesCache.
//
// A sample set lives in a GlobalStatusCache entry keyed by the serialised
// StreamSaverKeeper {"InWApproximator | FillSamplesCache" with its zero, the
// version byte 2, the model's 16-byte state digest, the requested count as
// int32}. Its payload is the code of the FillSamples call that filled it and
// the samples (empty for a stored failure). Every model object keeps one
// counted reference to the entry of its last set in a heap cell of its own,
// so models with the same state and count share one set while any of them
// holds it, and the set goes with its last holder.
//
// The entry's value is set once, under the key's lock, and only read after;
// the cache serialises the rest. A handle belongs to one model object.
#pragma once

#include <cstdint>
#include <vector>

#include "qeengine/status_cache.h"

namespace qe_ns {

inline constexpr char kSamplesCacheTag[] = "InWApproximator | FillSamplesCache";
inline constexpr uint8_t kSamplesCacheVersion = 2;
static_assert(sizeof(kSamplesCacheTag) == 35, "the tag with its zero is 35 bytes");

struct SamplesCacheEntry {
  int32_t code = 0;
  std::vector<double> samples;
};

}  // namespace qe_ns

// One word: the owning object's reference to its entry (empty: none).
struct SamplesCacheHandle {
  share_ns::GlobalStatusCacheBase::Pointer<qe_ns::SamplesCacheEntry, 1> entry;
};
static_assert(sizeof(SamplesCacheHandle) == sizeof(void*), "the handle cell is one word");

namespace qe_ns {

// The key bytes of a sample set (the keeper's serialised stream). 0, or the
// keeper's code; throws std::bad_alloc or the integer 1 when memory is short.
int BuildSamplesCacheKey(const uint8_t (&digest)[16], uint32_t n, std::vector<uint8_t>& key);

}  // namespace qe_ns
