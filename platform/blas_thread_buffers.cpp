#include "platform/blas_thread_buffers.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The library's pair, replaced below.
extern "C" __attribute__((visibility("default"))) void* blas_memory_alloc(int procpos);
extern "C" __attribute__((visibility("default"))) void blas_memory_free(void* area);

namespace qe_platform {
namespace {

// OpenBLAS's BUFFER_SIZE on x86-64 and the alignment of its buffers (its
// level-3 drivers place their packed blocks at fixed offsets in them).
constexpr size_t kBufferBytes = size_t{128} << 20;
constexpr size_t kBufferAlignment = size_t{2} << 20;
constexpr size_t kMappingBytes = kBufferBytes + kBufferAlignment;
// One request at a time is what the eigen-decompositions make; a second
// one (a nested driver) is served too, further ones go to the library.
constexpr int kBuffersPerThread = 2;

using AllocFunction = void* (*)(int);
using FreeFunction = void (*)(void*);

struct LibraryAllocator {
  AllocFunction alloc = nullptr;
  FreeFunction free = nullptr;
};

// The buffers of one thread. Trivially destructible, so that a request made
// while the thread ends (after its reaper ran) still finds valid fields.
struct ThreadBuffers {
  int depth;
  unsigned long requests;
  void* mapping[kBuffersPerThread];
  void* buffer[kBuffersPerThread];
  bool inUse[kBuffersPerThread];
};
thread_local ThreadBuffers t_buffers{};
std::atomic<int> g_mappings{0};

// Unmaps the thread's buffers when it ends.
struct ThreadBuffersReaper {
  ~ThreadBuffersReaper() {
    for (int i = 0; i < kBuffersPerThread; ++i) {
      if (t_buffers.mapping[i] != nullptr && !t_buffers.inUse[i]) {
        munmap(t_buffers.mapping[i], kMappingBytes);
        g_mappings.fetch_sub(1, std::memory_order_relaxed);
        t_buffers.mapping[i] = t_buffers.buffer[i] = nullptr;
      }
    }
  }
};
thread_local ThreadBuffersReaper t_reaper;

// The library's own pair, found after this object in the search order (null
// when there is none).
const LibraryAllocator& Library() {
  static const LibraryAllocator library = [] {
    LibraryAllocator found;
    found.alloc = reinterpret_cast<AllocFunction>(dlsym(RTLD_NEXT, "blas_memory_alloc"));
    found.free = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "blas_memory_free"));
    if (found.alloc == &blas_memory_alloc || found.free == &blas_memory_free || found.alloc == nullptr ||
        found.free == nullptr) {
      return LibraryAllocator{};
    }
    return found;
  }();
  return library;
}

// The library initialises itself at its first request: that one always goes
// to the library.
void EnsureLibraryInitialised(const LibraryAllocator& library) {
  static std::once_flag once;
  std::call_once(once, [&] { library.free(library.alloc(0)); });
}

void* TakeThreadBuffer() {
  ThreadBuffers& t = t_buffers;
  (void)&t_reaper;  // constructed on first use, so that it runs at thread end
  for (int i = 0; i < kBuffersPerThread; ++i) {
    if (t.inUse[i]) continue;
    if (t.mapping[i] == nullptr) {
      void* mapping = mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
      if (mapping == MAP_FAILED) return nullptr;
      const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + kBufferAlignment - 1) & ~(kBufferAlignment - 1);
      g_mappings.fetch_add(1, std::memory_order_relaxed);
      t.mapping[i] = mapping;
      t.buffer[i] = reinterpret_cast<void*>(start);
    }
    t.inUse[i] = true;
    ++t.requests;
    return t.buffer[i];
  }
  return nullptr;
}

bool GiveBackThreadBuffer(void* area) {
  ThreadBuffers& t = t_buffers;
  for (int i = 0; i < kBuffersPerThread; ++i) {
    if (t.inUse[i] && t.buffer[i] == area) {
      t.inUse[i] = false;
      return true;
    }
  }
  return false;
}

}  // namespace

BlasThreadBufferScope::BlasThreadBufferScope() { ++t_buffers.depth; }
BlasThreadBufferScope::~BlasThreadBufferScope() { --t_buffers.depth; }

unsigned long BlasThreadBufferRequests() { return t_buffers.requests; }
int BlasThreadBufferMappings() { return g_mappings.load(std::memory_order_relaxed); }

}  // namespace qe_platform

// The interposed pair (see the header): the scope's requests from the
// thread's buffers, everything else from the library.
extern "C" void* blas_memory_alloc(int procpos) {
  using namespace qe_platform;
  const LibraryAllocator& library = Library();
  if (library.alloc == nullptr) return nullptr;
  if (t_buffers.depth > 0) {
    EnsureLibraryInitialised(library);
    if (void* buffer = TakeThreadBuffer()) return buffer;
  }
  return library.alloc(procpos);
}

extern "C" void blas_memory_free(void* area) {
  using namespace qe_platform;
  if (GiveBackThreadBuffer(area)) return;
  const LibraryAllocator& library = Library();
  if (library.free != nullptr) library.free(area);
}
