// Functions built twice, for AVX2 and for the baseline processor, the loader
// choosing the one this processor runs (GCC and Clang on x86-64 through the
// C library's indirect functions); elsewhere a plain function. Only for code
// whose clones round alike: no fused multiply-add (-ffp-contract=off), so
// every bit stays as in the baseline clone.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QE_AVX2_CLONES
#endif
