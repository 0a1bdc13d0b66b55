#include "platform/cpu_features.h"

#include <cpuid.h>

namespace qe_platform {

bool CpuReportsSse42() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax < 1) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx & (1u << 20)) != 0;
}

}  // namespace qe_platform
