// Processor feature flags read with CPUID.
#pragma once

namespace qe_platform {

// True when CPUID leaf 1 reports SSE4.2 (ECX bit 20); false when the highest
// standard leaf is below 1.
bool CpuReportsSse42();

}  // namespace qe_platform
