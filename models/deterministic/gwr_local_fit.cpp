#include "models/deterministic/gwr_local_fit.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <type_traits>
#include <typeinfo>

#include "models/deterministic/kernel_weight.h"
#include "platform/vector_clones.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "runtime/dense_matrix.h"
#include "runtime/jacobi_eigen.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Field = share_ns::FieldStorageBase;

// Gives the record cursor's frame back on every exit of a fit.
class FrameRelease {
 public:
  explicit FrameRelease(share_ns::DataTableStatus& reader) : reader_(reader) {}
  ~FrameRelease() { reader_.ReleaseFrame(); }
  FrameRelease(const FrameRelease&) = delete;
  FrameRelease& operator=(const FrameRelease&) = delete;

 private:
  share_ns::DataTableStatus& reader_;
};

// Reads one neighbour's value, record weight and design row.
class RecordReader {
 public:
  RecordReader(const GwrFitSettings& settings, GWRStatus& status)
      : status_(status),
        record_size_(settings.data->GetnRecordSize()),
        value_offset_(settings.data->GetFieldOffset(Field::kValue)),
        weight_offset_(settings.useRecordWeights ? settings.data->GetFieldOffset(Field::kRecordWeight) : -1),
        explanatory_offset_(settings.data->GetFieldOffset(Field::kRegressionExplanatory)),
        n_expl_(static_cast<uint32_t>(settings.nExpl)),
        m_(static_cast<uint32_t>(settings.nExpl + settings.nTrend)),
        contiguous_(n_expl_ > 0 && explanatory_offset_ == value_offset_ + static_cast<int32_t>(sizeof(double))) {}

  // Read for M = nExpl + 1 coefficients (one trend column) into
  // values[0..M]: the value, then the design row, the trend's 1 last. The
  // value and the explanatory values come in one window check when they lie
  // side by side, and the row is used where it was stored, so every later
  // load of it lies within one store. Copies of at most 32 bytes are plain
  // moves; a longer one becomes a string move whose stores the loads right
  // after it wait for, so six coefficients' bytes come in two pieces.
  template <uint32_t M>
  void ReadFixed(int64_t record, double& omega, double* values) {
    const int64_t base = record * record_size_;
    if (contiguous_) {
      constexpr uint32_t kFirst = M < 4 ? M : 4;
      const int64_t at = base + value_offset_;
      // Mostly within the window the last record was read from: one test.
      if (const char* bytes = status_.reader.Peek(at, M * sizeof(double))) {
        std::memcpy(values, bytes, kFirst * sizeof(double));
        if constexpr (M > kFirst) {
          std::memcpy(values + kFirst, bytes + kFirst * sizeof(double), (M - kFirst) * sizeof(double));
        }
      } else {
        status_.reader.Read(at, values, kFirst * sizeof(double));
        if constexpr (M > kFirst) {
          status_.reader.Read(at + kFirst * sizeof(double), values + kFirst, (M - kFirst) * sizeof(double));
        }
      }
    } else {
      status_.reader.Read(base + value_offset_, values, sizeof(double));
      status_.reader.Read(base + explanatory_offset_, values + 1, (M - 1) * sizeof(double));
    }
    values[M] = 1.0;
    omega = 1.0;
    if (weight_offset_ >= 0) status_.reader.Read(base + weight_offset_, &omega, sizeof omega);
  }

  // y and omega of record; the design row into status.x.
  void Read(int64_t record, double& y, double& omega) {
    const int64_t base = record * record_size_;
    status_.reader.Read(base + value_offset_, &y, sizeof y);
    omega = 1.0;
    if (weight_offset_ >= 0) status_.reader.Read(base + weight_offset_, &omega, sizeof omega);
    // Sizes known here become plain moves instead of a call.
    const int64_t at = base + explanatory_offset_;
    switch (n_expl_) {
      case 0: break;
      case 1: status_.reader.Read(at, status_.x, 8); break;
      case 2: status_.reader.Read(at, status_.x, 16); break;
      case 3: status_.reader.Read(at, status_.x, 24); break;
      case 4: status_.reader.Read(at, status_.x, 32); break;
      case 5: status_.reader.Read(at, status_.x, 40); break;
      default: status_.reader.Read(at, status_.x, n_expl_ * static_cast<uint32_t>(sizeof(double))); break;
    }
    for (uint32_t j = n_expl_; j < m_; ++j) status_.x[j] = 1.0;
  }

