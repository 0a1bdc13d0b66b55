// Functions built twice, for AVX2 and for the baseline processor, the loader
// choosing the one this processor runs (GCC and Clang on x86-64 through the
// C library's indirect functions); elsewhere a plain function. Only for code
// whose clones round alike: no fused multiply-add (-ffp-contract=off), so
// every bit stays as in the baseline clone.
//
// Not under ThreadSanitizer: the loader runs the clone's resolver before the
// sanitizer's run time is ready, and its instrumented code crashes there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QE_VECTOR_CLONES_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QE_VECTOR_CLONES_UNDER_TSAN 1
#endif
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QE_VECTOR_CLONES_UNDER_TSAN)
#define QE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QE_AVX2_CLONES
#endif
