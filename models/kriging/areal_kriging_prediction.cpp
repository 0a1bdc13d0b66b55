// The numerical core of areal kriging: neighbours of every table, the
// polygon covariance system scaled to a unit diagonal, its eigen solve with
// a fixed condition limit, the unbiasedness constraints of the constrained
// tables as a second small system, and the prediction with its error.
#include <algorithm>
#include <cmath>
#include <limits>

#include "models/kriging/polygon_geometry.h"
#include "qeengine/areal_kriging.h"
#include "runtime/jacobi_eigen.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Largest over smallest eigenvalue from which a system counts as singular.
constexpr double kConditionLimit = 1000000.0;
// Taper weights of a constrained table below this sum leave it unsupported.
constexpr double kLeastWeightSum = 0.05;

// The scale and shift of a polygon's variance by its data type: the
// binomial noise of a rate, the overdispersed Poisson noise of events.
void NoiseTerms(GeostatDataGrid<2>::DataType type, double nt, double mu, double r, double& scale, double& shift) {
  if (type == GeostatDataGrid<2>::kRate) {
    const double a = 1.0 / nt;
    scale = 1.0 - a;
    shift = (1.0 - mu) * a * mu;
  } else if (type == GeostatDataGrid<2>::kEvent) {
    scale = 1.0 + r;
    shift = mu / nt + mu * r * mu;
  } else {
    scale = 1.0;
    shift = 0.0;
  }
}

// The eigenvalue test: the largest is taken as at least 0, so a zero or
// negative eigenvalue always fails.
bool WellConditioned(const double* e, uint32_t n) {
  double lo = kInf, hi = 0.0;
  for (uint32_t k = 0; k < n; ++k) {
    lo = std::min(lo, e[k]);
    hi = std::max(hi, e[k]);
  }
  return !(hi >= lo * kConditionLimit);
}

}  // namespace

