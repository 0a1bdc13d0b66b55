/*
 * Predicts a value at a point by solving a small radial basis function system over the neighbours
 * that a finder returns there. init installs the data, kernel, anisotropy and finder; Predict then
 * runs fetchNeighbours, which fills the neighbour buffer, and solveLocal, which leaves the weights
 * in lambda. Point predictions and cross-validation rows both go through Predict and write the
 * same buffers, so one object serves one prediction at a time, and the neighbour iteration
 * describes the latest prediction. Copies own their buffers, and a state read from a stream is
 * applied through init.
 */
#include "qeengine/rbf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>
#include <utility>

#include "framework/point_codes.h"
#include "models/deterministic/rbf_kernel.h"
#include "models/deterministic/rbf_local_system.h"
#include "models/deterministic/rbf_pair_values.h"
#include "qeengine/data_table.h"
#include "qeengine/search_neighbours_2d.h"
#include "qeengine/state_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "runtime/value_source.h"

using namespace qe_ns;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Spare unknowns the matrix grows by, so that slightly larger
// neighbourhoods reuse it.
constexpr int32_t kMatrixSpare = 8;
// The solve reads the system four entries to an aligned vector.
constexpr std::align_val_t kMatrixAlignment{32};

// The bytes are copied with memcpy, so T must be trivially copyable. A null source or a count of
// zero or less gives null, which lets callers pass a count of -1 for an absent array.
template <class T>
T* DuplicateArray(const T* source, int64_t count) {
  if (source == nullptr || count <= 0) return nullptr;
  T* copy = new T[static_cast<size_t>(count)];
  std::memcpy(copy, source, sizeof(T) * static_cast<size_t>(count));
  return copy;
}

// The sample values of a data array as a value source.
class SampleValues final : public ValueSource {
 public:
  explicit SampleValues(const DataVectArr2d& data) : data_(data) {}
  int64_t GetnRecords() const override { return data_.GetCount(); }
  double GetValue(int64_t position) const override { return data_.GetSampleValue(static_cast<uint32_t>(position)); }

 private:
  // Held by reference: the adapter must not outlive the array it wraps.
  const DataVectArr2d& data_;
};

}  // namespace

// ---- construction -----------------------------------------------------------------------

Rbf::Rbf() { params.flags = kRbfPermanentFlags; }

// The destructor does not run for an object whose constructor throws, so whatever copyFrom had
// already allocated is released here before the exception goes on.
Rbf::Rbf(const Rbf& other) : InWApproximator(other), CrossValidation(other), FMin(other) {
  try {
    copyFrom(other);
  } catch (...) {
    releaseAll();
    throw;
  }
}

// The new state is built completely in a temporary and then exchanged. The temporary leaves with
// the old buffers and frees them in its destructor, so a failed allocation in the copy leaves this
// object as it was.
Rbf& Rbf::operator=(const Rbf& other) {
  if (this == &other) return *this;
  Rbf copy(other);  // may throw; nothing changed yet
  InWApproximator::operator=(other);
  swapState(copy);
  return *this;
}

// Exchanging the kernel pointers alone would leave each kernel reading the other object's
// anisotropy. In operator= that other object is a temporary about to be destroyed, so the kernels
// are pointed at their new owners right after the exchange. A new owning member has to be added
// here as well as in copyFrom and releaseAll.
void Rbf::swapState(Rbf& o) {
  using std::swap;
  swap(methodStopped, o.methodStopped);
  swap(nPoints, o.nPoints);
  swap(params, o.params);
  swap(kernel, o.kernel);
  swap(anisotropy, o.anisotropy);
  // Each kernel reads the anisotropy of the object that now owns it.
  if (kernel != nullptr) kernel->SetAnisotropy(&anisotropy);
  if (o.kernel != nullptr) o.kernel->SetAnisotropy(&o.anisotropy);
  swap(nValidation, o.nValidation);
  swap(validationIndices, o.validationIndices);
  swap(cacheOffsets, o.cacheOffsets);
  swap(cacheRecords, o.cacheRecords);
  swap(cacheCapacity, o.cacheCapacity);
  swap(maxNeighbours, o.maxNeighbours);
  swap(sectorFinder, o.sectorFinder);
  swap(foundRecords, o.foundRecords);
  swap(foundWeights, o.foundWeights);
  swap(pointBuffer, o.pointBuffer);
  swap(nNeighbours, o.nNeighbours);
  swap(neighbours, o.neighbours);
  swap(matrixStore, o.matrixStore);
  swap(lambda, o.lambda);
  swap(matrixCapacity, o.matrixCapacity);
  swap(matrixDoubles, o.matrixDoubles);
  swap(pairValues, o.pairValues);
  swap(dataMean, o.dataMean);
  swap(lastError, o.lastError);
  swap(weightCursor, o.weightCursor);
  swap(weightSum, o.weightSum);
}

