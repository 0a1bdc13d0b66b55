/*
 * Builds an orthonormal basis for the trend terms of a point subset and evaluates the trend in
 * that basis at other locations. WhitenByEigen fixes the centre and scale, forms the design
 * matrix, optionally weights its rows, and derives W from the eigenvalues of the design's Gram
 * matrix. DesignVector later applies the same centre, scale and W to one location, so coefficients
 * fitted against the basis can be used there directly. The centre, scale and W therefore belong
 * together and must come from one build or one load.
 */
#include "models/ebk/fit/whitening.h"

#include <cmath>

#include "matrix/dense_kernels.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_unary.h"
#include "matrix/element_kernels.h"
#include "matrix/elementwise_binary.h"
#include "matrix/reductions.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// 1 / sqrt(λ): in float the root is the double one rounded, then divided in
// single precision.
float InverseRoot(float v) { return 1.0f / static_cast<float>(std::sqrt(static_cast<double>(v))); }
double InverseRoot(double v) { return 1.0 / std::sqrt(v); }

// The general template has no body; the two specialisations below are its only definitions, and
// they choose the centre differently.
template <class T>
void SetCentreAndScale(WhiteningState<T>& state, const SharedMatrix& x, bool scaling);

template <>
void SetCentreAndScale<float>(WhiteningState<float>& state, const SharedMatrix& x, bool scaling) {
  // The fit works on coordinates already local to the subset: no shift.
  const uint32_t d = x.Matrix<float>().Cols();
  // The float state still gets an explicit zero vector, so its centre handle is set just as in the
  // double state.
  SharedMatrix centre;
  centre.CreateVectorNode<float>(x.Slot());
  AlignedVector<float>& c = centre.Vector<float>();
  c.Resize(d);
  for (uint32_t j = 0; j < d; ++j) c[j] = 0.0f;
  state.centre = centre;
  state.scale = scaling ? 1.0f : std::numeric_limits<float>::quiet_NaN();
}

template <>
void SetCentreAndScale<double>(WhiteningState<double>& state, const SharedMatrix& x, bool scaling) {
  const AlignedMatrix<double>& m = x.Matrix<double>();
  const uint32_t n = m.Rows();
  state.centre = SharedOps::ScaleDirect<double>(SharedOps::ColumnSumsDirect<double>(x), 1.0 / static_cast<double>(n));
  if (!scaling) {
    state.scale = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  AlignedMatrix<double> centred;
  SubtractRowVector(centred, m, state.centre.Vector<double>());
  double squares = 0.0;
  const double* v = centred.Values();
  for (uint64_t i = 0; i < centred.ElementCount(); ++i) squares += v[i] * v[i];
  // This factor brings the centred coordinates to a mean square of 1. Four points at (±2, ±2) have
  // a sum of squares of 32, so the scale is sqrt(4 · 2 / 32) = 0.5 and the coordinates become ±1.
  state.scale = std::sqrt(static_cast<double>(n) * static_cast<double>(m.Cols()) / squares);
}

}  // namespace

template <class T>
void WhiteningState<T>::Reset() {
  built = 0;
  rank = 1;
  terms = 1;
  centre.Reset();
  scale = std::numeric_limits<T>::quiet_NaN();
  W.Reset();
}

