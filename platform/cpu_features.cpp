/*
 * Queries the processor at run time so that callers can choose between instruction sets.
 */
#include "platform/cpu_features.h"

#include <cpuid.h>

namespace qe_platform {

bool CpuReportsSse42() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  // Leaf 0 returns the highest standard leaf in eax, so leaf 1 is read only where it exists.
  if (eax < 1) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & (1u << 20)) != 0;
}

bool CpuRunsAvx2AndFma() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace qe_platform