Rbf::~Rbf() { releaseAll(); }

void Rbf::releaseAll() {
  delete kernel;
  kernel = nullptr;
  clearNeighboursCV();
  freeValidation();
  delete[] pointBuffer;
  pointBuffer = nullptr;
  // This pointer owns nothing: it points into the point buffer or the cache records, so it is
  // dropped along with them.
  neighbours = nullptr;
  freeMatrix();
  delete pairValues;
  pairValues = nullptr;
}

// Fills a freshly constructed object, which must own nothing yet because old pointers are
// overwritten without being freed. Each allocation goes straight into its member, so that
// releaseAll can find it if a later step throws. The kept pair values are not copied: the pointer
// stays as constructed, and solveLocal creates the object when it is null.
void Rbf::copyFrom(const Rbf& other) {
  methodStopped = other.methodStopped;
  nPoints = other.nPoints;
  params = other.params;
  anisotropy = other.anisotropy;
  if (other.kernel != nullptr) {
    // The clone reads this object's anisotropy, not the source's, so the copy stays valid after
    // the source is gone.
    kernel = other.kernel->Clone(&anisotropy);
    if (kernel == nullptr) throw std::bad_alloc();
  }
  nValidation = other.nValidation;
  validationIndices = DuplicateArray(other.validationIndices, other.nValidation);
  if (other.cacheOffsets != nullptr) {
    // There is one more offset than there are validation points. The count is widened to 64 bits
    // before the 1 is added, so the sum cannot overflow.
    cacheOffsets = DuplicateArray(other.cacheOffsets, int64_t{other.nValidation} + 1);
    cacheRecords = DuplicateArray(other.cacheRecords, other.cacheCapacity);
    cacheCapacity = other.cacheCapacity;
  }
  maxNeighbours = other.maxNeighbours;
  sectorFinder = other.sectorFinder;
  foundRecords.resize(other.foundRecords.size());
  foundWeights.resize(other.foundWeights.size());
  pointBuffer = DuplicateArray(other.pointBuffer, other.nPoints);
  nNeighbours = other.nNeighbours;
  // The current neighbourhood points into the copy's own buffers.
  neighbours = pointBuffer;
  // When the source's neighbourhood lies in its cache, the same offset is taken in the copied
  // cache: a source pointer at record 40 becomes this object's record 40. Otherwise the start of
  // the point buffer set above stands.
  if (other.neighbours != nullptr && other.cacheRecords != nullptr && other.neighbours >= other.cacheRecords &&
      other.neighbours < other.cacheRecords + other.cacheCapacity) {
    neighbours = cacheRecords + (other.neighbours - other.cacheRecords);
  }
  if (other.matrixCapacity > 0) {
    // reserveMatrix adds the spare unknowns itself, so they are subtracted first to arrive at the
    // same capacity. A source capacity of 22 asks for 14 and gets 22 again; with equal capacities
    // the block sizes match and the whole block can be copied.
    if (!reserveMatrix(other.matrixCapacity - kMatrixSpare)) throw std::bad_alloc();
    std::memcpy(matrixStore, other.matrixStore, sizeof(double) * matrixDoubles);
    // The solution lies inside the matrix block, so it is carried over as an offset from the
    // block's start.
    if (other.lambda != nullptr) lambda = matrixStore + (other.lambda - other.matrixStore);
  }
  dataMean = other.dataMean;
  lastError = other.lastError;
  weightCursor = other.weightCursor;
  weightSum = other.weightSum;
}

// ---- configuration ------------------------------------------------------------------------

