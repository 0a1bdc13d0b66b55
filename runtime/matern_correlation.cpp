#include "runtime/matern_correlation.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "runtime/matern_order_table.h"
#include "runtime/matern_tables.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {

namespace {

constexpr const char* kBesselKFunction = "boost::math::cyl_bessel_k<%1%>(%1%,%1%)";

// K is evaluated in double (not promoted to long double) with overflow
// answered by infinity (or, on some internal paths for tiny y, NaN), so that
// the overflow is reported below, against the range of the twin's own type,
// with one message. K of a positive finite y is positive, so a NaN here can
// only be such an overflow.
using BesselKPolicy =
    boost::math::policies::policy<boost::math::policies::promote_double<false>,
                                  boost::math::policies::overflow_error<boost::math::policies::ignore_error>>;

// The correlation at the already scaled distance y (y >= DBL_MIN): tabulated
// for the order (see matern_order_table.h).
double CorrelationAt(double y, double nu) { return MaternCorrelationAt(y, nu); }

// The single twin: K in double, rounded to float, the rest in float.
float CorrelationAt(float y, float nu) {
  const double k =
      boost::math::cyl_bessel_k(static_cast<double>(nu), static_cast<double>(y), BesselKPolicy());
  if (!(std::fabs(k) <= FLT_MAX)) {
    return boost::math::policies::raise_overflow_error<float>(
        kBesselKFunction, "numeric overflow", boost::math::policies::policy<>());
  }
  if (k <= 0.0) return 0.0f;
  const float kf = static_cast<float>(k);
  const float r = ExpF(((nu * LogF(y) - (nu - 1.0f) * LogF(2.0f)) - boost::math::lgamma(nu)) +
                       LogF(kf));
  return r < 1.0f ? r : 1.0f;
}

template <class T>
bool Unusable(T x, T nu) {
  return std::isnan(x) || !(nu > 0);
}

}  // namespace

double MaternRangeCorrelation(double x, double nu) {
  if (Unusable(x, nu)) return std::numeric_limits<double>::quiet_NaN();
  const double s = MaternScaleFactor(MaternScaleTables::PracticalRange(), static_cast<float>(nu));
  const double y = s * x;
  if (y < DBL_MIN) return 1.0;
  return CorrelationAt(y, nu);
}

float MaternRangeCorrelation(float x, float nu) {
  if (Unusable(x, nu)) return std::numeric_limits<float>::quiet_NaN();
  const float s = MaternScaleFactor(MaternScaleTables::PracticalRange(), nu);
  const float y = s * x;
  if (y < FLT_MIN) return 1.0f;
  return CorrelationAt(y, nu);
}

double MaternScaleCorrelation(double x, double nu) {
  if (Unusable(x, nu)) return std::numeric_limits<double>::quiet_NaN();
  // The test for the value 1 is made on x itself, before scaling.
  if (x < DBL_MIN) return 1.0;
  const double s = MaternScaleFactor(MaternScaleTables::HalfValue(), static_cast<float>(nu));
  return CorrelationAt(s * x, nu);
}

float MaternScaleCorrelation(float x, float nu) {
  if (Unusable(x, nu)) return std::numeric_limits<float>::quiet_NaN();
  if (x < FLT_MIN) return 1.0f;
  const float s = MaternScaleFactor(MaternScaleTables::HalfValue(), nu);
  return CorrelationAt(s * x, nu);
}

}  // namespace qe_ns
