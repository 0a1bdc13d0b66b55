/*
 * Replaces the global allocation operators with malloc and free versions that count in
 * thread-local state, so a test sees its own thread's figures alone. The throwing forms turn a
 * null result into std::bad_alloc, while the nothrow forms ask FailsNow first, and a request
 * refused there reaches neither malloc nor the counter.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t g_allocations = 0;
thread_local std::size_t g_failingSize = 0;
thread_local uint32_t g_failures = 0;

bool FailsNow(std::size_t size) {
  // Requests of other sizes pass without using up a failure: armed with 64 bytes and count 2, the
  // sequence 64, 32, 64 refuses both 64s.
  if (g_failures == 0 || size != g_failingSize) return false;
  --g_failures;
  return true;
}

void* Allocate(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which the throwing forms would report as out of memory.
  if (size == 0) size = 1;
  return std::malloc(size);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return FailsNow(size) ? nullptr : Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return FailsNow(size) ? nullptr : Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qe_test {

uint64_t AllocationsOnThisThread() { return g_allocations; }

void FailNothrowAllocationsOnThisThread(size_t bytes, uint32_t count) {
  g_failingSize = bytes;
  g_failures = count;
}

}  // namespace qe_test
