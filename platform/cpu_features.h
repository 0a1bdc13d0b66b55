// Processor feature flags read with CPUID.
#pragma once

namespace qe_platform {

// True when CPUID leaf 1 reports SSE4.2 (ECX bit 20); false when the highest
// standard leaf is below 1.
bool CpuReportsSse42();

// True when the processor and the system run AVX2 and fused multiply-add
// (the C library's test for its AVX2 bodies of the math functions).
bool CpuRunsAvx2AndFma();

}  // namespace qe_platform
