// The orthonormal basis of a subset's trend design: for the design D of the
// points (optionally with weighted rows), W from the eigen-decomposition of
// DᵀD so that Q = D Wᵀ has orthonormal columns. The fit and the prediction
// work with Q (to project residuals) and W (to express trend coefficients).
//
// The float state is made by the subset build task, the double state by the
// prediction; each holds its slot (where W is made and a load creates its
// nodes) and borrows its trend adapter. A state is used by the thread that
// holds its slot.
//
// Codes: 6 when the points cannot carry the trend (fewer than its terms, or
// one point when coordinates are scaled; the state keeps its earlier
// contents but for empty and k); 206 when DᵀD is degenerate (its smallest
// eigenvalue not above the largest over τ, or any eigenvalue not finite:
// points on or near a line); r is then 0 and the basis holds the weighted
// design. Kernel exceptions pass: "Wrong sizes" (weights of another
// length), "SVD failed", "bad allocation".
#pragma once

#include <cstdint>
#include <limits>

#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

template <class T>
struct WhiteningState {
  WhiteningState(ContextSlot& stateSlot, const DataGridAdapter<T>* trend) : slot(&stateSlot), adapter(trend) {}

  // built 0, r = k = 1, no centre, scale NaN, no W; empty and the basis stay.
  void Reset();
  // The double state's block: the empty byte; when 0, r (u32), k (i32), the
  // centre (optional vector), the scale (double) and W (optional matrix). A
  // load sets built to 0 and restores no basis; a stored empty byte loads as
  // a reset state. 0; 29 for a short or inconsistent block (W not r × k, r
  // above k); 2 when a load cannot allocate.
  int SaveLoad(StreamCursor* cursor, uint32_t* size, int mode);
  // The double state (the prediction): W times the adapter's design row of
  // the location, in the trend coordinates of the basis; [1] for an empty
  // (constant-mean) state.
  SharedMatrix DesignVector(const SharedMatrix& location) const;
  // The trend with these coefficients at the location: the first
  // coefficient for an empty state, else their dot product with
  // DesignVector.
  T Evaluate(const SharedMatrix& coefficients, const SharedMatrix& location) const;

  ContextSlot* slot;
  const DataGridAdapter<T>* adapter;
  uint8_t empty = 0;  // the constant trend without weights: nothing whitened
  SharedMatrix centre;
  T scale = std::numeric_limits<T>::quiet_NaN();
  uint8_t built = 0;
  SharedMatrix basis;  // Q (n × r)
  uint32_t rank = 0;   // r
  uint32_t terms = 0;  // k
  SharedMatrix W;      // r × k: eigenvector m of DᵀD over the root of its eigenvalue
};

// Whitens the n × d coordinates X with optional row weights (empty handle:
// none); τ is 1000 in both callers. 0, 6 or 206.
template <class T>
int WhitenByEigen(WhiteningState<T>& state, const SharedMatrix& x, const SharedMatrix& weights, T tolerance);

}  // namespace qe_ns