int Rbf::init(const RbfParams* p) {
  methodStopped = false;
  // Kernel, scale, anisotropy or data may change.
  if (pairValues != nullptr) pairValues->Forget();
  clear(p->flags);
  lastError = kSuccess;
  uint32_t applied = p->flags;
  if ((p->flags & kRbfMemoryLimit) != 0) params.memoryLimit = p->memoryLimit;
  if ((p->flags & kRbfReservedValue) != 0) params.reservedValue = p->reservedValue;
  if ((p->flags & (kRbfAnisotropyRatio | kRbfAnisotropyAngle)) != 0) {
    if ((p->flags & kRbfAnisotropyRatio) != 0) params.anisotropyRatio = p->anisotropyRatio;
    if ((p->flags & kRbfAnisotropyAngle) != 0) params.anisotropyAngle = p->anisotropyAngle;
    // Set from the stored pair, since a call may bring the ratio or the angle alone. A ratio of 4
    // at angle 0 gives a transform with 0.5 and 2 on its diagonal; a ratio of 1 at angle 0
    // restores the plain metric.
    anisotropy.Set(params.anisotropyRatio, params.anisotropyAngle);
  }
  if ((p->flags & kRbfKernelType) != 0) {
    params.kernelType = p->kernelType;
    kernel = MakeRbfKernel(p->kernelType, &anisotropy);
    // An unknown kernel type also gives null, so it is reported with the same code as a failed
    // allocation.
    if (kernel == nullptr) return kNotEnoughMemory;
  }
  if ((p->flags & kRbfKappa) != 0) params.kappa = p->kappa;
  if ((p->flags & kRbfData) != 0) {
    params.data = p->data;
    nPoints = 0;
    if (p->data == nullptr) {
      // A null array detaches the data: its flag is kept out of the applied ones, so the methods
      // that test it refuse to run.
      applied &= ~kRbfData;
    } else {
      const int n = p->data->GetnRecords();
      // One slot per data record, which is the bound fetchNeighbours checks before it writes
      // neighbours.
      pointBuffer = new (std::nothrow) RbfNeighbour[static_cast<size_t>(std::max(n, 1))];
      if (pointBuffer == nullptr) return kNotEnoughMemory;
      nPoints = std::max(n, 0);
      neighbours = pointBuffer;
      if (!p->data->minMaxFlag) p->data->CalculateMinMaxMean();
      // The mean is the value Predict hands back when the neighbour search fails.
      dataMean = p->data->mean;
    }
  }
  if ((p->flags & kRbfFinder) != 0) {
    params.finder = p->finder;
    sectorFinder = nullptr;
    if (p->finder == nullptr) {
      applied &= ~kRbfFinder;
      maxNeighbours = 0;
    } else {
      maxNeighbours = p->finder->GetMaxNeighboursNumber(nullptr);
      // A derived finder may change what NextNeighbour gives: only the
      // sector search itself is read in one call.
      if (typeid(*p->finder) == typeid(SearchNeighbours2D) && maxNeighbours > 0) {
        try {
          foundRecords.resize(static_cast<size_t>(maxNeighbours));
          foundWeights.resize(static_cast<size_t>(maxNeighbours));
          // Set last, after both buffers have their size, so a non-null pointer here means the
          // one-call read has room for maxNeighbours entries.
          sectorFinder = static_cast<SearchNeighbours2D*>(p->finder);
        } catch (const std::bad_alloc&) {
          // Read one neighbour at a time.
        }
      }
    }
    // No neighbourhood is current. The neighbour iteration then finds its cursor at or past the
    // count and yields no neighbour.
    nNeighbours = -1;
  }
  params.flags |= applied;
  // A new kernel starts with scale 0, so the stored kappa is applied again even when the call
  // changed the type alone. The same kappa gives different scales by type: 2 becomes 1 for the
  // regularized spline and 4 for the multiquadric. The kernel flag is set only after a kernel was
  // created, so the pointer is not null here.
  if ((params.flags & (kRbfKernelType | kRbfKappa)) == (kRbfKernelType | kRbfKappa) &&
      (p->flags & (kRbfKernelType | kRbfKappa)) != 0) {
    kernel->SetParameter(params.kappa);
  }
  if ((params.flags & kRbfData) != 0 && (p->flags & kRbfData) != 0) nValidation = -1;
  return lastError;
}

// The flags are returned as 0, so a caller must set the flags of the fields it wants applied
// before passing the structure to init.
void Rbf::GetParams(RbfParams& p) const {
  p = params;
  p.flags = 0;
}

// Releases what depends on the parts about to change. The kept pair values are forgotten whatever
// the flags, since kernel, metric and data all enter them, and the cached neighbourhoods are
// cleared too. The matrix goes with the finder because the finder sets how large a neighbourhood
// can be.
void Rbf::clear(uint32_t flags) {
  if (pairValues != nullptr) pairValues->Forget();
  if ((flags & kRbfKernelType) != 0) {
    delete kernel;
    kernel = nullptr;
  }
  clearNeighboursCV();
  if ((flags & kRbfFinder) != 0) freeMatrix();
  if ((flags & kRbfData) != 0) {
    freeValidation();
    delete[] pointBuffer;
    pointBuffer = nullptr;
    neighbours = nullptr;
    nNeighbours = -1;
  }
  // The complement is taken first and the permanent bits are added to the mask, so those bits
  // survive even when the caller names them.
  params.flags &= ~flags | kRbfPermanentFlags;
}

