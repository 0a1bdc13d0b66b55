// The distance scales of the two Bessel kinds of CovarianceModel, so that
// their correlations reach their landmarks at the scaled distance 1. Pure,
// safe from any thread.
#pragma once

namespace qe_ns {

// The K-Bessel kind: the distance at which the Matern correlation of order nu
// falls to 0.05, by quadratic interpolation of the tabulated logarithms
// (single precision, widened). NaN for a shape outside the table (see
// CovarianceModel::IsAllParametersDefined).
double KBesselScaleFactor(double shape);

// The J-Bessel kind: an approximation of the second positive zero of J_nu
// (2 pi for nu = 0.5). NaN for a shape that is not positive and finite.
double JBesselScaleFactor(double shape);

}  // namespace qe_ns
