#include "qeengine/gpi_projection.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "qeengine/data_vect_arr2d.h"
#include "runtime/linear_solve.h"
#include "runtime/result_codes.h"

namespace {

constexpr unsigned kMaxOrder = 10;
constexpr unsigned kMomentRows = 2 * kMaxOrder + 1;  // degrees 0 .. 20
constexpr unsigned kValueRows = kMaxOrder + 1;       // degrees 0 .. 10
// The smallest normal float: the direction and pivot thresholds.
constexpr double kTiny = 1.1754943508222875e-38;

// A square table of rows x rows doubles in one allocation: the row pointers
// first, then the rows. Entries are zeroed. Null when memory is short.
double** NewTable(unsigned rows) {
  const size_t bytes = rows * sizeof(double*) + static_cast<size_t>(rows) * rows * sizeof(double);
  void* block = ::operator new(bytes, std::nothrow);
  if (block == nullptr) return nullptr;
  auto** table = static_cast<double**>(block);
  auto* cells = reinterpret_cast<double*>(table + rows);
  for (unsigned r = 0; r < rows; ++r) table[r] = cells + static_cast<size_t>(r) * rows;
  std::memset(cells, 0, static_cast<size_t>(rows) * rows * sizeof(double));
  return table;
}

void FreeTable(double**& table) {
  ::operator delete(static_cast<void*>(table));
  table = nullptr;
}

// A duplicate of a table of rows x rows (null for null); ok turns false when
// memory is short.
double** CopyTable(double* const* source, unsigned rows, bool& ok) {
  if (source == nullptr) return nullptr;
  double** copy = NewTable(rows);
  if (copy == nullptr) {
    ok = false;
    return nullptr;
  }
  for (unsigned r = 0; r < rows; ++r) std::memcpy(copy[r], source[r], rows * sizeof(double));
  return copy;
}

// The hankel matrix is only as large as its last order; its size is kept in
// an extra leading row-pointer slot so that copies know it.
double** NewHankel(unsigned size) {
  double** table = NewTable(size + 1);
  if (table == nullptr) return nullptr;
  table[0][0] = static_cast<double>(size);
  return table;
}
unsigned HankelSize(double* const* table) { return static_cast<unsigned>(table[0][0]); }

}  // namespace

GPI_Projection::GPI_Projection()
    : degree{0, 0},
      builtOrder(-1),
      centroid{0.0, 0.0},
      momentTable(nullptr),
      valueMomentTable(nullptr),
      dataSource(nullptr),
      axisCentre{0.0, 0.0},
      coefficients{nullptr, nullptr},
      binomialTable(nullptr),
      hankel(nullptr) {}

GPI_Projection::GPI_Projection(const GPI_Projection& other) : GPI_Projection() { *this = other; }

GPI_Projection& GPI_Projection::operator=(const GPI_Projection& other) {
  if (this == &other) return *this;
  Clear();
  degree[0] = other.degree[0];
  degree[1] = other.degree[1];
  centroid[0] = other.centroid[0];
  centroid[1] = other.centroid[1];
  dataSource = other.dataSource;
  axisCentre[0] = other.axisCentre[0];
  axisCentre[1] = other.axisCentre[1];
  bool ok = true;
  momentTable = CopyTable(other.momentTable, kMomentRows, ok);
  valueMomentTable = CopyTable(other.valueMomentTable, kValueRows, ok);
  binomialTable = CopyTable(other.binomialTable, kMomentRows, ok);
  if (other.hankel != nullptr) hankel = CopyTable(other.hankel, HankelSize(other.hankel) + 1, ok);
  for (int axis = 0; axis < 2; ++axis) {
    if (other.coefficients[axis] == nullptr) continue;
    const unsigned count = other.degree[axis] + 1;
    coefficients[axis] = new (std::nothrow) double[count];
    if (coefficients[axis] == nullptr) {
      ok = false;
      continue;
    }
    std::memcpy(coefficients[axis], other.coefficients[axis], count * sizeof(double));
  }
  // The sums count only when both tables arrived; a copy that ran short of
  // memory starts its sums again at the next build.
  builtOrder = ok ? other.builtOrder : -1;
  if (!ok) {
    FreeTable(momentTable);
    FreeTable(valueMomentTable);
  }
  return *this;
}

GPI_Projection::~GPI_Projection() { Clear(); }

void GPI_Projection::Clear() {
  builtOrder = -1;
  FreeTable(momentTable);
  FreeTable(valueMomentTable);
  for (double*& c : coefficients) {
    delete[] c;
    c = nullptr;
  }
  FreeTable(binomialTable);
  FreeTable(hankel);
}

void GPI_Projection::SetDataSource(DataVectArr2d const* source) {
  Clear();
  dataSource = source;
}

int GPI_Projection::GetMaxOrder() const {
  if (dataSource == nullptr) return -1;
  return dataSource->GetnRecords() - 1;
}

