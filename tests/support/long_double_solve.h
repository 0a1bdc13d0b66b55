// Dense linear solve in long double by Gaussian elimination with partial
// pivoting, for the textbook oracles the kriging tests compare against.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace qe_test {

using LongDoubleMatrix = std::vector<std::vector<long double>>;

// x = a^-1 b; false when a pivot is exactly zero (a singular system).
inline bool SolveLongDouble(LongDoubleMatrix a, std::vector<long double> b, std::vector<long double>* x) {
  const size_t n = b.size();
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    }
    if (a[p][k] == 0.0L) return false;
    std::swap(a[p], a[k]);
    std::swap(b[p], b[k]);
    for (size_t i = k + 1; i < n; ++i) {
      const long double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  x->assign(n, 0.0L);
  for (size_t i = n; i-- > 0;) {
    long double s = b[i];
    for (size_t j = i + 1; j < n; ++j) s -= a[i][j] * (*x)[j];
    (*x)[i] = s / a[i][i];
  }
  return true;
}

}  // namespace qe_test
