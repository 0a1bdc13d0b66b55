// Tabulated distances of the Matérn (K-Bessel) correlation
//   rho_nu(h) = 2^(1 - nu) / Gamma(nu) * h^nu * K_nu(h),
// and the quadratic interpolation that reads them, so that a range or a scale
// for a given smoothness nu costs two table reads instead of a root search.
//
// Entry j (0..321) belongs to nu_j = exp((j - 160) / 32): even entries are the
// knots at ln nu = k / 16 (k = -80..80), odd entries the midpoints between
// knots. Each holds ln r(nu_j, c), rounded to float, where r(nu, c) is the
// distance at which rho_nu falls to c. The tables are constant data, checked
// in the tests against a Boost.Math evaluation of the definition.
//
// Readers interpolate at u = 16 ln nu. The tables cover exp(-5) <= nu <=
// exp(5); arguments outside are clamped to those ends, and a NaN (or a
// negative nu) gives NaN. Pure functions, safe from any thread.
#pragma once

#include <cstdint>

namespace qe_ns {

inline constexpr int32_t kMaternTableSize = 322;
// The index of nu = 1.
inline constexpr int32_t kMaternTableCentre = 160;

// ln r(nu, 0.05): the practical range.
extern const float MaternPracticalRangeLog[kMaternTableSize];
// ln r(nu, 0.5): the median range (the half-value scale).
extern const float MaternMedianRangeLog[kMaternTableSize];

// The two tables under the names the matrix engine uses.
struct MaternScaleTables {
  static const float* HalfValue() { return MaternMedianRangeLog; }
  static const float* PracticalRange() { return MaternPracticalRangeLog; }
};

// exp of the quadratic through the three entries around u = 16 ln nu of the
// given table, all in single precision:
//   t = LogF(nu) * 16, i = floor(t), f = t - i, w = 1 - f,
//   v = ((2f) w) (2M - (T1 + T0)) + (T0 w + T1 f)
// with T0, M, T1 the entries 160 + 2i, 161 + 2i, 162 + 2i. At nu = 0.5 the
// half-value table gives 0.69314778, the practical-range table 2.9957325.
float MaternScaleFactor(const float* table, float nu);

// r(nu, 0.05) / r(nu, 0.5) from the two tables: ExpF of the practical-range
// quadratic over ExpF of the median-range quadratic, each
//   q = a (1 - f) + c f + 2 f (1 - f) (2b - a - c)
// through the entries a, b, c at 160 + 2i, 161 + 2i, 162 + 2i. nu = 0.5 gives
// 4.3219 (ln 20 / ln 2, the exponential model), nu = 1 gives 3.1806.
float QuadraticTableLookup(float nu);

}  // namespace qe_ns
