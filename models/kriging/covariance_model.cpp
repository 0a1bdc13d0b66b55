#include "qeengine/covariance_model.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "models/kriging/bessel_scale.h"
#include "models/kriging/covariance_exp.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/matern_order_table.h"
#include "runtime/matern_tables.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2 / pi as the bounded kinds use it.
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kTwoPi = 6.283185307179586;

// Overflow is answered by infinity inside Boost so that it is reported here,
// against the range of double, with one message.
using IgnoreOverflow = boost::math::policies::policy<
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>>;

[[noreturn]] void RaiseOverflow(const char* function) {
  boost::math::policies::raise_overflow_error<double>(function, "numeric overflow",
                                                      boost::math::policies::policy<>());
  throw std::overflow_error("numeric overflow");  // not reached: the default policy throws
}

// The table position u = 16 ln(nu) in single precision; the table holds the
// cells -80 <= floor(u) <= 79, so u must lie in [-80, 80). False otherwise
// (and for NaN or non-positive nu), before any conversion to an integer.
bool KBesselCell(double shape, int32_t* cell, float* t) {
  if (!(shape > 0.0) || !(shape <= static_cast<double>(FLT_MAX))) return false;
  const float u = 16.0f * LogF(static_cast<float>(shape));
  if (!(u >= -80.0f && u < 80.0f)) return false;
  const float i = std::floor(u);
  *cell = static_cast<int32_t>(i);
  *t = u - i;
  return true;
}

// KBesselScaleFactor of the last shape this thread evaluated: kriging asks
// for the same shape for every pair of data.
double ScaleFactorOf(double nu) {
  thread_local double lastShape = kNaN;
  thread_local double lastFactor = kNaN;
  if (std::memcmp(&nu, &lastShape, sizeof nu) != 0) {
    lastFactor = KBesselScaleFactor(nu);
    lastShape = nu;
  }
  return lastFactor;
}

double KBesselCorrelation(double h, double nu) {
  if (std::isnan(h)) return kNaN;
  const double a = ScaleFactorOf(nu);
  if (std::isnan(a)) return kNaN;
  const double x = a * h;
  if (x < DBL_MIN) return 1.0;
  // x^nu K_nu(x) / (2^(nu - 1) Gamma(nu)): tabulated for the shape, the
  // definition where the table ends; an overflow of K_nu reaches the caller.
  return MaternCorrelationAt(x, nu);
}

// KBesselCorrelation over a set of scaled lengths: the scale factor and the
// table of the shape looked up once, and the exps of the tabled values taken
// together, a chunk at a time (CovarianceExps gives std::exp's bits). Each
// value is KBesselCorrelation's; out may be h.
void KBesselCorrelations(const double* h, uint32_t count, double nu, double* out) {
  if (count == 0) return;
  const double a = ScaleFactorOf(nu);
  const MaternOrderTable* table = std::isnan(a) ? nullptr : MaternOrderTableFor(nu);
  constexpr uint32_t kChunk = 32;
  double arguments[kChunk];
  uint32_t at[kChunk];
  for (uint32_t start = 0; start < count; start += kChunk) {
    const uint32_t end = count - start < kChunk ? count : start + kChunk;
    uint32_t tabled = 0;
    for (uint32_t p = start; p < end; ++p) {
      const double hp = h[p];
      if (std::isnan(hp) || std::isnan(a)) {
        out[p] = kNaN;
        continue;
      }
      const double x = a * hp;
      if (x < DBL_MIN) {
        out[p] = 1.0;
      } else if (table != nullptr && table->Covers(x)) {
        arguments[tabled] = table->ExpArgument(x);
        at[tabled++] = p;
      } else {
        out[p] = MaternCorrelationDefinition(x, nu);
      }
    }
    CovarianceExps(arguments, tabled, 1.0, arguments);
    for (uint32_t k = 0; k < tabled; ++k) out[at[k]] = arguments[k] < 1.0 ? arguments[k] : 1.0;
  }
}

