#include "runtime/sampled_value_view.h"

#include <limits>

namespace qe_ns {
namespace {

// Items kept per requested sample beyond the first.
constexpr uint64_t kItemsPerSample = 2500;

}  // namespace

SampledValueView::SampledValueView(uint32_t samples, uint64_t count, const ValueSource* source, double min,
                                   double max)
    : size(2), source(source), min(min), max(max), stride(0) {
  if (samples <= 1) return;
  // Formed in 64 bits: (samples - 1) * 2500 does not fit in 32.
  const uint64_t q = count / ((static_cast<uint64_t>(samples) - 1) * kItemsPerSample);
  stride = q > 1 ? q : 1;
  size = stride == 1 ? count : count / stride + 2;
}

double SampledValueView::GetValue(uint64_t i) const {
  if (i >= size) return std::numeric_limits<double>::quiet_NaN();
  if (stride == 1) return source->GetValue(static_cast<int64_t>(i));
  if (i == 0) return min;
  if (i == 1) return max;
  return source->GetValue(static_cast<int64_t>((i - 2) * stride));
}

}  // namespace qe_ns
