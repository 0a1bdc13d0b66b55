/*
 * Keeps two equally sized squares so that a new matrix of pair values can be filled from the
 * previous one. Fill sizes the buffers through Reserve, drops the old values if the kernel or its
 * scale changed, finds for each neighbour its position in the kept neighbourhood, and writes
 * current_ by copying or evaluating. It then swaps the new coordinates and square into the kept
 * members. The returned square belongs to the object, and a later Fill may overwrite or replace
 * it.
 */
#include "models/deterministic/rbf_pair_values.h"

#include <cstring>
#include <new>
#include <utility>

#include "models/deterministic/rbf_kernel.h"

namespace qe_ns {

namespace {

// Compares representations instead of values: 0.0 and -0.0 count as different, and equal NaN
// patterns as the same. A mismatch costs a new evaluation, never a wrong reuse.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool RbfPairValues::Reserve(int32_t n, int32_t records) {
  try {
    if (slotOf_.size() < static_cast<size_t>(records)) slotOf_.resize(static_cast<size_t>(records), 0);
    // Equality also grows the buffers, since n values and the extra column need n + 1 places. With
    // n = 7 the stride becomes 11 & ~3 = 8; with n = 8 it becomes 12.
    if (n >= stride_) {
      // The kept square would need copying to the new stride: start afresh.
      keptCount_ = 0;
      // Room for one more column: the model's system rows take this
      // stride with their constraint column.
      const int32_t stride = (n + 4) & ~3;
      const size_t square = static_cast<size_t>(stride) * static_cast<size_t>(stride);
      kept_.assign(square, 0.0);
      current_.assign(square, 0.0);
      keptRecord_.assign(static_cast<size_t>(stride), -1);
      keptX_.assign(static_cast<size_t>(stride), 0.0);
      keptY_.assign(static_cast<size_t>(stride), 0.0);
      x_.assign(static_cast<size_t>(stride), 0.0);
      y_.assign(static_cast<size_t>(stride), 0.0);
      keptFrom_.assign(static_cast<size_t>(stride), 0);
      from_.assign(static_cast<size_t>(stride), -1);
      keptAt_.assign(static_cast<size_t>(stride), 0);
      fresh_.assign(static_cast<size_t>(stride), 0);
      // Set after the last allocation, so a growth that fails halfway is attempted again by the
      // next call of that size.
      stride_ = stride;
    }
  } catch (const std::bad_alloc&) {
    keptCount_ = 0;
    return false;
  }
  return true;
}

const double* RbfPairValues::Fill(const RbfKernel& phi, const RbfNeighbour* nb, int32_t n, int32_t records) {
  if (!Reserve(n, records)) return nullptr;
  if (&phi != kernel_ || !SameBits(phi.Scale(), scale_)) {
    keptCount_ = 0;
    kernel_ = &phi;
    scale_ = phi.Scale();
  }
  const size_t stride = static_cast<size_t>(stride_);
  int32_t* from = from_.data();
  int32_t reused = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t record = nb[i].record;
    if (record < 0 || record >= records) {
      from[i] = -1;
      continue;
    }
    const int32_t s = slotOf_[static_cast<size_t>(record)];
    // slotOf_ is not cleared between calls, so a slot may be left from an older neighbourhood. The
    // range test and the record stored at that slot expose such entries before the coordinates are
    // compared.
    const bool kept = s >= 0 && s < keptCount_ && keptRecord_[static_cast<size_t>(s)] == record &&
                      SameBits(keptX_[static_cast<size_t>(s)], nb[i].x) &&
                      SameBits(keptY_[static_cast<size_t>(s)], nb[i].y);
    from[i] = kept ? s : -1;
    reused += kept ? 1 : 0;
  }
  double* current = current_.data();
  const double* previous = kept_.data();
  double* xs = x_.data();
  double* ys = y_.data();
  for (int32_t i = 0; i < n; ++i) xs[i] = nb[i].x, ys[i] = nb[i].y;
  // With n = 16, eight reused neighbours still evaluate everything, while nine take the copying
  // path.
  if (2 * reused <= n) {
    // Too few kept: every pair afresh, the upper half evaluated and
    // mirrored.
    const double phi0 = phi.Evaluate(0.0);
    for (int32_t i = 0; i < n; ++i) {
      double* row = current + stride * static_cast<size_t>(i);
      phi.SquaredDistancesFrom(xs[i], ys[i], xs + i + 1, ys + i + 1, row + i + 1, n - i - 1);
      phi.EvaluateMany(row + i + 1, row + i + 1, n - i - 1);
      row[i] = phi0;
      for (int32_t j = i + 1; j < n; ++j) current[stride * static_cast<size_t>(j) + static_cast<size_t>(i)] = row[j];
    }
  } else {
    // Pairs of two kept neighbours are copied from the kept square; each
    // new neighbour's row is evaluated whole (its own entry is phi(0), as
    // the direct fill has it) and mirrored into its column.
    int32_t* keptAt = keptAt_.data();
    int32_t* keptFrom = keptFrom_.data();
    int32_t* fresh = fresh_.data();
    int32_t nKept = 0, nFresh = 0;
    for (int32_t i = 0; i < n; ++i) {
      // Both lists are written without a branch and one counter advances, so the next pass
      // overwrites the entry that did not apply. Neither counter exceeds i, which keeps the writes
      // inside the buffers.
      keptAt[nKept] = i;
      keptFrom[nKept] = from[i];
      fresh[nFresh] = i;
      nKept += from[i] >= 0 ? 1 : 0;
      nFresh += from[i] >= 0 ? 0 : 1;
    }
    for (int32_t a = 0; a < nKept; ++a) {
      double* row = current + stride * static_cast<size_t>(keptAt[a]);
      const double* keptRow = previous + stride * static_cast<size_t>(keptFrom[a]);
      for (int32_t b = 0; b < nKept; ++b) row[keptAt[b]] = keptRow[keptFrom[b]];
    }
    for (int32_t f = 0; f < nFresh; ++f) {
      const int32_t i = fresh[f];
      double* row = current + stride * static_cast<size_t>(i);
      phi.SquaredDistancesFrom(xs[i], ys[i], xs, ys, row, n);
      phi.EvaluateMany(row, row, n);
      for (int32_t j = 0; j < n; ++j) current[stride * static_cast<size_t>(j) + static_cast<size_t>(i)] = row[j];
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (nb[i].record >= 0 && nb[i].record < records) slotOf_[static_cast<size_t>(nb[i].record)] = i;
    // A record outside the valid range is stored too, but cannot be matched later because the
    // lookup skips such records.
    keptRecord_[static_cast<size_t>(i)] = nb[i].record;
  }
  std::swap(keptX_, x_);
  std::swap(keptY_, y_);
  keptCount_ = n;
  std::swap(kept_, current_);
  return kept_.data();
}

}  // namespace qe_ns
