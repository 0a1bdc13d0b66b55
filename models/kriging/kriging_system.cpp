#include "models/kriging/kriging_system.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "models/kriging/pair_covariance_cache.h"
#include "models/kriging/trend_basis.h"
#include "runtime/dense_matrix.h"
#include "runtime/linear_solve.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

// x^n by repeated squaring (n >= 0).
double IntegerPower(double x, int32_t n) {
  double result = 1.0;
  double base = x;
  while (n > 0) {
    if ((n & 1) != 0) result *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return result;
}

uint32_t ModelVariables(const KrigingSystemModel& model) {
  return model.nVariables < kMaxCokrigingVariables ? model.nVariables : kMaxCokrigingVariables;
}

// The shift and the micro-scale weight of every ordered pair of variables
// and each variable's full variance, looked up once per fill, or once per
// model generation in `kept` (`local` serves a model without one).
const KrigingModelTables& ModelTables(KrigingModelTables& kept, KrigingModelTables& local,
                                      const KrigingSystemModel& model) {
  if (model.generation != 0 && kept.generation == model.generation) return kept;
  KrigingModelTables& t = model.generation != 0 ? kept : local;
  const CombinedSillModels& sills = *model.sills;
  const uint32_t n = ModelVariables(model);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      sills.PairShift(i, j, t.shift[i][j]);
      t.w[i][j] = sills.PairMicroScaleWeight(i, j);
    }
    t.variance[i] = sills.Variance(i, i, NuggetOptionFull);
  }
  t.generation = model.generation;
  return t;
}

int32_t BlockCount(const CoKrigingPredictionParameters& request, int axis) {
  return request.blockCount != nullptr ? request.blockCount[axis] : 1;
}

// The covariance of variables i and j at a lag (already shifted), with the
// Hermite power of the request.
inline double PairCovariance(const KrigingSystemModel& model, const CoKrigingPredictionParameters& request,
                             uint32_t i, uint32_t j, const double* lag, NuggetOptionEnum option, double w) {
  double c = model.sills->Covariance(i, j, lag, option, w);
  if (request.hermiteOrder >= 0) {
    c = IntegerPower(c / (model.variableStdDev[j] * model.variableStdDev[i]), request.hermiteOrder);
  }
  return c;
}

// The covariances of `count` pairs at lags (lags[2p], lags[2p + 1]),
// already shifted, micro-scale weights ws[p], of the variables i and j coded
// codes[p] = 4 i + j: the sum of Covariance taken component by component
// over the whole set, each component evaluating the correlations of a block
// of pairs in one call. Every pair's sum starts at 0 and takes the
// components in their order, each term the same product, so every value is
// the one Covariance gives bit for bit. kOneVariable: every pair is of
// variable 0 with itself (codes unused).
template <bool kOneVariable>
void CovarianceSet(const CombinedSillModels& sills, const uint32_t* codes, const double* lags, const double* ws,
                   NuggetOptionEnum option, uint32_t count, double* out) {
  if (sills.components.empty()) {
    for (uint32_t p = 0; p < count; ++p) out[p] = 0.0;
    return;
  }
  constexpr uint32_t kBlock = 128;
  double correlations[kBlock];
  double second[kBlock];
  for (uint32_t start = 0; start < count; start += kBlock) {
    const uint32_t n = count - start < kBlock ? count - start : kBlock;
    const double* blockLags = lags + 2 * static_cast<size_t>(start);
    double* blockOut = out + start;
    auto sillOf = [&](const SillModel& component, uint32_t p) {
      if constexpr (kOneVariable) return component.sill[0][0];
      const uint32_t code = codes[start + p];
      return component.sill[code >> 2][code & 3u];
    };
    if (sills.components.size() == 2) {
      // A nugget and one structure, the common model: both terms of a pair
      // in one pass (the same products and sum as the passes below).
      const SillModel& c0 = sills.components[0];
      const SillModel& c1 = sills.components[1];
      c0.model->Correlations(blockLags, ws + start, n, option, correlations);
      c1.model->Correlations(blockLags, ws + start, n, option, second);
      for (uint32_t p = 0; p < n; ++p) {
        blockOut[p] = (0.0 + sillOf(c0, p) * correlations[p]) + sillOf(c1, p) * second[p];
      }
      continue;
    }
    bool first = true;
    for (const SillModel& component : sills.components) {
      component.model->Correlations(blockLags, ws + start, n, option, correlations);
      auto term = [&](uint32_t p) { return sillOf(component, p) * correlations[p]; };
      if (first) {
        // The first term is added to 0 as Covariance adds it (which turns a
        // negative zero positive).
        for (uint32_t p = 0; p < n; ++p) blockOut[p] = 0.0 + term(p);
      } else {
        for (uint32_t p = 0; p < n; ++p) blockOut[p] += term(p);
      }
      first = false;
    }
  }
}

// The pairs FillPlainRows gathers before evaluating them together: every
// pair of a small system, a bounded number of a large one (at least a row).
size_t PendingPairCapacity(int32_t nData) {
  constexpr size_t kMostPending = 1024;
  const size_t n = static_cast<size_t>(nData > 0 ? nData : 0);
  const size_t all = n * (n > 0 ? n - 1 : 0) / 2;
  if (all <= kMostPending) return all;
  return n > kMostPending ? n : kMostPending;
}

}  // namespace

