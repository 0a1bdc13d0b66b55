// Aligned heap blocks for storage that vector libraries read directly.
//
// AlignedAllocate never throws: it returns null when the block cannot be
// allocated, including when the size rounded up to the alignment does not
// fit the address space. The block is released with AlignedFree (null is
// accepted). Thread-safe, like the C allocator beneath it.
#pragma once

#include <cstddef>

namespace qe_ns {

// bytes > 0; alignment a power of two, at least sizeof(void*).
void* AlignedAllocate(size_t bytes, size_t alignment) noexcept;
void AlignedFree(void* block) noexcept;

}  // namespace qe_ns
