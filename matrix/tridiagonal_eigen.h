// The implicit QL/QR iteration of a symmetric tridiagonal matrix with its
// eigenvectors, in single precision, rounding every step as the linear
// algebra library's own iteration does (?steqr with compz 'V'), so that a
// decomposition whose reduction the library made keeps the library's bits.
//
// The fits' decompositions are float matrices of order ≈100, and their
// results steer lattice searches and accept-or-reject draws: a change in a
// last bit changes the fitted models. Most of the library's time goes to
// applying the rotations to the eigenvector matrix one rotation and one
// element at a time; here each rotation runs over its two columns in vector
// registers, element by element the same products and sums.
#pragma once

#include <cstdint>

namespace qe_ns {

// d (n diagonal elements), e (n - 1 off-diagonal elements) of T = Qᵀ A Q and
// the column-major n x n matrix z holding Q (leading dimension ldz). On 0:
// d holds the eigenvalues in ascending order, z the eigenvectors in its
// columns, e is overwritten. 1 when the iteration would rescale a block
// (elements beyond 2^±15 of the safe range), or does not converge within 30
// steps per eigenvalue: d, e and z are then overwritten and the caller
// decomposes again with the library. n ≥ 1.
int32_t TridiagonalEigenWithVectors(uint32_t n, float* d, float* e, float* z, uint32_t ldz);

// The rotations of one step applied to the columns first..first+count-1 of
// the column-major m-row matrix z: for j = 1 … count - 1 (forward) or
// count - 1 … 1 (backward) the pair of columns j, j + 1 (counted from
// first) becomes (c_j·x + s_j·y, c_j·y − s_j·x) for the column pair (x, y);
// a rotation with c = 1 and s = 0 is skipped. Exposed for the tests.
void ApplyColumnRotations(bool forward, uint32_t m, uint32_t count, const float* c, const float* s, float* z,
                          uint32_t ldz);

}  // namespace qe_ns
