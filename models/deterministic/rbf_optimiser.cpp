// The kernel-parameter optimisation of Rbf: the distance scan, the search
// interval, the cache of validation neighbourhoods, the one-dimensional
// minimisation of the leave-one-out error, and the validation points.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "models/deterministic/rbf_kernel.h"
#include "models/deterministic/rbf_point_selection.h"
#include "qeengine/rbf.h"
#include "runtime/result_codes.h"

using namespace qe_ns;

namespace {

// The largest finite double, so no finite sum of squares ranks as worse than a failed trial.
constexpr double kFailedError = 1.7976931348623157e308;
// The first subdivision of the search interval and the sample cap.
constexpr int kFirstSteps = 90;
constexpr int kMaxTrials = 800;

}  // namespace

// Needs all three flags set. On success the absolute value found goes to both result and
// params.kappa and kRbfKappa is raised; on failure result and params.kappa stay as they were.
int Rbf::optimizeKappa(double& result, const volatile int32_t& cancel) {
  lastError = kSuccess;
  if ((params.flags & (kRbfKernelType | kRbfData | kRbfFinder)) != (kRbfKernelType | kRbfData | kRbfFinder)) {
    return kUnspecifiedError;
  }
  // A negative nValidation means no selection has been built. createIndicesCV can fail without
  // setting lastError, hence the fallback code.
  if (nValidation < 0 && createIndicesCV(cancel) != 0) return lastError != kSuccess ? lastError : kUnspecifiedError;
  double found = 0.0;
  const int r = optimizeKernel(found, cancel);
  found = std::fabs(found);
  if (r == 0) {
    result = found;
    params.kappa = found;
    params.flags |= kRbfKappa;
  } else if (lastError == kSuccess) {
    lastError = kUnspecifiedError;
  }
  // The count belongs to the last neighbourhood of the search, so it is dropped on success and
  // failure alike.
  nNeighbours = -1;
  return lastError;
}

int Rbf::optimizeKernel(double& result, const volatile int32_t& cancel) {
  if (kernel->SetData(params.data) != 0) return 1;
  // Every neighbourhood but that of point 0 feeds the distance range.
  for (int32_t i = nPoints - 1; i >= 1; --i) {
    double xy[2];
    params.data->GetLocation(i, xy);
    // Indices start at 0, so -1 excludes no point, unlike the validation fetches, which pass the
    // point's own index.
    if (fetchNeighbours(xy, -1) != kSuccess) {
      lastError = kLoadedParametersRejected;
      return 1;
    }
    if (kernel->ScanNeighbourhood(nNeighbours, neighbours) != 0) return 1;
    if (cancel != 0) {
      lastError = kCancelled;
      return kCancelled;
    }
  }
  double lo = 0.0, hi = 0.0;
  if (kernel->GetParameterRange(lo, hi) != 0) return 1;
  clearNeighboursCV();
  // A cancelled fill leaves its partly built cache behind, which is released here.
  if (initNeighboursCV(cancel) != 0) {
    clearNeighboursCV();
    if (lastError == kSuccess) lastError = kUnspecifiedError;
    return lastError;
  }
  const int r = minimizeE(result, lo, hi, cancel);
  // The trials leave their own parameter in the kernel, so a failed search puts back the earlier
  // kappa if there was one.
  if (r != 0 && (params.flags & kRbfKappa) != 0) kernel->SetParameter(params.kappa);
  clearNeighboursCV();
  return r;
}

int Rbf::minimizeE(double& result, double lo, double hi, const volatile int32_t& cancel) {
  // Bounds from neighbourhoods without a positive distance (coincident
  // points, single neighbours) are not finite: there is nothing to search.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
    lastError = kInputValueOutOfRange;
    return -1;
  }
  if (lo == hi) {
    kernel->SetParameter(lo);
    result = lo;
    return 0;
  }
  double xmin = 0.0, fmin = 0.0;
  const int r = getFirstMinF(xmin, fmin, lo, hi, kFirstSteps, kMaxTrials, cancel);
  // A return of 2 from the search is reported as cancellation.
  if (r != 0) {
    lastError = r == 2 ? kCancelled : kUnspecifiedError;
    return r;
  }
  if (!std::isfinite(xmin) || !std::isfinite(fmin)) {
    lastError = kInputValueOutOfRange;
    return -1;
  }
  // The last parameter tried need not be the best one, so the minimum is set again.
  kernel->SetParameter(xmin);
  result = xmin;
  return 0;
}

// The sum of squared leave-one-out errors at parameter t: misses of 0.5 and -2 give 0.25 + 4 =
// 4.25. The kernel keeps t afterwards.
double Rbf::fminF(double t, const volatile int32_t& cancel) {
  kernel->SetParameter(t);
  double error = 0.0;
  // Validation point 0 does not contribute.
  for (int32_t k = nValidation - 1; k >= 1; --k) {
    const int32_t p = validationIndices[k];
    // A neighbourhood that cannot be had fails the trial: a partial sum
    // would look like a better score.
    if (findNeighboursCV(k, p) != 0) return kFailedError;
    if (cancel != 0) return kFailedError;
    double xy[2];
    params.data->GetLocation(p, xy);
    double predicted;
    if (!solveLocal(xy, predicted)) return kFailedError;
    const double e = predicted - params.data->GetValue(static_cast<uint32_t>(p));
    error += e * e;
  }
  return error;
}