// ---- the local system ----------------------------------------------------------------------

bool Rbf::reserveMatrix(int32_t unknowns) {
  if (matrixCapacity >= unknowns) return true;
  freeMatrix();
  const int32_t capacity = unknowns + kMatrixSpare;
  // The right-hand side, the rows, two rows of multipliers, then the
  // solution, at the widest stride.
  const size_t stride = RbfSystemStride(capacity);
  // One row for the right-hand side, up to stride rows of the system, two of multipliers and one
  // for the solution make stride + 4 rows of stride entries.
  const size_t doubles = stride * (stride + 4);
  matrixStore = static_cast<double*>(::operator new[](sizeof(double) * doubles, kMatrixAlignment, std::nothrow));
  if (matrixStore == nullptr) return false;
  // Every entry finite before the first system: a solve reads whole groups
  // of four.
  std::memset(matrixStore, 0, sizeof(double) * doubles);
  matrixDoubles = doubles;
  matrixCapacity = capacity;
  return true;
}

void Rbf::freeMatrix() {
  // Memory from the aligned form of new must be returned with the same alignment.
  if (matrixStore != nullptr) ::operator delete[](matrixStore, kMatrixAlignment);
  matrixStore = nullptr;
  lambda = nullptr;
  matrixCapacity = 0;
  matrixDoubles = 0;
}

// Asks the finder for the neighbours of xy, leaving out the excluded record (-1 for none), and
// packs those of non-zero weight into the point buffer. The count and each record number are
// checked before use, and any disagreement is reported as rejected parameters. nNeighbours may end
// up smaller than the finder's count, even 0, which solveLocal then refuses.
int Rbf::fetchNeighbours(const double* xy, int32_t excluded) {
  NeighbourFinderParam* finder = params.finder;
  lastError = finder->FindNeighbors(nullptr, xy, excluded, false, nullptr);
  if (lastError != kSuccess) {
    lastError = kLoadedParametersRejected;
    return lastError;
  }
  const int n = finder->GetnNeighbours(nullptr);
  // The buffer holds one record per data point: a finder over another array
  // must not overrun it.
  if (n < 0 || n > maxNeighbours || n > nPoints) {
    lastError = kLoadedParametersRejected;
    return lastError;
  }
  int32_t kept = 0;
  // A neighbour of weight 0 adds nothing to the prediction, and with
  // phi(0) = 0 its zero row would make the system singular.
  auto take = [&](int64_t record, double weight) {
    if (weight == 0.0) return;
    // kept advances here alone, so the accepted neighbours stay contiguous: with weights 1, 0 and
    // 0.5 the third neighbour lands in slot 1.
    RbfNeighbour& r = pointBuffer[kept++];
    r.record = static_cast<int32_t>(record);
    r.weight = weight;
    double at[2];
    params.data->GetLocation(r.record, at);
    r.x = at[0];
    r.y = at[1];
    r.value = params.data->GetValue(static_cast<uint32_t>(r.record));
  };
  if (sectorFinder != nullptr) {
    // The arrays were sized for maxNeighbours entries, which the count check above respects.
    // Anything but exactly n entries would leave values of an earlier search in use.
    if (sectorFinder->CopyNeighbours(nullptr, foundRecords.data(), foundWeights.data(), n) != n) {
      lastError = kLoadedParametersRejected;
      return lastError;
    }
    for (int i = 0; i < n; ++i) {
      const int64_t record = foundRecords[static_cast<size_t>(i)];
      // The record number indexes the data arrays in take, so it is checked first.
      if (record < 0 || record >= nPoints) {
        lastError = kLoadedParametersRejected;
        return lastError;
      }
      take(record, foundWeights[static_cast<size_t>(i)]);
    }
  } else {
    // The finder keeps its own reading position, so it is rewound before the first NextNeighbour.
    finder->SetAtStart(nullptr);
    for (int i = 0; i < n; ++i) {
      double weight = 1.0;
      const int64_t record = finder->NextNeighbour(nullptr, nullptr, &weight, nullptr);
      if (record < 0 || record >= nPoints) {
        lastError = kLoadedParametersRejected;
        return lastError;
      }
      take(record, weight);
    }
  }
  nNeighbours = kept;
  neighbours = pointBuffer;
  return kSuccess;
}

