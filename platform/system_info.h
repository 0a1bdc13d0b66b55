// Facts about the machine and the process.
#pragma once

#include <cstdint>
#include <optional>

namespace qe_platform {

// Processors this process may run on (its affinity mask), at least 1.
// Tests can override the answer; std::nullopt restores the real one.
uint32_t ProcessorCount();
void SetProcessorCountForTesting(std::optional<uint32_t> count);

// Lowest and highest addresses available to the application.
struct AddressRange {
  uint64_t minimum;
  uint64_t maximum;
};
AddressRange ApplicationAddressRange();

uint32_t ProcessId();

// Effective user id of the process.
uint32_t UserId();

}  // namespace qe_platform
