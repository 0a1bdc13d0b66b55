/*
 * Samples by table lookup followed by an accept-or-retry test. Init must succeed before Draw can
 * return a number, since Draw reads the running masses, the end points and the callback that Init
 * stored. Both advance or reseed the borrowed generator, so samplers sharing one affect each
 * other's sequences.
 */
#include "runtime/rejection_sampler.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "qeengine/mersenne_twister.h"

namespace qe_ns {

RejectionSampler::RejectionSampler(qe_dependency::rnd_MersenneTwister* engine, int32_t cells)
    : cells_(cells), engine_(engine) {}

RejectionSampler::RejectionSampler(const RejectionSampler& other) : cells_(other.cells_), engine_(nullptr) {
  *this = other;
}

RejectionSampler& RejectionSampler::operator=(const RejectionSampler& other) {
  if (this == &other) return *this;
  // The new table is built before any member changes, so a failed allocation throws with the
  // target intact.
  std::unique_ptr<double[]> table;
  if (other.cumulative_ != nullptr) {
    const size_t count = static_cast<size_t>(other.cells_) + 1;
    table.reset(new double[count]);
    std::memcpy(table.get(), other.cumulative_.get(), count * sizeof(double));
  }
  cells_ = other.cells_;
  density_ = other.density_;
  a_ = other.a_;
  b_ = other.b_;
  context_ = other.context_;
  cumulative_ = std::move(table);
  engine_ = other.engine_;
  attempt_limit_ = other.attempt_limit_;
  return *this;
}

RejectionSampler::~RejectionSampler() = default;

bool RejectionSampler::Init(Density density, Integral integral, void* context, double a, double b) {
  density_ = density;
  context_ = context;
  a_ = a;
  b_ = b;
  // Dropping the old table first means a failed Init leaves Draw returning NaN, not values from
  // the earlier density.
  cumulative_.reset();
  if (cells_ <= 0 || density == nullptr || integral == nullptr) return false;
  if (engine_ == nullptr || !engine_->IsValid()) return false;

  const int64_t n = cells_;
  std::unique_ptr<double[]> cum(new (std::nothrow) double[static_cast<size_t>(n) + 1]);
  if (cum == nullptr) return false;
  cum[0] = 0.0;
  double previous = a;
  for (int64_t i = 1; i <= n; ++i) {
    // With n = 4, a = 0 and b = 2, i = 1 gives (3 * 0 + 1 * 2) / 4 = 0.5.
    const double x = (static_cast<double>(n - i) * a + static_cast<double>(i) * b) / static_cast<double>(n);
    cum[i] = cum[i - 1] + integral(previous, x, context);
    if (!std::isfinite(cum[i])) return false;
    previous = x;
  }
  if (!(cum[n] > 0.0)) return false;

  cumulative_ = std::move(cum);
  engine_->new_seed(kSeed);
  return true;
}

double RejectionSampler::Draw() {
  if (cumulative_ == nullptr || engine_ == nullptr || !engine_->IsValid()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const int64_t n = cells_;
  const double* cum = cumulative_.get();
  for (int64_t attempt = 0; attempt < attempt_limit_; ++attempt) {
    // The cell whose running mass brackets t.
    const double t = engine_->Uniform01() * cum[n];
    // Ties move right, which skips empty cells: for masses 0, 1, 1, 4 and t = 1, lo goes 0, 1, 2.
    int64_t lo = 0;
    int64_t hi = n;
    while (lo + 1 < hi) {
      const int64_t mid = (lo + hi) / 2;
      if (t < cum[mid]) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    const int64_t k = lo;
    const double x = (engine_->Uniform01() * (b_ - a_) + static_cast<double>(n - k) * a_ +
                      static_cast<double>(k) * b_) /
                     static_cast<double>(n);
    // A rejected candidate also discards its cell, so each attempt takes three uniforms in a fixed
    // order. The strict comparison refuses zero density even when the threshold is 0.
    const double threshold = engine_->Uniform01() * (cum[k + 1] - cum[k]);
    if (density_(x, context_) > threshold) return x;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace qe_ns
