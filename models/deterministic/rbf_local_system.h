// The dense solve of the radial basis function model's local system.
//
// Gaussian elimination with partial pivoting over row pointers, so that a
// row exchange swaps two pointers: the columns are eliminated from the last
// (the constraint row of the constant) to the first, each pivot the entry of
// largest magnitude among the rows not yet used, rows whose multiplier is
// exactly 0 are skipped, then back substitution. The matrix and the
// right-hand side are overwritten (and the row pointers permuted).
#pragma once

namespace qe_ns {

// rows: n row pointers of n doubles; rhs: n doubles; solution: n doubles
// written. False when a pivot is exactly 0 (singular; solution unwritten).
bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n);

}  // namespace qe_ns
