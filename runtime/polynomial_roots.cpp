#include "qeengine/polynomial_roots.h"

#include <cmath>

#include "runtime/result_codes.h"

namespace {

// Complex arithmetic written out, so that every rounding is the same on every
// build (no library complex division or square root).
struct Complex {
  double re;
  double im;
};

inline Complex Add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex Sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex Mul(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.im * b.re + a.re * b.im};
}
inline Complex Scale(double s, Complex a) { return {s * a.re, s * a.im}; }

// Division by Smith's method (no overflow of the intermediate |b|^2).
inline Complex Div(Complex a, Complex b) {
  if (std::fabs(b.re) >= std::fabs(b.im)) {
    const double r = b.im / b.re;
    const double den = b.re + r * b.im;
    return {(a.re + r * a.im) / den, (a.im - r * a.re) / den};
  }
  const double r = b.re / b.im;
  const double den = b.im + r * b.re;
  return {(a.re * r + a.im) / den, (a.im * r - a.re) / den};
}

// |z| without overflow: max * sqrt(1 + (min / max)^2).
inline double Abs(Complex z) {
  const double x = std::fabs(z.re);
  const double y = std::fabs(z.im);
  if (x == 0.0) return y;
  if (y == 0.0) return x;
  if (x > y) {
    const double t = y / x;
    return x * std::sqrt(1.0 + t * t);
  }
  const double t = x / y;
  return y * std::sqrt(1.0 + t * t);
}

// The principal square root (non-negative real part).
inline Complex Sqrt(Complex z) {
  if (z.re == 0.0 && z.im == 0.0) return {0.0, 0.0};
  const double x = std::fabs(z.re);
  const double y = std::fabs(z.im);
  double w;
  if (x >= y) {
    const double r = y / x;
    w = std::sqrt(x) * std::sqrt(0.5 * (1.0 + std::sqrt(1.0 + r * r)));
  } else {
    const double r = x / y;
    w = std::sqrt(y) * std::sqrt(0.5 * (r + std::sqrt(1.0 + r * r)));
  }
  if (z.re >= 0.0) return {w, z.im / (2.0 * w)};
  const double im = z.im >= 0.0 ? w : -w;
  return {y / (2.0 * w), im};
}

constexpr int kMaxIterations = 100;
constexpr double kRootEps = 2e-6;

// Improves the root estimate x of the polynomial c of degree m. 0 when x is a
// root to rounding accuracy or stops improving; 1 after kMaxIterations steps.
int LaguerreStep(const Complex* c, unsigned int m, Complex* x, double eps, bool polish) {
  const double md = static_cast<double>(m);
  double dxold = Abs(*x);
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    // P(x), P'(x) and P''(x) / 2 by Horner, with the bound of the rounding
    // error of P(x).
    Complex b = c[m];
    double err = Abs(b);
    Complex d{0.0, 0.0};
    Complex f{0.0, 0.0};
    const double abx = Abs(*x);
    for (unsigned int k = m; k-- > 0;) {
      f = Add(Mul(*x, f), d);
      d = Add(Mul(*x, d), b);
      b = Add(Mul(*x, b), c[k]);
      err = Abs(b) + abx * err;
    }
    err *= 6e-8;
    if (Abs(b) <= err) return 0;

    const Complex g = Div(d, b);
    const Complex g2 = Mul(g, g);
    const Complex h = Sub(g2, Scale(2.0, Div(f, b)));
    const Complex sq = Sqrt(Scale(md - 1.0, Sub(Scale(md, h), g2)));
    Complex gp = Add(g, sq);
    const Complex gm = Sub(g, sq);
    if (Abs(gp) < Abs(gm)) gp = gm;
    Complex dx;
    if (Abs(gp) > 0.0) {
      dx = Div(Complex{md, 0.0}, gp);
    } else {
      // P'(x) = P''(x) = 0 at a non-root (x^3 - 1 or x^4 + 2 from 0): the
      // Laguerre step is 0 / 0. Step away by a point on a circle of radius
      // 1 + |x| that turns with the iteration, so that the next step is
      // defined.
      dx = Scale(1.0 + abx, Complex{std::cos(static_cast<double>(iteration)),
                                    std::sin(static_cast<double>(iteration))});
    }
    const Complex x1 = Sub(*x, dx);
    if (x1.re == x->re && x1.im == x->im) return 0;
    *x = x1;
    const double cdx = Abs(dx);
    if (iteration > 6 && cdx >= dxold) return 0;
    dxold = cdx;
    if (!polish && cdx <= eps * Abs(*x)) return 0;
  }
  return 1;
}

}  // namespace

int find_polynomial_roots(const ZComplex* a, unsigned int m, ZComplex* roots, bool polish) {
  if (m > kMaxPolynomialDegree) return qe_ns::kUnusableInput;
  if (m == 0) return qe_ns::kSuccess;
  if (a == nullptr || roots == nullptr) return qe_ns::kUnusableInput;
  const ZComplex leading = a[m];
  if (!std::isfinite(leading.re) || !std::isfinite(leading.im) ||
      (leading.re == 0.0 && leading.im == 0.0)) {
    return qe_ns::kUnusableInput;
  }

  Complex w[kMaxPolynomialDegree + 1];
  Complex full[kMaxPolynomialDegree + 1];
  for (unsigned int j = 0; j <= m; ++j) w[j] = full[j] = Complex{a[j].re, a[j].im};

  for (unsigned int j = m; j >= 1; --j) {
    Complex x{0.0, 0.0};
    const int code = LaguerreStep(w, j, &x, kRootEps, false);
    if (code != 0) return code;
    if (std::fabs(x.im) <= 2.0 * kRootEps * std::fabs(x.re)) x.im = 0.0;
    roots[j - 1] = ZComplex{x.re, x.im};
    // Deflate by (z - x): synthetic division from the leading coefficient.
    Complex b = w[j];
    for (unsigned int k = j; k-- > 0;) {
      const Complex c = w[k];
      w[k] = b;
      b = Add(Mul(x, b), c);
    }
  }

  if (polish) {
    for (unsigned int j = 0; j < m; ++j) {
      Complex x{roots[j].re, roots[j].im};
      const int code = LaguerreStep(full, m, &x, kRootEps, true);
      roots[j] = ZComplex{x.re, x.im};
      if (code != 0) return code;
    }
  }
  return qe_ns::kSuccess;
}