int GPI_Projection::BuildStatistics(DataVectArr2d const* source, unsigned order) {
  const int count = source->GetnRecords();
  if (count < 0 || static_cast<unsigned>(count) < order + 1) return qe_ns::kSourceDatasetsProblem;
  if (builtOrder >= 0 && order <= static_cast<unsigned>(builtOrder)) return qe_ns::kSuccess;
  if (momentTable == nullptr || valueMomentTable == nullptr) {
    FreeTable(momentTable);
    FreeTable(valueMomentTable);
    momentTable = NewTable(kMomentRows);
    valueMomentTable = NewTable(kValueRows);
    if (momentTable == nullptr || valueMomentTable == nullptr) {
      FreeTable(momentTable);
      FreeTable(valueMomentTable);
      builtOrder = -1;
      return qe_ns::kNotEnoughMemory;
    }
    builtOrder = -1;
  }
  double xy[2];
  if (builtOrder == -1) {
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < count; ++i) {
      source->GetLocation(i, xy);
      sx += xy[0];
      sy += xy[1];
    }
    const auto n = static_cast<double>(static_cast<unsigned>(count));
    centroid[0] = sx / n;
    centroid[1] = sy / n;
  }
  // Only the degrees not yet held are added, in one pass over the points.
  const unsigned firstMoment = builtOrder == -1 ? 0u : 2u * static_cast<unsigned>(builtOrder) + 1u;
  const unsigned firstValue = builtOrder == -1 ? 0u : static_cast<unsigned>(builtOrder) + 1u;
  double X[kMomentRows], Y[kMomentRows];
  for (int i = 0; i < count; ++i) {
    source->GetLocation(i, xy);
    const double x = xy[0] - centroid[0];
    const double y = xy[1] - centroid[1];
    const double z = source->GetValue(static_cast<uint32_t>(i));
    X[0] = Y[0] = 1.0;
    for (unsigned k = 1; k <= 2 * order; ++k) {
      X[k] = X[k - 1] * x;
      Y[k] = Y[k - 1] * y;
    }
    for (unsigned d = firstMoment; d <= 2 * order; ++d) {
      for (unsigned j = 0; j <= d; ++j) momentTable[d][j] += X[j] * Y[d - j];
    }
    for (unsigned d = firstValue; d <= order; ++d) {
      for (unsigned j = 0; j <= d; ++j) valueMomentTable[d][j] += X[j] * Y[d - j] * z;
    }
  }
  builtOrder = static_cast<int>(order);
  return qe_ns::kSuccess;
}

int GPI_Projection::BuildProjection(unsigned axis, double a, double b, unsigned order) {
  if (axis > 1) return qe_ns::kInputValueOutOfRange;
  delete[] coefficients[axis];
  coefficients[axis] = nullptr;
  // The tables and work rows hold degrees up to twice the largest order.
  if (order > kMaxOrder) return qe_ns::kInputValueOutOfRange;
  if (dataSource == nullptr) return qe_ns::kSourceDatasetsProblem;
  const int built = BuildStatistics(dataSource, order);
  if (built != qe_ns::kSuccess) return built;
  degree[axis] = order;
  if (a == 0.0 && b == 0.0) return qe_ns::kSuccess;
  if (std::fabs(a) + std::fabs(b) <= kTiny) return qe_ns::kInternalResultOutOfRange;
  axisCentre[axis] = a * centroid[0] + b * centroid[1];

  FreeTable(binomialTable);
  binomialTable = NewTable(kMomentRows);
  if (binomialTable == nullptr) return qe_ns::kNotEnoughMemory;
  double** bt = binomialTable;
  bt[0][0] = 1.0;
  for (unsigned k = 0; k < 2 * order; ++k) {
    bt[k + 1][0] = bt[k][0] * b;
    for (unsigned j = 1; j <= k; ++j) bt[k + 1][j] = bt[k][j - 1] * a + bt[k][j] * b;
    bt[k + 1][k + 1] = bt[k][k] * a;
  }
  // S[k] = sum of t^k and R[k] = sum of t^k z for t = a x + b y.
  double S[kMomentRows], R[kValueRows];
  for (unsigned k = 0; k <= 2 * order; ++k) {
    double sum = 0.0;
    for (unsigned j = 0; j <= k; ++j) sum += momentTable[k][j] * bt[k][j];
    S[k] = sum;
  }
  for (unsigned k = 0; k <= order; ++k) {
    double sum = 0.0;
    for (unsigned j = 0; j <= k; ++j) sum += valueMomentTable[k][j] * bt[k][j];
    R[k] = sum;
  }
  // The system is solved for u = t / sigma_t, so that the pivot threshold
  // compares numbers of size 1 whatever the coordinates' units; the
  // coefficients are scaled back to t afterwards.
  double sigma = order == 0 ? 1.0 : std::sqrt(S[2] / S[0]);
  if (!(sigma > 0.0) || !std::isfinite(sigma)) sigma = 1.0;
  double inverse_power[kMomentRows];
  inverse_power[0] = 1.0;
  for (unsigned k = 1; k <= 2 * order; ++k) inverse_power[k] = inverse_power[k - 1] / sigma;

  FreeTable(hankel);
  hankel = NewHankel(order + 1);
  if (hankel == nullptr) return qe_ns::kNotEnoughMemory;
  double* rows[kValueRows];
  double rhs[kValueRows];
  for (unsigned r = 0; r <= order; ++r) {
    rows[r] = hankel[r + 1];
    for (unsigned c = 0; c <= order; ++c) rows[r][c] = S[r + c] * inverse_power[r + c];
    rhs[r] = R[r] * inverse_power[r];
  }
  int error = 0;
  double* solution = qe_ns::LinearSolve(rows, rhs, 0u, order + 1, &error, kTiny);
  if (solution == nullptr) return error;
  for (unsigned k = 0; k <= order; ++k) solution[k] *= inverse_power[k];
  coefficients[axis] = solution;
  return qe_ns::kSuccess;
}

double GPI_Projection::Projection(unsigned axis, double s) const {
  if (axis > 1 || coefficients[axis] == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const double u = s - axisCentre[axis];
  const double* c = coefficients[axis];
  double value = c[degree[axis]];
  for (unsigned k = degree[axis]; k-- > 0;) value = value * u + c[k];
  return value;
}
