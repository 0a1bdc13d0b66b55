// Closed-form rotation of a 2 x 2 symmetric matrix [[a, b], [b, d]], used by
// the stabilised local polynomial fit. Pure functions, safe from any thread.
#pragma once

namespace qe_ns {

// The cosine c and sine s of the rotation that diagonalises [[a, b], [b, d]],
// computed on the entries scaled by the trace with the off-diagonal term
// clamped to half the trace. (1, 0) when the trace is 0 or the scaled spread
// |2b'| + |a' - d'| is at most FLT_MIN. For a positive trace and no clamping,
// (c, s) is the unit eigenvector of the smaller eigenvalue.
void Symmetric2x2EigenRotation(double* c, double* s, double a, double b, double d);

// The diagonal of R^T M R with R = [[c, s], [-s, c]] and M = [[a, b], [b, d]]:
// out1 = c^2 a - 2 c s b + s^2 d, out2 = s^2 a + 2 c s b + c^2 d.
void RotateSymmetric2x2Diagonal(double* out1, double* out2, double a, double b, double d,
                                double c, double s);

}  // namespace qe_ns