double JBesselCorrelation(double h, double nu) {
  if (std::isnan(h)) return kNaN;
  const double a = JBesselScaleFactor(nu);
  if (std::isnan(a)) return kNaN;
  const double x = a * h;
  if (x < DBL_MIN) return 1.0;
  double j = boost::math::cyl_bessel_j(nu, x, IgnoreOverflow());
  if (!std::isfinite(j)) j = 0.0;
  if (x < 1.0 && std::fabs(j) < DBL_MIN) return 1.0;
  const double g = boost::math::lgamma(nu + 1.0, IgnoreOverflow());
  if (!(std::fabs(g) <= DBL_MAX)) RaiseOverflow("boost::math::lgamma<%1%>(%1%)");
  // Gamma(nu + 1) (2 / x)^nu J_nu(x).
  const double r = std::exp(nu * (std::log(2.0) - std::log(x)) + g) * j;
  return r < 1.0 ? r : 1.0;
}

}  // namespace

double KBesselScaleFactor(double shape) {
  int32_t i = 0;
  float t = 0.0f;
  if (!KBesselCell(shape, &i, &t)) return kNaN;
  const float* table = MaternPracticalRangeLog + kMaternTableCentre;
  const float a = table[2 * i];
  const float b = table[2 * i + 1];
  const float c = table[2 * i + 2];
  const float w = 1.0f - t;
  // 2t(1 - t)(2B - (A + C)) + A(1 - t) + C t, left to right in single
  // precision: the quadratic through the entries at t = 0, 0.5 and 1.
  const float q = 2.0f * t * w * (2.0f * b - (a + c)) + a * w + c * t;
  return static_cast<double>(ExpF(q));
}

double JBesselScaleFactor(double shape) {
  if (!(shape > 0.0) || !std::isfinite(shape)) return kNaN;
  const double nu = shape;
  const double l = std::log(nu);
  const double n = ((0.02567526 * nu + 0.620339201) * nu + 3.595908737) * nu + 5.518256553 +
                   (0.009668287 - 6.1663e-05 * l) * l;
  const double d = ((1.51275e-05 * nu + 0.023089203) * nu + 0.368109715) * nu + 1.0 + 0.001870161 * l;
  return n / d;
}

CovarianceModel::CovarianceModel() : kind(Nugget), shape(kNaN), power(kNaN) {}

CovarianceModel::CovarianceModel(const CovarianceModel& other) = default;

CovarianceModel& CovarianceModel::operator=(const CovarianceModel& other) = default;

CovarianceModel::~CovarianceModel() = default;

bool CovarianceModel::IsAllParametersDefined() const {
  switch (kind) {
    case KBessel: {
      int32_t i = 0;
      float t = 0.0f;
      return KBesselCell(shape, &i, &t);
    }
    case JBessel:
      return std::isfinite(shape) && shape > 0.0;
    case Stable:
      return std::isfinite(power);
    default:
      return true;
  }
}

bool CovarianceModel::IsPieceWisePolynomialRepresentation() const {
  return kind == Spherical || kind == Pentaspherical;
}

unsigned CovarianceModel::GetnPieceWisePolynomials() const {
  return IsPieceWisePolynomialRepresentation() ? 1u : 0u;
}

void CovarianceModel::QueryPieceWisePolynomials(double* breaks, unsigned* counts, double* coefficients) const {
  breaks[0] = 1.0;
  if (kind == Spherical) {
    counts[0] = 4;
    const double c[4] = {1.0, -1.5, 0.0, 0.5};
    for (int k = 0; k < 4; ++k) coefficients[k] = c[k];
  } else if (kind == Pentaspherical) {
    counts[0] = 6;
    const double c[6] = {1.0, -1.875, 0.0, 1.25, 0.0, -0.375};
    for (int k = 0; k < 6; ++k) coefficients[k] = c[k];
  }
}

void CovarianceModel::AddState(StreamSaverKeeper* keeper) const {
  keeper->AddTag("CovarianceModel");
  keeper->AddByte(2);
  keeper->AddInt32(static_cast<uint32_t>(kind));
  keeper->AddDouble(shape);
  keeper->AddDouble(power);
}

