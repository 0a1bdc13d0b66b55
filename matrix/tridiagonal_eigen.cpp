#include "matrix/tridiagonal_eigen.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "platform/vector_clones.h"

namespace qe_ns {
namespace {

// The library's machine constants for single precision: the unit roundoff
// 2^-24, the safe minimum 2^-126, and the bounds of its rotation's
// unscaled path.
constexpr float kEps = 5.9604645e-08f;
constexpr float kSafeMin = std::numeric_limits<float>::min();
constexpr float kSafeMax = 1.0f / kSafeMin;
constexpr float kRotationMin = 1.0842022e-19f;  // 2^-63, the root of the safe minimum
constexpr float kRotationMax = 6.5219088e+18f;  // the root of half the safe maximum, rounded

// (c, s, r) with c·f + s·g = r and −s·f + c·g = 0, rounded as the library's
// rotation is (f and g scaled only when a square could leave the normal
// range).
void Rotation(float f, float g, float& c, float& s, float& r) {
  const float f1 = std::fabs(f);
  const float g1 = std::fabs(g);
  if (g == 0.0f) {
    c = 1.0f;
    s = 0.0f;
    r = f;
  } else if (f == 0.0f) {
    c = 0.0f;
    s = std::copysign(1.0f, g);
    r = g1;
  } else if (f1 > kRotationMin && f1 < kRotationMax && g1 > kRotationMin && g1 < kRotationMax) {
    const float d = std::sqrt(f * f + g * g);
    c = f1 / d;
    r = std::copysign(d, f);
    s = g / r;
  } else {
    const float u = std::fmin(kSafeMax, std::fmax(std::fmax(kSafeMin, f1), g1));
    const float fs = f / u;
    const float gs = g / u;
    const float d = std::sqrt(fs * fs + gs * gs);
    c = std::fabs(fs) / d;
    r = std::copysign(d, f);
    s = gs / r;
    r = r * u;
  }
}

// sqrt(x² + 1) without overflow, as the library forms it for finite x.
float LengthWithOne(float x) {
  const float ax = std::fabs(x);
  const float w = ax > 1.0f ? ax : 1.0f;
  const float z = ax > 1.0f ? 1.0f : ax;
  if (z == 0.0f || w > std::numeric_limits<float>::max()) return w;
  const float q = z / w;
  return w * std::sqrt(1.0f + q * q);
}

// The eigen-decomposition of [a b; b c]: rt1 the eigenvalue of larger
// magnitude, (cs1, sn1) its unit eigenvector.
void TwoByTwo(float a, float b, float c, float& rt1, float& rt2, float& cs1, float& sn1) {
  const float sm = a + c;
  const float df = a - c;
  const float adf = std::fabs(df);
  const float tb = b + b;
  const float ab = std::fabs(tb);
  float acmx = c;
  float acmn = a;
  if (std::fabs(a) > std::fabs(c)) {
    acmx = a;
    acmn = c;
  }
  float rt = 0.0f;
  if (adf > ab) {
    const float q = ab / adf;
    rt = adf * std::sqrt(1.0f + q * q);
  } else if (adf < ab) {
    const float q = adf / ab;
    rt = ab * std::sqrt(1.0f + q * q);
  } else {
    rt = ab * 1.41421354f;  // the float nearest √2
  }
  int sgn1 = 1;
  if (sm < 0.0f) {
    rt1 = 0.5f * (sm - rt);
    sgn1 = -1;
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else if (sm > 0.0f) {
    rt1 = 0.5f * (sm + rt);
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else {
    rt1 = 0.5f * rt;
    rt2 = -0.5f * rt;
  }
  int sgn2 = 1;
  float cs = 0.0f;
  if (df >= 0.0f) {
    cs = df + rt;
  } else {
    cs = df - rt;
    sgn2 = -1;
  }
  if (std::fabs(cs) > ab) {
    const float ct = -tb / cs;
    sn1 = 1.0f / std::sqrt(1.0f + ct * ct);
    cs1 = ct * sn1;
  } else if (ab == 0.0f) {
    cs1 = 1.0f;
    sn1 = 0.0f;
  } else {
    const float tn = -cs / tb;
    cs1 = 1.0f / std::sqrt(1.0f + tn * tn);
    sn1 = tn * cs1;
  }
  if (sgn1 == sgn2) {
    const float tn = cs1;
    cs1 = -sn1;
    sn1 = tn;
  }
}

// One rotation on a pair of columns: the library's loop over the rows, each
// element with its own products, which the compiler runs in vector lanes.
QE_AVX2_CLONES void RotatePair(uint32_t m, float c, float s, float* __restrict x, float* __restrict y) {
  for (uint32_t i = 0; i < m; ++i) {
    const float t = y[i];
    y[i] = c * t - s * x[i];
    x[i] = s * t + c * x[i];
  }
}

}  // namespace

void ApplyColumnRotations(bool forward, uint32_t m, uint32_t count, const float* c, const float* s, float* z,
                          uint32_t ldz) {
  if (count < 2) return;
  auto column = [z, ldz](uint32_t j) { return z + size_t{j} * ldz; };
  for (uint32_t k = 0; k + 1 < count; ++k) {
    const uint32_t j = forward ? k : count - 2 - k;
    if (c[j] != 1.0f || s[j] != 0.0f) RotatePair(m, c[j], s[j], column(j), column(j + 1));
  }
}

int32_t TridiagonalEigenWithVectors(uint32_t n, float* dd, float* ee, float* zz, uint32_t ldz) {
  if (n <= 1) return 0;
  // Indices from 1, as in the iteration's usual statement.
  auto D = [dd](uint32_t i) -> float& { return dd[i - 1]; };
  auto E = [ee](uint32_t i) -> float& { return ee[i - 1]; };
  auto Z = [zz, ldz](uint32_t column) { return zz + size_t{column - 1} * ldz; };
  std::vector<float> work(2 * size_t{n});
  float* wc = work.data();      // the cosines, from 1
  float* ws = wc + (n - 1);     // the sines, from 1
  auto C = [wc](uint32_t i) -> float& { return wc[i - 1]; };
  auto S = [ws](uint32_t i) -> float& { return ws[i - 1]; };

  const float eps2 = kEps * kEps;
  const float ssfmax = std::sqrt(kSafeMax) / 3.0f;
  const float ssfmin = std::sqrt(kSafeMin) / eps2;
  const uint32_t maxSteps = n * 30;
  uint32_t steps = 0;
  const uint32_t nm1 = n - 1;
  uint32_t l1 = 1;
  while (l1 <= n) {
    if (l1 > 1) E(l1 - 1) = 0.0f;
    // The block l1..m ends at the first negligible off-diagonal element.
    uint32_t m = n;
    for (uint32_t k = l1; k <= nm1; ++k) {
      const float tst = std::fabs(E(k));
      if (tst == 0.0f) {
        m = k;
        break;
      }
      if (tst <= (std::sqrt(std::fabs(D(k))) * std::sqrt(std::fabs(D(k + 1)))) * kEps) {
        E(k) = 0.0f;
        m = k;
        break;
      }
    }
    uint32_t l = l1;
    uint32_t lend = m;
    l1 = m + 1;
    if (lend == l) continue;

    float anorm = 0.0f;
    for (uint32_t k = l; k <= lend; ++k) {
      const float v = std::fabs(D(k));
      if (anorm < v || std::isnan(v)) anorm = v;
    }
    for (uint32_t k = l; k < lend; ++k) {
      const float v = std::fabs(E(k));
      if (anorm < v || std::isnan(v)) anorm = v;
    }
    if (anorm == 0.0f) continue;
    // A block the library would rescale first is left to the library.
    if (!(anorm <= ssfmax) || anorm < ssfmin) return 1;

    if (std::fabs(D(lend)) < std::fabs(D(l))) std::swap(l, lend);

    if (lend > l) {
      // QL: eigenvalues found from the top of the block.
      while (true) {
        uint32_t mm = lend;
        if (l != lend) {
          for (uint32_t k = l; k <= lend - 1; ++k) {
            const float tst = std::fabs(E(k)) * std::fabs(E(k));
            if (tst <= (eps2 * std::fabs(D(k))) * std::fabs(D(k + 1)) + kSafeMin) {
              mm = k;
              break;
            }
          }
        }
        m = mm;
        if (m < lend) E(m) = 0.0f;
        float p = D(l);
        if (m == l) {
          D(l) = p;
          ++l;
          if (l <= lend) continue;
          break;
        }
        if (m == l + 1) {
          float rt1 = 0.0f;
          float rt2 = 0.0f;
          float c = 0.0f;
          float s = 0.0f;
          TwoByTwo(D(l), E(l), D(l + 1), rt1, rt2, c, s);
          C(l) = c;
          S(l) = s;
          ApplyColumnRotations(false, n, 2, &C(l), &S(l), Z(l), ldz);
          D(l) = rt1;
          D(l + 1) = rt2;
          E(l) = 0.0f;
          l += 2;
          if (l <= lend) continue;
          break;
        }
        if (steps == maxSteps) return 1;
        ++steps;
        float g = (D(l + 1) - p) / (2.0f * E(l));
        float r = LengthWithOne(g);
        g = (D(m) - p) + (E(l) / (g + std::copysign(r, g)));
        float s = 1.0f;
        float c = 1.0f;
        p = 0.0f;
        for (uint32_t i = m - 1; i + 1 > l; --i) {
          const float f = s * E(i);
          const float b = c * E(i);
          Rotation(g, f, c, s, r);
          if (i != m - 1) E(i + 1) = r;
          g = D(i + 1) - p;
          r = (D(i) - g) * s + (2.0f * c) * b;
          p = s * r;
          D(i + 1) = g + p;
          g = c * r - b;
          C(i) = c;
          S(i) = -s;
          if (i == l) break;
        }
        ApplyColumnRotations(false, n, m - l + 1, &C(l), &S(l), Z(l), ldz);
        D(l) = D(l) - p;
        E(l) = g;
      }
    } else {
      // QR: eigenvalues found from the bottom of the block.
      while (true) {
        uint32_t mm = lend;
        if (l != lend) {
          for (uint32_t k = l; k >= lend + 1; --k) {
            const float tst = std::fabs(E(k - 1)) * std::fabs(E(k - 1));
            if (tst <= (eps2 * std::fabs(D(k))) * std::fabs(D(k - 1)) + kSafeMin) {
              mm = k;
              break;
            }
          }
        }
        m = mm;
        if (m > lend) E(m - 1) = 0.0f;
        float p = D(l);
        if (m == l) {
          D(l) = p;
          if (l == lend) break;
          --l;
          continue;
        }
        if (m + 1 == l) {
          float rt1 = 0.0f;
          float rt2 = 0.0f;
          float c = 0.0f;
          float s = 0.0f;
          TwoByTwo(D(l - 1), E(l - 1), D(l), rt1, rt2, c, s);
          C(m) = c;
          S(m) = s;
          ApplyColumnRotations(true, n, 2, &C(m), &S(m), Z(l - 1), ldz);
          D(l - 1) = rt1;
          D(l) = rt2;
          E(l - 1) = 0.0f;
          if (l < lend + 2) break;
          l -= 2;
          continue;
        }
        if (steps == maxSteps) return 1;
        ++steps;
        float g = (D(l - 1) - p) / (2.0f * E(l - 1));
        float r = LengthWithOne(g);
        g = (D(m) - p) + (E(l - 1) / (g + std::copysign(r, g)));
        float s = 1.0f;
        float c = 1.0f;
        p = 0.0f;
        for (uint32_t i = m; i <= l - 1; ++i) {
          const float f = s * E(i);
          const float b = c * E(i);
          Rotation(g, f, c, s, r);
          if (i != m) E(i - 1) = r;
          g = D(i) - p;
          r = (D(i + 1) - g) * s + (2.0f * c) * b;
          p = s * r;
          D(i) = g + p;
          g = c * r - b;
          C(i) = c;
          S(i) = s;
        }
        ApplyColumnRotations(true, n, l - m + 1, &C(m), &S(m), Z(m), ldz);
        D(l) = D(l) - p;
        E(l - 1) = g;
      }
    }
    // The library ends (unsorted) once the steps are used up, even when the
    // last block has just converged.
    if (steps >= maxSteps) return 1;
  }

  // Ascending by selection, so that each eigenvector moves at most once.
  for (uint32_t ii = 2; ii <= n; ++ii) {
    const uint32_t i = ii - 1;
    uint32_t k = i;
    float p = D(i);
    for (uint32_t j = ii; j <= n; ++j) {
      if (D(j) < p) {
        k = j;
        p = D(j);
      }
    }
    if (k != i) {
      D(k) = D(i);
      D(i) = p;
      float* a = Z(i);
      float* b = Z(k);
      for (uint32_t r = 0; r < n; ++r) std::swap(a[r], b[r]);
    }
  }
  return 0;
}

}  // namespace qe_ns
