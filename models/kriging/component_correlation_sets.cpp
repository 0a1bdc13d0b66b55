// The correlations of a set of lags that host components share: a nugget's,
// and a ranged component's through its scaled lengths and its model.
#include <cstddef>
#include <cstdint>

#include "platform/vector_clones.h"
#include "qeengine/covariance_model.h"

namespace qe_ns {

namespace {

// Four lags at a time, without branches on the lag (most lags are not
// zero): a lag is (0, 0), either zero signed, when the bits of its two
// coordinates, or-ed, are zero apart from the sign (a NaN or any other
// value leaves some bit set), the test the scalar comparisons make.
QE_AVX2_CLONES void NuggetCorrelationLanes(const double* lags, const double* w, uint32_t count,
                                           NuggetOptionEnum option, double* out) {
  typedef double Four __attribute__((vector_size(32), aligned(8)));
  typedef uint64_t Bits __attribute__((vector_size(32)));
  const bool full = option == NuggetOptionFull;
  const bool microScale = option == NuggetOptionMicroScale;
  uint32_t p = 0;
  if (full || microScale) {
    const Four one = {1.0, 1.0, 1.0, 1.0};
    for (; p + 4 <= count; p += 4) {
      const Four a = *reinterpret_cast<const Four*>(lags + 2 * static_cast<size_t>(p));
      const Four b = *reinterpret_cast<const Four*>(lags + 2 * static_cast<size_t>(p) + 4);
      // The x and the y of lags 0, 2, 1, 3 (one unpacking each), or-ed, then
      // put in order.
      const Bits x = (Bits)__builtin_shufflevector(a, b, 0, 4, 2, 6);
      const Bits y = (Bits)__builtin_shufflevector(a, b, 1, 5, 3, 7);
      const Bits both = x | y;
      const Bits ordered = __builtin_shufflevector(both, both, 0, 2, 1, 3);
      const Bits zero = (Bits)((ordered << 1) == 0);
      const Four atZero = full ? one : *reinterpret_cast<const Four*>(w + p);
      *reinterpret_cast<Four*>(out + p) = (Four)(zero & (Bits)atZero);
    }
  } else {
    for (; p < count; ++p) out[p] = 0.0;
  }
  for (; p < count; ++p) {
    const double* lag = lags + 2 * static_cast<size_t>(p);
    const double atZero = full ? 1.0 : microScale ? w[p] : 0.0;
    const bool zero = (lag[0] == 0.0) & (lag[1] == 0.0);
    out[p] = zero ? atZero : 0.0;
  }
}

}  // namespace

void CovarianceModelComponent::NuggetCorrelations(const double* lags, const double* w, uint32_t count,
                                                  NuggetOptionEnum option, double* out) {
  NuggetCorrelationLanes(lags, w, count, option, out);
}

void CovarianceModelComponent::RangedCorrelations(bool metric, const double* lags, uint32_t count,
                                                  double* out) const {
  // A few dozen lags at a time, so that the processor runs the model's work
  // on one chunk (the exps) beside the square roots and divisions of the
  // next, which wait on the divider: faster than one pass of each over all
  // the lags of a fill.
  constexpr uint32_t kChunk = 32;
  for (uint32_t start = 0; start < count; start += kChunk) {
    const uint32_t n = count - start < kChunk ? count - start : kChunk;
    const double* chunkLags = lags + 2 * static_cast<size_t>(start);
    if (metric) {
      MetricLagLengths(chunkLags, n, out + start);
    } else {
      IsotropicLagLengths(chunkLags, n, out + start);
    }
    CalcCovarianceModels(out + start, n, out + start);
  }
}

}  // namespace qe_ns
