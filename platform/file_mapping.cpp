#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qe_platform {

size_t MappingGranularity() {
  static const size_t granularity = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : size_t{4096};
  }();
  return granularity;
}

bool ReserveFileSpace(int fd, uint64_t length) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return false;
  const uint64_t current = static_cast<uint64_t>(info.st_size);
  if (current >= length) return true;
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(current), static_cast<off_t>(length - current));
  } while (rc == EINTR);
  return rc == 0;
}

void* MapFileView(int fd, uint64_t offset, size_t length, bool writable) {
  if (length == 0 || offset % MappingGranularity() != 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return nullptr;
  const uint64_t file_length = static_cast<uint64_t>(info.st_size);
  if (offset > file_length || length > file_length - offset) return nullptr;
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* address = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return nullptr;
  // No read-ahead on views that are written: read-ahead fills the page cache
  // with large folios, and the first write to each page of a shared mapping
  // then readies and dirties the blocks of its whole folio (ext4 and the
  // other block file systems), some 25 us per page where a single page costs
  // a few. Read-only views keep it. Only advice: a refusal changes nothing.
  if (writable) ::madvise(address, length, MADV_RANDOM);
  return address;
}

void UnmapFileView(void* address, size_t length) {
  if (address != nullptr) ::munmap(address, length);
}

}  // namespace qe_platform