uint64_t NextKrigingModelGeneration() {
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- KrigingWorkspace ----

KrigingWorkspace::KrigingWorkspace() = default;

KrigingWorkspace::KrigingWorkspace(const KrigingWorkspace& other)
    : data(other.data),
      nData(other.nData),
      nTrend(other.nTrend),
      nTotal(other.nTotal),
      localMean(other.localMean) {}

KrigingWorkspace& KrigingWorkspace::operator=(const KrigingWorkspace& other) {
  if (this != &other) {
    data = other.data;
    nData = other.nData;
    nTrend = other.nTrend;
    nTotal = other.nTotal;
    localMean = other.localMean;
  }
  return *this;
}

KrigingWorkspace::~KrigingWorkspace() { Release(); }

void KrigingWorkspace::Release() {
  FreeRowMatrix(matrix);
  FreeRowMatrix(spareMatrix_);
  FreeRowMatrix(correlationMatrix);
  delete[] block_;
  matrix = nullptr;
  spareMatrix_ = nullptr;
  cacheInMatrix_ = false;
  correlationMatrix = nullptr;
  block_ = nullptr;
  rhs = nullptr;
  weights = nullptr;
  correlationVector = nullptr;
  capacity_ = 0;
  fillValid_ = false;
  covarianceFactorValid_ = false;
  trendFactorValid_ = false;
  correlationCapacity_ = 0;
}

bool KrigingWorkspace::Reserve(uint32_t n, bool correlations) {
  if (n > capacity_) {
    // Grow geometrically so that a slowly rising neighbour count does not
    // reallocate at every prediction.
    uint32_t cap = capacity_ < 16 ? 16 : capacity_;
    while (cap < n) cap = cap > UINT32_MAX / 2 ? n : cap * 2;
    double** m = AllocRowMatrix(cap, cap);
    double** spare = AllocRowMatrix(cap, cap);
    double* b = new (std::nothrow) double[2 * static_cast<size_t>(cap)];
    if (m == nullptr || spare == nullptr || b == nullptr) {
      FreeRowMatrix(m);
      FreeRowMatrix(spare);
      delete[] b;
      return false;
    }
    FreeRowMatrix(matrix);
    FreeRowMatrix(spareMatrix_);
    delete[] block_;
    // The pairs of the last fill were in the old matrices (or may be).
    if (pairCache_) pairCache_->Clear();
    cacheInMatrix_ = false;
    matrix = m;
    spareMatrix_ = spare;
    block_ = b;
    rhs = b;
    weights = b + cap;
    capacity_ = cap;
    fillValid_ = false;
    covarianceFactorValid_ = false;
    trendFactorValid_ = false;
  }
  if (correlations && (n > correlationCapacity_ || correlationMatrix == nullptr)) {
    const uint32_t cap = n > capacity_ ? n : capacity_;
    double** r = AllocRowMatrix(cap + 1, cap);
    if (r == nullptr) return false;
    FreeRowMatrix(correlationMatrix);
    correlationMatrix = r;
    correlationVector = r[cap];
    correlationCapacity_ = cap;
  }
  return true;
}

// ---- The kernels ----

int PrepareKrigingData(KrigingWorkspace& work, const KrigingSystemModel& model) {
  const uint32_t nv = ModelVariables(model);
  if (model.nVariables > kMaxCokrigingVariables) return kInputValueOutOfRange;
  // The trend description indexes the basis tables: check it once here.
  int32_t running = 0;
  for (uint32_t v = 0; v < nv; ++v) {
    const int32_t order = model.trendOrder[v];
    if (order < 0 || order > kMaxTrendOrder || model.trendTermCount[v] != TrendTermCount(order) ||
        model.trendOffset[v] != running) {
      return kInputValueOutOfRange;
    }
    running += model.trendTermCount[v];
  }
  // Data per variable; the buffer holds the variables in order.
  size_t begin[kMaxCokrigingVariables + 1] = {0, 0, 0, 0, 0};
  {
    size_t k = 0;
    for (uint32_t v = 0; v < nv; ++v) {
      begin[v] = k;
      while (k < work.data.size() && work.data[k].variable == static_cast<int32_t>(v)) ++k;
    }
    begin[nv] = k;
    // A datum of a variable outside the model, or data not grouped by variable.
    if (k != work.data.size()) return kInputValueOutOfRange;
  }
  int32_t nData = 0;
  int32_t nTrend = 0;
  for (uint32_t v = 0; v < nv; ++v) {
    const int32_t n = static_cast<int32_t>(begin[v + 1] - begin[v]);
    if (n < model.trendTermCount[v]) return kNotEnoughNeighbours;
    nData += n;
    nTrend += model.trendTermCount[v];
  }
  work.nData = nData;
  work.nTrend = nTrend;
  work.nTotal = nData + nTrend;
  work.localMean = 0.0;

  for (uint32_t v = 0; v < nv; ++v) {
    if (model.trendTermCount[v] <= 0) continue;
    double weightSum = 0.0;
    double sum = 0.0;
    double lowest = INFINITY;
    double highest = -INFINITY;
    for (size_t k = begin[v]; k < begin[v + 1]; ++k) {
      const KrigingDatum& d = work.data[k];
      weightSum += d.weight;
      sum += d.value;
      // Selections rather than branches: which value is the lowest so far
      // follows the data.
      lowest = d.value < lowest ? d.value : lowest;
      highest = d.value > highest ? d.value : highest;
    }
    if (weightSum < 0.05) return kNotEnoughNeighbours;
    double mean = sum / static_cast<double>(begin[v + 1] - begin[v]);
    if (mean < lowest) mean = lowest;
    if (mean > highest) mean = highest;
    for (size_t k = begin[v]; k < begin[v + 1]; ++k) work.data[k].value -= mean;
    if (v == 0) work.localMean = mean;
  }
  return kSuccess;
}

namespace {

// The most terms a trend of one variable has (order 4).
constexpr int32_t kMaxTrendTerms = 10;

// The finder weights equal, bit for bit, those of the last fill: all 1
// (unit) or `filled`.
bool SameWeights(const std::vector<KrigingDatum>& data, size_t n, bool unit, const std::vector<double>& filled) {
  for (size_t i = 0; i < n; ++i) {
    const double now = data[i].weight;
    // 1 has one representation: equal to it is equal to its bits.
    if (unit ? now != 1.0 : std::memcmp(&now, &filled[i], sizeof(double)) != 0) return false;
  }
  return true;
}

// Rewrites the weighted trend rows of the data (and their mirror in the trend
// columns) for the current location; true when any entry changed.
bool RefreshTrendRows(KrigingWorkspace& work, const KrigingSystemModel& model) {
  bool changed = false;
  double** a = work.matrix;
  const int32_t nData = work.nData;
  for (int32_t i = 0; i < nData; ++i) {
    const KrigingDatum& d = work.data[static_cast<size_t>(i)];
    const uint32_t v = static_cast<uint32_t>(d.variable);
    const int32_t terms = model.trendTermCount[v];
    if (terms <= 0) continue;
    double row[kMaxTrendTerms];
    kWriteTrendRow[model.trendOrder[v]](d.rx, d.ry, row);
    const int32_t column = nData + model.trendOffset[v];
    for (int32_t t = 0; t < terms; ++t) {
      const double entry = row[t] * d.weight;
      if (std::memcmp(&entry, &a[i][column + t], sizeof(double)) != 0) {
        changed = true;
        a[i][column + t] = entry;
        a[column + t][i] = entry;
      }
    }
  }
  return changed;
}

// The trend row of datum i, weighted by its finder weight and mirrored.
inline void WriteWeightedTrendRow(double** a, const KrigingSystemModel& model, const KrigingDatum& d, int32_t i,
                                  int32_t nData) {
  const uint32_t v = static_cast<uint32_t>(d.variable);
  const int32_t terms = model.trendTermCount[v];
  if (terms <= 0) return;
  double* row = a[i];
  const int32_t column = nData + model.trendOffset[v];
  if (terms == 1) {
    // The constant term alone (its basis value is 1), written at once.
    const double entry = 1.0 * d.weight;
    row[column] = entry;
    a[column][i] = entry;
    return;
  }
  kWriteTrendRow[model.trendOrder[v]](d.rx, d.ry, row + column);
  for (int32_t t = 0; t < terms; ++t) {
    row[column + t] *= d.weight;
    a[column + t][i] = row[column + t];
  }
}

// Places the covariance c of data i and j (j < i): cells (i, j) and (j, i)
// of the matrix, weighted, and with a square (the cache's of this
// neighbourhood) the same cells of it, unweighted.
template <bool kUnitWeights>
inline void PlacePair(double** a, const double* ws, uint32_t i, uint32_t j, double c, double* square,
                      size_t squareN) {
  const double weighted = kUnitWeights ? c : ws[i] * ws[j] * c;
  a[i][j] = weighted;
  a[j][i] = weighted;
  if (square != nullptr) {
    square[i * squareN + j] = c;
    square[j * squareN + i] = c;
  }
}

// A point's x and y (or a lag's) side by side: each lane takes the scalar
// operation.
typedef double CoordinatePair __attribute__((vector_size(16)));
inline CoordinatePair LoadPair(const double* from) {
  CoordinatePair p;
  std::memcpy(&p, from, sizeof p);
  return p;
}

// The lag of the listed pair k of data i (at xi) and j, less the shift s:
// lags[2k], lags[2k + 1].
inline void PutLag(double* lags, size_t k, const double* xy, uint32_t j, CoordinatePair xi, CoordinatePair s) {
  const CoordinatePair lag = (LoadPair(xy + 2 * static_cast<size_t>(j)) - xi) - s;
  std::memcpy(lags + 2 * k, &lag, sizeof lag);
}

// FillPlainRows' pairs to evaluate, each coded (i << 32) | j.
inline uint64_t PairCode(uint32_t i, uint32_t j) { return (static_cast<uint64_t>(i) << 32) | j; }
inline uint32_t PairRow(uint64_t code) { return static_cast<uint32_t>(code >> 32); }
inline uint32_t PairColumn(uint64_t code) { return static_cast<uint32_t>(code); }

// FillPlainRows over the arrays it made (scratch: the coordinates as (x, y)
// pairs and the weights, then room for the pending pairs' lags, weights and
// values; variables: the variables, then room for each datum's index in the
// last neighbourhood, whether it is fresh (not in the last one) and how
// many fresh data come before it, for the data in order and the fresh data
// in order, and for the pending pairs' sill codes; pairs: the pending pairs;
// PendingPairCapacity pairs each; weightRun: with one variable, as many
// copies of its micro-scale weight).
//
// One pass over the lower triangle places every pair from the last
// neighbourhood's values and lists the pairs to evaluate, those with a fresh
// datum; these are then evaluated together and placed over the stand-ins
// the pass left for them. Which data are fresh follows the data, which no
// branch predicts, so the pass treats every row alike: a fresh datum reads
// its pairs from a stand-in (the last neighbourhood's datum 0), and each row
// lists its first i pairs of a column order (every datum before it for a
// fresh row, the fresh data for a known one), of which the list keeps as
// many as the row has pairs to evaluate (with one variable, and so one
// shift, it writes their lags too). kOneVariable: every datum is of
// variable 0. kUnitWeights: every finder weight is 1, so that a weighted
// covariance is the covariance itself (1 * 1 * c is c exactly).
template <bool kOneVariable, bool kUnitWeights>
void FillPlainRows(KrigingWorkspace& work, const KrigingSystemModel& model, const KrigingModelTables& pairs,
                   const double* variance, PairCovarianceCache* cache, const double* const* previousRows,
                   double* scratch, uint32_t* variables, uint64_t* pendingPair, const double* weightRun) {
  const int32_t nData = work.nData;
  const uint32_t n = static_cast<uint32_t>(nData);
  const size_t capacity = PendingPairCapacity(nData);
  const CombinedSillModels& sills = *model.sills;
  double** a = work.matrix;
  const double* xy = scratch;
  const double* ws = xy + 2 * n;
  double* lags = scratch + 3 * n;
  double* pendingW = lags + 2 * capacity;
  double* values = pendingW + capacity;
  const uint32_t* vs = variables;
  uint32_t* at = variables + n;
  uint32_t* fresh = at + n;
  uint32_t* freshBelow = fresh + n;
  uint32_t* everyDatum = freshBelow + n;  // 0 .. n-1
  uint32_t* freshData = everyDatum + n;
  uint32_t* pendingCode = freshData + n;
  const int32_t* previous = cache != nullptr ? cache->PreviousIndices() : nullptr;
  // The last neighbourhood's values: in the last matrix after a fill of
  // unit weights (previousRows, unweighted), else in the cache's square.
  const double* previousValues = cache != nullptr ? cache->PreviousValues() : nullptr;
  const size_t previousN = cache != nullptr ? cache->PreviousCount() : 0;
  // With unit weights this matrix keeps the values for the next fill; else
  // the cache's square of this neighbourhood does.
  double* current = cache != nullptr && !kUnitWeights ? cache->CurrentValues() : nullptr;
  const size_t currentN = cache != nullptr ? cache->CurrentCount() : 0;
  const CoordinatePair shift00 = LoadPair(pairs.shift[0][0]);
  size_t pendingCount = 0;
  // Evaluates the pending pairs and places them.
  auto flush = [&]() {
    if (pendingCount == 0) return;
    if constexpr (!kOneVariable) {
      // Each pair's lag, weight and sill code for its two variables (with
      // one variable the rows have made the lags).
      for (size_t k = 0; k < pendingCount; ++k) {
        const size_t i = PairRow(pendingPair[k]);
        const size_t j = PairColumn(pendingPair[k]);
        const uint32_t vi = vs[i];
        const uint32_t vj = vs[j];
        PutLag(lags, k, xy, static_cast<uint32_t>(j), LoadPair(xy + 2 * i), LoadPair(pairs.shift[vi][vj]));
        pendingW[k] = pairs.w[vi][vj];
        pendingCode[k] = 4 * vi + vj;
      }
    }
    CovarianceSet<kOneVariable>(sills, pendingCode, lags, kOneVariable ? weightRun : pendingW, NuggetOptionMicroScale,
                                static_cast<uint32_t>(pendingCount), values);
    for (size_t k = 0; k < pendingCount; ++k) {
      PlacePair<kUnitWeights>(a, ws, PairRow(pendingPair[k]), PairColumn(pendingPair[k]), values[k], current,
                              currentN);
    }
    pendingCount = 0;
  };
  // Each row's trend entries and diagonal, and each datum's row in the last
  // neighbourhood (the stand-in 0 for a fresh one). With one variable and a
  // constant trend every datum's trend entry is its weight (times the basis
  // value 1) in the same column.
  const bool constantTrend = kOneVariable && model.trendTermCount[0] == 1;
  const size_t trendColumn = n + static_cast<size_t>(model.trendOffset[0]);
  uint32_t freshCount = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (constantTrend) {
      const double entry = 1.0 * ws[i];
      a[i][trendColumn] = entry;
      a[trendColumn][i] = entry;
    } else {
      WriteWeightedTrendRow(a, model, work.data[i], static_cast<int32_t>(i), nData);
    }
    a[i][i] = variance[kOneVariable ? 0 : vs[i]];
    const int32_t p = previous != nullptr ? previous[i] : -1;
    at[i] = p >= 0 ? static_cast<uint32_t>(p) : 0u;
    fresh[i] = p < 0 ? 1u : 0u;
    freshBelow[i] = freshCount;
    everyDatum[i] = i;
    freshData[freshCount] = i;
    freshCount += fresh[i];
  }
  // Row i's pairs fit behind those pending, or after a flush.
  if (freshCount == n) {
    // No datum of the last neighbourhood: every pair is evaluated, the
    // rows' pairs in order, and placed row by row (rows firstRow.. pending).
    uint32_t firstRow = 1;
    auto evaluateRows = [&](uint32_t endRow) {
      CovarianceSet<kOneVariable>(sills, pendingCode, lags, kOneVariable ? weightRun : pendingW,
                                  NuggetOptionMicroScale, static_cast<uint32_t>(pendingCount), values);
      const double* c = values;
      for (uint32_t r = firstRow; r < endRow; ++r) {
        for (uint32_t j = 0; j < r; ++j) PlacePair<kUnitWeights>(a, ws, r, j, *c++, current, currentN);
      }
      pendingCount = 0;
      firstRow = endRow;
    };
    for (uint32_t i = 1; i < n; ++i) {
      if (pendingCount + i > capacity) evaluateRows(i);
      const CoordinatePair xi = LoadPair(xy + 2 * static_cast<size_t>(i));
      for (uint32_t j = 0; j < i; ++j) {
        const size_t k = pendingCount + j;
        if constexpr (kOneVariable) {
          PutLag(lags, k, xy, j, xi, shift00);
        } else {
          const uint32_t vi = vs[i];
          const uint32_t vj = vs[j];
          PutLag(lags, k, xy, j, xi, LoadPair(pairs.shift[vi][vj]));
          pendingW[k] = pairs.w[vi][vj];
          pendingCode[k] = 4 * vi + vj;
        }
      }
      pendingCount += i;
    }
    if (pendingCount != 0) evaluateRows(n);
    return;
  }
  // With a datum known there is a cache and the last neighbourhood's values
  // are kept whole: row p of the square or of the last matrix holds every
  // pair of datum p.
  for (uint32_t i = 1; i < n; ++i) {
    if (pendingCount + i > capacity) flush();
    const uint64_t rowCode = PairCode(i, 0);
    uint64_t* listed = pendingPair + pendingCount;
    // A fresh row's pairs to evaluate are those with every datum before it,
    // a known row's those with the fresh data before it (chosen by
    // arithmetic: a choice would be a branch).
    const uint32_t freshI = fresh[i];
    const uint32_t* columns = freshData - static_cast<size_t>(freshI) * n;
    const uint32_t count = freshBelow[i] + freshI * (i - freshBelow[i]);
    const double* known = previousRows != nullptr ? previousRows[at[i]] : previousValues + at[i] * previousN;
    const CoordinatePair xi = LoadPair(xy + 2 * static_cast<size_t>(i));
    for (uint32_t j = 0; j < i; ++j) {
      PlacePair<kUnitWeights>(a, ws, i, j, known[at[j]], current, currentN);
      listed[j] = rowCode | columns[j];
      if constexpr (kOneVariable) PutLag(lags, pendingCount + j, xy, columns[j], xi, shift00);
    }
    pendingCount += count;
  }
  flush();
}

// The plain fill (no Hermite power, no correlations) of the covariance
// block and the trend rows; pairs known from the last neighbourhood are
// copied, the others evaluated and, with a cache, stored.
int FillPlain(KrigingWorkspace& work, const KrigingSystemModel& model, const KrigingModelTables& pairs,
              const double* variance, PairCovarianceCache* cache, const double* const* previousRows,
              std::vector<double>& scratch, std::vector<uint32_t>& variables, std::vector<uint64_t>& pendingPairs,
              std::vector<double>& weightRun, bool* unitWeightsOut) {
  const int32_t nData = work.nData;
  // The data's coordinates, weights and variables in plain arrays.
  try {
    // Grown only (the vector fill shares them): a shrink and regrow would
    // clear the cells again at every prediction.
    const size_t n = static_cast<size_t>(nData);
    const size_t capacity = PendingPairCapacity(nData);
    if (scratch.size() < 3 * n + 4 * capacity) scratch.resize(3 * n + 4 * capacity);
    if (variables.size() < 6 * n + capacity) variables.resize(6 * n + capacity);
    if (pendingPairs.size() < capacity) pendingPairs.resize(capacity);
    // With one variable every pair's micro-scale weight is that of variable
    // 0 with itself: a run of it, made again only when it changes.
    const double w = pairs.w[0][0];
    if (ModelVariables(model) == 1 &&
        (weightRun.size() < capacity || (!weightRun.empty() && std::memcmp(&weightRun[0], &w, sizeof w) != 0))) {
      weightRun.assign(weightRun.size() > capacity ? weightRun.size() : capacity, w);
    }
  } catch (...) {
    return kNotEnoughMemory;
  }
  double* xy = scratch.data();
  double* ws = xy + 2 * nData;
  uint32_t* vs = variables.data();
  bool unitWeights = true;
  for (int32_t i = 0; i < nData; ++i) {
    const KrigingDatum& d = work.data[static_cast<size_t>(i)];
    xy[2 * i] = d.x;
    xy[2 * i + 1] = d.y;
    ws[i] = d.weight;
    vs[i] = static_cast<uint32_t>(d.variable);
    unitWeights = unitWeights && d.weight == 1.0;
  }
  uint64_t* listed = pendingPairs.data();
  if (ModelVariables(model) == 1) {
    if (unitWeights) {
      FillPlainRows<true, true>(work, model, pairs, variance, cache, previousRows, xy, vs, listed, weightRun.data());
    } else {
      FillPlainRows<true, false>(work, model, pairs, variance, cache, previousRows, xy, vs, listed, weightRun.data());
    }
  } else if (unitWeights) {
    FillPlainRows<false, true>(work, model, pairs, variance, cache, previousRows, xy, vs, listed, weightRun.data());
  } else {
    FillPlainRows<false, false>(work, model, pairs, variance, cache, previousRows, xy, vs, listed, weightRun.data());
  }
  *unitWeightsOut = unitWeights;
  return kSuccess;
}

// Any fill: the Hermite power of the request and the correlations too.
// reuse: the last neighbourhood's values are in the cache's square.
void FillGeneral(KrigingWorkspace& work, const KrigingSystemModel& model, const CoKrigingPredictionParameters& request,
                 const KrigingModelTables& pairs, const double* variance, PairCovarianceCache* cache, bool reuse) {
  const int32_t nData = work.nData;
  const CombinedSillModels& sills = *model.sills;
  double** a = work.matrix;
  double** r = request.keepCorrelations ? work.correlationMatrix : nullptr;
  for (int32_t i = 0; i < nData; ++i) {
    const KrigingDatum& di = work.data[static_cast<size_t>(i)];
    const uint32_t vi = static_cast<uint32_t>(di.variable);
    double* row = a[i];
    // The trend row of the datum, weighted by its finder weight and mirrored.
    const int32_t terms = model.trendTermCount[vi];
    if (terms > 0) {
      const int32_t column = nData + model.trendOffset[vi];
      kWriteTrendRow[model.trendOrder[vi]](di.rx, di.ry, row + column);
      for (int32_t t = 0; t < terms; ++t) {
        row[column + t] *= di.weight;
        a[column + t][i] = row[column + t];
      }
    }
    // The diagonal: the variable's full variance, not weighted.
    const double diagonal = request.hermiteOrder < 0 ? variance[vi] : 1.0;
    row[i] = diagonal;
    if (r != nullptr) r[i][i] = diagonal;
    const int32_t pi = cache != nullptr && reuse ? cache->Previous(static_cast<uint32_t>(i)) : -1;
    for (int32_t j = 0; j < i; ++j) {
      const KrigingDatum& dj = work.data[static_cast<size_t>(j)];
      const uint32_t vj = static_cast<uint32_t>(dj.variable);
      const int32_t pj = pi >= 0 ? cache->Previous(static_cast<uint32_t>(j)) : -1;
      double c;
      if (pj >= 0) {
        c = cache->PreviousValue(pi, pj);
      } else {
        const double* s = pairs.shift[vi][vj];
        const double lag[2] = {(dj.x - di.x) - s[0], (dj.y - di.y) - s[1]};
        c = sills.Covariance(vi, vj, lag, NuggetOptionMicroScale, pairs.w[vi][vj]);
      }
      if (cache != nullptr) cache->Store(static_cast<uint32_t>(i), static_cast<uint32_t>(j), c);
      if (request.hermiteOrder >= 0) {
        c = IntegerPower(c / (model.variableStdDev[vj] * model.variableStdDev[vi]), request.hermiteOrder);
      }
      const double weighted = di.weight * dj.weight * c;
      row[j] = weighted;
      a[j][i] = weighted;
      if (r != nullptr) {
        r[i][j] = c;
        r[j][i] = c;
      }
    }
  }
}

}  // namespace

