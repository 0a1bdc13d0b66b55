#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "qeengine/cache_array.h"
#include "runtime/crc32c.h"
#include "runtime/floating_point_reset.h"
#include "runtime/lazy_static_guard.h"

using EntryHandle = share_ns::GlobalStatusCacheBase::EntryHandle;

namespace gs_ns {

CacheArray::~CacheArray() = default;

}  // namespace gs_ns

namespace qe_ns {
namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return Crc32cHash(key.data(), key.size()); }
};

struct Slot {
  EntryHandle handle;  // empty when the slot is free
  uint64_t clock = 0;  // of the last use; 0 when free
};

LazyStaticGuard<GlobalCacheArray> g_cache_array;

}  // namespace

struct GlobalCacheArray::State {
  qe_platform::CriticalSection section{1024};
  int32_t occupied = 0;
  uint64_t clock = 0;
  std::unordered_map<std::string, std::vector<Slot>, KeyHash, std::equal_to<>> slots;
};

GlobalCacheArray::GlobalCacheArray() : state_(std::make_unique<State>()) {}
GlobalCacheArray::~GlobalCacheArray() = default;

GlobalCacheArray& GlobalCacheArray::Instance() {
  GlobalStatusCache::Instance();
  return g_cache_array.Get();
}

bool GlobalCacheArray::Put(EntryHandle* handle, const gs_ns::CacheKey* key, uint32_t keep) {
  if (handle == nullptr || handle->Empty()) return false;
  // A replaced pin is dropped after the lock is left, so that a value's
  // deleter never runs under it.
  EntryHandle dropped;
  try {
    std::lock_guard lock(state_->section);
    const uint64_t now = ++state_->clock;
    const std::string_view view =
        key == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(key->bytes), key->length);
    auto it = state_->slots.find(view);
    if (it == state_->slots.end()) it = state_->slots.emplace(std::string(view), std::vector<Slot>()).first;
    std::vector<Slot>& slots = it->second;
    if (slots.size() < keep) slots.resize(keep);
    Slot* chosen = nullptr;
    for (Slot& slot : slots) {
      if (!slot.handle.Empty() && slot.handle.SameKey(*handle)) {
        slot.clock = now;
        return true;
      }
      if (chosen == nullptr || slot.clock < chosen->clock) chosen = &slot;
    }
    if (chosen == nullptr) return true;  // keep 0 on a key without slots: nothing to keep
    if (chosen->handle.Empty()) ++state_->occupied;
    dropped = std::move(chosen->handle);
    chosen->handle = *handle;
    chosen->clock = now;
    return true;
  } catch (...) {
    ResetFloatingPointUnit();
    return false;
  }
}

void GlobalCacheArray::Clear() {
  decltype(state_->slots) released;
  {
    std::lock_guard lock(state_->section);
    state_->occupied = 0;
    released.swap(state_->slots);
  }
  // The pins go here, outside the lock.
}

int GlobalCacheArray::Count() {
  std::lock_guard lock(state_->section);
  return state_->occupied;
}

}  // namespace qe_ns