int ArealKriging::InPointFuncInternal(Status& s, Result& result, const PredictionPlace& place,
                                      const volatile int32_t& cancel) {
  s.valid = false;
  if (dataManager == nullptr) return kUnusableInput;
  const unsigned nT = TableCount();
  if (finders.size() != nT || nT == 0) return kUnusableInput;
  const int64_t excluded = place.kind == 1 ? place.record : -1;

  // 1. Neighbours of every table around the place's location.
  double location[2];
  if (place.kind == 0) {
    location[0] = place.point[0];
    location[1] = place.point[1];
  } else if (place.kind == 1) {
    if (int code = PolygonCentroidOfRecord(*dataManager->GetDataSetTable(0), location, place.record)) return code;
  } else if (place.kind == 2) {
    if (place.table == nullptr) return kNotEnoughMemory;
    if (int code = PolygonCentroidOfRecord(*place.table, location, place.record)) return code;
  } else {
    return kUnusableInput;
  }
  int32_t counts[kMaxTables] = {};
  uint32_t total = 0;
  for (unsigned t = 0; t < nT; ++t) {
    NeighbourFinderParam* finder = finders[t];
    if (s.finderStatus[t] == nullptr) s.finderStatus[t] = finder->CreateNeighborFinderStatus();
    if (s.finderStatus[t] == nullptr) return kNotEnoughMemory;
    if (int code = finder->FindNeighbors(s.finderStatus[t], location, excluded, false, &cancel)) return code;
    counts[t] = finder->GetnNeighbours(s.finderStatus[t]);
    if (counts[t] < 0) return kNotEnoughMemory;
    if (constrained[t] && counts[t] == 0) return kNotEnoughNeighbours;
    total += static_cast<uint32_t>(counts[t]);
  }
  if (!s.Reserve(total)) return kNotEnoughMemory;
  const uint32_t N = total;

  // 2. Values, centred on the local mean of a constrained table or on the
  // known mean of another.
  double base = 0.0;
  uint32_t k = 0, nConstrained = 0;
  for (unsigned t = 0; t < nT; ++t) {
    const GeostatDataGrid<2>& data = dataManager->GetDataSet(t);
    NeighbourFinderParam* finder = finders[t];
    finder->SetAtStart(s.finderStatus[t]);
    const uint32_t first = k;
    double sum = 0.0, weights = 0.0, lo = kInf, hi = -kInf;
    for (int32_t i = 0; i < counts[t]; ++i, ++k) {
      double w = 1.0;
      const int64_t r = finder->NextNeighbour(s.finderStatus[t], nullptr, &w, nullptr);
      if (r < 0 || r >= data.GetnRecords()) return kNotEnoughMemory;
      const double v = data.GetData(r);
      s.nbTable[k] = static_cast<int32_t>(t);
      s.nbRecord[k] = r;
      s.nbWeight[k] = w;
      s.nbValue[k] = v;
      if (constrained[t]) s.constrainedIdx[nConstrained++] = static_cast<int32_t>(k);
      sum += v;
      weights += w;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    double m = mean[t];
    if (constrained[t]) {
      if (weights < kLeastWeightSum) return kNotEnoughNeighbours;
      m = sum / counts[t];
      if (m < lo) m = lo;
      if (m > hi) m = hi;
    }
    for (uint32_t j = first; j < k; ++j) s.nbValue[j] -= m;
    if (t == 0) base = m;
  }

  // 3. Covariances between the neighbours and with the place.
  Cache* const* caches = s.caches;
  for (uint32_t i = 0; i < N; ++i) {
    const int32_t ti = s.nbTable[i];
    const int64_t ri = s.nbRecord[i];
    const double wi = s.nbWeight[i];
    for (uint32_t j = 0; j < i; ++j) {
      double c = 0.0;
      if (!Cache::AreaCovariance(ti, ri, s.nbTable[j], s.nbRecord[j], caches, sillModels, 1.0, 0.0, c))
        return kNotEnoughMemory;
      s.K[i][j] = s.K[j][i] = wi * s.nbWeight[j] * c;
    }
    const GeostatDataGrid<2>& data = dataManager->GetDataSet(static_cast<size_t>(ti));
    double noiseScale, noiseShift;
    NoiseTerms(data.GetDataType(), data.GetNT(ri), mean[ti], Overdispersion(static_cast<unsigned>(ti)), noiseScale,
               noiseShift);
    double kii = 0.0;
    if (!Cache::AreaVariance(ti, ri, caches, sillModels, noiseScale, noiseShift, kii)) return kNotEnoughMemory;
    // A variance that is not positive cannot be scaled to a unit diagonal:
    // the system is as singular as one with a zero eigenvalue.
    if (!(kii > 0.0) || !std::isfinite(kii)) return kLargeConditionNumber;
    s.K[i][i] = kii;
    s.scale[i] = 1.0 / std::sqrt(kii);
    double c = 0.0;
    bool ok;
    if (place.kind == 0) {
      ok = Cache::AreaPointCovariance(ti, place.point, ri, data, sillModels, c);
    } else if (place.kind == 1) {
      ok = Cache::AreaCovariance(0, place.record, ti, ri, caches, sillModels, 1.0, 0.0, c);
    } else {
      ok = Cache::AreaCovariance(-1, place.record, ti, ri, caches, sillModels, 1.0, 0.0, c);
    }
    if (!ok) return kNotEnoughMemory;
    s.k0[i] = wi * c;
  }
  for (uint32_t i = 0; i < N; ++i) {
    for (uint32_t j = 0; j < N; ++j) s.K[i][j] = i == j ? 1.0 : s.K[i][j] * s.scale[i] * s.scale[j];
    s.k0[i] *= s.scale[i];
  }

  // 4. lambda = K^-1 k0 through the eigen-decomposition K = V^T E V.
  double nu[kMaxTables] = {};
  if (int code = Solve(s, N, static_cast<uint32_t>(nActive), nu)) return code;

  // 5. Prediction and error.
  const GeostatDataGrid<2>& data0 = dataManager->GetDataSet(0);
  if (result.wantPrediction) {
    double p = base;
    for (uint32_t j = 0; j < N; ++j) p += s.scale[j] * s.lambda[j] * s.nbWeight[j] * s.nbValue[j];
    if (data0.GetDataType() == GeostatDataGrid<2>::kRate) p = std::min(1.0, std::max(0.0, p));
    if (data0.GetDataType() == GeostatDataGrid<2>::kEvent && p < 0.0) p = 0.0;
    result.prediction = p;
  }
  if (result.wantStdError) {
    double variance = 0.0;
    if (place.kind == 0) {
      variance = sillModels.Variance(0, 0, NuggetOptionNone);
    } else if (place.kind == 1) {
      double noiseScale, noiseShift;
      NoiseTerms(data0.GetDataType(), data0.GetNT(place.record), mean[0], Overdispersion(0), noiseScale, noiseShift);
      if (!Cache::AreaVariance(0, place.record, caches, sillModels, noiseScale, noiseShift, variance))
        return kNotEnoughMemory;
    } else if (!Cache::AreaVariance(-1, place.record, caches, sillModels, 1.0, 0.0, variance)) {
      return kNotEnoughMemory;
    }
    double sigma2 = variance;
    for (uint32_t j = 0; j < N; ++j) sigma2 -= s.k0[j] * s.lambda[j];
    for (int32_t m = 0; m < nActive; ++m)
      if (activeTables[m] == 0) sigma2 -= nu[m];
    for (uint32_t j = 0; j < N; ++j) sigma2 -= (1.0 - s.nbWeight[j] * s.nbWeight[j]) * s.lambda[j] * s.lambda[j];
    result.stdError = sigma2 > 0.0 ? std::sqrt(sigma2) : 0.0;
  }

  // 6. Event predictions over a polygon are counts: rate times area.
  if (data0.GetDataType() == GeostatDataGrid<2>::kEvent && place.kind != 0) {
    double area = 1.0;
    if (place.kind == 1) {
      area = data0.GetArea(place.record);
    } else {
      share_ns::PolygonCursor* cursor = place.table->CreatePolygonCursor();
      if (cursor == nullptr) return kNotEnoughMemory;
      try {
        place.table->SelectPolygon(cursor, place.record);
        area = PolygonArea(*cursor);
      } catch (...) {
        delete cursor;
        return kNotEnoughMemory;
      }
      delete cursor;
    }
    if (result.wantPrediction) result.prediction *= area;
    if (result.wantStdError) result.stdError *= area;
  }
  s.valid = true;
  return kSuccess;
}

int ArealKriging::Solve(Status& s, unsigned count, uint32_t activeCount, double* nu) {
  const uint32_t N = count;
  if (N == 0) return kSuccess;
  double** V = s.eigenvectors;
  double* e = s.eigenvalues;
  // The scratch is reserved first, so that a failed decomposition means a
  // matrix without finite eigenvalues, not a lack of memory.
  if (!s.eigenWorkspace->GrowScratch(N)) return kNotEnoughMemory;
  if (!JacobiEigenDecompose(s.eigenWorkspace, s.K, e, V, N)) return kLargeConditionNumber;
  if (!WellConditioned(e, N)) return kLargeConditionNumber;
  for (uint32_t a = 0; a < N; ++a) {
    double p = 0.0;
    for (uint32_t j = 0; j < N; ++j) p += V[a][j] * s.k0[j];
    s.projection[a] = p / e[a];
  }
  for (uint32_t j = 0; j < N; ++j) {
    double l = 0.0;
    for (uint32_t a = 0; a < N; ++a) l += V[a][j] * s.projection[a];
    s.lambda[j] = l;
  }
  if (activeCount == 0) return kSuccess;

  // Unbiasedness: sum of d w lambda over a constrained table's neighbours is
  // 1 for table 0 and 0 for the others. The constraint columns g_m hold
  // d_c w_c at the neighbours c of row m.
  const uint32_t M = activeCount;
  int32_t rowOfTable[kMaxTables] = {-1, -1, -1, -1};
  for (uint32_t m = 0; m < M; ++m) rowOfTable[activeTables[m]] = static_cast<int32_t>(m);
  double residual[kMaxTables] = {};
  for (uint32_t m = 0; m < M; ++m) residual[m] = activeTables[m] == 0 ? -1.0 : 0.0;
  for (uint32_t a = 0; a < N; ++a)
    for (uint32_t m = 0; m < M; ++m) s.F[a][m] = 0.0;
  const uint32_t nConstrained = [&] {
    uint32_t c = 0;
    for (uint32_t j = 0; j < N; ++j) c += rowOfTable[s.nbTable[j]] >= 0 ? 1 : 0;
    return c;
  }();
  for (uint32_t c = 0; c < nConstrained; ++c) {
    const uint32_t j = static_cast<uint32_t>(s.constrainedIdx[c]);
    const uint32_t m = static_cast<uint32_t>(rowOfTable[s.nbTable[j]]);
    const double g = s.scale[j] * s.nbWeight[j];
    residual[m] += g * s.lambda[j];
    for (uint32_t a = 0; a < N; ++a) s.F[a][m] += V[a][j] * g;
  }
  for (uint32_t a = 0; a < N; ++a)
    for (uint32_t m = 0; m < M; ++m) s.H[a][m] = s.F[a][m] / e[a];
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < M; ++n) {
      double sum = 0.0;
      for (uint32_t a = 0; a < N; ++a) sum += s.F[a][m] * s.H[a][n];
      s.A[m][n] = sum;
    }
  double unit[kMaxTables];
  for (uint32_t m = 0; m < M; ++m) {
    if (!(s.A[m][m] > 0.0) || !std::isfinite(s.A[m][m])) return kLargeConditionNumber;
    unit[m] = 1.0 / std::sqrt(s.A[m][m]);
  }
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < M; ++n) s.A[m][n] = m == n ? 1.0 : s.A[m][n] * unit[m] * unit[n];
  double eA[kMaxTables];
  if (!JacobiEigenDecompose(s.eigenWorkspace, s.A, eA, s.U, M)) return kLargeConditionNumber;
  if (!WellConditioned(eA, M)) return kLargeConditionNumber;
  double z[kMaxTables];
  for (uint32_t a = 0; a < M; ++a) {
    double sum = 0.0;
    for (uint32_t m = 0; m < M; ++m) sum += s.U[a][m] * residual[m] * unit[m];
    z[a] = sum / eA[a];
  }
  for (uint32_t m = 0; m < M; ++m) {
    double sum = 0.0;
    for (uint32_t a = 0; a < M; ++a) sum += s.U[a][m] * z[a];
    nu[m] = sum * unit[m];
  }
  for (uint32_t a = 0; a < N; ++a) {
    double sum = 0.0;
    for (uint32_t m = 0; m < M; ++m) sum += s.H[a][m] * nu[m];
    s.q[a] = sum;
  }
  for (uint32_t j = 0; j < N; ++j) {
    double sum = 0.0;
    for (uint32_t a = 0; a < N; ++a) sum += V[a][j] * s.q[a];
    s.correction[j] = sum;
    s.lambda[j] -= sum;
  }
  return kSuccess;
}

}  // namespace qe_ns
