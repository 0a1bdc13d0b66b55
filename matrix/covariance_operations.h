// Squared distances and the six covariance-model families of the engine,
// applied element by element to lags, memoised per context slot.
//
// Families (x a lag element; a the range, p the power exponent, nu the
// Matérn smoothness):
//  - Linear on distances: -x (the sign bit flipped, so 0 gives -0);
//  - Power on squared distances: -x^(p/2), with square roots for p = 1, 0.5
//    and 1.5 and pow otherwise;
//  - ThinPlate on squared distances: ln(x) (0.5 x), +0 at x = 0;
//  - Exponential on distances: exp(x (-3 / a));
//  - MaternRange on distances: closed forms for nu = 0.5, 1.5, 2.5, 3.5
//    (value 0.05 at x = a), else MaternRangeCorrelation(x / a, nu);
//  - MaternScale: the same with the half-value factors (0.5 at x = a) and
//    MaternScaleCorrelation.
// Each family has six forms: on a double lag vector (Model), weighted
// (ModelWeighted: r_i w_i), on a packed float or double lag matrix
// (ModelSymmetric) and weighted (ModelSymmetricWeighted: (w_j w_i) R_ij).
// Float forms compute in single precision, exp/ln/pow/sqrt as the double
// function of the widened value rounded once, constants rounded to float.
//
// Keys: lag, the parameters' bits in the order (p) or (a) or (a, nu), then
// weights; entries leave with either operand. Failures (nothing stored):
// "Wrong sizes" for a point whose length is not the coordinates' column
// count; "MultiplyMatrix wrong sizes" for weights of the wrong length; the
// overflow error of the Bessel function from the general Matérn branches.
#pragma once

#include "matrix/aligned_containers.h"
#include "matrix/context_slot_pool.h"
#include "matrix/shared_matrix.h"

namespace qe_ns {

// The four c_nu of the half-value closed forms at nu = 0.5, 1.5, 2.5, 3.5:
// -MaternScaleFactor(half-value table, nu), computed once at load.
struct MaternScaleClosedFormFactors {
  double c[4];
  static const MaternScaleClosedFormFactors& Instance();
};

// r_i = Σ_k (M[i][k] - q[k])² from 0 in ascending k; "Wrong sizes" when q's
// length is not M's column count (checked before r is touched).
void SquaredDistancesKernel(AlignedVector<double>& r, const AlignedMatrix<double>& m, const AlignedVector<double>& q);

namespace SharedOps {

SharedMatrix SquaredDistances(const SharedMatrix& coordinates, const SharedMatrix& point);
// Packed R[i][j] = Σ_k (X[j][k] - X[i][k])² in T, R[i][i] = +0.
template <class T>
SharedMatrix PairwiseSquaredDistances(const SharedMatrix& coordinates);

#define QE_MODEL_FORMS(Name, ...)                                                             \
  template <class T>                                                                          \
  SharedMatrix Name##Model(const SharedMatrix& lag __VA_OPT__(, ) __VA_ARGS__);               \
  template <class T>                                                                          \
  SharedMatrix Name##ModelWeighted(const SharedMatrix& lag __VA_OPT__(, ) __VA_ARGS__,        \
                                   const SharedMatrix& weights);                              \
  template <class T>                                                                          \
  SharedMatrix Name##ModelSymmetric(const SharedMatrix& lag __VA_OPT__(, ) __VA_ARGS__);      \
  template <class T>                                                                          \
  SharedMatrix Name##ModelSymmetricWeighted(const SharedMatrix& lag __VA_OPT__(, ) __VA_ARGS__, \
                                            const SharedMatrix& weights);
QE_MODEL_FORMS(Linear)
QE_MODEL_FORMS(Power, T p)
QE_MODEL_FORMS(ThinPlate)
QE_MODEL_FORMS(Exponential, T a)
QE_MODEL_FORMS(MaternRange, T a, T nu)
QE_MODEL_FORMS(MaternScale, T a, T nu)
#undef QE_MODEL_FORMS

}  // namespace SharedOps
}  // namespace qe_ns
