#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace qe_platform {
namespace {

// 0 means no override.
std::atomic<uint32_t> g_processor_override{0};

}  // namespace

uint32_t ProcessorCount() {
  const uint32_t forced = g_processor_override.load();
  if (forced != 0) return forced;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

void SetProcessorCountForTesting(std::optional<uint32_t> count) {
  g_processor_override.store(count.value_or(0));
}

AddressRange ApplicationAddressRange() {
  // x86-64 Linux: user space spans the lower half of the 48-bit address
  // space, above the first 64 KiB that mmap_min_addr keeps unmapped.
  return AddressRange{0x10000ull, 0x7FFFFFFFEFFFull};
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t UserId() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace qe_platform
