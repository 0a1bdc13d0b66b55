/*
 * Evaluates the correlation in logarithms and searches t = ln y for the point where it meets a
 * level; a table entry turns its index into nu and rounds that root to float at the very end.
 */
#include "support/matern_reference.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/tools/roots.hpp>
#include <boost/math/tools/toms748_solve.hpp>

namespace qe_test {

namespace {

using ReferencePolicy = boost::math::policies::policy<
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>>;

}  // namespace

long double MaternLogCorrelation(long double nu, long double t) {
  const long double y = std::exp(t);
  // The policy makes overflow and underflow come back as values instead of exceptions, which the
  // two tests below rely on.
  const long double k = boost::math::cyl_bessel_k(nu, y, ReferencePolicy());
  if (std::isinf(k)) return std::numeric_limits<long double>::infinity();
  if (k <= 0) return -std::numeric_limits<long double>::infinity();
  return (1 - nu) * std::log(2.0L) - boost::math::lgamma(nu, ReferencePolicy()) + nu * t +
         std::log(k);
}

long double MaternLogRoot(long double nu, long double level) {
  const long double log_level = std::log(level);
  // Positive left of the root and negative right of it, since the correlation falls with distance.
  // For nu = 0.5 it is e^-y, so level 0.05 gives y = ln 20, about 2.996, and t about 1.097.
  auto f = [&](long double t) { return MaternLogCorrelation(nu, t) - log_level; };
  // ln y of every root of the tables lies well inside [-60, 6].
  std::uintmax_t iterations = 300;
  const auto bracket = boost::math::tools::toms748_solve(
      f, -60.0L, 6.0L, boost::math::tools::eps_tolerance<long double>(64), iterations);
  return (bracket.first + bracket.second) / 2;
}

float MaternTableEntry(int j, long double level) {
  // Index 160 gives nu = 1 and 192 gives e; the cast keeps the division from being an integer one.
  const long double nu = std::exp(static_cast<long double>(j - 160) / 32);
  return static_cast<float>(MaternLogRoot(nu, level));
}

}  // namespace qe_test
