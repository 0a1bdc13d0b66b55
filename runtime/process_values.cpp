#include "runtime/process_values.h"

#include <algorithm>
#include <atomic>

#include "platform/cpu_features.h"
#include "platform/math_kernel.h"
#include "platform/system_info.h"
#include "qeengine/runtime_services.h"
#include "runtime/lazy_static_guard.h"

namespace qe_ns {
namespace {

LazyStaticGuard<bool> g_sse42;
LazyStaticGuard<IntelMKLBranchInfo> g_branch;
LazyStaticGuard<AddressSpaceScale> g_scale;

std::atomic<bool> g_scale_forced{false};
AddressSpaceScale g_forced_scale{1.0, false};

AddressSpaceScale ScaleRecord(double scale) {
  scale = std::clamp(scale, 1.0, 3.0);
  return AddressSpaceScale{scale, scale == 3.0};
}

// The branch is fixed while the library loads, before any numerical call,
// because the units that use the alignment copy it then.
[[maybe_unused]] const bool g_fixed_at_load = [] {
  CpuSse42Flag();
  IntelMKLBranchInfo::Instance();
  return true;
}();

}  // namespace

bool CpuSse42Flag() {
  return g_sse42.Get([] { return qe_platform::CpuReportsSse42(); });
}

uint32_t IntelMKLBranchInfo::AlignmentForBranch(int32_t branch) {
  if (branch >= 3 && branch <= 8) return 16;
  if (branch == 9 || branch == 10) return 32;
  return 64;
}

const IntelMKLBranchInfo& IntelMKLBranchInfo::Instance() {
  return g_branch.Get([] {
    const int32_t branch = qe_platform::mkl_cbwr_get_auto_branch();
    (void)qe_platform::mkl_cbwr_set(branch);  // status ignored, as the branch is what was detected
    return IntelMKLBranchInfo{branch, AlignmentForBranch(branch)};
  });
}

AddressSpaceScale AddressSpaceScale::FromAddressRange(uint64_t minimum, uint64_t maximum) {
  if (minimum >= maximum) return AddressSpaceScale{1.0, false};
  // The size is taken in full: on a 64-bit process it does not fit 32 bits.
  const double size = static_cast<double>(maximum - minimum);
  return ScaleRecord(size / 1073741824.0 * 8.0 / 7.0 - 9.0 / 7.0);
}

const AddressSpaceScale& AddressSpaceScale::Instance() {
  if (g_scale_forced.load(std::memory_order_acquire)) return g_forced_scale;
  return g_scale.Get([] {
    const qe_platform::AddressRange range = qe_platform::ApplicationAddressRange();
    return FromAddressRange(range.minimum, range.maximum);
  });
}

void AddressSpaceScale::ForceForTesting(std::optional<double> scale) {
  g_scale_forced.store(false, std::memory_order_release);
  if (scale) {
    g_forced_scale = ScaleRecord(*scale);
    g_scale_forced.store(true, std::memory_order_release);
  }
}

}  // namespace qe_ns

int GetIntelMKLBranch() { return qe_ns::IntelMKLBranchInfo::Instance().branch; }

unsigned int GetIntelMKLAlignment() { return qe_ns::IntelMKLBranchInfo::Instance().alignment; }

namespace share_ns {

bool& FileStorageError() {
  static bool flag = false;
  return flag;
}

}  // namespace share_ns

namespace share_ns {

void RaiseFileStorageError() { std::atomic_ref<bool>(FileStorageError()).store(true); }

}  // namespace share_ns