 private:
  GWRStatus& status_;
  int64_t record_size_;
  int32_t value_offset_;
  int32_t weight_offset_;
  int32_t explanatory_offset_;
  uint32_t n_expl_;
  uint32_t m_;
  bool contiguous_;
};

double Dot(const double* a, const double* b, uint32_t m) {
  double sum = 0.0;
  for (uint32_t j = 0; j < m; ++j) sum += a[j] * b[j];
  return sum;
}

// out = sum over the eigenpairs of (v_k . rhs / lambda_k) v_k, in pair order;
// that is A-hat^-1 rhs.
void SolveByEigenpairs(const GWRStatus& st, const double* rhs, double* out, uint32_t m) {
  for (uint32_t j = 0; j < m; ++j) out[j] = 0.0;
  for (uint32_t k = 0; k < m; ++k) {
    const double coefficient = Dot(st.V[k], rhs, m) / st.lambda[k];
    for (uint32_t j = 0; j < m; ++j) out[j] += coefficient * st.V[k][j];
  }
}

bool ScaledSystemIsFinite(const GWRStatus& st, uint32_t m) {
  for (uint32_t r = 0; r < m; ++r) {
    for (uint32_t c = 0; c <= r; ++c) {
      if (!std::isfinite(st.A[r][c])) return false;
    }
  }
  return true;
}

// Four sums side by side: each lane gets the product and the addition it
// would get alone, so the bits are those of four scalar sums (one AVX2
// operation, or two of the baseline processor).
constexpr uint32_t kLanes = 4;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// The normal-equation sums over the neighbours for M coefficients, in
// locals: the same products added in the same order as through the
// status's rows, without reloading the row pointers after every store;
// B only with kB (the fits that form C). Entries (c, r) to (c, r + 3) of a
// row share one vector, which keeps most sums in registers; a row's last
// vector may reach past the triangle (or the design row, padded with
// zeros) and those lanes are never stored. Inline in the fit, so that each
// of its builds has its own. False when a neighbour cannot be read.
template <uint32_t M, bool kB, class Weigh>
[[gnu::always_inline]] inline bool Accumulate(const Weigh& weigh, GWRStatus& st, int count, int64_t target,
                                              double& w_sum, double& wy_sum) {
  constexpr uint32_t kVectors = (M + kLanes - 1) / kLanes;
  Lanes a[M][kVectors] = {}, bm[M][kVectors] = {}, b[kVectors] = {}, e[kVectors] = {};
  double sum_w = 0.0, sum_wy = 0.0;
  double* const weights = st.weights.data();
  // The value, the design row, and finite pads up to the last vector.
  double values[1 + kVectors * kLanes];
  for (uint32_t j = M + 1; j < 1 + kVectors * kLanes; ++j) values[j] = 0.0;
  const double* const row = values + 1;
  for (int i = 0; i < count; ++i) {
    double w, wp, y;
    int64_t record;
    if (!weigh(std::integral_constant<uint32_t, M>{}, w, wp, y, record, values)) return false;
    weights[i] = w;
    sum_w += w;
    sum_wy += w * y;
    Lanes x[kVectors];
    for (uint32_t k = 0; k < kVectors; ++k) {
      for (uint32_t l = 0; l < kLanes; ++l) x[k][l] = row[kLanes * k + l];
    }
    const bool is_target = record == target;
    for (uint32_t c = 0; c < M; ++c) {
      const double wx = w * row[c];
      for (uint32_t k = 0; kLanes * k <= c; ++k) {
        const Lanes cross = wx * x[k];
        a[c][k] += cross;
        if constexpr (kB) bm[c][k] += cross * wp;
      }
    }
    for (uint32_t k = 0; k < kVectors; ++k) {
      const Lanes wx = w * x[k];
      b[k] += wx * y;
      if (is_target) e[k] += wx;
    }
  }
  for (uint32_t c = 0; c < M; ++c) {
    for (uint32_t r = 0; r <= c; ++r) {
      st.A[c][r] = a[c][r / kLanes][r % kLanes];
      st.B[c][r] = bm[c][r / kLanes][r % kLanes];
    }
    st.b[c] = b[c / kLanes][c % kLanes];
    st.e[c] = e[c / kLanes][c % kLanes];
  }
  w_sum = sum_w;
  wy_sum = sum_wy;
  return true;
}

