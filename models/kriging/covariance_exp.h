// exp for the correlation functions, without the two calls the C library
// makes for each value (its error-reporting wrapper, then the body chosen for
// the processor).
//
// Where the C library (glibc on x86-64) runs its body built for AVX2 and
// fused multiply-add, CovarianceExp follows that body operation for
// operation: x = (k + r / ln 2) ln 2 / 128 with k to the nearest integer,
// 2^(k / 128) from a table of 128 values, each a rounded double times one
// plus its rounded relative tail, and e^r - 1 by a polynomial of degree 5,
// with the same constants, the same order and the same fused operations. So
// each value is the C library's bit for bit (the tests compare them).
// Arguments outside the body's main range (|x| below 2^-54 or from 512 on,
// NaN, infinities) and other processors or libraries take std::exp itself.
//
// CovarianceExps evaluates many arguments at once, four to a vector of the
// processor where the body is the fused one: each lane does exactly the
// operations of one value, so the values are CovarianceExp's bit for bit.
#pragma once

#include <cstdint>

namespace qe_ns {

double CovarianceExp(double x);

// out[p] = CovarianceExp(factor * x[p]) for p < count, the product rounded
// as a double first; out may be x.
void CovarianceExps(const double* x, uint32_t count, double factor, double* out);

// Whether the fused body and the vector paths of the covariance evaluation
// run (the processor's gate, unless a test turned them off).
bool CovarianceLanesOn();

// For the tests of the portable paths: false takes std::exp and the scalar
// loops everywhere, true gives the choice back to the processor's gate.
// Not to be called while other threads evaluate covariances.
void SetCovarianceLanesForTesting(bool allowed);

}  // namespace qe_ns
