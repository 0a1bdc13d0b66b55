// The per-thread working state of the areal kriging model.
#include "qeengine/areal_kriging.h"

#include <algorithm>
#include <limits>
#include <new>

#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"

namespace qe_ns {

namespace {

// Returns null instead of throwing when memory runs out, so Reserve can request the whole set and
// test it once. The elements start uninitialised.
template <class E>
E* NewArray(uint32_t n) {
  return new (std::nothrow) E[n];
}

}  // namespace

ArealKriging::Status::Status(Cache* managerCache) {
  caches[0] = managerCache;
  std::fill(variance, variance + kMaxTables, std::numeric_limits<double>::quiet_NaN());
}

// Takes over the preparation but not the working arrays, finder statuses or variances. Those
// belong to a single status, and sharing the pointers would delete them twice.
ArealKriging::Status::Status(const Status& other)
    : prepared(other.prepared),
      ownData(other.ownData),
      ownCacheDataSets(other.ownCacheDataSets),
      ownCache(other.ownCache) {
  CopyPreparation(other);
  caches[0] = other.caches[0];
  if (prepared) {
    // The copied cache has to work with this object's own members, because other may be destroyed
    // first.
    ownCache.Rebind(ownCacheDataSets, &ownData);
    caches[1] = &ownCache;
  }
  std::fill(variance, variance + kMaxTables, std::numeric_limits<double>::quiet_NaN());
}

ArealKriging::Status& ArealKriging::Status::operator=(const Status& other) {
  if (this == &other) return *this;
  FreeArrays();
  FreeFinderStatuses();
  // Whatever was computed in the freed arrays is gone with them.
  valid = false;
  prepared = other.prepared;
  CopyPreparation(other);
  ownData = other.ownData;
  ownCacheDataSets = other.ownCacheDataSets;
  ownCache = other.ownCache;
  caches[0] = other.caches[0];
  // Stays null when other is unprepared, so the cache of the former preparation is no longer used.
  caches[1] = nullptr;
  if (prepared) {
    ownCache.Rebind(ownCacheDataSets, &ownData);
    caches[1] = &ownCache;
  }
  return *this;
}

void ArealKriging::Status::CopyPreparation(const Status& other) {
  preparedTable = other.preparedTable;
  preparedPolygons = other.preparedPolygons;
  preparedVertices = other.preparedVertices;
  preparedGeometry = other.preparedGeometry;
}

ArealKriging::Status::~Status() {
  FreeFinderStatuses();
  FreeArrays();
  // Kept out of FreeArrays because Reserve reuses the workspace while it replaces the arrays by
  // larger ones.
  delete eigenWorkspace;
}

void ArealKriging::Status::FreeFinderStatuses() {
  for (auto& f : finderStatus) {
    delete f;
    f = nullptr;
  }
}

void ArealKriging::Status::FreeArrays() {
  delete[] nbTable;
  delete[] nbRecord;
  delete[] nbWeight;
  delete[] nbValue;
  delete[] constrainedIdx;
  delete[] scale;
  delete[] k0;
  delete[] eigenvalues;
  delete[] projection;
  delete[] lambda;
  delete[] q;
  delete[] correction;
  for (double** m : {K, eigenvectors, F, H, A, U}) FreeRowMatrix(m);
  // Nulled pointers let the destructor or a later Reserve come through here again without a double
  // delete.
  nbTable = nullptr;
  nbRecord = nullptr;
  nbWeight = nbValue = scale = k0 = eigenvalues = projection = lambda = q = correction = nullptr;
  constrainedIdx = nullptr;
  K = eigenvectors = F = H = A = U = nullptr;
  capacity = 0;
}

// Grows but never shrinks: after 40, a request for 25 keeps the arrays and sets n to 25, while 60
// replaces them and loses their contents. On failure it returns false with capacity 0 and n
// unchanged, so a later call tries again.
bool ArealKriging::Status::Reserve(unsigned count) {
  if (capacity < count) {
    FreeArrays();
    if (eigenWorkspace == nullptr) eigenWorkspace = JacobiWorkspace::Create();
    if (eigenWorkspace == nullptr) return false;
    nbTable = NewArray<int32_t>(count);
    nbRecord = NewArray<int64_t>(count);
    nbWeight = NewArray<double>(count);
    nbValue = NewArray<double>(count);
    constrainedIdx = NewArray<int32_t>(count);
    scale = NewArray<double>(count);
    k0 = NewArray<double>(count);
    eigenvalues = NewArray<double>(count);
    projection = NewArray<double>(count);
    lambda = NewArray<double>(count);
    q = NewArray<double>(count);
    correction = NewArray<double>(count);
    K = AllocRowMatrix(count, count);
    eigenvectors = AllocRowMatrix(count, count);
    F = AllocRowMatrix(count, kMaxTables);
    H = AllocRowMatrix(count, kMaxTables);
    // A and U do not depend on count, but they are allocated with the rest so that one capacity
    // describes the whole set.
    A = AllocRowMatrix(kMaxTables, kMaxTables);
    U = AllocRowMatrix(kMaxTables, kMaxTables);
    // A single missing array releases the others, so the status holds either the full set or none.
    if (nbTable == nullptr || nbRecord == nullptr || nbWeight == nullptr || nbValue == nullptr ||
        constrainedIdx == nullptr || scale == nullptr || k0 == nullptr || eigenvalues == nullptr ||
        projection == nullptr || lambda == nullptr || q == nullptr || correction == nullptr || K == nullptr ||
        eigenvectors == nullptr || F == nullptr || H == nullptr || A == nullptr || U == nullptr) {
      FreeArrays();
      return false;
    }
    capacity = count;
  }
  n = count;
  return true;
}

}  // namespace qe_ns
