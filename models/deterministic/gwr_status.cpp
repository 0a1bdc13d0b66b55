/*
 * Owns the working arrays and results of a local fit, so that one status can serve many fits
 * without allocating again. Reserve grows the coefficient-sized vectors and matrices together, and
 * ReserveTarget grows x0 on its own, so neither call disturbs the other's data. Copying duplicates
 * arrays and results but not the finder status, workspace or reader attachment.
 */
#include "qeengine/gwr_status.h"

#include <new>

#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"

namespace qe_ns {
namespace {

// Returns null on failure, which Reserve and ReserveTarget turn into false; the elements are
// uninitialised.
double* AllocVector(uint32_t n) { return new (std::nothrow) double[n]; }

void CopyVector(double* to, const double* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

void CopyMatrix(double** to, const double* const* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) CopyVector(to[i], from[i], n);
}

}  // namespace

GWRStatus::GWRStatus(const GWRStatus& other) : sb_ns::BaseClassStatus() { CopyFrom(other); }

// The self-assignment test is essential, as Release would free the source's arrays. Everything is
// dropped before copying, so if CopyFrom throws, the former contents are already gone.
GWRStatus& GWRStatus::operator=(const GWRStatus& other) {
  if (this == &other) return *this;
  Release();
  delete finderStatus;
  finderStatus = nullptr;
  delete workspace;
  workspace = nullptr;
  delete[] x0;
  x0 = nullptr;
  targetCapacity = 0;
  reader.Attach(nullptr);
  CopyFrom(other);
  return *this;
}

GWRStatus::~GWRStatus() {
  Release();
  delete[] x0;
  delete finderStatus;
  delete workspace;
}

// Expects a status that holds no arrays yet. Throws 1 when an allocation fails.
void GWRStatus::CopyFrom(const GWRStatus& other) {
  weights = other.weights;
  cursor = other.cursor;
  if (other.targetCapacity > 0) {
    if (!ReserveTarget(other.targetCapacity)) throw 1;
    CopyVector(x0, other.x0, other.targetCapacity);
  }
  if (other.size > 0) {
    if (!Reserve(other.size)) throw 1;
    // This equals other.size only because the arrays were just allocated. Had a size of 5 been
    // kept for a source of 3, Reserve would return at once and the copies would read past the
    // source's ends.
    const uint32_t m = size;
    CopyVector(x, other.x, m);
    CopyVector(s, other.s, m);
    CopyMatrix(A, other.A, m);
    CopyMatrix(B, other.B, m);
    CopyVector(lambda, other.lambda, m);
    CopyMatrix(V, other.V, m);
    CopyVector(b, other.b, m);
    CopyVector(e, other.e, m);
    CopyVector(t, other.t, m);
    CopyVector(u, other.u, m);
    CopyMatrix(inverseLambdaV, other.inverseLambdaV, m);
    CopyMatrix(inverseA, other.inverseA, m);
    CopyMatrix(BInverseA, other.BInverseA, m);
    CopyVector(beta, other.beta, m);
    CopyMatrix(C, other.C, m);
  }
  conditionNumber = other.conditionNumber;
  localR2 = other.localR2;
  prediction = other.prediction;
  leverage = other.leverage;
  q = other.q;
}

void GWRStatus::Release() {
  for (double* v : {x, s, lambda, b, e, t, u, beta}) delete[] v;
  for (double** a : {A, B, V, inverseLambdaV, inverseA, BInverseA, C}) FreeRowMatrix(a);
  x = s = lambda = b = e = t = u = beta = nullptr;
  A = B = V = inverseLambdaV = inverseA = BInverseA = C = nullptr;
  size = 0;
}

// Never shrinks, so size is a capacity and may exceed the current fit's coefficient count. Growing
// discards the old contents.
bool GWRStatus::Reserve(uint32_t m) {
  if (m <= size) return true;
  Release();
  x = AllocVector(m);
  s = AllocVector(m);
  lambda = AllocVector(m);
  b = AllocVector(m);
  e = AllocVector(m);
  t = AllocVector(m);
  u = AllocVector(m);
  beta = AllocVector(m);
  A = AllocRowMatrix(m, m);
  B = AllocRowMatrix(m, m);
  V = AllocRowMatrix(m, m);
  inverseLambdaV = AllocRowMatrix(m, m);
  inverseA = AllocRowMatrix(m, m);
  BInverseA = AllocRowMatrix(m, m);
  C = AllocRowMatrix(m, m);
  for (const void* p : {static_cast<const void*>(x), static_cast<const void*>(s), static_cast<const void*>(lambda),
                        static_cast<const void*>(b), static_cast<const void*>(e), static_cast<const void*>(t),
                        static_cast<const void*>(u), static_cast<const void*>(beta), static_cast<const void*>(A),
                        static_cast<const void*>(B), static_cast<const void*>(V),
                        static_cast<const void*>(inverseLambdaV), static_cast<const void*>(inverseA),
                        static_cast<const void*>(BInverseA), static_cast<const void*>(C)}) {
    // One failed allocation releases them all, so size is either 0 or valid for every array.
    if (p == nullptr) {
      Release();
      return false;
    }
  }
  size = m;
  return true;
}

// The old x0 is freed first, so its values are lost whenever the capacity grows and must be filled
// in afterwards.
bool GWRStatus::ReserveTarget(uint32_t n) {
  if (n <= targetCapacity) return true;
  delete[] x0;
  targetCapacity = 0;
  x0 = AllocVector(n);
  if (x0 == nullptr) return false;
  targetCapacity = n;
  return true;
}

}  // namespace qe_ns
