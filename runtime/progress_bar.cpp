#include <algorithm>
#include <cmath>
#include <limits>

#include "qeengine/progress_bar.h"

namespace share_ns {
namespace {

constexpr int64_t kNeverReport = std::numeric_limits<int64_t>::max();

// Products of a range and a step can exceed 64 bits; they are formed in 128.
using Wide = __int128;

int64_t ClampToInt64(Wide value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

ProgressBar::ProgressBar() = default;

ProgressBar::ProgressBar(int16_t range_units) : range(range_units) {}

ProgressBar::~ProgressBar() = default;

void ProgressBar::StepIt() {}

void ProgressBar::SetPos(int16_t new_position) {
  while (position < new_position) {
    StepIt();
    ++position;
  }
}

void ProgressBar::SetTotal(int64_t steps) {
  total = steps <= 0 ? 1 : steps;
  next_threshold = range == 0 ? kNeverReport : -1;
}

void ProgressBar::SetStep(int64_t step) {
  const int64_t steps = total <= 0 ? 1 : total;
  step = std::min(step, steps);
  if (step <= next_threshold || range == 0) return;
  // With 0 <= step <= total the position lies between 0 and the range.
  const auto reached = static_cast<int16_t>(Wide(range) * step / steps);
  SetPos(reached);
  // ((reached + 1) * total - 1) / range: the last step of the reported unit.
  next_threshold = ClampToInt64(((Wide(reached) + 1) * steps - 1) / range);
}

}  // namespace share_ns

SubProgressBar::SubProgressBar() = default;

int SubProgressBar::Attach(share_ns::ProgressBar* parent, float fraction) {
  parent_ = parent;
  int16_t share = 0;
  if (parent != nullptr && parent->range > 0) {
    offset_ = parent->reserved;
    const int left = std::max(0, parent->range - parent->reserved);
    if (fraction < 0) {
      share = static_cast<int16_t>(left);
    } else if (fraction > 0) {
      // Truncated toward zero, and never more than the parent has left.
      // The product is formed in float, as the fraction is given.
      const float wanted = std::trunc(static_cast<float>(parent->range) * fraction);
      share = static_cast<int16_t>(std::min(static_cast<float>(left), wanted));
    }
  }
  if (share > 0) {
    if (parent->reserved == 0) parent->SetTotal(parent->range);
    parent->reserved = static_cast<int16_t>(parent->reserved + share);
    range = share;
  } else {
    range = 0;
  }
  position = 0;
  reserved = 0;
  return 0;
}

void SubProgressBar::SetPos(int16_t new_position) {
  // A silent bar reports nothing, and a position stays inside the slice.
  if (parent_ == nullptr || range <= 0) return;
  parent_->SetStep(int64_t(offset_) + std::clamp<int16_t>(new_position, 0, range));
}
