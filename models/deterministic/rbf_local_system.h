// The dense solve of the radial basis function model's local system.
//
// Gaussian elimination with partial pivoting: the columns are eliminated
// from the last (the constraint row of the constant) to the first, each
// pivot the entry of largest magnitude among the rows not yet used (the
// last such row on a tie, a NaN never the larger), rows whose multiplier is
// exactly 0 are skipped, then back substitution.
//
// The working form holds the transpose: its row k is column k of the
// system, so that a column's pivot search, its multipliers and the updates
// of the remaining rows run along contiguous memory, four rows to a vector
// (each entry still takes its own operations in the order of one row at a
// time, so the bits are those of the plain row-by-row elimination). The
// model's system is symmetric and is its own transpose.
#pragma once

#include <cstddef>

namespace qe_ns {

// The stride of the working form for n unknowns: n rounded up to a
// multiple of four.
inline size_t RbfSystemStride(int n) { return (static_cast<size_t>(n) + 3) & ~size_t{3}; }

// t: n rows of stride doubles (stride a multiple of four, at least n), row
// k holding column k of the system; the entries past n - 1 are read but
// change nothing. rhs: stride doubles; multipliers: twice stride doubles
// of scratch; t, rhs and multipliers 32-byte aligned and overwritten.
// solution: n doubles, written only when the solve succeeds. False when a
// pivot is exactly 0 (singular).
bool SolveTransposedRbfSystem(double* t, size_t stride, double* rhs, double* multipliers, double* solution, int n);

// The same solve for a system given by n row pointers of rowLength (at
// least n) doubles each, of which the first n are read: it is copied into a
// working form of stride RbfSystemStride(rowLength). rows and rhs are not
// changed.
bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength);
inline bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n) {
  return SolveRbfSystem(rows, rhs, solution, n, n);
}

}  // namespace qe_ns
