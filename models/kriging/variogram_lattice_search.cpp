/*
 * Minimises a misfit over an integer lattice with a coarse scan followed by a pattern search
 * around the best point. AddAxis must supply the axes before Run, which sends each candidate
 * through Evaluate; that function remembers scored points in memo_ and keeps the best point,
 * misfit and model. Refinement probes both sides of the best point on each axis, widening or
 * halving scanStep as it goes, so the axes are working state. Once the steps are down to 1,
 * Explore tries the diagonal neighbours, and the search ends when none is better.
 */
#include "models/kriging/variogram_lattice_search.h"

#include <cmath>
#include <limits>
#include <new>

#include "runtime/crc32c.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {

size_t VariogramLatticeSearch::PointHash::operator()(const std::vector<int32_t>& point) const {
  // CRC-32C of the entries as little-endian 4-byte words, start 0xFFFFFFFF,
  // no final inversion.
  uint32_t crc = kCrc32cStart;
  for (int32_t index : point) crc = Crc32cAppendWord(crc, static_cast<uint32_t>(index));
  return crc;
}

VariogramLatticeSearch::VariogramLatticeSearch(EvaluateFunction evaluate, CanonicaliseFunction canonicalise,
                                               void* context)
    : evaluate_(evaluate),
      canonicalise_(canonicalise),
      context_(context),
      bestMisfit_(std::numeric_limits<double>::infinity()) {}

void VariogramLatticeSearch::AddAxis(const LatticeAxis& axis) { axes_.push_back(axis); }

// The point moves even when the result is false, and callers rely on that to step back or across.
// On a wrapped axis 0..1023, index 0 moved by -128 becomes 896.
bool VariogramLatticeSearch::Move(std::vector<int32_t>& point, size_t k, int32_t delta) const {
  const LatticeAxis& axis = axes_[k];
  point[k] += delta;
  if (axis.wrap) {
    const int32_t period = axis.highIndex - axis.lowIndex + 1;
    while (point[k] < axis.lowIndex) point[k] += period;
    while (point[k] > axis.highIndex) point[k] -= period;
    return true;
  }
  return point[k] >= axis.lowIndex && point[k] <= axis.highIndex;
}

int32_t VariogramLatticeSearch::Evaluate(const std::vector<int32_t>& point, CancelPointer cancel, double* misfit) {
  if (IsFlagRaised(cancel)) return kCancelled;
  // Equivalent points share one memo entry, so only the first of them is evaluated. Infinite
  // misfits are remembered too; error codes are not.
  std::vector<int32_t> canonical = point;
  if (canonicalise_ != nullptr) canonicalise_(canonical.data(), context_);
  const auto found = memo_.find(canonical);
  // A remembered misfit was already compared with the best when it was first computed, so
  // returning early misses nothing.
  if (found != memo_.end()) {
    *misfit = found->second;
    return kSuccess;
  }
  CombinedSillModels model;
  const int32_t code = evaluate_(misfit, &model, canonical.data(), context_, cancel);
  if (code != kSuccess) return code;
  memo_.emplace(std::move(canonical), *misfit);
  // Strictly below: an equal misfit keeps the earlier point.
  if (std::isfinite(*misfit) && *misfit < bestMisfit_) {
    // The point is kept as the caller gave it, not in canonical form, so refinement goes on from
    // the same coordinates.
    bestPoint_ = point;
    bestMisfit_ = *misfit;
    bestModel_ = std::move(model);
  }
  return kSuccess;
}

// Visits offsets -1, 0 and +1 on axis k and recurses into the next axis, up to 3^d points: 27 for
// three axes. On success the point is back where it started; on an error it may stay displaced.
int32_t VariogramLatticeSearch::Explore(std::vector<int32_t>& point, size_t k, CancelPointer cancel) {
  if (k == axes_.size()) {
    double misfit;
    return Evaluate(point, cancel, &misfit);
  }
  int32_t code;
  if (Move(point, k, -1)) {
    code = Explore(point, k + 1, cancel);
    if (code != kSuccess) return code;
  }
  // Returns to the centre, whether or not the step to -1 was in range.
  Move(point, k, +1);
  code = Explore(point, k + 1, cancel);
  if (code == kSuccess) {
    if (Move(point, k, +1)) {
      code = Explore(point, k + 1, cancel);
      if (code != kSuccess) return code;
    }
    Move(point, k, -1);
    code = kSuccess;
  }
  return code;
}

