/*
 * Allocates and frees the buffers of a polynomial fit and copies sums between states. Prepare has
 * to succeed before Clear or Assign, as both loop up to n and touch nothing but w while it is -1.
 * A new term count discards the old contents, and CopyFrom goes through Prepare before it copies
 * the solution along with the sums.
 */
#include "framework/polynomial_fit_state.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "runtime/dense_matrix.h"

namespace qe_ns {

PolynomialFitState::~PolynomialFitState() { Release(); }

void PolynomialFitState::Release() {
  FreeRowMatrix(a);
  FreeRowMatrix(v);
  delete[] b;
  delete[] s;
  delete[] lambda;
  delete[] c;
  a = v = nullptr;
  b = s = lambda = c = nullptr;
}

bool PolynomialFitState::Prepare(int32_t terms) {
  if (terms == n && n > 0) return true;
  // With n dropped first, a failure below leaves -1, so a later call with the same count allocates
  // again instead of returning early.
  n = -1;
  Release();
  if (terms < 1) return false;
  const auto count = static_cast<uint32_t>(terms);
  a = AllocRowMatrix(count, count);
  v = AllocRowMatrix(count, count);
  b = new (std::nothrow) double[count];
  s = new (std::nothrow) double[count];
  lambda = new (std::nothrow) double[count];
  c = new (std::nothrow) double[count];
  if (a == nullptr || v == nullptr || b == nullptr || s == nullptr || lambda == nullptr || c == nullptr) {
    Release();
    return false;
  }
  n = terms;
  return true;
}

void PolynomialFitState::Clear() {
  w = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // Entries above the diagonal keep stale values, so readers must stay at column <= row.
    for (int32_t j = 0; j <= i; ++j) a[i][j] = 0.0;
    b[i] = 0.0;
  }
}

void PolynomialFitState::Assign(const PolynomialFitState& other) {
  w = other.w;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) a[i][j] = other.a[i][j];
    b[i] = other.b[i];
  }
}

bool PolynomialFitState::CopyFrom(const PolynomialFitState& other) {
  if (this == &other) return true;
  w = other.w;
  if (other.n < 1) {
    n = -1;
    Release();
    return true;
  }
  if (!Prepare(other.n)) return false;
  const auto count = static_cast<size_t>(n);
  for (size_t i = 0; i < count; ++i) {
    std::copy(other.a[i], other.a[i] + count, a[i]);
    std::copy(other.v[i], other.v[i] + count, v[i]);
  }
  std::copy(other.b, other.b + count, b);
  std::copy(other.s, other.s + count, s);
  std::copy(other.lambda, other.lambda + count, lambda);
  std::copy(other.c, other.c + count, c);
  return true;
}

}  // namespace qe_ns
