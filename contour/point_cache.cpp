#include "qeengine/point_cache.h"

#include <cstring>

#include "contour/point_cache_file.h"
#include "qeengine/runtime_services.h"

bool PointCache<R8Point, QEResult>::Find(const R8Point& point, QEResult& value) const {
  const auto found = entries_.find(point);
  if (found == entries_.end()) return false;
  value = found->second;
  return true;
}

void PointCache<R8Point, QEResult>::Set(const R8Point& point, QEResult value) { entries_.insert_or_assign(point, value); }

void PointCache<R8Point, QEResult>::SetInOrder(const std::vector<std::pair<R8Point, QEResult>>& entries) {
  const PointCacheOrder<R8Point> less;
  // The first entry not before the previous point; a few steps along the
  // map reach the next one's place, else it is searched (a large cache and
  // sparse entries).
  auto at = entries_.begin();
  for (const auto& [point, value] : entries) {
    int steps = 0;
    while (at != entries_.end() && less(at->first, point) && steps < 8) {
      ++at;
      ++steps;
    }
    if (at != entries_.end() && less(at->first, point)) at = entries_.lower_bound(point);
    if (at != entries_.end() && !less(point, at->first)) {
      at->second = value;
      ++at;
    } else {
      entries_.emplace_hint(at, point, value);
    }
  }
}

namespace {

PointCacheFactory<R8Point, QEResult>::Digest ToKey(const unsigned char (&digest)[16]) {
  PointCacheFactory<R8Point, QEResult>::Digest key;
  std::memcpy(key.data(), digest, key.size());
  return key;
}

}  // namespace

void PointCacheFactory<R8Point, QEResult>::Register(const unsigned char (&digest)[16], Cache* cache) {
  std::lock_guard lock(mutex_);
  if (cache == nullptr) {
    caches_.erase(ToKey(digest));
  } else {
    caches_[ToKey(digest)] = cache;
  }
}

PointCache<R8Point, QEResult>* PointCacheFactory<R8Point, QEResult>::Find(const unsigned char (&digest)[16]) const {
  std::lock_guard lock(mutex_);
  const auto found = caches_.find(ToKey(digest));
  return found == caches_.end() ? nullptr : found->second;
}

bool PointCacheFactory<R8Point, QEResult>::Save(const unsigned char (&digest)[16]) {
  const wchar_t* folder = GetTemporaryPath();
  return SaveTo(digest, folder != nullptr ? std::wstring(folder) : std::wstring());
}

bool PointCacheFactory<R8Point, QEResult>::SaveTo(const unsigned char (&digest)[16], const std::wstring& folder) {
  // Held while writing, so that a cache is not unregistered (and freed by its
  // owner) half-way.
  std::lock_guard lock(mutex_);
  const auto found = caches_.find(ToKey(digest));
  if (found == caches_.end()) return false;
  return qe_ns::WritePointCacheFile(*found->second, folder, qe_ns::PointCacheFileName(digest));
}

void PointCacheFactory<R8Point, QEResult>::Clear() {
  std::lock_guard lock(mutex_);
  caches_.clear();
}

PointCacheFactory<R8Point, QEResult>& getPointCacheFactoryContoursInstance() {
  // Leaked at exit rather than destroyed under threads that may still run;
  // the exit handler only empties the map. A function-local static gives the
  // once-only creation the state word stands for.
  static PointCacheFactory<R8Point, QEResult>* const factory = [] {
    auto* created = new PointCacheFactory<R8Point, QEResult>();
    std::atexit([] { getPointCacheFactoryContoursInstance().Clear(); });
    return created;
  }();
  return *factory;
}
