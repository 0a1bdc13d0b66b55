#include "platform/committed_pages.h"

#include <sys/mman.h>

namespace qe_platform {

void* CommitPages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Large tables are read at random: fewer, larger pages spare the TLB. Only
  // advice; refused where huge pages are off.
  if (bytes >= (size_t{2} << 20)) madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

void ReleasePages(void* block, size_t bytes) {
  if (block != nullptr) munmap(block, bytes);
}

}  // namespace qe_platform