// The same sums for any m, through the status's rows.
template <class Weigh>
bool AccumulateAny(const Weigh& weigh, GWRStatus& st, uint32_t m, int count, int64_t target, bool with_b,
                   double& w_sum, double& wy_sum) {
  double sum_w = 0.0, sum_wy = 0.0;
  for (int i = 0; i < count; ++i) {
    double w, wp, y;
    int64_t record;
    if (!weigh(std::integral_constant<uint32_t, 0>{}, w, wp, y, record, st.x)) return false;
    st.weights[static_cast<size_t>(i)] = w;
    sum_w += w;
    sum_wy += w * y;
    for (uint32_t c = 0; c < m; ++c) {
      const double wx = w * st.x[c];
      for (uint32_t r = 0; r <= c; ++r) {
        const double cross = wx * st.x[r];
        st.A[c][r] += cross;
        if (with_b) st.B[c][r] += cross * wp;
      }
      st.b[c] += wx * y;
      if (record == target) st.e[c] += wx;
    }
  }
  w_sum = sum_w;
  wy_sum = sum_wy;
  return true;
}

}  // namespace

// Built for AVX2 and for the baseline processor: the sums above run four
// lanes at once where the processor has them, with the same bits.
QE_AVX2_CLONES int GwrLocalFit(const GwrFitSettings& settings, GWRStatus& st, int32_t mode, const double* point,
                               int64_t exclude, int64_t target) {
  // The list keeps its length between fits: every entry is written below,
  // and the exits before that leave it empty.
  const uint32_t m = static_cast<uint32_t>(settings.nExpl + settings.nTrend);
  if (!st.Reserve(m)) {
    st.weights.clear();
    return kNotEnoughMemory;
  }
  for (uint32_t r = 0; r < m; ++r) {
    for (uint32_t c = 0; c < m; ++c) {
      st.A[r][c] = 0.0;
      st.B[r][c] = 0.0;
    }
    st.b[r] = 0.0;
    st.e[r] = 0.0;
  }

  NeighbourFinderParam& finder = *settings.finder;
  if (finder.IsNeighborFinderStatus() && st.finderStatus == nullptr) {
    st.finderStatus = finder.CreateNeighborFinderStatus();
    if (st.finderStatus == nullptr) {
      st.weights.clear();
      return kNotEnoughMemory;
    }
  }
  sb_ns::BaseClassStatus* const fs = st.finderStatus;
  const int32_t never = 0;
  const int code = finder.FindNeighbors(fs, point, exclude, false, &never);
  const int count = code == kSuccess ? finder.GetnNeighbours(fs) : 0;
  if (code != kSuccess || count < 0 || static_cast<uint32_t>(count) < m) {
    st.weights.clear();
    if (code != kSuccess) return code;
    return count < 0 ? kNotEnoughMemory : kNotEnoughNeighbours;
  }
  try {
    st.weights.resize(static_cast<size_t>(count));
  } catch (...) {
    st.weights.clear();
    return kNotEnoughMemory;
  }

  const double nearest = finder.GetNeighborFinderMinDistance(fs);
  const bool fixed = std::isfinite(settings.parameter);
  const double h = fixed ? settings.parameter : finder.GetNeighborFinderMaxDistance(fs);

  settings.data->InitStatus(st.reader);
  FrameRelease release(st.reader);
  RecordReader reader(settings, st);
  // The storage finder's list is read in place, without a call per
  // neighbour; any other finder hands its neighbours out one by one.
  using StorageFinder = DataStorageNeighborFinder2D;
  const StorageFinder* const storage_finder =
      typeid(finder) == typeid(StorageFinder) ? static_cast<const StorageFinder*>(&finder) : nullptr;
  const StorageFinder::Item* const items = storage_finder != nullptr ? storage_finder->FoundItems(fs) : nullptr;
  int next = 0;
  const auto rewind = [&]() {
    finder.SetAtStart(fs);
    next = 0;
  };
  // fixed_m: std::integral_constant of M for ReadFixed (the value and the
  // design row into values[0..M]), or of 0 (the design row into status.x).
  // Inline, as the sums are, into each build of the fit.
  const auto weigh = [&](auto fixed_m, double& w, double& wp, double& y, int64_t& record,
                         double* values) __attribute__((always_inline)) -> bool {
    double d = 0.0, f = 1.0;
    // An adaptive bandwidth takes no taper factor: f stays 1.
    if (items != nullptr) {
      if (next >= count) return false;
      const StorageFinder::Item& item = items[next++];
      record = item.record;
      d = item.distance;
      if (fixed) f = storage_finder->ItemWeight(item);
    } else {
      record = finder.NextNeighbour(fs, &d, fixed ? &f : nullptr, nullptr);
      if (record < 0) return false;
    }
    double omega;
    if constexpr (decltype(fixed_m)::value > 0) {
      reader.template ReadFixed<decltype(fixed_m)::value>(record, omega, values);
      y = values[0];
    } else {
      (void)values;
      reader.Read(record, y, omega);
    }
    wp = KernelWeight(settings.kernel, nearest, d, h) * f;
    w = wp * omega;
    return true;
  };

  rewind();
  double sum_w = 0.0, sum_wy = 0.0;
  // B = sum w w' x x' enters C only.
  const bool with_b = (mode & (8 | 32)) != 0;
  const auto sums = [&]<uint32_t M>() __attribute__((always_inline)) {
    return with_b ? Accumulate<M, true>(weigh, st, count, target, sum_w, sum_wy)
                  : Accumulate<M, false>(weigh, st, count, target, sum_w, sum_wy);
  };
  bool read_all;
  switch (settings.nTrend == 1 ? settings.nExpl : -1) {
    case 1: read_all = sums.template operator()<2>(); break;
    case 2: read_all = sums.template operator()<3>(); break;
    case 3: read_all = sums.template operator()<4>(); break;
    case 4: read_all = sums.template operator()<5>(); break;
    case 5: read_all = sums.template operator()<6>(); break;
    default: read_all = AccumulateAny(weigh, st, m, count, target, with_b, sum_w, sum_wy); break;
  }
  if (!read_all) {
    st.weights.clear();
    return kNotEnoughMemory;
  }
  // A NaN sum passes, as the comparison is false; the system then fails
  // its finiteness test below.
  if (settings.cuttingProportion >= sum_w) return kWeightParameterTooSmall;
  const double mean_y = sum_wy / sum_w;
  const double inverse_sum = 1.0 / sum_w;
  for (double& w : st.weights) w *= inverse_sum;

  for (uint32_t c = 0; c < m; ++c) {
    const double a = st.A[c][c] / sum_w;
    // An overflowed mean square would scale its column to 0 and drop it
    // from the fit without a word: as degenerate as one that underflowed.
    if (a < DBL_MIN || a == std::numeric_limits<double>::infinity()) return kNotEnoughNeighbours;
    st.s[c] = 1.0 / std::sqrt(a);
  }
  // Unit diagonal, both triangles filled from the lower one.
  const double sum_w2 = sum_w * sum_w;
  for (uint32_t r = 0; r < m; ++r) {
    const double sr = st.s[r];
    for (uint32_t c = 0; c < r; ++c) {
      const double a = st.s[c] * (sr / sum_w) * st.A[r][c];
      st.A[r][c] = a;
      st.A[c][r] = a;
      const double b = st.s[c] * (sr / sum_w2) * st.B[r][c];
      st.B[r][c] = b;
      st.B[c][r] = b;
    }
    st.A[r][r] = 1.0;
    st.B[r][r] = sr * (sr / sum_w2) * st.B[r][r];
    st.b[r] = sr * st.b[r] / sum_w;
    st.e[r] = sr * st.e[r] / sum_w;
  }

  if (st.workspace == nullptr) {
    st.workspace = JacobiWorkspace::Create();
    if (st.workspace == nullptr) return kNotEnoughMemory;
  }
  if (!st.workspace->GrowScratch(m)) return kNotEnoughMemory;
  // With its scratch in place the decomposition fails only on a system
  // that is not finite or does not converge: a degenerate location, not a
  // shortage of memory.
  if (!ScaledSystemIsFinite(st, m)) return kNotEnoughNeighbours;
  if (!JacobiEigenDecompose(st.workspace, st.A, st.lambda, st.V, m)) return kNotEnoughNeighbours;

  double lambda_min = std::numeric_limits<double>::infinity();
  double lambda_max = 0.0;
  for (uint32_t k = 0; k < m; ++k) {
    if (st.lambda[k] < lambda_min) lambda_min = st.lambda[k];
    if (st.lambda[k] > lambda_max) lambda_max = st.lambda[k];
  }
  if (settings.eigenRatioTolerance * lambda_max >= lambda_min) return kNotEnoughNeighbours;
  st.conditionNumber = std::sqrt(lambda_max / lambda_min);

  const bool want_beta = (mode & 7) != 0;
  const bool want_covariance = (mode & (8 | 32)) != 0;
  if (want_beta) {
    SolveByEigenpairs(st, st.b, st.beta, m);
    for (uint32_t j = 0; j < m; ++j) st.beta[j] = st.s[j] * st.beta[j];
  }
  if ((mode & 4) != 0) st.prediction = Dot(st.beta, st.x0, m);
  if (want_covariance) {
    for (uint32_t k = 0; k < m; ++k) {
      for (uint32_t j = 0; j < m; ++j) st.inverseLambdaV[k][j] = st.V[k][j] / st.lambda[k];
    }
    MatrixTransposeMultiply(st.inverseA, st.inverseLambdaV, st.V, m, m, m);
    MatrixMultiply(st.BInverseA, st.B, st.inverseA, m, m, m);
  }

  st.localR2 = kNaN;
  if ((mode & 2) != 0) {
    // The weights once more, exactly as above and not normalised.
    rewind();
    double sse = 0.0, sst = 0.0;
    for (int i = 0; i < count; ++i) {
      double w, wp, y;
      int64_t record;
      if (!weigh(std::integral_constant<uint32_t, 0>{}, w, wp, y, record, st.x)) return kNotEnoughMemory;
      const double residual = y - Dot(st.x, st.beta, m);
      const double spread = y - mean_y;
      sse += w * (residual * residual);
      sst += w * (spread * spread);
    }
    st.localR2 = sst > sse ? 1.0 - sse / sst : 0.0;
  }

  if (want_covariance) {
    double** const c = st.C;
    MatrixMultiply(c, st.inverseA, st.BInverseA, m, m, m);
    for (uint32_t i = 0; i < m; ++i) {
      if (c[i][i] < 0.0) c[i][i] = 0.0;
    }
    for (uint32_t i = 0; i < m; ++i) {
      for (uint32_t j = 0; j < i; ++j) {
        const double v = st.s[i] * st.s[j] * c[i][j];
        c[i][j] = v;
        c[j][i] = v;
      }
      c[i][i] = st.s[i] * st.s[i] * c[i][i];
    }
  }

  st.leverage = kNaN;
  if ((mode & 16) != 0) {
    SolveByEigenpairs(st, st.e, st.u, m);
    double leverage = 0.0;
    for (uint32_t j = 0; j < m; ++j) leverage += st.s[j] * st.u[j] * st.x0[j];
    st.leverage = leverage;
  }

  st.q = kNaN;
  if ((mode & 32) != 0) {
    double q = 0.0;
    for (uint32_t i = 0; i < m; ++i) {
      double off = 0.0;
      for (uint32_t j = 0; j < i; ++j) off += st.C[i][j] * st.x0[j];
      q += st.x0[i] * (st.C[i][i] * st.x0[i] + 2.0 * off);
    }
    st.q = q < 0.0 ? 0.0 : q;
  }
  return kSuccess;
}

}  // namespace qe_ns