template <class T>
int WhitenByEigen(WhiteningState<T>& state, const SharedMatrix& x, const SharedMatrix& weights, T tolerance) {
  const DataGridAdapter<T>& adapter = *state.adapter;
  const uint32_t n = x.template Matrix<T>().Rows();
  // Weights rule out the shortcut even for a constant trend, because the weighted column is no
  // longer constant.
  state.empty = adapter.IsConstantOnly() && weights.Empty() ? 1 : 0;
  if (state.empty != 0) {
    state.Reset();
    return kSuccess;
  }
  const uint32_t k = adapter.TermCount();
  state.terms = k;
  const bool scaling = adapter.Scales();
  // The Gram matrix of fewer than k rows is singular, so such a subset is turned away before any
  // design is built.
  if ((scaling && n <= 1) || n < k) return kNotEnoughNeighbours;
  if (adapter.Centres() || scaling) {
    SetCentreAndScale<T>(state, x, scaling);
  } else {
    state.centre.Reset();
    state.scale = std::numeric_limits<T>::quiet_NaN();
  }
  // Set before the eigenvalue tests, so built is also 1 after a degenerate design; rank tells the
  // two outcomes apart.
  state.built = 1;
  state.basis = adapter.Design(x, state.centre, state.scale);
  if (!weights.Empty()) {
    // The weighted rows go to a new node, as the unweighted basis is still being read as the
    // source.
    SharedMatrix weighted;
    weighted.template CreateMatrixNode<T>(state.basis.Slot());
    ScaleRows(weighted.template Matrix<T>(), weights.template Vector<T>(), state.basis.template Matrix<T>());
    state.basis = weighted;
  }
  PackedSymmetricMatrix<T> gram;
  GramMatrix(gram, state.basis.template Matrix<T>());
  AlignedMatrix<T> vectors;
  AlignedVector<T> lambda;
  SymmetricEigen(vectors, lambda, gram);
  const T largest = ArgMax(lambda).value;
  const T smallest = ArgMin(lambda).value;
  const T threshold = largest / tolerance;
  // Rank stays 0 on both degenerate returns below, and W is assigned only after they are passed.
  state.rank = 0;
  // A non-finite eigenvalue would slip through the ordered test below and
  // leave a NaN basis behind code 0; such a design is as unusable as a
  // degenerate one.
  for (uint32_t i = 0; i < lambda.Size(); ++i) {
    if (!std::isfinite(lambda[i])) return kSubsetOnLine;
  }
  // With τ = 1000 and a largest eigenvalue of 500 the threshold is 0.5: a smallest eigenvalue of
  // 0.5 is refused and 0.6 is accepted. Zero and negative smallest eigenvalues fail as well for a
  // positive τ, so the roots below are taken of positive numbers. No terms are dropped; the rank
  // is either 0 or k.
  if (threshold >= smallest) return kSubsetOnLine;
  state.rank = k;
  state.W.template CreateMatrixNode<T>(*state.slot);
  AlignedMatrix<T>& w = state.W.template Matrix<T>();
  w.Resize(k, k);
  // Eigenvectors are the columns of vectors and become the rows of W, hence the swapped indices.
  // An eigenvalue of 4 scales its vector by 0.5, which turns W DᵀD Wᵀ into the identity.
  for (uint32_t i = 0; i < k; ++i) {
    const T f = InverseRoot(lambda[i]);
    for (uint32_t j = 0; j < k; ++j) w[i][j] = vectors[j][i] * f;
  }
  // The product needs its own node because the basis is one of its operands.
  SharedMatrix q;
  q.template CreateMatrixNode<T>(state.basis.Slot());
  IntelMKLMultMatrix(q.template Matrix<T>(), state.basis.template Matrix<T>(), 0, w, 1, T(1));
  state.basis = q;
  return kSuccess;
}

template <>
int WhiteningState<double>::SaveLoad(StreamCursor* cursor, uint32_t* size, int mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  if (int code = SaveLoadByte(empty, cursor, size, mode)) return code;
  if (empty != 0) {
    if (reading) Reset();
    return kSuccess;
  }
  // Cleared before the remaining fields are read, so a load that fails midway does not leave the
  // state marked as built.
  if (reading) built = 0;
  if (int code = SaveLoadWord32(rank, cursor, size, mode)) return code;
  int32_t k = static_cast<int32_t>(terms);
  if (int code = SaveLoadInt32(k, cursor, size, mode)) return code;
  terms = static_cast<uint32_t>(k);
  if (int code = SaveLoadOptionalVector(centre, cursor, size, mode, *slot)) return code;
  if (int code = SaveLoadDouble(scale, cursor, size, mode)) return code;
  if (int code = SharedMatrix::SaveLoadOptionalMatrix(W, cursor, size, mode, *slot)) return code;
  if (reading) {
    // A block from a file: W must be the r × k the counts promise.
    if (k < 0 || rank > terms) return kStreamMismatch;
    if (!W.Empty() && (W.Matrix<double>().Rows() != rank || W.Matrix<double>().Cols() != terms)) {
      return kStreamMismatch;
    }
  }
  return kSuccess;
}

template <>
SharedMatrix WhiteningState<double>::DesignVector(const SharedMatrix& location) const {
  if (empty != 0) return SharedOps::ScalarVector<double>(1.0, *slot);
  // This is the row the basis would have at the location: a basis row is W times a design row, and
  // here the design row is that of the location.
  return SharedOps::MultiplyMatrixVector<double>(W, 0, adapter->DesignRow(location, centre, scale), 1.0);
}

template <>
double WhiteningState<double>::Evaluate(const SharedMatrix& coefficients, const SharedMatrix& location) const {
  if (empty != 0) return coefficients.Vector<double>()[0];
  double r = 0.0;
  MatrixOperationCache::Dot<double>(r, coefficients, DesignVector(location), *slot);
  return r;
}

// The float state gets only Reset from this file, since SaveLoad, DesignVector and Evaluate are
// defined for double alone.
template struct WhiteningState<float>;
template struct WhiteningState<double>;
template int WhitenByEigen<float>(WhiteningState<float>&, const SharedMatrix&, const SharedMatrix&, float);
template int WhitenByEigen<double>(WhiteningState<double>&, const SharedMatrix&, const SharedMatrix&, double);

}  // namespace qe_ns