int FillCovarianceMatrix(KrigingWorkspace& work, const KrigingSystemModel& model,
                         const CoKrigingPredictionParameters& request) {
  const int32_t nData = work.nData;
  const int32_t nTotal = work.nTotal;
  if (!work.Reserve(static_cast<uint32_t>(nTotal), request.keepCorrelations)) return kNotEnoughMemory;
  // A fill without the cache writes over the matrix that may hold the
  // cache's last pairs.
  auto forgetPairsInMatrix = [&work]() {
    if (work.pairCache_ && work.cacheInMatrix_) work.pairCache_->Clear();
    work.cacheInMatrix_ = false;
  };
  if (nData == 0) {
    forgetPairsInMatrix();
    work.fillValid_ = false;
    work.covarianceFactorValid_ = false;
    work.trendFactorValid_ = false;
    // Only trend rows (all zero) can remain; nothing to solve against.
    for (int32_t i = 0; i < nTotal; ++i) {
      for (int32_t j = 0; j < nTotal; ++j) work.matrix[i][j] = 0.0;
    }
    return kSuccess;
  }
  KrigingModelTables local;
  const KrigingModelTables& pairs = ModelTables(work.tables_, local, model);
  // Trend columns of the data rows start at zero, but for those of the
  // datum's own variable (the fills write them); all trend rows likewise.
  // With one variable every trend column is the data's own.
  auto zeroTrendCells = [&](double** a) {
    for (int32_t i = 0; i < nData && ModelVariables(model) > 1; ++i) {
      const uint32_t v = static_cast<uint32_t>(work.data[static_cast<size_t>(i)].variable);
      const int32_t own = model.trendTermCount[v] > 0 ? nData + model.trendOffset[v] : nTotal;
      const int32_t ownEnd = model.trendTermCount[v] > 0 ? own + model.trendTermCount[v] : nTotal;
      for (int32_t j = nData; j < own; ++j) a[i][j] = 0.0;
      for (int32_t j = ownEnd; j < nTotal; ++j) a[i][j] = 0.0;
    }
    for (int32_t i = nData; i < nTotal; ++i) {
      for (int32_t j = 0; j < nTotal; ++j) a[i][j] = 0.0;
    }
  };
  double** r = request.keepCorrelations ? work.correlationMatrix : nullptr;
  const double* variance = pairs.variance;

  // Pairs shared with the last neighbourhood are taken from it.
  PairCovarianceCache* cache = nullptr;
  if (model.generation != 0) {
    if (!work.pairCache_) work.pairCache_.reset(new (std::nothrow) PairCovarianceCache());
    if (work.pairCache_ &&
        work.pairCache_->Begin(model.generation, work.data.data(), static_cast<uint32_t>(nData))) {
      cache = work.pairCache_.get();
    }
  }
  if (cache == nullptr) forgetPairsInMatrix();
  const bool plain = request.hermiteOrder < 0 && r == nullptr;
  if (cache != nullptr && plain && work.fillValid_ && work.filledData_ == nData && work.filledTotal_ == nTotal &&
      cache->SameAsPrevious() &&
      SameWeights(work.data, static_cast<size_t>(nData), work.filledUnitWeights_, work.filledWeights_)) {
    // The same data as the last fill: its covariances stand, only the trend
    // rows (relative to the location) may differ.
    zeroTrendCells(work.matrix);
    if (RefreshTrendRows(work, model)) work.trendFactorValid_ = false;
    cache->KeepPrevious();
    return kSuccess;
  }
  work.fillValid_ = false;
  work.covarianceFactorValid_ = false;
  work.trendFactorValid_ = false;
  // The last fill's matrix becomes the spare, where its pairs are read.
  if (cache != nullptr) std::swap(work.matrix, work.spareMatrix_);
  const double* const* previousRows = cache != nullptr && work.cacheInMatrix_ ? work.spareMatrix_ : nullptr;
  zeroTrendCells(work.matrix);

  if (plain) {
    bool unitWeights = false;
    if (int code = FillPlain(work, model, pairs, variance, cache, previousRows, work.fillScratch_,
                             work.fillVariables_, work.fillPairs_, work.fillWeightRun_, &unitWeights)) {
      // The last neighbourhood's pairs would be read from the wrong matrix.
      if (cache != nullptr) cache->Clear();
      work.cacheInMatrix_ = false;
      return code;
    }
    // Without the cache the square keeps the last neighbourhood's pairs.
    work.cacheInMatrix_ = cache != nullptr && unitWeights;
  } else {
    FillGeneral(work, model, request, pairs, variance, cache, previousRows == nullptr);
    work.cacheInMatrix_ = false;
  }
  if (cache != nullptr) {
    cache->Finish();
    if (plain) {
      try {
        // A fill of unit weights is the one that keeps its pairs in the matrix.
        work.filledUnitWeights_ = work.cacheInMatrix_;
        if (!work.filledUnitWeights_) {
          work.filledWeights_.resize(static_cast<size_t>(nData));
          for (size_t i = 0; i < static_cast<size_t>(nData); ++i) work.filledWeights_[i] = work.data[i].weight;
        }
        work.filledData_ = nData;
        work.filledTotal_ = nTotal;
        work.fillValid_ = true;
      } catch (...) {
        work.fillValid_ = false;
      }
    }
  }
  return kSuccess;
}

