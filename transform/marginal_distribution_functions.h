// The functions behind the marginal distributions of the multi-skew
// fit: the logarithm of the gamma function, the regularised incomplete gamma
// and beta functions and their inverses in x, from Boost.Math.
//
// All use one policy: no exception ever leaves them (domain, pole, overflow
// and evaluation errors return NaN or the limiting value), and doubles are
// not promoted to long double, so every result is a double computation that
// does not depend on the platform's extended precision. Pure functions, safe
// from any thread.
#pragma once

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace qe_ns::marginal_math {

using Policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::denorm_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
    boost::math::policies::indeterminate_result_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_float<false>, boost::math::policies::promote_double<false>>;

// ln |Gamma(x)|.
inline double LogGamma(double x) { return boost::math::lgamma(x, Policy()); }
// P(k, x), the regularised lower incomplete gamma function.
inline double GammaP(double k, double x) { return boost::math::gamma_p(k, x, Policy()); }
// The x with P(k, x) = p.
inline double GammaPInverse(double k, double p) { return boost::math::gamma_p_inv(k, p, Policy()); }
// I_x(a, b), the regularised incomplete beta function.
inline double IBeta(double a, double b, double x) { return boost::math::ibeta(a, b, x, Policy()); }
// 1 - I_x(a, b), without the cancellation of the subtraction.
inline double IBetaComplement(double a, double b, double x) { return boost::math::ibetac(a, b, x, Policy()); }
// The x with I_x(a, b) = p; *complement receives 1 - x, computed without
// cancellation.
inline double IBetaInverse(double a, double b, double p, double* complement) {
  return boost::math::ibeta_inv(a, b, p, complement, Policy());
}
// The x with 1 - I_x(a, b) = q; *complement receives 1 - x.
inline double IBetaComplementInverse(double a, double b, double q, double* complement) {
  return boost::math::ibetac_inv(a, b, q, complement, Policy());
}

}  // namespace qe_ns::marginal_math
