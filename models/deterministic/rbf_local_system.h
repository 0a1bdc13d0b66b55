// The dense solve of the radial basis function model's local system.
//
// Gaussian elimination with partial pivoting: the columns are eliminated
// from the last (the constraint row of the constant) to the first, each
// pivot the entry of largest magnitude among the rows not yet used (the
// last such row on a tie, a NaN never the larger), rows whose multiplier is
// exactly 0 are skipped, then back substitution.
//
// The working form holds the transpose: its row k is column k of the
// system, so that a column's pivot search, its multipliers and the update
// of every remaining row run along contiguous memory, four rows to a vector
// (each entry still takes its own operations in the order of one row at a
// time, so the bits are those of the plain row-by-row elimination). The
// model's system is symmetric and is its own transpose.
#pragma once

#include <cstddef>

namespace qe_ns {

// The stride of the working form for n unknowns: n rounded up to a
// multiple of four.
inline size_t RbfSystemStride(int n) { return (static_cast<size_t>(n) + 3) & ~size_t{3}; }

// t: n rows of stride doubles (stride a multiple of four, at least n),
// 32-byte aligned, row k holding column k of the system. rhs: stride
// doubles, multipliers: twice stride doubles, solution: n doubles, all
// 32-byte aligned. t, rhs and multipliers are overwritten; the solution is written
// only when the solve succeeds. False when a pivot is exactly 0 (singular).
bool SolveTransposedRbfSystem(double* t, size_t stride, double* rhs, double* multipliers, double* solution, int n);

// The same solve for a system given by n row pointers of at least n
// doubles each (rowLength): it is copied into the working form. rows and
// rhs are not changed.
bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength);
inline bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n) {
  return SolveRbfSystem(rows, rhs, solution, n, n);
}

}  // namespace qe_ns