int FillCovarianceVector(KrigingWorkspace& work, const KrigingSystemModel& model,
                         const CoKrigingPredictionParameters& request) {
  const int32_t nData = work.nData;
  const int32_t nTotal = work.nTotal;
  if (!work.Reserve(static_cast<uint32_t>(nTotal), request.keepCorrelations)) return kNotEnoughMemory;
  double* b = work.rhs;
  double* r = request.keepCorrelations ? work.correlationVector : nullptr;

  const double point[2] = {request.x, request.y};
  const double zeroStep[2] = {0.0, 0.0};
  const int32_t unitCount[2] = {1, 1};
  const double* origin = request.blockOrigin != nullptr ? request.blockOrigin : point;
  const double* step = request.blockStep != nullptr ? request.blockStep : zeroStep;
  const int32_t* count = request.blockCount != nullptr ? request.blockCount : unitCount;
  const int32_t nx = count[0];
  const int32_t ny = count[1];
  const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny));

  // Trend part: variable 0's rows summed over the block points, then scaled;
  // the other variables' entries stay 0.
  for (int32_t t = nData; t < nTotal; ++t) b[t] = 0.0;
  if (model.trendTermCount[0] == 1 && nx == 1 && ny == 1) {
    // A point's constant term alone: 0 + 1, scaled by 1.
    b[nData + model.trendOffset[0]] = 1.0;
  } else if (model.trendTermCount[0] > 0) {
    double* trend = b + nData + model.trendOffset[0];
    const PolynomialBasisRow add = kAddTrendRow[model.trendOrder[0]];
    for (int32_t iy = 0; iy < ny; ++iy) {
      for (int32_t ix = 0; ix < nx; ++ix) {
        const double px = (origin[0] + ix * step[0]) - request.x;
        const double py = (origin[1] + iy * step[1]) - request.y;
        add(px, py, trend);
      }
    }
    for (int32_t t = 0; t < model.trendTermCount[0]; ++t) trend[t] *= scale;
  }

  if (request.trendOnly) {
    for (int32_t i = 0; i < nData; ++i) b[i] = 0.0;
    if (r != nullptr) {
      for (int32_t i = 0; i < nData; ++i) r[i] = 0.0;
    }
    return kSuccess;
  }

  const CombinedSillModels& sills = *model.sills;
  KrigingModelTables local;
  const KrigingModelTables& pairs = ModelTables(work.tables_, local, model);
  const NuggetOptionEnum option = request.excludeNuggetAtTarget ? NuggetOptionNone : NuggetOptionMicroScale;
  const bool single = nx == 1 && ny == 1;
  const double px0 = origin[0] - request.x;
  const double py0 = origin[1] - request.y;
  if (single) {
    // One lag per datum, evaluated together.
    try {
      if (work.fillScratch_.size() < 4 * static_cast<size_t>(nData)) {
        work.fillScratch_.resize(4 * static_cast<size_t>(nData));
      }
      if (work.fillVariables_.size() < static_cast<size_t>(nData)) work.fillVariables_.resize(static_cast<size_t>(nData));
    } catch (...) {
      return kNotEnoughMemory;
    }
    double* lags = work.fillScratch_.data();
    double* ws = lags + 2 * static_cast<size_t>(nData);
    double* values = ws + nData;
    uint32_t* vs = work.fillVariables_.data();
    if (ModelVariables(model) == 1) {
      // Every datum is of variable 0: one shift and one weight.
      const double s0 = pairs.shift[0][0][0];
      const double s1 = pairs.shift[0][0][1];
      const double w = pairs.w[0][0];
      for (int32_t i = 0; i < nData; ++i) {
        const KrigingDatum& d = work.data[static_cast<size_t>(i)];
        lags[2 * i] = (d.rx - px0) - s0;
        lags[2 * i + 1] = (d.ry - py0) - s1;
        ws[i] = w;
        vs[i] = 0;
      }
    } else {
      for (int32_t i = 0; i < nData; ++i) {
        const KrigingDatum& d = work.data[static_cast<size_t>(i)];
        const uint32_t v = static_cast<uint32_t>(d.variable);
        const double* s = pairs.shift[0][v];
        lags[2 * i] = (d.rx - px0) - s[0];
        lags[2 * i + 1] = (d.ry - py0) - s[1];
        ws[i] = pairs.w[0][v];
        vs[i] = v;
      }
    }
    if (ModelVariables(model) == 1) {
      CovarianceSet<true>(sills, vs, lags, ws, option, static_cast<uint32_t>(nData), values);
    } else {
      // Variable 0 with variable v: the code 4 * 0 + v is v.
      CovarianceSet<false>(sills, vs, lags, ws, option, static_cast<uint32_t>(nData), values);
    }
    if (request.hermiteOrder < 0 && r == nullptr) {
      // The plain request: the weighted covariances alone.
      for (int32_t i = 0; i < nData; ++i) b[i] = work.data[static_cast<size_t>(i)].weight * values[i];
    } else {
      for (int32_t i = 0; i < nData; ++i) {
        double c = values[i];
        if (request.hermiteOrder >= 0) {
          c = IntegerPower(c / (model.variableStdDev[vs[i]] * model.variableStdDev[0]), request.hermiteOrder);
        }
        b[i] = work.data[static_cast<size_t>(i)].weight * c;
        if (r != nullptr) r[i] = c;
      }
    }
  }
  for (int32_t i = 0; i < nData && !single; ++i) {
    const KrigingDatum& d = work.data[static_cast<size_t>(i)];
    const uint32_t v = static_cast<uint32_t>(d.variable);
    const double* s = pairs.shift[0][v];
    const double w = pairs.w[0][v];
    double sum = 0.0;
    for (int32_t iy = 0; iy < ny; ++iy) {
      const double py = (origin[1] + iy * step[1]) - request.y;
      for (int32_t ix = 0; ix < nx; ++ix) {
        const double px = (origin[0] + ix * step[0]) - request.x;
        const double lag[2] = {(d.rx - px) - s[0], (d.ry - py) - s[1]};
        sum += PairCovariance(model, request, 0, v, lag, option, w);
      }
    }
    b[i] = d.weight * sum;
    if (r != nullptr) r[i] = sum;
  }
  // A point's scale is 1, which leaves every value as it is.
  if (single) return kSuccess;
  for (int32_t i = 0; i < nData; ++i) b[i] *= scale;
  if (r != nullptr) {
    for (int32_t i = 0; i < nData; ++i) r[i] *= scale;
  }
  return kSuccess;
}

