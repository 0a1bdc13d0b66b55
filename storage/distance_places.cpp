#include "storage/distance_places.h"

#include <cmath>

#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qe_ns {
namespace {

// The list held in whole registers: lanes past n hold NaN, whose counts are
// never read.
constexpr int32_t kPadded = kMaxDistancePlaces + 16;

// Each block of lanes is compared with every distance in turn (one
// broadcast, then one comparison and one subtraction a register), the
// counts kept in the registers: the list is read once per block instead
// of once per distance.
#if defined(__x86_64__)
template <int kRegisters>
__attribute__((target("avx2"))) void CountBlockAvx2(const double* distances, int32_t n, int32_t first,
                                                    int64_t* counts) {
  __m256d lanes[kRegisters];
  __m256i below[kRegisters];
  for (int r = 0; r < kRegisters; ++r) {
    lanes[r] = _mm256_loadu_pd(distances + first + 4 * r);
    below[r] = _mm256_setzero_si256();
  }
  for (int32_t j = 0; j < n; ++j) {
    const __m256d d = _mm256_broadcast_sd(distances + j);
    // A lane above distance j is all ones: minus one.
    for (int r = 0; r < kRegisters; ++r)
      below[r] = _mm256_sub_epi64(below[r], _mm256_castpd_si256(_mm256_cmp_pd(d, lanes[r], _CMP_LT_OS)));
  }
  for (int r = 0; r < kRegisters; ++r)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + first + 4 * r), below[r]);
}

__attribute__((target("avx2"))) void CountAvx2(const double* distances, int32_t n, int64_t* counts) {
  int32_t first = 0;
  for (; first + 12 < n; first += 16) CountBlockAvx2<4>(distances, n, first, counts);
  const int32_t left = n - first;
  if (left > 8) {
    CountBlockAvx2<3>(distances, n, first, counts);
  } else if (left > 4) {
    CountBlockAvx2<2>(distances, n, first, counts);
  } else if (left > 0) {
    CountBlockAvx2<1>(distances, n, first, counts);
  }
}

// The processors that run AVX2 lanes elsewhere in the library. A call
// before this is set (from another file's static set-up) takes the SSE2
// lanes, whose places are the same.
const bool kAvx2 = qe_platform::CpuRunsAvx2AndFma();
#endif

#if defined(__SSE2__)
template <int kRegisters>
void CountBlockSse2(const double* distances, int32_t n, int32_t first, int64_t* counts) {
  __m128d lanes[kRegisters];
  __m128i below[kRegisters];
  for (int r = 0; r < kRegisters; ++r) {
    lanes[r] = _mm_loadu_pd(distances + first + 2 * r);
    below[r] = _mm_setzero_si128();
  }
  for (int32_t j = 0; j < n; ++j) {
    const __m128d d = _mm_load1_pd(distances + j);
    for (int r = 0; r < kRegisters; ++r)
      below[r] = _mm_sub_epi64(below[r], _mm_castpd_si128(_mm_cmplt_pd(d, lanes[r])));
  }
  for (int r = 0; r < kRegisters; ++r)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counts + first + 2 * r), below[r]);
}

void CountSse2(const double* distances, int32_t n, int64_t* counts) {
  int32_t first = 0;
  for (; first + 6 < n; first += 8) CountBlockSse2<4>(distances, n, first, counts);
  const int32_t left = n - first;
  if (left > 4) {
    CountBlockSse2<3>(distances, n, first, counts);
  } else if (left > 2) {
    CountBlockSse2<2>(distances, n, first, counts);
  } else if (left > 0) {
    CountBlockSse2<1>(distances, n, first, counts);
  }
}
#endif

}  // namespace

int32_t DistancePlaces(const double* distances, int32_t n, int32_t* places) {
  if (n <= 0) return 0;
  double padded[kPadded];
  for (int32_t i = 0; i < n; ++i) padded[i] = distances[i];
  // Blocks read up to the next multiple of 16.
  for (int32_t i = n; i < ((n + 15) & ~15); ++i) padded[i] = NAN;
  int64_t counts[kPadded];
#if defined(__x86_64__)
  if (kAvx2) {
    CountAvx2(padded, n, counts);
  } else {
    CountSse2(padded, n, counts);
  }
#elif defined(__SSE2__)
  CountSse2(padded, n, counts);
#else
  for (int32_t i = 0; i < n; ++i) {
    counts[i] = 0;
    for (int32_t j = 0; j < n; ++j) counts[i] += padded[j] < padded[i] ? 1 : 0;
  }
#endif
  int32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    places[i] = static_cast<int32_t>(counts[i]);
    sum += places[i];
  }
  return sum;
}

}  // namespace qe_ns
