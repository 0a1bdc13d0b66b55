#include "runtime/aligned_allocation.h"

#include <cstdint>
#include <cstdlib>

namespace qe_ns {

void* AlignedAllocate(size_t bytes, size_t alignment) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX - alignment) return nullptr;
  // std::aligned_alloc wants a size that is a multiple of the alignment.
  const size_t rounded = (bytes + alignment - 1) & ~(alignment - 1);
  return std::aligned_alloc(alignment, rounded);
}

void AlignedFree(void* block) noexcept { std::free(block); }

}  // namespace qe_ns
