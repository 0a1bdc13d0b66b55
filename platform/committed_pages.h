// Blocks of committed, zero-filled, read-write memory pages obtained directly
// from the operating system (anonymous private mappings), for large tables
// that are built once and then only read, such as the cell grid of the
// sector search. Safe from any thread; a block belongs to its caller.
#pragma once

#include <cstddef>

namespace qe_platform {

// A block of at least bytes bytes (rounded up to whole pages), or null when
// the system refuses or bytes is 0.
void* CommitPages(size_t bytes);

// Returns a block from CommitPages with the same byte count; null is ignored.
void ReleasePages(void* block, size_t bytes);

}  // namespace qe_platform