// Builds the symmetric system of n + 1 unknowns, the neighbour weights and one multiplier for the
// constant, solves it and combines the neighbour values. Returns false for an empty neighbourhood,
// no memory or a singular system, and leaves value untouched then.
bool Rbf::solveLocal(const double* xy, double& value) {
  const int32_t n = nNeighbours;
  if (n <= 0) return false;
  if (!reserveMatrix(n + 1)) return false;
  const RbfKernel& phi = *kernel;
  // The kernel at distance 0: the absolute kappa for the multiquadric, its reciprocal for the
  // inverse multiquadric and 0 for the other three.
  const double phi0 = phi.Evaluate(0.0);
  const size_t un = static_cast<size_t>(n);
  const RbfNeighbour* nb = neighbours;
  // The pairs' kernel values come from the kept values of the last system
  // where it had the pair, the others are evaluated in one call per row
  // (also the whole fill when the kept values cannot be had).
  // With every weight 1 (the finder tapers nothing) the products by the
  // weights are exact and left out.
  bool unitWeights = true;
  for (int32_t i = 0; i < n; ++i) unitWeights = unitWeights && nb[i].weight == 1.0;
  if (pairValues == nullptr) pairValues = new (std::nothrow) RbfPairValues;
  const double* values = pairValues != nullptr ? pairValues->Fill(phi, nb, n, nPoints) : nullptr;
  // A zero stride stands for no kept values; it also fails the test for the single copy below.
  const size_t from = values != nullptr ? static_cast<size_t>(pairValues->Stride()) : 0;
  // The system is symmetric, so its rows are also the columns the solve
  // works on. Row n is the constraint of the constant; each row runs on to
  // the stride with zeros. The solution keeps its place across systems.
  // With unit weights and room for the constraint column, the rows take
  // the kept values' stride and all of them in one copy.
  const bool oneCopy = unitWeights && from >= un + 1 && from <= RbfSystemStride(matrixCapacity);
  const size_t stride = oneCopy ? from : RbfSystemStride(n + 1);
  double* rhs = matrixStore;
  double* t = matrixStore + stride;
  double* constraint = t + stride * un;
  double* multipliers = constraint + stride;
  // Counted back from the end of the block with the capacity's stride, not this system's, so that
  // no smaller stride moves it.
  lambda = matrixStore + matrixDoubles - RbfSystemStride(matrixCapacity);
  if (values != nullptr) {
    // The pairs' kernel values, most of them kept from the last system.
    if (oneCopy) std::memcpy(t, values, sizeof(double) * stride * un);
    for (int32_t i = 0; i < n; ++i) {
      double* row = t + stride * static_cast<size_t>(i);
      const double* kept = values + from * static_cast<size_t>(i);
      if (oneCopy) {
        // Copied with the others.
      } else if (unitWeights) {
        std::memcpy(row, kept, sizeof(double) * un);
      } else {
        for (int32_t j = i + 1; j < n; ++j) {
          const double v = nb[i].weight * nb[j].weight * kept[j];
          row[j] = v;
          // The mirrored entry lies left of the diagonal in a later row, so it does not disturb
          // the part that row still has to fill.
          t[stride * static_cast<size_t>(j) + static_cast<size_t>(i)] = v;
        }
      }
      // In terms of the products lambda times weight, an unweighted diagonal acts as phi(0)
      // divided by the squared weight. For a multiquadric with kappa 3, a neighbour of weight 0.5
      // counts as having 12 on the diagonal instead of 3, which damps its pull. Where phi(0) is 0
      // this changes nothing.
      row[i] = phi0;  // not weighted: tapered neighbours smooth
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      double* row = t + stride * static_cast<size_t>(i);
      for (int32_t j = i + 1; j < n; ++j) row[j] = phi.SquaredDistance(nb[i].x - nb[j].x, nb[i].y - nb[j].y);
      // The row first holds squared distances and is then turned into kernel values in place,
      // which EvaluateMany allows. For the last row the count is 0.
      phi.EvaluateMany(row + i + 1, row + i + 1, n - i - 1);
      row[i] = phi0;  // not weighted: tapered neighbours smooth
      for (int32_t j = i + 1; j < n; ++j) {
        const double v = unitWeights ? row[j] : nb[i].weight * nb[j].weight * row[j];
        row[j] = v;
        t[stride * static_cast<size_t>(j) + static_cast<size_t>(i)] = v;
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    double* row = t + stride * static_cast<size_t>(i);
    // This must follow the fill: the single copy also brings over the columns from n on, and these
    // lines overwrite them.
    row[n] = nb[i].weight;
    constraint[i] = nb[i].weight;
    for (size_t j = un + 1; j < stride; ++j) row[j] = 0.0;
    rhs[i] = phi.SquaredDistance(xy[0] - nb[i].x, xy[1] - nb[i].y);
  }
  // Starts at column n, so the corner of the constraint row is 0 too.
  for (size_t j = un; j < stride; ++j) constraint[j] = 0.0;
  phi.EvaluateMany(rhs, rhs, n);
  if (!unitWeights) {
    for (int32_t i = 0; i < n; ++i) rhs[i] = nb[i].weight * rhs[i];
  }
  // The last equation makes the sum of lambda times weight equal to 1, so a constant field is
  // reproduced.
  rhs[n] = 1.0;
  for (size_t j = un + 1; j < stride; ++j) rhs[j] = 0.0;
  if (!SolveTransposedRbfSystem(t, stride, rhs, multipliers, lambda, n + 1)) {
    // A singular system has no weights: its neighbours are handed out with
    // NaN, not with the last solved system's weights.
    std::fill(lambda, lambda + n, kNaN);
    return false;
  }
  // The mean of the neighbour values, clamped to their range, as the base.
  double sum = 0.0, lo = nb[0].value, hi = nb[0].value;
  for (int32_t i = 0; i < n; ++i) {
    sum += nb[i].value;
    lo = std::min(lo, nb[i].value);
    hi = std::max(hi, nb[i].value);
  }
  // Rounding can push the mean of equal values off them: three values of 0.1 average to slightly
  // more than 0.1. Clamped, the base is 0.1 itself, the differences below are 0 and the prediction
  // is exactly 0.1.
  const double s = std::clamp(sum / n, lo, hi);
  double p = s;
  // Since the products lambda times weight sum to 1, this equals their weighted sum of the values,
  // with smaller terms. Values 10 and 20 with lambda 0.3 and 0.7 and unit weights give s = 15 and
  // 15 - 1.5 + 3.5 = 17, the same as 3 + 14.
  for (int32_t i = 0; i < n; ++i) p += lambda[i] * nb[i].weight * (nb[i].value - s);
  value = p;
  return true;
}

// The two failures give different values: a failed search yields the data mean with the finder's
// rejection code, while a neighbourhood that cannot be solved yields NaN with
// kNotEnoughNeighbours.
int Rbf::Predict(const double* xy, int32_t excluded, double& value) {
  if (fetchNeighbours(xy, excluded) != kSuccess) {
    value = dataMean;
    return lastError;
  }
  lastError = kSuccess;
  if (!solveLocal(xy, value)) {
    value = kNaN;
    return kNotEnoughNeighbours;
  }
  return kSuccess;
}

// ---- InWApproximator ---------------------------------------------------------------------------

double Rbf::InPointFunc(sb_ns::BaseClassStatus*, const double* xy, int& err, bool) {
  if (methodStopped || !Ready()) {
    err = kInputValueOutOfRange;
    return kNaN;
  }
  lastError = kSuccess;
  double value = kNaN;
  // An excluded record of -1 leaves no record out, so a sample at xy takes part in its own
  // prediction.
  const int code = Predict(xy, -1, value);
  return FinishPointPrediction(value, code, err);
}

// Rewinds the iteration and sums the absolute weights for the shares. It must run after a
// prediction and before NextNeighbourWeight, whose divisor would otherwise belong to an earlier
// neighbourhood. The result is -1 when no neighbourhood has been found since init last set the
// data or finder.
int32_t Rbf::SetNeighboursAtStart(sb_ns::BaseClassStatus*, int) {
  weightCursor = 0;
  weightSum = 0.0;
  if (lambda != nullptr) {
    for (int32_t i = 0; i < nNeighbours; ++i) weightSum += std::fabs(lambda[i]);
  }
  return nNeighbours;
}

// Hands out the next neighbour, any of the outputs being optional, and returns its share of the
// absolute weights. With lambda 0.75, -0.25 and 0.5 the sum is 1.5 and the first share is 0.5.
// Past the end it gives NaN and -1 and the cursor stays put.
double Rbf::NextNeighbourWeight(sb_ns::BaseClassStatus*, double* weight, int64_t* id, int32_t* sourceId) {
  if (lambda == nullptr || neighbours == nullptr || weightCursor < 0 || weightCursor >= nNeighbours) {
    if (weight != nullptr) *weight = kNaN;
    if (id != nullptr) *id = -1;
    if (sourceId != nullptr) *sourceId = -1;
    return kNaN;
  }
  const int32_t i = weightCursor++;
  if (weight != nullptr) *weight = lambda[i];
  if (id != nullptr) *id = neighbours[i].record;
  if (sourceId != nullptr) *sourceId = params.data->GetSourceID(neighbours[i].record);
  // After a singular solve the sum is NaN, the comparison is false and the share is 0, while the
  // weight handed out is NaN.
  return weightSum > 0.0 ? std::fabs(lambda[i]) / weightSum : 0.0;
}

int Rbf::GetMinMax(double* min, double* max) {
  if ((params.flags & kRbfData) == 0) return kSourceDatasetsProblem;
  if (min == nullptr || max == nullptr) return kInputValueOutOfRange;
  *min = params.data->GetMinValue();
  *max = params.data->GetMaxValue();
  return kSuccess;
}

int Rbf::QueryOriginalDataBox(double (*const box)[2]) const {
  if ((params.flags & kRbfData) == 0) return kSourceDatasetsProblem;
  params.data->QueryExtent(&box[0][0], &box[0][1], &box[1][0], &box[1][1]);
  return kSuccess;
}

// Fills samples through a view that decides how many values to give for the requested n, so the
// result's size is the view's and may differ from n.
int Rbf::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t&) {
  if ((params.flags & kRbfData) == 0) return kSourceDatasetsProblem;
  try {
    const DataVectArr2d& data = *params.data;
    const SampleValues source(data);
    const SampledValueView view(n, data.GetCount(), &source, data.GetMinValue(), data.GetMaxValue());
    samples.resize(static_cast<size_t>(view.size));
    for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
  } catch (...) {
    // Any exception ends here and is reported as lack of memory, so none crosses this interface.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  return kSuccess;
}

int Rbf::getCurState(unsigned char (&digest)[16]) const {
  // One function both reads and writes the state and is therefore not const. Outside a read it
  // returns before init, so the model's parameters are not changed.
  return MakeMD5(digest, const_cast<Rbf&>(*this), &Rbf::StreamSaverCheckVersionFunction);
}

// ---- state stream -------------------------------------------------------------------------------

int Rbf::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  const bool writing = cursor != nullptr && (mode & kStreamWrite) != 0;
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  int32_t version = kStateVersion;
  if (SaveLoadInt32(version, cursor, size, mode) != kSuccess) return kStreamMismatch;
  if (version != kStateVersion) return kStreamMismatch;
  const bool hasData = (params.flags & kRbfData) != 0;
  const bool storedData = SaveLoadBool(hasData, cursor, size, mode);
  if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
  // A size pass counts what a write would: the digest of the model's data.
  if (reading ? storedData : hasData) {
    uint8_t digest[16] = {};
    if (writing) {
      if (const int code = params.data->GetMD5(digest); code != kSuccess) return code;
    }
    // Read, the digest is taken and not compared: the data are the host's.
    if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  }
  // Fields are read into a copy, so that a truncated or mismatched stream does not leave half-read
  // parameters in the model.
  RbfParams p = params;
  if (SaveLoadInt32(p.memoryLimit, cursor, size, mode) != kSuccess ||
      SaveLoadDouble(p.reservedValue, cursor, size, mode) != kSuccess ||
      SaveLoadDouble(p.kappa, cursor, size, mode) != kSuccess ||
      SaveLoadFloat(p.anisotropyRatio, cursor, size, mode) != kSuccess ||
      SaveLoadFloat(p.anisotropyAngle, cursor, size, mode) != kSuccess ||
      SaveLoadInt32(p.kernelType, cursor, size, mode) != kSuccess) {
    return kStreamMismatch;
  }
  // Checked before use, because init deletes the present kernel before it asks for a new one.
  if (reading && (p.kernelType < kRbfRegularizedSpline || p.kernelType > kRbfThinPlateSpline)) return kStreamMismatch;
  const bool hasFinder = (params.flags & kRbfFinder) != 0;
  const bool storedFinder = SaveLoadBool(hasFinder, cursor, size, mode);
  if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
  bool forgetFinder = false;
  if (reading ? storedFinder : hasFinder) {
    // Writing stores true here. A stored false means that no finder stream follows, and the
    // model's finder is then detached.
    const bool second = SaveLoadBool(true, cursor, size, mode);
    if (cursor != nullptr && cursor->Failed()) return kStreamMismatch;
    if (reading && !second) {
      forgetFinder = true;
    } else {
      // The finder's own stream: the model's finder reads it, or, when the
      // model has none, a scratch search takes it so that the fields are
      // checked and passed over.
      SearchNeighbours2D scratch;
      NeighbourFinderParam* target = hasFinder ? params.finder : &scratch;
      int code;
      if (auto* sector = dynamic_cast<SearchNeighbours2D*>(target)) {
        code = sector->SaveLoad(cursor, size, mode);
      } else {
        code = target->CheckChange(cursor, size, mode);
      }
      if (code != kSuccess) return code;
    }
  }
  if (!reading) return kSuccess;
  // Apply what was read as init would, keeping the method-stop state.
  const bool stopped = methodStopped;
  // The copied flags are replaced. Without kRbfData among them, init keeps the data, the point
  // buffer and the validation set. When the finder flag is added below, p.finder still holds the
  // model's own finder from the copy.
  p.flags = kRbfMemoryLimit | kRbfReservedValue | kRbfAnisotropyRatio | kRbfAnisotropyAngle | kRbfKernelType |
            kRbfKappa;
  if (forgetFinder) {
    p.flags |= kRbfFinder;
    p.finder = nullptr;
  } else if (hasFinder) {
    // The finder's settings may have changed: read its neighbour count again.
    p.flags |= kRbfFinder;
  }
  const int code = init(&p);
  methodStopped = stopped;
  return code;
}

// ---- cross-validation rows -------------------------------------------------------------------------

int64_t Rbf::GetnCrossValidationPoints() { return (params.flags & kRbfData) != 0 ? nPoints : 0; }

bool Rbf::IsCrossValidationColumn(ValidationType, int column, int& count) {
  using share_ns::FieldStorageBase;
  // Set for refused columns as well; the return value tells whether the column belongs to
  // cross-validation.
  count = 1;
  switch (column) {
    case FieldStorageBase::kSourceId:
    case FieldStorageBase::kIncluded:
    case FieldStorageBase::kX:
    case FieldStorageBase::kY:
    case FieldStorageBase::kMeasured:
    case FieldStorageBase::kPredicted:
      return true;
    default:
      return false;
  }
}

// Predicts one row and stores the outcome in the table. For the two record-based types the
// location and measured value come from the data and are written first, so they are there even if
// the prediction fails. Other types read their location from the row itself and fail if either
// coordinate is absent.
int Rbf::DoCrossValidationPrediction(sb_ns::BaseClassStatus*, ValidationType type, int64_t row,
                                     share_ns::DataTable<double, 0, 2>* table) {
  using share_ns::FieldStorageBase;
  if (!Ready() || table == nullptr) return kInputValueOutOfRange;
  double xy[2];
  int32_t excluded = -1;
  if (type == ePredictAllRecords || type == eLeaveOneOut) {
    if (row < 0 || row >= nPoints) return kInputValueOutOfRange;
    const int32_t record = static_cast<int32_t>(row);
    const int32_t sourceId = params.data->GetSourceID(record);
    params.data->GetLocation(record, xy);
    const double measured = params.data->GetValue(static_cast<uint32_t>(record));
    table->SetField(row, FieldStorageBase::kSourceId, &sourceId, 0);
    table->SetField(row, FieldStorageBase::kX, &xy[0], 0);
    table->SetField(row, FieldStorageBase::kY, &xy[1], 0);
    table->SetField(row, FieldStorageBase::kMeasured, &measured, 0);
    // Leaving the record out keeps its own measured value from deciding the prediction; for
    // ePredictAllRecords it takes part.
    if (type == eLeaveOneOut) excluded = record;
  } else {
    if (!table->GetField(row, FieldStorageBase::kX, &xy[0], 0) ||
        !table->GetField(row, FieldStorageBase::kY, &xy[1], 0)) {
      return kInputValueOutOfRange;
    }
  }
  double predicted = kNaN;
  const int code = Predict(xy, excluded, predicted);
  // A soft code concerns this point alone: it is recorded in the row and the call still succeeds,
  // so that the remaining rows can go on. Other codes end the call.
  if (code != kSuccess && !IsSoftPointCode(code)) return code;
  if (table->IsField(FieldStorageBase::kIncluded)) {
    // The column receives the result code cut to one byte, not a plain yes or no.
    const uint8_t included = static_cast<uint8_t>(code);
    table->SetField(row, FieldStorageBase::kIncluded, &included, 0);
  }
  // Without success the predicted field is not written, so neither the mean nor the NaN that
  // Predict hands back reaches the table.
  if (code == kSuccess) table->SetField(row, FieldStorageBase::kPredicted, &predicted, 0);
  return kSuccess;
}