double BlockVariance(const KrigingSystemModel& model, const CoKrigingPredictionParameters& request) {
  const CombinedSillModels& sills = *model.sills;
  const NuggetOptionEnum option = request.nuggetInBlockVariance ? NuggetOptionFull : NuggetOptionMicroScale;
  const double w = sills.PairMicroScaleWeight(0, 0);
  double s[2];
  sills.PairShift(0, 0, s);
  const double zeroStep[2] = {0.0, 0.0};
  const double* step = request.blockStep != nullptr ? request.blockStep : zeroStep;
  const int32_t nx = BlockCount(request, 0);
  const int32_t ny = BlockCount(request, 1);
  auto at = [&](int32_t ix, int32_t iy) {
    const double lag[2] = {ix * step[0] - s[0], iy * step[1] - s[1]};
    return PairCovariance(model, request, 0, 0, lag, option, w);
  };
  // Every ordered pair of block points counts once: the offset (ix, iy)
  // occurs (nx - |ix|)(ny - |iy|) times. A covariance of one variable is even
  // in its lag, so without a shift the offsets with ix < 0, and those with
  // ix = 0 and iy < 0, are their mirror images and are counted with them.
  double sum = 0.0;
  if (s[0] == 0.0 && s[1] == 0.0) {
    sum = static_cast<double>(nx) * static_cast<double>(ny) * at(0, 0);
    for (int32_t iy = 1; iy < ny; ++iy) {
      sum += 2.0 * (static_cast<double>(nx) * static_cast<double>(ny - iy)) * at(0, iy);
    }
    for (int32_t ix = 1; ix < nx; ++ix) {
      for (int32_t iy = -(ny - 1); iy < ny; ++iy) {
        const int32_t ay = iy < 0 ? -iy : iy;
        sum += 2.0 * (static_cast<double>(nx - ix) * static_cast<double>(ny - ay)) * at(ix, iy);
      }
    }
  } else {
    for (int32_t ix = -(nx - 1); ix < nx; ++ix) {
      const int32_t ax = ix < 0 ? -ix : ix;
      for (int32_t iy = -(ny - 1); iy < ny; ++iy) {
        const int32_t ay = iy < 0 ? -iy : iy;
        sum += (static_cast<double>(nx - ax) * static_cast<double>(ny - ay)) * at(ix, iy);
      }
    }
  }
  const double pairs = (static_cast<double>(nx) * static_cast<double>(ny)) *
                       (static_cast<double>(nx) * static_cast<double>(ny));
  return sum / pairs;
}

