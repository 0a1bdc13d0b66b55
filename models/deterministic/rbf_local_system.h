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

// rows: n row pointers of rowLength (at least n) doubles; rhs: n doubles;
// solution: n doubles written. False when a pivot is exactly 0 (singular;
// solution unwritten). Rows longer than n let the elimination run on whole
// groups of four columns: the entries past column n - 1 are scratch (the
// solution is the same).
bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n, int rowLength);
inline bool SolveRbfSystem(double** rows, double* rhs, double* solution, int n) {
  return SolveRbfSystem(rows, rhs, solution, n, n);
}

}  // namespace qe_ns