double CovarianceModel::CalcCovarianceModel(double h) const {
  // The most used kind before the table of kinds, whose cases with calls
  // set up a stack frame first.
  if (kind == Exponential) return CovarianceExp(-3.0 * h);
  switch (kind) {
    case Nugget:
      return 0.0;
    case Circular:
      if (h < 1.0) return 1.0 - kTwoOverPi * (h * std::sqrt(1.0 - h * h) + std::asin(h));
      return 0.0;
    case Spherical:
      if (h < 1.0) return 1.0 - (1.5 - 0.5 * h * h) * h;
      return 0.0;
    case Tetraspherical:
      if (h < 1.0) {
        const double q = 1.0 - h * h;
        return 1.0 - kTwoOverPi * (h * std::sqrt(q) * (1.0 + (2.0 / 3.0) * q) + std::asin(h));
      }
      return 0.0;
    case Pentaspherical:
      if (h < 1.0) {
        const double h2 = h * h;
        return 1.0 - ((0.375 * h2 - 1.25) * h2 + 1.875) * h;
      }
      return 0.0;
    case Exponential:
      return CovarianceExp(-3.0 * h);
    case Gaussian:
      return CovarianceExp(-3.0 * (h * h));
    case RationalQuadratic:
      return 1.0 / (1.0 + 19.0 * (h * h));
    case HoleEffect: {
      if (h == 0.0) return 1.0;
      const double t = kTwoPi * h;
      return std::sin(t) / t;
    }
    case KBessel:
      return KBesselCorrelation(h, shape);
    case JBessel:
      return JBesselCorrelation(h, shape);
    case Stable:
      return CovarianceExp(-3.0 * std::pow(h, power));
    default:
      return 0.0;
  }
}

void CovarianceModel::CalcCovarianceModels(const double* h, uint32_t count, double* out) const {
  // exp(-3 t) of t = h, h^2 or h^power, the product by -3 taken in the exp.
  switch (kind) {
    case Exponential:
      CovarianceExps(h, count, -3.0, out);
      return;
    case Gaussian:
      for (uint32_t p = 0; p < count; ++p) out[p] = h[p] * h[p];
      break;
    case Stable:
      for (uint32_t p = 0; p < count; ++p) out[p] = std::pow(h[p], power);
      break;
    case KBessel:
      KBesselCorrelations(h, count, shape, out);
      return;
    default:
      for (uint32_t p = 0; p < count; ++p) out[p] = CalcCovarianceModel(h[p]);
      return;
  }
  CovarianceExps(out, count, -3.0, out);
}

CovarianceModelComponent::CovarianceModelComponent()
    : range(kNaN), inverseRange(kNaN), azimuth(kNaN), metric{kNaN, kNaN, kNaN, kNaN} {}

CovarianceModelComponent::CovarianceModelComponent(const CovarianceModelComponent& other) = default;

CovarianceModelComponent& CovarianceModelComponent::operator=(const CovarianceModelComponent& other) = default;

CovarianceModelComponent::~CovarianceModelComponent() = default;

void CovarianceModelComponent::Correlations(const double* lags, const double* w, uint32_t count,
                                            NuggetOptionEnum option, double* out) const {
  for (uint32_t p = 0; p < count; ++p) out[p] = Correlation(lags + 2 * static_cast<size_t>(p), option, w[p]);
}

void ComputeAnisotropyMetric(double major, double minor, double azimuthDegrees, double* metric) {
  if (!std::isfinite(major) || !std::isfinite(minor) || !std::isfinite(azimuthDegrees)) {
    for (int k = 0; k < 4; ++k) metric[k] = kNaN;
    return;
  }
  double phi = 90.0 - azimuthDegrees;
  if (phi < 0.0) phi += 360.0;
  phi *= 0.017453292519943295;
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  const double a2 = major * major;
  const double b2 = minor * minor;
  const double qxx = c * c / a2 + s * s / b2;
  const double qxy = c * s * (1.0 / a2 - 1.0 / b2);
  const double qyy = s * s / a2 + c * c / b2;
  metric[0] = qxx;
  metric[1] = qxy;
  metric[2] = qxy;
  metric[3] = qyy;
}

}  // namespace qe_ns
