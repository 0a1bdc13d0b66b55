// Prints the engine's covariance-model values and trend residuals as CSV,
// for bench/compare_covariance_models.R to check against R's gstat and
// fields. Not a timing program: it has its own main.
//
//   bench_covariance_model_values models   family,parameter,a,s,h,value
//   bench_covariance_model_values chain    i,x,X1..Xk,residual
//
// The lags are the pairwise distances of 30 fixed points in the unit square
// (the engine's squared distances and root), plus 0 and 0.05, 0.5 and 1
// times the range. s is the distance factor of the Matérn forms: |C_nu| or
// |c_nu| for the closed forms, the widened table factor otherwise.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "matrix/covariance_operations.h"
#include "matrix/elementwise_unary.h"
#include "matrix/reflection_chain.h"
#include "matrix/shared_matrix.h"
#include "runtime/matern_tables.h"

namespace {

using qe_ns::SharedMatrix;
namespace ops = qe_ns::SharedOps;

constexpr uint32_t kPoints = 30;
constexpr double kRange = 0.7;

// The practical-range factors of the closed forms, as the engine holds them.
constexpr double kRangeFactors[4] = {-2.995732273553991, -4.743864518390579, -5.918649346310188,
                                     -6.876721153587662};

std::vector<double> Points(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xy(size_t{kPoints} * 2);
  for (double& v : xy) v = u(rng);
  return xy;
}

SharedMatrix MatrixOf(qe_ns::ContextSlot& slot, uint32_t rows, uint32_t cols, const std::vector<double>& values) {
  SharedMatrix m;
  m.CreateMatrixNode<double>(slot);
  m.Matrix<double>().Resize(rows, cols);
  std::memcpy(m.Matrix<double>().Values(), values.data(), values.size() * sizeof(double));
  return m;
}

SharedMatrix VectorOf(qe_ns::ContextSlot& slot, const std::vector<double>& values) {
  SharedMatrix v;
  v.CreateVectorNode<double>(slot);
  v.Vector<double>().Assign(static_cast<uint32_t>(values.size()), values.data());
  return v;
}

std::vector<double> Lags(qe_ns::ContextSlot& slot) {
  SharedMatrix xy = MatrixOf(slot, kPoints, 2, Points(11));
  SharedMatrix d = ops::SqrtSymmetric<double>(ops::PairwiseSquaredDistances<double>(xy));
  std::vector<double> lags = {0.0, 0.05 * kRange, 0.5 * kRange, kRange};
  for (uint32_t i = 0; i < kPoints; ++i) {
    for (uint32_t j = 0; j < i; ++j) lags.push_back(d.Packed<double>()[i][j]);
  }
  return lags;
}

void PrintRows(const char* family, double parameter, double s, const std::vector<double>& h, const SharedMatrix& r) {
  for (size_t i = 0; i < h.size(); ++i) {
    std::printf("%s,%.17g,%.17g,%.17g,%.17g,%.17g\n", family, parameter, kRange, s, h[i],
                r.Vector<double>()[static_cast<uint32_t>(i)]);
  }
}

void PrintModels() {
  qe_ns::ContextSlotHolder holder;
  const std::vector<double> h = Lags(holder.Slot());
  std::vector<double> h2(h.size());
  for (size_t i = 0; i < h.size(); ++i) h2[i] = h[i] * h[i];
  SharedMatrix lag = VectorOf(holder.Slot(), h);
  SharedMatrix squared = VectorOf(holder.Slot(), h2);
  std::printf("family,parameter,a,s,h,value\n");
  PrintRows("exponential", 0, 3.0 / kRange, h, ops::ExponentialModel<double>(lag, kRange));
  const double closed[4] = {0.5, 1.5, 2.5, 3.5};
  const qe_ns::MaternScaleClosedFormFactors& half = qe_ns::MaternScaleClosedFormFactors::Instance();
  for (int k = 0; k < 4; ++k) {
    PrintRows("matern_range", closed[k], -kRangeFactors[k], h, ops::MaternRangeModel<double>(lag, kRange, closed[k]));
    PrintRows("matern_scale", closed[k], -half.c[k], h, ops::MaternScaleModel<double>(lag, kRange, closed[k]));
  }
  for (double nu : {1.0, 2.2, 0.3}) {
    const float nuf = static_cast<float>(nu);
    const double range_s = double{qe_ns::MaternScaleFactor(qe_ns::MaternScaleTables::PracticalRange(), nuf)};
    const double half_s = double{qe_ns::MaternScaleFactor(qe_ns::MaternScaleTables::HalfValue(), nuf)};
    PrintRows("matern_range", nu, range_s, h, ops::MaternRangeModel<double>(lag, kRange, nu));
    PrintRows("matern_scale", nu, half_s, h, ops::MaternScaleModel<double>(lag, kRange, nu));
  }
  // The power family takes squared distances; h stays the distance here.
  for (double p : {0.5, 1.0, 1.5, 1.8}) PrintRows("power", p, 0, h, ops::PowerModel<double>(squared, p));
}

// A linear-trend design (1, x, y) of the points with orthonormal columns
// (modified Gram-Schmidt), the engine's chain of it, and Qᵀ Q v.
void PrintChain() {
  qe_ns::ContextSlotHolder holder;
  constexpr uint32_t k = 3;
  const std::vector<double> xy = Points(11);
  std::vector<double> design(size_t{kPoints} * k);
  for (uint32_t i = 0; i < kPoints; ++i) {
    design[size_t{i} * k] = 1.0;
    design[size_t{i} * k + 1] = xy[size_t{i} * 2];
    design[size_t{i} * k + 2] = xy[size_t{i} * 2 + 1];
  }
  for (uint32_t c = 0; c < k; ++c) {
    for (uint32_t p = 0; p < c; ++p) {
      double dot = 0;
      for (uint32_t i = 0; i < kPoints; ++i) dot += design[size_t{i} * k + c] * design[size_t{i} * k + p];
      for (uint32_t i = 0; i < kPoints; ++i) design[size_t{i} * k + c] -= dot * design[size_t{i} * k + p];
    }
    double norm = 0;
    for (uint32_t i = 0; i < kPoints; ++i) norm += design[size_t{i} * k + c] * design[size_t{i} * k + c];
    norm = std::sqrt(norm);
    for (uint32_t i = 0; i < kPoints; ++i) design[size_t{i} * k + c] /= norm;
  }
  std::mt19937_64 rng(12);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) v[i] = 2.0 + 3.0 * xy[size_t{i} * 2] - xy[size_t{i} * 2 + 1] + g(rng);

  SharedMatrix data = MatrixOf(holder.Slot(), kPoints, k, design);
  SharedMatrix chain = ops::ReflectionChainFromData<double>(data);
  SharedMatrix x = VectorOf(holder.Slot(), v);
  SharedMatrix r = ops::ApplyReflectionChainReverse<double>(chain, ops::ApplyReflectionChain<double>(chain, x));
  std::printf("i,x,X1,X2,X3,residual\n");
  for (uint32_t i = 0; i < kPoints; ++i) {
    std::printf("%u,%.17g,%.17g,%.17g,%.17g,%.17g\n", i, v[i], design[size_t{i} * k], design[size_t{i} * k + 1],
                design[size_t{i} * k + 2], r.Vector<double>()[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "models") == 0) {
    PrintModels();
  } else if (argc == 2 && std::strcmp(argv[1], "chain") == 0) {
    PrintChain();
  } else {
    std::fprintf(stderr, "usage: %s models|chain\n", argv[0]);
    return 2;
  }
  return 0;
}
