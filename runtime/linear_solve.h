// Gaussian elimination for the small dense systems of the models (kriging and
// cokriging systems, normal equations of polynomial fits).
//
// The first `pivotFrom` rows are eliminated in place without pivoting: that
// block is the positive definite covariance block of a kriging system, and a
// pivot that is not above the threshold there means the model is unusable
// (error 4). The remaining rows use partial pivoting; a largest remaining
// magnitude not above the threshold means a singular system (error 1).
//
// Neither routine throws; both report through the error argument and a null
// result. They keep no state, so any number of threads may solve their own
// systems at once.
#pragma once

#include <cfloat>
#include <cstdint>

namespace qe_ns {

// Error values of the solver (2 is the library's kNotEnoughMemory).
inline constexpr int kLinearSolveSingular = 1;
inline constexpr int kLinearSolveNotPositive = 4;

// The pivot threshold every caller passes: the smallest normal float.
inline constexpr double kLinearSolvePivotThreshold = FLT_MIN;

// Solves the n x n system A x = b, destroying A (its row pointers are permuted
// and its upper part overwritten) and b. Returns a new array of n doubles
// (release with delete[]) and sets *error = 0; or returns null with *error =
// 1 (singular at a pivoted column), 4 (a pivot of the unpivoted block is not
// above the threshold; signed test, so zero and negative pivots fail) or 2 (no
// memory for the result). After errors 1 and 4, A and b are partly
// eliminated. n = 0 returns null with *error = 0. NaN entries pass the pivot
// tests and propagate into the result.
double* LinearSolve(double** a, double* b, uint32_t pivotFrom, uint32_t n, int* error,
                    double threshold);

// The same without touching A and b: works on a copy (an (n + 1) x n row
// matrix holding A and then b). Failure to allocate the copy gives null with
// *error = 2.
double* LinearSolveCopy(const double* const* a, const double* b, uint32_t pivotFrom, uint32_t n,
                        int* error, double threshold);

}  // namespace qe_ns
