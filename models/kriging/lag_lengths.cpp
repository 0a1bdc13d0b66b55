// The scaled lag lengths of the ranged components, four lags to a vector
// where the processor allows. Square root and division are correctly rounded
// in the lanes too, and each lane takes the scalar formula's operations in
// its order, so the lengths are the scalar ones bit for bit.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "models/kriging/covariance_exp.h"
#include "qeengine/covariance_model.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QE_LAG_LENGTH_LANES 1
#endif

namespace qe_ns {

namespace {

inline double IsotropicLength(const double* lag, double range) {
  return std::sqrt(lag[0] * lag[0] + lag[1] * lag[1]) / range;
}

inline double MetricLength(const double* lag, const double* metric) {
  const double x = lag[0];
  const double y = lag[1];
  const double q = metric[0] * x * x + 2.0 * metric[1] * x * y + metric[3] * y * y;
  return std::sqrt(q > 0.0 ? q : 0.0);
}

#if defined(QE_LAG_LENGTH_LANES)

// The x and the y of lags p..p+3, in the lane order 0, 2, 1, 3 of the
// unpacking; Ordered puts the results back in order.
__attribute__((target("avx2"))) inline void LoadLags(const double* lags, __m256d* x, __m256d* y) {
  const __m256d a = _mm256_loadu_pd(lags);
  const __m256d b = _mm256_loadu_pd(lags + 4);
  *x = _mm256_unpacklo_pd(a, b);
  *y = _mm256_unpackhi_pd(a, b);
}

__attribute__((target("avx2"))) inline __m256d Ordered(__m256d v) { return _mm256_permute4x64_pd(v, 0xD8); }

// The lags of the last one to three values, copied and padded with zero
// lags, whose lengths are then dropped.
struct PaddedLags {
  alignas(32) double lags[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  alignas(32) double h[4];
  PaddedLags(const double* from, uint32_t left) {
    for (uint32_t k = 0; k < 2 * left; ++k) lags[k] = from[k];
  }
};

__attribute__((target("avx2"))) inline __m256d IsotropicLengths(const double* lags, __m256d divisor) {
  __m256d x;
  __m256d y;
  LoadLags(lags, &x, &y);
  const __m256d s = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
  return Ordered(_mm256_div_pd(_mm256_sqrt_pd(s), divisor));
}

__attribute__((target("avx2"))) void IsotropicLengthLanes(const double* lags, uint32_t count, double range,
                                                          double* h) {
  const __m256d divisor = _mm256_set1_pd(range);
  uint32_t p = 0;
  for (; p + 4 <= count; p += 4) _mm256_storeu_pd(h + p, IsotropicLengths(lags + 2 * static_cast<size_t>(p), divisor));
  if (p < count) {
    PaddedLags last(lags + 2 * static_cast<size_t>(p), count - p);
    _mm256_store_pd(last.h, IsotropicLengths(last.lags, divisor));
    for (uint32_t k = 0; p + k < count; ++k) h[p + k] = last.h[k];
  }
}

__attribute__((target("avx2"))) inline __m256d MetricLengths(const double* lags, __m256d qxx, __m256d twoQxy,
                                                              __m256d qyy) {
  __m256d x;
  __m256d y;
  LoadLags(lags, &x, &y);
  const __m256d xx = _mm256_mul_pd(_mm256_mul_pd(qxx, x), x);
  const __m256d xy = _mm256_mul_pd(_mm256_mul_pd(twoQxy, x), y);
  const __m256d yy = _mm256_mul_pd(_mm256_mul_pd(qyy, y), y);
  const __m256d q = _mm256_add_pd(_mm256_add_pd(xx, xy), yy);
  // max(q, 0) answers its second operand unless q > 0, as q > 0 ? q : 0
  // does (a NaN or a negative zero gives +0).
  return Ordered(_mm256_sqrt_pd(_mm256_max_pd(q, _mm256_setzero_pd())));
}

__attribute__((target("avx2"))) void MetricLengthLanes(const double* lags, uint32_t count, const double* metric,
                                                       double* h) {
  const __m256d qxx = _mm256_set1_pd(metric[0]);
  const __m256d twoQxy = _mm256_set1_pd(2.0 * metric[1]);
  const __m256d qyy = _mm256_set1_pd(metric[3]);
  uint32_t p = 0;
  for (; p + 4 <= count; p += 4) {
    _mm256_storeu_pd(h + p, MetricLengths(lags + 2 * static_cast<size_t>(p), qxx, twoQxy, qyy));
  }
  if (p < count) {
    PaddedLags last(lags + 2 * static_cast<size_t>(p), count - p);
    _mm256_store_pd(last.h, MetricLengths(last.lags, qxx, twoQxy, qyy));
    for (uint32_t k = 0; p + k < count; ++k) h[p + k] = last.h[k];
  }
}

#endif

}  // namespace

void CovarianceModelComponent::IsotropicLagLengths(const double* lags, uint32_t count, double* h) const {
#if defined(QE_LAG_LENGTH_LANES)
  if (CovarianceLanesOn()) {
    IsotropicLengthLanes(lags, count, range, h);
    return;
  }
#endif
  for (uint32_t p = 0; p < count; ++p) h[p] = IsotropicLength(lags + 2 * static_cast<size_t>(p), range);
}

void CovarianceModelComponent::MetricLagLengths(const double* lags, uint32_t count, double* h) const {
#if defined(QE_LAG_LENGTH_LANES)
  if (CovarianceLanesOn()) {
    MetricLengthLanes(lags, count, metric, h);
    return;
  }
#endif
  for (uint32_t p = 0; p < count; ++p) h[p] = MetricLength(lags + 2 * static_cast<size_t>(p), metric);
}

}  // namespace qe_ns
