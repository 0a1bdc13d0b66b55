#include "models/deterministic/kernel_plane_integrals.h"

#include <cmath>
#include <numbers>

namespace qe_ns {
namespace {

// T(s) = 1 - 10 s^3 + 15 s^4 - 6 s^5, ascending powers.
constexpr double kTaper[6] = {1.0, 0.0, 0.0, -10.0, 15.0, -6.0};

double NormalCdf(double x) { return (1.0 + std::erf(x / std::numbers::sqrt2)) / 2.0; }

}  // namespace

void ComposeTaperPolynomial(double* out, const double* p, double alpha, double beta) {
  // out holds a polynomial of growing degree; each step multiplies it by
  // (alpha u + beta) and adds the next coefficient to its constant term.
  double poly[6] = {p[5], 0.0, 0.0, 0.0, 0.0, 0.0};
  for (int step = 1; step <= 5; ++step) {
    double next[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < step; ++k) {
      next[k] += poly[k] * beta;
      next[k + 1] += poly[k] * alpha;
    }
    next[0] += p[5 - step];
    for (int k = 0; k < 6; ++k) poly[k] = next[k];
  }
  for (int k = 0; k < 6; ++k) out[k] = poly[k];
}

double TruncatedGaussianMomentSum(int n, const double* c, double a, double b) {
  constexpr double kSqrtTwoPi = 2.5066282746310007;
  const double m0 = kSqrtTwoPi * (NormalCdf(b) - NormalCdf(a));
  if (n < 1) return c[0] * m0;
  const double ea = std::exp(-a * a / 2.0);
  const double eb = std::exp(-b * b / 2.0);
  // M_k = (k - 1) M_(k-2) + a^(k-1) e^(-a^2/2) - b^(k-1) e^(-b^2/2), upwards
  // with M_(-1) = 0, keeping the last two moments.
  double sum = c[0] * m0;
  double before = 0.0;  // M_(k-2)
  double last = m0;     // M_(k-1)
  double apow = 1.0, bpow = 1.0;  // a^(k-1), b^(k-1)
  for (int k = 1; k <= n; ++k) {
    const double mk = static_cast<double>(k - 1) * before + apow * ea - bpow * eb;
    sum += c[k] * mk;
    before = last;
    last = mk;
    apow *= a;
    bpow *= b;
  }
  return sum;
}

double TaperedExponentialIntegral(double h, double lo, double hi) {
  const double A = lo / h, B = hi / h;
  const double eA = std::exp(-A), eB = std::exp(-B);
  const double core = 1.0 - (1.0 + A) * eA;
  double band = 0.0;
  if (hi - lo > 0.0) {
    double c[6];
    ComposeTaperPolynomial(c, kTaper, h / (hi - lo), -lo / (hi - lo));
    // J_m: the integral of u^m e^-u from A to B.
    double j = eA - eB;
    double apow = 1.0, bpow = 1.0;
    for (int m = 1; m <= 6; ++m) {
      apow *= A;
      bpow *= B;
      j = apow * eA - bpow * eB + static_cast<double>(m) * j;
      band += c[m - 1] * j;
    }
  }
  return 2.0 * std::numbers::pi * h * h * (core + band);
}

double TaperedGaussianIntegral(double h, double lo, double hi) {
  const double s = h / std::numbers::sqrt2;
  const double A = lo / s, B = hi / s;
  const double core = 1.0 - std::exp(-A * A / 2.0);
  double band = 0.0;
  if (hi - lo > 0.0) {
    double c[6];
    ComposeTaperPolynomial(c, kTaper, s / (hi - lo), -lo / (hi - lo));
    // The leading 0 shifts every power by one for the area element r dr.
    const double shifted[7] = {0.0, c[0], c[1], c[2], c[3], c[4], c[5]};
    band = TruncatedGaussianMomentSum(6, shifted, A, B);
  }
  return 2.0 * std::numbers::pi * s * s * (core + band);
}

}  // namespace qe_ns