// Points neighbours and nNeighbours at the records of validation point k. With offsets 0, 12, 24,
// -1, point 1 has the 12 records from 12 on, while point 2 is fetched anew. A cached pointer is
// valid only until clearNeighboursCV.
int Rbf::findNeighboursCV(int k, int32_t excluded) {
  if (cacheOffsets != nullptr && cacheOffsets[k + 1] != -1) {
    neighbours = cacheRecords + cacheOffsets[k];
    nNeighbours = cacheOffsets[k + 1] - cacheOffsets[k];
    return 0;
  }
  // The previous point may have left this pointing into the cache, whereas a fetch fills
  // pointBuffer.
  neighbours = pointBuffer;
  double xy[2];
  params.data->GetLocation(validationIndices[k], xy);
  return fetchNeighbours(xy, excluded) == kSuccess ? 0 : -1;
}

// The cache only saves repeated fetches, so too small a budget or a failed allocation still
// returns 0 and leaves cacheOffsets null.
int Rbf::initNeighboursCV(const volatile int32_t& cancel) {
  const int64_t budget = int64_t{params.memoryLimit} / 4 - nValidation - 1;
  if (budget < int64_t{2} * nValidation) return 0;
  // With memoryLimit 40000, 500 validation points and maxNeighbours 24, the budget is 10000 - 501
  // = 9499, which caps the 12000 records wanted.
  const int64_t capacity = std::min(int64_t{maxNeighbours} * nValidation, budget);
  cacheOffsets = new (std::nothrow) int32_t[static_cast<size_t>(nValidation) + 1];
  cacheRecords = capacity > 0 ? new (std::nothrow) RbfNeighbour[static_cast<size_t>(capacity)] : nullptr;
  if (cacheOffsets == nullptr || cacheRecords == nullptr) {
    clearNeighboursCV();
    return 0;
  }
  cacheCapacity = capacity;
  cacheOffsets[0] = 0;
  int64_t total = 0;
  for (int32_t j = 0; j < nValidation; ++j) {
    if (cancel != 0) {
      lastError = kCancelled;
      return kCancelled;
    }
    const int32_t p = validationIndices[j];
    double xy[2];
    params.data->GetLocation(p, xy);
    // Leaving out p itself stores the same neighbourhood that findNeighboursCV would fetch on a
    // miss.
    if (fetchNeighbours(xy, p) != kSuccess) {
      clearNeighboursCV();
      return -1;
    }
    if (nNeighbours > capacity - total) {
      // Full: this point and every later one are fetched on each trial.
      for (int32_t k = j + 1; k <= nValidation; ++k) cacheOffsets[k] = -1;
      return 0;
    }
    std::memcpy(cacheRecords + total, pointBuffer, sizeof(RbfNeighbour) * static_cast<size_t>(nNeighbours));
    total += nNeighbours;
    cacheOffsets[j + 1] = static_cast<int32_t>(total);
  }
  return 0;
}

// May be called with no cache present. Resetting neighbours keeps it from pointing into freed
// records.
void Rbf::clearNeighboursCV() {
  delete[] cacheOffsets;
  delete[] cacheRecords;
  cacheOffsets = nullptr;
  cacheRecords = nullptr;
  cacheCapacity = 0;
  neighbours = pointBuffer;
}

// Sets the count to 0, not -1, so this alone does not make optimizeKappa select again.
void Rbf::freeValidation() {
  delete[] validationIndices;
  validationIndices = nullptr;
  nValidation = 0;
}

int Rbf::createIndicesCV(const volatile int32_t& cancel) {
  freeValidation();
  const int32_t n = nPoints;
  try {
    if (n <= kAllValidationPoints) {
      validationIndices = new int32_t[static_cast<size_t>(std::max(n, 1))];
      for (int32_t i = 0; i < n; ++i) validationIndices[i] = i;
      nValidation = n;
      return 0;
    }
    // The target grows with the logarithm of the count beyond 498.
    const float m = static_cast<float>(300.0 * std::log(1.0 + (n - 498) / 300.0) + 498.0);
    // Keeps m less its lower fraction from falling under 498. For n = 528, m is about 526.6 and
    // 10% less would be 473.9, so the fraction becomes about 0.054; for n = 1098, m is about 827.6
    // and 0.1 stands.
    const float lower = m - 0.1f * m < 498.0f ? 1.0f - 498.0f / m : 0.1f;
    RbfPointSelection selection(params.data, &anisotropy);
    const int count = selection.Select(m / static_cast<float>(n), lower, 0.1f, &cancel);
    if (count < 0) {
      // Not built: the next optimisation selects again.
      nValidation = -1;
      if (count == -2) lastError = kCancelled;
      return -1;
    }
    const std::vector<int32_t> accepted = selection.Accepted();
    validationIndices = new int32_t[std::max<size_t>(accepted.size(), 1)];
    std::copy(accepted.begin(), accepted.end(), validationIndices);
    nValidation = static_cast<int32_t>(accepted.size());
    return 0;
  } catch (const std::bad_alloc&) {
    // The order matters: freeValidation sets the count to 0, and the -1 after it requests a new
    // selection next time.
    freeValidation();
    nValidation = -1;
    return -1;
  }
}
