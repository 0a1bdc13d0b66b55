#include "framework/polynomial_fit_state.h"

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

}  // namespace qe_ns