int32_t VariogramLatticeSearch::Run(CombinedSillModels& out, const volatile int32_t& cancel) {
  try {
    return RunUnguarded(out, &cancel);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

int32_t VariogramLatticeSearch::RunUnguarded(CombinedSillModels& out, CancelPointer cancel) {
  const size_t d = axes_.size();
  for (const LatticeAxis& axis : axes_) {
    // A step below 1 would never leave its point.
    if (axis.scanStep < 1 || axis.lowIndex > axis.highIndex) return kInputValueOutOfRange;
  }
  memo_.clear();
  memo_.max_load_factor(1.0f);
  memo_.rehash(8);
  bestPoint_.clear();
  bestMisfit_ = std::numeric_limits<double>::infinity();

  // Coarse scan, an odometer with axis 0 fastest.
  std::vector<int32_t> p(d);
  for (size_t k = 0; k < d; ++k) p[k] = axes_[k].scanStart;
  for (;;) {
    double misfit;
    const int32_t code = Evaluate(p, cancel, &misfit);
    if (code != kSuccess) return code;
    size_t k = 0;
    // An axis that passes scanEnd restarts and carries into the next one; a carry out of the last
    // axis leaves k == d and ends the scan. With no axes, one point is evaluated.
    for (; k < d; ++k) {
      p[k] += axes_[k].scanStep;
      if (p[k] <= axes_[k].scanEnd) break;
      p[k] = axes_[k].scanStart;
    }
    if (k == d) break;
  }
  // Nothing to refine from: no point of the scan could be fitted.
  if (bestPoint_.empty()) return kNoValidSemivariogram;

  for (;;) {
    // The sweep stays centred on this copy even if a probe improves bestPoint_ on the way, and the
    // comparison after it tells whether the best moved.
    const std::vector<int32_t> q = bestPoint_;
    ptrdiff_t j = -1;  // the axis with the largest rise
    double maxRise = 0.0;
    bool allUnit = true;
    for (size_t k = 0; k < d;) {
      const int32_t step = axes_[k].scanStep;
      std::vector<int32_t> point = q;
      bool minusOk = false;
      double v;
      if (Move(point, k, -step)) {
        const int32_t code = Evaluate(point, cancel, &v);
        if (code != kSuccess) return code;
        // An axis at step 1 cannot be halved further, so its probes can improve the best but do
        // not compete for the largest rise.
        if (step != 1 && std::isfinite(v)) {
          minusOk = true;
          if (v - bestMisfit_ > maxRise) {
            j = static_cast<ptrdiff_t>(k);
            maxRise = v - bestMisfit_;
          }
        }
      }
      // The point stands at q - step, even if that was out of range, so twice the step reaches q +
      // step.
      if (Move(point, k, 2 * step)) {
        const int32_t code = Evaluate(point, cancel, &v);
        if (code != kSuccess) return code;
        if (step != 1 && std::isfinite(v)) {
          if (v - bestMisfit_ > maxRise) {
            j = static_cast<ptrdiff_t>(k);
            maxRise = v - bestMisfit_;
          }
          allUnit = false;
          ++k;
          continue;
        }
      }
      if (minusOk) {
        allUnit = false;  // minusOk implies a step above 1
        ++k;
      } else if (step == 1) {
        ++k;
      } else {
        // Neither side could be scored at this step: sweep the axis again
        // with half of it.
        axes_[k].scanStep = step >> 1;
      }
    }

    if (bestPoint_ != q) {
      for (size_t k = 0; k < d; ++k) {
        // Axes along which the best moved take longer steps, up to about half the span: on 0..1023
        // a step of 256 may double to 512, but 512 stays. The repetition ends because each move
        // strictly lowers the misfit on a finite lattice.
        if (q[k] != bestPoint_[k] && axes_[k].scanStep < ((axes_[k].highIndex - axes_[k].lowIndex) >> 1)) {
          axes_[k].scanStep *= 2;
        }
      }
      continue;
    }
    if (!allUnit) {
      // No finite neighbour was worse than the best, so there is no axis to choose for halving.
      // Otherwise the axis with the steepest rise is halved; it was recorded at a step above 1, so
      // its step stays at least 1.
      if (j == -1) break;
      axes_[static_cast<size_t>(j)].scanStep >>= 1;
      continue;
    }
    // With unit steps the sweep covers only moves along single axes, so combined moves are tried
    // before stopping.
    const std::vector<int32_t> r = bestPoint_;
    std::vector<int32_t> centre = bestPoint_;
    const int32_t code = Explore(centre, 0, cancel);
    if (code != kSuccess) return code;
    if (bestPoint_ == r) break;
  }

  // The stored model was evaluated at the canonical point, so this brings bestPoint_ into line
  // with it.
  if (canonicalise_ != nullptr) canonicalise_(bestPoint_.data(), context_);
  out = bestModel_;
  return kSuccess;
}

}  // namespace qe_ns
