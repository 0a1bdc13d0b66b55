// Shared memory mappings of file ranges, and file growth that reserves disk
// space.
//
// A store writes through its mappings, and a write through a mapping to a
// page the file system cannot back arrives as SIGBUS, not as an error code.
// So a file is grown only with ReserveFileSpace, which allocates the blocks
// up front (posix_fallocate) and reports a full disk or a size limit as
// false, and a view is mapped only inside the file's current length. All
// functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_platform {

// The alignment of mapped views and of their file offsets (the page size).
size_t MappingGranularity();

// Extends the file to at least length bytes with its blocks allocated; a
// longer file is left as it is. False when the space cannot be had.
bool ReserveFileSpace(int fd, uint64_t length);

// Maps bytes [offset, offset + length) of the file shared, read-write or
// read-only. Null when the system refuses or when the range reaches past the
// file's end. offset must be a multiple of MappingGranularity(). A writable
// view reads no pages ahead of those touched.
void* MapFileView(int fd, uint64_t offset, size_t length, bool writable);

// Unmaps a view made by MapFileView with the same length.
void UnmapFileView(void* address, size_t length);

}  // namespace qe_platform
