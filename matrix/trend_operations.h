// Trend design rows and the tangent-plane projections of the engine.
//
// A linear trend row of a point x (d coordinates), centre c and scale s is
// 1, then l_j = (x[j] - c[j]) s; a quadratic row continues with l_j l_i for
// i = 0..d-1 and, inside each i, j = 0..i. The matrix forms write one row
// per input row. c is read for its first d values only; nothing is checked.
// Memoised per slot with the key (x or X, c, s's bits); the wrappers use the
// first operand's slot.
//
// The projections map points on a sphere-like surface around a reference:
// the float one removes each point's component along the unit direction of
// (r0, r1, zs r2); the double one maps each offset from r to the tangent
// plane by a Householder reflection, keeping its length. Both return false,
// without touching the output, when the direction's squared length is below
// the smallest normal number of their precision.
#pragma once

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// 2 columns, one row per point of P (r × 3).
bool ProjectToTangentPlane(AlignedMatrix<double>& out, const AlignedMatrix<double>& p, const AlignedVector<double>& r,
                           double z_scale);

namespace MatrixOperationCache {

template <class T>
void LinearTrendRow(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot);
template <class T>
void LinearTrendRows(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot);
template <class T>
void QuadraticTrendRow(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot);
template <class T>
void QuadraticTrendRows(SharedMatrix& out, const SharedMatrix& x, const SharedMatrix& c, T s, ContextSlot& slot);
// The float projection (3 columns); the flag is stored beside the matrix,
// which stays empty when the flag is false.
bool ProjectToTangentPlane(SharedMatrix& out, const SharedMatrix& p, const SharedMatrix& r, float z_scale,
                           ContextSlot& slot);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix LinearTrendRow(const SharedMatrix& x, const SharedMatrix& c, T s);
template <class T>
SharedMatrix LinearTrendRows(const SharedMatrix& x, const SharedMatrix& c, T s);
template <class T>
SharedMatrix QuadraticTrendRow(const SharedMatrix& x, const SharedMatrix& c, T s);
template <class T>
SharedMatrix QuadraticTrendRows(const SharedMatrix& x, const SharedMatrix& c, T s);
// Squared distances from the point to every row of M, uncached: a new node
// in M's slot; "Wrong sizes" when the lengths differ.
template <class T>
SharedMatrix SquaredDistancesDirect(const SharedMatrix& m, const SharedMatrix& point);

}  // namespace SharedOps
}  // namespace qe_ns