int CalculateCoKrigingPrediction(KrigingWorkspace& work, const KrigingSystemModel& model,
                                 CoKrigingPredictionParameters& request) {
  const int32_t nData = work.nData;
  const uint32_t nTotal = static_cast<uint32_t>(work.nTotal);
  if (!work.Reserve(nTotal, false)) return kNotEnoughMemory;

  if (nTotal > 0) {
    // The factorisations are kept for the next prediction with the same
    // system (the covariance block alone when only trend rows changed).
    KrigingSolver& solver = work.solver_;
    if (!work.covarianceFactorValid_) {
      // A new system: factored and solved in one.
      const int status = solver.FactorAndSolve(work.matrix, static_cast<uint32_t>(nData),
                                               static_cast<uint32_t>(work.nTrend), work.rhs, work.weights);
      if (status == kLinearSolveNotPositive) return kCovarianceNotPositiveDefinite;
      // The covariance block's factorisation stands when only the trend part failed.
      work.covarianceFactorValid_ = work.fillValid_;
      if (status == kLinearSolveSingular) return kNotEnoughNeighbours;
      if (status != kSuccess) {
        work.covarianceFactorValid_ = false;
        return status;
      }
      work.trendFactorValid_ = work.fillValid_;
    } else {
      if (!work.trendFactorValid_) {
        const int status = solver.FactorTrend(work.matrix, static_cast<uint32_t>(work.nTrend));
        if (status == kLinearSolveSingular) return kNotEnoughNeighbours;
        if (status != kSuccess) return status;
        work.trendFactorValid_ = work.fillValid_;
      }
      solver.Solve(work.rhs, work.weights);
    }
  }
  const double* lambda = work.weights;

  // Each datum's terms of the prediction's sum and of the variances' sums;
  // a plain request with both takes them in one pass over the data.
  auto valueTerm = [&](int32_t i) {
    const KrigingDatum& d = work.data[static_cast<size_t>(i)];
    return lambda[i] * d.weight * d.value;
  };
  auto smoothingTerm = [&](int32_t i) {
    const double c = work.data[static_cast<size_t>(i)].weight;
    return (1.0 - c * c) * (lambda[i] * lambda[i]) * work.matrix[i][i];
  };
  double sum = 0.0;
  double lambdaC = 0.0;
  double smoothing = 0.0;
  if (request.wantPrediction && request.wantVariance && request.hermiteOrder < 0) {
    for (int32_t i = 0; i < nData; ++i) {
      sum += valueTerm(i);
      lambdaC += lambda[i] * work.rhs[i];
      smoothing += smoothingTerm(i);
    }
  } else {
    if (request.wantPrediction && request.hermiteOrder < 0) {
      for (int32_t i = 0; i < nData; ++i) sum += valueTerm(i);
    } else if (request.wantPrediction) {
      for (int32_t i = 0; i < nData; ++i) {
        const KrigingDatum& d = work.data[static_cast<size_t>(i)];
        const double h = model.hermite(request.hermiteOrder, d.value / model.variableStdDev[d.variable]);
        sum += lambda[i] * (d.weight * h);
      }
    }
    for (int32_t i = 0; i < nData && request.wantVariance; ++i) {
      lambdaC += lambda[i] * work.rhs[i];
      smoothing += smoothingTerm(i);
    }
  }
  if (request.wantPrediction) request.prediction = work.localMean + sum;

  if (request.wantVariance) {
    double muF = 0.0;
    for (uint32_t t = static_cast<uint32_t>(nData); t < nTotal; ++t) muF += lambda[t] * work.rhs[t];
    // A point's block variance depends only on the model (its generation),
    // the nugget option, the Hermite order and the step's bits: a grid of
    // points asks for the same value at every location.
    double cbb;
    uint64_t step[2] = {0, 0};
    if (request.blockStep != nullptr) std::memcpy(step, request.blockStep, sizeof step);
    const bool point = model.generation != 0 && BlockCount(request, 0) == 1 && BlockCount(request, 1) == 1;
    if (point && work.pointVarianceGeneration_ == model.generation &&
        work.pointVarianceNugget_ == request.nuggetInBlockVariance &&
        work.pointVarianceHermite_ == request.hermiteOrder && work.pointVarianceStep_[0] == step[0] &&
        work.pointVarianceStep_[1] == step[1]) {
      cbb = work.pointVariance_;
    } else {
      cbb = BlockVariance(model, request);
      if (point) {
        work.pointVarianceGeneration_ = model.generation;
        work.pointVarianceNugget_ = request.nuggetInBlockVariance;
        work.pointVarianceHermite_ = request.hermiteOrder;
        work.pointVarianceStep_[0] = step[0];
        work.pointVarianceStep_[1] = step[1];
        work.pointVariance_ = cbb;
      }
    }
    request.blockVariance = cbb;
    request.lambdaC = lambdaC;
    request.muF = muF;
    request.smoothingCorrection = smoothing;
    const double v1 = cbb - lambdaC - muF - smoothing;
    request.standardError = v1 > model.minimumVariance ? std::sqrt(v1) : 0.0;
    const double v2 = cbb - lambdaC + muF + smoothing;
    request.auxStandardError = v2 > 0.0 ? std::sqrt(v2) : 0.0;
  }
  return kSuccess;
}

int CalculateCoKrigingPass(KrigingWorkspace& work, const KrigingSystemModel& model,
                           CoKrigingPredictionParameters& request) {
  if (int code = FillCovarianceMatrix(work, model, request)) return code;
  if (int code = FillCovarianceVector(work, model, request)) return code;
  return CalculateCoKrigingPrediction(work, model, request);
}

int CalculateCoKriging(KrigingWorkspace& work, const KrigingSystemModel& model,
                       CoKrigingPredictionParameters& request) {
  if (int code = PrepareKrigingData(work, model)) return code;
  if (int code = FillCovarianceMatrix(work, model, request)) return code;
  if (int code = FillCovarianceVector(work, model, request)) return code;
  return CalculateCoKrigingPrediction(work, model, request);
}

}  // namespace qe_ns
