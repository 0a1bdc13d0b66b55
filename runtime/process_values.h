// Small process-wide values that other parts of the library read: the
// processor's SSE4.2 flag, the math kernel branch and alignment, and the
// scale of the user address space. Each is computed once, safely from any
// thread.
#pragma once

#include <cstdint>
#include <optional>

namespace qe_ns {

// True when the processor has SSE4.2 (picks the hardware CRC-32C).
bool CpuSse42Flag();

struct IntelMKLBranchInfo {
  int32_t branch;
  uint32_t alignment;

  static const IntelMKLBranchInfo& Instance();
  static uint32_t AlignmentForBranch(int32_t branch);
};

// A scale in [1, 3] from the size of the user address space; caches and
// tables grow when it is 3 ("large").
struct AddressSpaceScale {
  double scale;
  bool large;

  static const AddressSpaceScale& Instance();
  static AddressSpaceScale FromAddressRange(uint64_t minimum, uint64_t maximum);
  // Makes Instance() answer as for the given scale (clamped to [1, 3]) so that
  // both cache sizes can be tested; nullopt restores the measured value.
  static void ForceForTesting(std::optional<double> scale);
};

}  // namespace qe_ns

namespace share_ns {
// Raises the sticky storage-error flag; safe from any thread.
void RaiseFileStorageError();
}  // namespace share_ns
