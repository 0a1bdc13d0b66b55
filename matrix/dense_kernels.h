// Dense linear algebra kernels on the payloads of matrix values: products,
// the symmetric eigen-decomposition, the positive solve built on it, and Gram
// matrices.
//
// Products and the decomposition of larger matrices are the library's
// (platform/blas.h), run on the row-major blocks in place with leading
// dimension = column count and beta = 0; the decomposition of small finite
// matrices (matrix/small_symmetric_eigen.h) and every other loop are ours. Operands with no elements never reach
// the library: an empty inner size gives zeros, an empty outer size an empty
// result. Sizes beyond the library's 32-bit integers are refused like size
// mismatches. Each kernel sizes its result (which must not be an operand);
// size checks come first, so a refused call leaves the result untouched.
// Storage failures throw BadAllocation. Kernels keep no state and may run on
// any thread, each on its own containers.
#pragma once

#include <cstdint>

#include "matrix/aligned_containers.h"

namespace qe_ns {

// y = alpha · op(A) · x, op(A) = A (trans 0) or Aᵀ (trans 1); y gets op(A)'s
// row count. op(A)'s column count must equal x's length, else
// std::invalid_argument("IntelMKLMult wrong sizes").
template <class T>
void IntelMKLMult(AlignedVector<T>& y, const AlignedMatrix<T>& a, int32_t trans, const AlignedVector<T>& x, T alpha);

// C = alpha · op(A) · op(B), C of op(A) rows × op(B) cols; op(A) cols must
// equal op(B) rows, else "IntelMKLMult wrong sizes". The prediction's double
// product A · Bᵀ is trans_a 0, trans_b 1.
template <class T>
void IntelMKLMultMatrix(AlignedMatrix<T>& c, const AlignedMatrix<T>& a, int32_t trans_a, const AlignedMatrix<T>& b,
                        int32_t trans_b, T alpha);

// Eigenvalues of the packed symmetric S in ascending order into w and the
// unit eigenvector of w[j] into column j of V (n × n); the vectors' signs and
// the basis within a repeated eigenvalue are unspecified. A refusal (no
// convergence, or a NaN in S) throws std::invalid_argument("SVD failed")
// after V and w were sized; the library's memory failures throw BadAllocation.
template <class T>
void SymmetricEigen(AlignedMatrix<T>& v, AlignedVector<T>& w, const PackedSymmetricMatrix<T>& s);

// SymmetricEigen of s[i] into v[i], w[i] for every i < count, the same bits;
// the engine's own decompositions among them run side by side. A refusal
// throws as SymmetricEigen does, after every decomposition was made.
void SymmetricEigenMany(uint32_t count, AlignedMatrix<double>* const* v, AlignedVector<double>* const* w,
                        const PackedSymmetricMatrix<double>* const* s);

// x = S⁻¹ b through the eigen-decomposition, when S is positive definite with
// λmax < λmin · limit: ok = 1. Otherwise ok = 0 and x is left untouched. A
// NaN eigenvalue or pivot passes the tests and reaches x. b of length 0, or
// S of another order, throws std::invalid_argument("wrong size").
template <class T>
void SolveSymmetricPositive(AlignedVector<T>& x, uint8_t& ok, const PackedSymmetricMatrix<T>& s,
                            const AlignedVector<T>& b, T limit);

// G of order X.rows: G(i, j) = Σₖ X[i][k] · X[j][k], summed from 0 over k in
// ascending order.
template <class T>
void RowGramMatrix(PackedSymmetricMatrix<T>& g, const AlignedMatrix<T>& x);

// G = XᵀX of order X.cols, accumulated row by row of X (for each row r, for
// j, for k ≤ j: G(j, k) += X[r][k] · X[r][j]).
template <class T>
void GramMatrix(PackedSymmetricMatrix<T>& g, const AlignedMatrix<T>& x);

}  // namespace qe_ns
