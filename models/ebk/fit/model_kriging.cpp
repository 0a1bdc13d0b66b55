/*
 * Predicts the value and the variance at one location from a data base and a fitted model.
 * EbkTrendKriging handles a trend estimated from the same data: the parts that depend on data,
 * location and kind are prepared once and kept, and Krige combines them for a given nugget and
 * partial sill. EbkKrigeRegressionModel instead takes given trend coefficients, transforms the
 * data with them and passes the result to EbkKrigeResiduals. Both routes solve in the eigenbasis
 * of the structured covariance, where the system becomes a division per component, after
 * ConditionVarianceRatio has bounded its condition.
 */
#include "models/ebk/fit/model_kriging.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "matrix/covariance_operations.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "matrix/reductions.h"
#include "matrix/reflection_chain.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr double kSmallestNormalDouble = 2.2250738585072014e-308;

// -pow(x, e) of the power family, remembered per thread: neighbourhoods of
// nearby locations share most of their pairs and the fitted exponents come
// from a small lattice, so one pair's lag meets the same exponent again at
// the next location. A direct-mapped table of the last values by their
// arguments' bits returns what pow returned before.
class PowerValues {
 public:
  double Negated(double x, double e) {
    // NaN arguments go around the table: an unused entry holds NaN bit patterns as keys and could
    // match them, returning its initial 0.0.
    if (std::isnan(x) || std::isnan(e)) return -std::pow(x, e);
    const uint64_t xb = std::bit_cast<uint64_t>(x);
    const uint64_t eb = std::bit_cast<uint64_t>(e);
    Entry& entry = entries_[Index(xb, eb)];
    // Both full keys are compared, so two pairs that share an index replace each other but do not
    // get each other's value. Keys are bits, so 0.0 and -0.0 count as different arguments.
    if (entry.x != xb || entry.e != eb) {
      entry.x = xb;
      entry.e = eb;
      entry.value = -std::pow(x, e);
    }
    return entry.value;
  }
  static PowerValues& OfThread() {
    // The table has 16384 entries of 24 bytes, 384 KiB in all; it is placed on the heap at a
    // thread's first use, and being per thread it needs no lock.
    thread_local std::unique_ptr<PowerValues> values;
    if (values == nullptr) values = std::make_unique<PowerValues>();
    return *values;
  }

 private:
  static constexpr int kBits = 14;
  // Keys no non-NaN argument pair has: both NaN patterns.
  struct Entry {
    uint64_t x = ~uint64_t{0};
    uint64_t e = ~uint64_t{0};
    double value = 0.0;
  };
  static size_t Index(uint64_t x, uint64_t e) {
    const uint64_t h = (x ^ (e * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h >> (64 - kBits));
  }
  Entry entries_[size_t{1} << kBits];
};

// The power family's general exponent (other than 0.5, 1, 1.5, which take
// roots) in the operations' own element order, weights w_i w_j applied after.
bool GeneralPowerExponent(double p) { return !(p == 1.0 || p == 0.5 || p == 1.5); }

[[noreturn]] void ThrowPowerWeightSizes() { throw std::invalid_argument("MultiplyMatrix wrong sizes"); }

SharedMatrix PowerPacked(const SharedMatrix& d2, double p, const SharedMatrix& w) {
  const PackedSymmetricMatrix<double>& x = d2.Packed<double>();
  const uint32_t n = x.Order();
  if (!w.Empty() && w.Vector<double>().Size() != n) ThrowPowerWeightSizes();
  // The input is the squared lag, so half the exponent is used: for lag 4 and p = 0.75, 16^0.375 =
  // 4^0.75, about 2.83, and the entry is -2.83.
  const double e = 0.5 * p;
  PowerValues& pow = PowerValues::OfThread();
  SharedMatrix out;
  out.CreatePackedNode<double>(d2.Slot());
  PackedSymmetricMatrix<double>& r = out.Packed<double>();
  r.Resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double* in = x[i];
    double* row = r[i];
    for (uint32_t j = 0; j <= i; ++j) row[j] = pow.Negated(in[j], e);
  }
  if (!w.Empty()) {
    const AlignedVector<double>& wv = w.Vector<double>();
    for (uint32_t i = 0; i < n; ++i) {
      double* row = r[i];
      // The weights stay out of the remembered value, which depends on lag and exponent alone. The
      // loop covers the lower triangle with its diagonal, which is what the packed form stores.
      for (uint32_t j = 0; j <= i; ++j) row[j] = (wv[j] * wv[i]) * row[j];
    }
  }
  return out;
}

SharedMatrix PowerVector(const SharedMatrix& d2, double p, const SharedMatrix& w) {
  const AlignedVector<double>& x = d2.Vector<double>();
  const uint32_t n = x.Size();
  if (!w.Empty() && w.Vector<double>().Size() != n) ThrowPowerWeightSizes();
  const double e = 0.5 * p;
  PowerValues& pow = PowerValues::OfThread();
  SharedMatrix out;
  out.CreateVectorNode<double>(d2.Slot());
  AlignedVector<double>& r = out.Vector<double>();
  r.Resize(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = pow.Negated(x[i], e);
  if (!w.Empty()) {
    const AlignedVector<double>& wv = w.Vector<double>();
    // One factor per entry, against two in the packed form, because the location carries no weight
    // of its own.
    for (uint32_t i = 0; i < n; ++i) r[i] = r[i] * wv[i];
  }
  return out;
}

// Every model family on a lag operand, in its packed (data-data) or vector
// (data-location) form, weighted when w is given.
template <bool kPacked>
struct Forms {
  static SharedMatrix Linear(const SharedMatrix& d, const SharedMatrix& w) {
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::LinearModelSymmetric<double>(d)
                       : SharedOps::LinearModelSymmetricWeighted<double>(d, w);
    } else {
      return w.Empty() ? SharedOps::LinearModel<double>(d) : SharedOps::LinearModelWeighted<double>(d, w);
    }
  }
  static SharedMatrix Power(const SharedMatrix& d2, double p, const SharedMatrix& w) {
    if (GeneralPowerExponent(p)) return kPacked ? PowerPacked(d2, p, w) : PowerVector(d2, p, w);
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::PowerModelSymmetric<double>(d2, p)
                       : SharedOps::PowerModelSymmetricWeighted<double>(d2, p, w);
    } else {
      return w.Empty() ? SharedOps::PowerModel<double>(d2, p) : SharedOps::PowerModelWeighted<double>(d2, p, w);
    }
  }
  static SharedMatrix ThinPlate(const SharedMatrix& d2, const SharedMatrix& w) {
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::ThinPlateModelSymmetric<double>(d2)
                       : SharedOps::ThinPlateModelSymmetricWeighted<double>(d2, w);
    } else {
      return w.Empty() ? SharedOps::ThinPlateModel<double>(d2) : SharedOps::ThinPlateModelWeighted<double>(d2, w);
    }
  }
  static SharedMatrix Exponential(const SharedMatrix& d, double a, const SharedMatrix& w) {
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::ExponentialModelSymmetric<double>(d, a)
                       : SharedOps::ExponentialModelSymmetricWeighted<double>(d, a, w);
    } else {
      return w.Empty() ? SharedOps::ExponentialModel<double>(d, a)
                       : SharedOps::ExponentialModelWeighted<double>(d, a, w);
    }
  }
  static SharedMatrix MaternRange(const SharedMatrix& d, double a, double nu, const SharedMatrix& w) {
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::MaternRangeModelSymmetric<double>(d, a, nu)
                       : SharedOps::MaternRangeModelSymmetricWeighted<double>(d, a, nu, w);
    } else {
      return w.Empty() ? SharedOps::MaternRangeModel<double>(d, a, nu)
                       : SharedOps::MaternRangeModelWeighted<double>(d, a, nu, w);
    }
  }
  static SharedMatrix MaternScale(const SharedMatrix& d, double a, double nu, const SharedMatrix& w) {
    if constexpr (kPacked) {
      return w.Empty() ? SharedOps::MaternScaleModelSymmetric<double>(d, a, nu)
                       : SharedOps::MaternScaleModelSymmetricWeighted<double>(d, a, nu, w);
    } else {
      return w.Empty() ? SharedOps::MaternScaleModel<double>(d, a, nu)
                       : SharedOps::MaternScaleModelWeighted<double>(d, a, nu, w);
    }
  }
  static SharedMatrix Root(const SharedMatrix& d2) {
    if constexpr (kPacked) {
      return SharedOps::SqrtSymmetric<double>(d2);
    } else {
      return SharedOps::Sqrt<double>(d2);
    }
  }
  // (1 - shape) A + shape B.
  static SharedMatrix Mix(const SharedMatrix& a, const SharedMatrix& b, double shape) {
    if constexpr (kPacked) {
      return SharedOps::AddSymmetric<double>(SharedOps::ScaleSymmetric<double>(a, 1.0 - shape),
                                             SharedOps::ScaleSymmetric<double>(b, shape));
    } else {
      return SharedOps::Add<double>(SharedOps::Scale<double>(a, 1.0 - shape), SharedOps::Scale<double>(b, shape));
    }
  }
};

// The structured covariance from the squared lags (packed or vector form).
template <bool kPacked>
SharedMatrix CovarianceFromSquaredLags(const SharedMatrix& d2, const SharedMatrix& w,
                                       const EbkVariogramKind<double>& kind) {
  using F = Forms<kPacked>;
  // Squared lags are the one input for the families; Root is applied in the cases whose formula
  // takes distances. The packed and the vector form go through the same switch, so the matrix and
  // the right-hand side of a system get the same family.
  switch (kind.kind) {
    case 2:
      if (kind.scale == 1.0) return F::Linear(F::Root(d2), w);
      return F::Power(d2, kind.scale, w);
    case 3:
      return F::ThinPlate(d2, w);
    case 4:
      return F::Mix(F::ThinPlate(d2, w), F::Linear(F::Root(d2), w), kind.shape);
    case 5:
      return F::Mix(F::ThinPlate(d2, w), F::Power(d2, kind.scale, w), kind.shape);
    case 6:
      return F::Exponential(F::Root(d2), kind.scale, w);
    case 7:
      return F::MaternRange(F::Root(d2), kind.scale, 1.0, w);
    case 8:
      return F::MaternRange(F::Root(d2), kind.scale, kind.shape, w);
    case 9:
      return F::MaternScale(F::Root(d2), kind.scale, 0.5, w);
    case 10:
      return F::MaternScale(F::Root(d2), kind.scale, 1.0, w);
    case 11:
      return F::MaternScale(F::Root(d2), kind.scale, kind.shape, w);
    default:
      return F::Linear(F::Root(d2), w);
  }
}

SharedMatrix BuildModelCovariance(const SharedMatrix& coordinates, const SharedMatrix& w,
                                  const EbkVariogramKind<double>& kind) {
  return CovarianceFromSquaredLags<true>(SharedOps::PairwiseSquaredDistances<double>(coordinates), w, kind);
}

SharedMatrix BuildModelCovarianceVector(const SharedMatrix& coordinates, const SharedMatrix& location,
                                        const SharedMatrix& w, const EbkVariogramKind<double>& kind) {
  return CovarianceFromSquaredLags<false>(SharedOps::SquaredDistances(coordinates, location), w, kind);
}

// E by columns, the eigenvalues clipped at 0 and the largest; none (empty
// handles, largest 0) for a vanishing matrix or no positive eigenvalue.
struct Eigen {
  SharedMatrix vectors;
  SharedMatrix values;
  double largest = 0.0;
};

// The clipped eigenvalues and their largest from a decomposition's values;
// none for no positive eigenvalue.
Eigen Clipped(const SharedMatrix& vectors, const SharedMatrix& values) {
  Eigen r;
  SharedMatrix clipped = SharedOps::ScaledPositivePart<double>(values, 1.0);
  IndexedValue<double> largest{0, 0.0};
  MatrixOperationCache::ArgMax<double>(largest, clipped, values.Slot());
  // The vectors are dropped along with the values, so that the basis changes below become the
  // identity and the solve returns its input as it is.
  if (largest.value == 0.0) return r;
  r.vectors = vectors;
  r.values = clipped;
  r.largest = largest.value;
  return r;
}

// False for a vanishing matrix, which has no decomposition here.
bool Decomposable(const SharedMatrix& p) {
  double squares = 0.0;
  MatrixOperationCache::SquaredFrobeniusSymmetric<double>(squares, p, p.Slot());
  return squares > kSmallestNormalDouble;
}

Eigen Decompose(const SharedMatrix& p) {
  if (!Decomposable(p)) return Eigen{};
  SharedMatrix vectors;
  SharedMatrix values;
  MatrixOperationCache::SymmetricEigen<double>(vectors, values, p, p.Slot());
  return Clipped(vectors, values);
}

SharedMatrix TrendReflectionChain(const WhiteningState<double>& terms, uint32_t n) {
  if (terms.empty != 0) return SharedOps::ReflectionChainFromSize<double>(n, *terms.slot);
  return SharedOps::ReflectionChainFromData<double>(terms.basis);
}

double DotOf(const SharedMatrix& a, const SharedMatrix& b) {
  double r = 0.0;
  MatrixOperationCache::Dot<double>(r, a, b, a.Slot());
  return r;
}

// Eᵀx, or x itself without E.
SharedMatrix ToEigenBasis(const Eigen& e, const SharedMatrix& x) {
  return e.vectors.Empty() ? x : SharedOps::MultiplyMatrixVectorDirect<double>(e.vectors, 1, x, 1.0);
}
// E u, or u itself without E.
SharedMatrix FromEigenBasis(const Eigen& e, const SharedMatrix& u) {
  return e.vectors.Empty() ? u : SharedOps::MultiplyMatrixVectorDirect<double>(e.vectors, 0, u, 1.0);
}
// u = t / (1 + ρλ) when λ is present and ρ ≠ 0.
SharedMatrix SolveInEigenBasis(const Eigen& e, const SharedMatrix& t, double ratio) {
  // For λ = 3, ρ = 2 and t = 14 the component is 14 / 7 = 2. Without eigenvalues the structured
  // matrix counts as zero and t is already the solution.
  if (e.values.Empty() || ratio == 0.0) return t;
  return SharedOps::MultiplyElementsDirect<double>(t, SharedOps::InverseLinearDirect<double>(e.values, ratio));
}

// Eᵀx memoised (the same node for the same E and x), or x itself without E.
SharedMatrix ToEigenBasisMemoised(const Eigen& e, const SharedMatrix& x) {
  return e.vectors.Empty() ? x : SharedOps::MultiplyMatrixVector<double>(e.vectors, 1, x, 1.0);
}

// u · x and u · t for u = SolveInEigenBasis(e, t, ratio) without making u:
// the same operations in the same order as InverseLinearDirect,
// MultiplyElementsDirect and Dot, so the same bits.
struct SolvedDots {
  double ux = 0.0;
  double ut = 0.0;
};
SolvedDots SolveAndDot(const Eigen& e, const SharedMatrix& t, const SharedMatrix& x, double ratio) {
  const AlignedVector<double>& tv = t.Vector<double>();
  const AlignedVector<double>& xv = x.Vector<double>();
  const uint32_t n = tv.Size();
  if (xv.Size() != n) throw std::invalid_argument("Wrong sizes");
  SolvedDots r;
  if (e.values.Empty() || ratio == 0.0) {
    for (uint32_t i = 0; i < n; ++i) {
      r.ux = r.ux + tv[i] * xv[i];
      r.ut = r.ut + tv[i] * tv[i];
    }
    return r;
  }
  const AlignedVector<double>& lambda = e.values.Vector<double>();
  if (lambda.Size() != n) throw std::invalid_argument("Wrong sizes");
  for (uint32_t i = 0; i < n; ++i) {
    const double scaled = lambda[i] * ratio;
    const double shifted = scaled + 1.0;
    // The reciprocal is rounded first and then multiplied; tv[i] / shifted could differ in the
    // last bit from the vector operations this has to match.
    const double u = tv[i] * (1.0 / shifted);
    r.ux = r.ux + u * xv[i];
    r.ut = r.ut + u * tv[i];
  }
  return r;
}

// Σ B_i z_i² and Σ B_i b_i z_i.
double WeightedSquares(const SharedMatrix& b, const SharedMatrix& z) {
  double r = 0.0;
  MatrixOperationCache::WeightedSquareSum<double>(r, z, b, z.Slot());
  return r;
}

// A data base that shares src's coordinates and per-point vectors, with src
// as its parent.
void ShareCommon(EBK_DataBase<double>& out, const EBK_DataBase<double>& src) {
  // The parent is a borrowed pointer, so src must outlive out. Values are not shared; the callers
  // set their own transformed ones afterwards.
  out.parent = &src;
  out.coordinates = src.coordinates;
  out.varianceFactors = src.varianceFactors;
  out.pointVectorB = src.pointVectorB;
  out.SetPointVectorC(src.pointVectorC);
  out.replicateCount = src.replicateCount;
  out.replicateSumOfSquares = src.replicateSumOfSquares;
}

int LogValuesCopy(EBK_DataBase<double>& out, const EBK_DataBase<double>& src) {
  const AlignedVector<double>& v = src.values.Vector<double>();
  // Checked as a whole before out is touched, so a failure leaves out unchanged. The negated test
  // rejects NaN too, and zero is refused because its logarithm is infinite.
  for (uint32_t i = 0; i < v.Size(); ++i) {
    if (!(v[i] > 0.0)) return kValueNotPositive;
  }
  ShareCommon(out, src);
  out.values = SharedOps::Log<double>(src.values);
  return kSuccess;
}

// (g0, g): the model's regression at the data, a constant for an empty term.
struct TrendAtData {
  double constant = 0.0;
  SharedMatrix vector;
};
TrendAtData TrendAtPoints(const WhiteningState<double>& term, const SharedMatrix& coefficients,
                          const SharedMatrix& coordinates) {
  TrendAtData r;
  if (term.empty != 0) {
    // The first coefficient is the trend itself; vector stays empty, which is how the caller tells
    // a constant from a regression per point.
    r.constant = coefficients.Vector<double>()[0];
    return r;
  }
  // The design matrix is built with the term's own centre and scale and then combined with W,
  // because the coefficients belong to the columns of that product and not to the raw design
  // columns.
  const SharedMatrix design = term.adapter->Design(coordinates, term.centre, term.scale);
  const SharedMatrix basis = SharedOps::MultiplyMatrices<double>(design, 0, term.W, 1, 1.0);
  r.vector = SharedOps::MultiplyMatrixVector<double>(basis, 0, coefficients, 1.0);
  return r;
}

}  // namespace

// Limits the condition number of nugget I + partialSill G, for eigenvalues of G between a and b,
// by raising the nugget when needed. The returned nugget times the returned ratio is the partial
// sill again, so the sill itself is kept.
ConditionedRatio ConditionVarianceRatio(double nugget, double partialSill, double a, double b) {
  const double r = partialSill <= 0.0 ? std::numeric_limits<double>::infinity() : nugget / partialSill;
  // Two forms of the same quotient (r + b) / (r + a); the second stays finite for an infinite r,
  // where it becomes 1 and the nugget passes through unchanged.
  const double x = b > r ? (r + b) / (r + a) : (b / r + 1.0) / (a / r + 1.0);
  const double y = 1.0 / x;
  if (y >= 1e-4) return {nugget, partialSill / nugget};
  // Maps y from 0 to 1e-4 smoothly onto 2.5e-5 to 1e-4, so the adjusted condition number stays at
  // or below 40000 and meets the untouched branch at 10000 without a jump.
  const double h = (y / 0.01 + 0.01) * 0.5;
  const double yRaised = h * h;
  const double z = 1.0 / yRaised;
  // Solves (t + b) / (t + a) = z for t. With nugget 0, partial sill 2, a = 0 and b = 3.9999, z is
  // 40000 and t is 1e-4, giving nugget 2e-4 and ratio 10000.
  const double t = z <= 1.0 ? std::numeric_limits<double>::infinity() : std::max(b - z * a, 0.0) / (z - 1.0);
  return {t * partialSill, 1.0 / t};
}

double StructuredCovarianceAtZero(int32_t kind) { return kind >= 6 && kind <= 11 ? 1.0 : 0.0; }

const EBK_DataBase<double>& RootDataBase(const EBK_DataBase<double>& data) {
  const EBK_DataBase<double>* d = &data;
  while (d->parent != nullptr) d = d->parent;
  return *d;
}

SharedMatrix TrendWeights(const EBK_DataBase<double>& data, const WhiteningState<double>& terms,
                          const SharedMatrix& location) {
  const uint32_t n = data.coordinates.Matrix<double>().Rows();
  // For a constant trend the weights are those of the plain mean, 0.25 for each of four points.
  if (terms.empty != 0) return SharedOps::ConstantVector<double>(n, 1.0 / static_cast<double>(n), *terms.slot);
  return SharedOps::MultiplyMatrixVector<double>(terms.basis, 0, terms.DesignVector(location), 1.0);
}

SharedMatrix ScaledTrendWeights(const EBK_DataBase<double>& data, const WhiteningState<double>& terms,
                                const SharedMatrix& location) {
  SharedMatrix b = TrendWeights(data, terms, location);
  if (terms.empty != 0 || data.varianceFactors.Empty()) return b;
  return SharedOps::MultiplyElementsDirect<double>(b, data.GetInverseSqrtVector());
}

// Prepares s_, the factor of the nugget in the variance of the trend estimate; four weights of
// 0.25 without variance factors give 0.25. The flag is not tied to data, so one object must be
// used with the same data base throughout.
void EbkTrendKriging::PrepareVariance(const EBK_DataBase<double>& data) {
  const SharedMatrix r = ScaledTrendWeights(data, terms_, location_);
  const EBK_DataBase<double>& root = RootDataBase(data);
  if (root.varianceFactors.Empty()) {
    MatrixOperationCache::SquaredNorm<double>(s_, r, r.Slot());
  } else {
    MatrixOperationCache::WeightedSquareSum<double>(s_, r, root.varianceFactors, r.Slot());
  }
  haveVariance_ = true;
}

SharedMatrix EbkTrendKriging::BeginSystem(const EBK_DataBase<double>& data) {
  const uint32_t n = data.coordinates.Matrix<double>().Rows();
  const uint32_t p = terms_.empty != 0 ? 1 : terms_.rank;
  // With n points and p trend terms, n - p dimensions are left for residuals; 10 points and 3
  // terms leave 7. At n <= p none are left, and Krige then skips the residual part.
  residualSpace_ = n > p;
  weights_ = data.GetInverseSqrtVector();
  // big_ and weights_ stay behind for EndSystem, which needs the covariance as it was before the
  // reflection.
  big_ = BuildModelCovariance(data.coordinates, weights_, kind_);
  if (!residualSpace_) return SharedMatrix();
  chain_ = TrendReflectionChain(terms_, n);
  return SharedOps::ApplyReflectionChainSymmetric<double>(chain_, big_);
}

void EbkTrendKriging::EndSystem(const EBK_DataBase<double>& data, const SharedMatrix& vectors,
                                const SharedMatrix& values) {
  if (residualSpace_ && !values.Empty()) {
    const Eigen e = Clipped(vectors, values);
    vectors_ = e.vectors;
    values_ = e.values;
    largest_ = e.largest;
  }
  b_ = TrendWeights(data, terms_, location_);
  const SharedMatrix k = BuildModelCovarianceVector(data.coordinates, location_, weights_, kind_);
  const SharedMatrix kb = SharedOps::MultiplySymmetricVector<double>(big_, b_);
  // The structured variance of the error made by the trend weights alone, c(0) + bᵀGb - 2 bᵀk, per
  // unit of partial sill: terms of 1, 0.6 and 0.5 give 1 + 0.6 - 1 = 0.6.
  bracket_ = StructuredCovarianceAtZero(kind_.kind) + DotOf(b_, kb) - 2.0 * DotOf(b_, k);
  if (residualSpace_) {
    Eigen e;
    e.vectors = vectors_;
    // k - G b is the covariance between the data and that error. Reflected and rotated, it becomes
    // the right-hand side that Krige solves again for a new nugget or sill, without a new
    // decomposition.
    t_ = ToEigenBasisMemoised(e, SharedOps::ApplyReflectionChain<double>(chain_, SharedOps::Subtract<double>(k, kb)));
  }
  // The matrix of n(n + 1)/2 values is released once nothing here needs it. The flag is set last,
  // so that an exception on the way leaves the system to be prepared again.
  big_ = SharedMatrix();
  weights_ = SharedMatrix();
  haveSystem_ = true;
}

void EbkTrendKriging::PrepareSystem(const EBK_DataBase<double>& data) {
  const SharedMatrix reflected = BeginSystem(data);
  SharedMatrix vectors;
  SharedMatrix values;
  if (residualSpace_ && Decomposable(reflected)) {
    MatrixOperationCache::SymmetricEigen<double>(vectors, values, reflected, reflected.Slot());
  }
  EndSystem(data, vectors, values);
}

// Gathers the matrices of the systems still unprepared, decomposes them in one call and then
// finishes the systems one by one. A system must be listed once: EndSystem releases the matrix
// that a second turn on the same object would need.
void EbkTrendKriging::PrepareSystems(EbkTrendKriging* const* systems, uint32_t count,
                                     const EBK_DataBase<double>& data) {
  std::vector<EbkTrendKriging*> pending;
  std::vector<SharedMatrix> reflected;
  for (uint32_t i = 0; i < count; ++i) {
    EbkTrendKriging* system = systems[i];
    if (system->haveSystem_) continue;
    pending.push_back(system);
    reflected.push_back(system->BeginSystem(data));
  }
  std::vector<const SharedMatrix*> decomposed;
  std::vector<uint32_t> owner;
  for (uint32_t i = 0; i < pending.size(); ++i) {
    if (pending[i]->residualSpace_ && Decomposable(reflected[i])) {
      // These point into reflected, which must not grow from here on. owner records the way back:
      // with three pending systems of which the second has nothing to decompose it holds 0 and 2,
      // and the second keeps empty handles.
      decomposed.push_back(&reflected[i]);
      owner.push_back(i);
    }
  }
  std::vector<SharedMatrix> vectors(pending.size());
  std::vector<SharedMatrix> values(pending.size());
  {
    std::vector<SharedMatrix> v(decomposed.size());
    std::vector<SharedMatrix> w(decomposed.size());
    SharedOps::SymmetricEigenManyDirect(static_cast<uint32_t>(decomposed.size()), v.data(), w.data(),
                                        decomposed.data());
    for (uint32_t j = 0; j < owner.size(); ++j) {
      vectors[owner[j]] = std::move(v[j]);
      values[owner[j]] = std::move(w[j]);
    }
  }
  for (uint32_t i = 0; i < pending.size(); ++i) pending[i]->EndSystem(data, vectors[i], values[i]);
}

// The mean returned is the correction to the trend estimate; the trend itself is not added here. A
// null variance skips PrepareVariance and the sums that serve the variance.
int EbkTrendKriging::Krige(double& mean, double* variance, const EBK_DataBase<double>& data, double nugget,
                           double partialSill) {
  if (variance != nullptr && !haveVariance_) PrepareVariance(data);
  const double s = variance != nullptr ? s_ : 0.0;
  // Without a structured part the residuals tell nothing about the location, and the variance is
  // the trend estimate's own: nugget 2 and s 0.25 give 0.5.
  if (kind_.kind == 0 || partialSill <= 0.0) {
    mean = 0.0;
    if (variance != nullptr) *variance = nugget * s < 0.0 ? 0.0 : nugget * s;
    return kSuccess;
  }
  if (!haveSystem_) PrepareSystem(data);
  Eigen e;
  e.vectors = vectors_;
  e.values = values_;
  e.largest = largest_;
  ConditionedRatio c{nugget, partialSill / nugget};
  // The eigenvalues are clipped at 0, so 0 and largest bound them. Without residual space no
  // system is solved and the plain ratio serves.
  if (residualSpace_) c = ConditionVarianceRatio(nugget, partialSill, 0.0, e.largest);
  const double rho = c.ratio;
  // v stays in units of the nugget until the end: with s 0.25, ratio 4, bracket 0.6 and u · t 0.1
  // it is 0.25 + 2.4 - 1.6 = 1.05, and a nugget of 0.5 makes the variance 0.525.
  double v = 0.0;
  if (variance != nullptr) {
    // The structured variance of the location itself enters too: without it
    // an error-free prediction would miss the partial sill.
    v = s + rho * bracket_;
  }
  mean = 0.0;
  if (residualSpace_) {
    // The residuals' projection is memoised: the residuals are the same for
    // every model of the neighbourhood; only u depends on the ratio.
    SharedMatrix values = data.ScaledValues();
    SharedMatrix y = values.Empty() ? data.residuals : SharedOps::ApplyReflectionChain<double>(chain_, values);
    const SharedMatrix x = ToEigenBasisMemoised(e, y);
    if (variance != nullptr && !data.pointVectorB.Empty()) {
      const SharedMatrix u = SolveInEigenBasis(e, t_, rho);
      mean = rho * DotOf(u, x);
      v -= rho * rho * DotOf(u, t_);
      // pointVectorB holds one value per data point, so the solution is first taken back out of
      // the eigenbasis and the trend-free space. That needs u as a vector, which the other branch
      // avoids building.
      const SharedMatrix z = SharedOps::ApplyReflectionChainReverse<double>(chain_, FromEigenBasis(e, u));
      double cross = 0.0;
      MatrixOperationCache::TripleDot<double>(cross, data.pointVectorB, b_, z, z.Slot());
      // Subtracts the part of Σ B (b + ρz)² that depends on ρ. For one point with B 0.1, b 0.5, z
      // 0.2 and ρ 2 it is 2 (0.008 + 0.02) = 0.056, which equals 0.1 (0.81 - 0.25).
      v -= rho * (rho * WeightedSquares(data.pointVectorB, z) + 2.0 * cross);
    } else {
      const SolvedDots dots = SolveAndDot(e, t_, x, rho);
      mean = rho * dots.ux;
      if (variance != nullptr) v -= rho * rho * dots.ut;
    }
  }
  if (variance != nullptr) {
    v *= c.nugget;
    *variance = v < 0.0 ? 0.0 : v;
  }
  return kSuccess;
}

int EbkKrigeWithTrend(double& mean, double* variance, const EBK_DataBase<double>& data,
                      const WhiteningState<double>& terms, const SharedMatrix& location,
                      const EbkVariogramKind<double>& kind, double nugget, double partialSill) {
  EbkTrendKriging kriging(terms, location, kind);
  return kriging.Krige(mean, variance, data, nugget, partialSill);
}

int EbkKrigeResiduals(double& mean, double& variance, double& cross, const EBK_DataBase<double>& data,
                      const SharedMatrix& location, const EbkVariogramKind<double>& kind, double nugget,
                      double partialSill, double regressionValue) {
  // The variance given here leaves out the nugget, so it is 0 without a structured part;
  // EbkKrigeRegressionModel adds the nugget when asked.
  if (kind.kind == 0 || partialSill <= 0.0) {
    mean = regressionValue;
    variance = 0.0;
    cross = 0.0;
    return kSuccess;
  }
  const SharedMatrix w = data.GetInverseSqrtVector();
  // The regression is given and not estimated from these data, so no reflection chain is applied
  // and the system keeps order n.
  const Eigen e = Decompose(BuildModelCovariance(data.coordinates, w, kind));
  const SharedMatrix x = ToEigenBasis(e, data.ScaledValues());
  const ConditionedRatio c = ConditionVarianceRatio(nugget, partialSill, 0.0, e.largest);
  const double rho = c.ratio;
  const SharedMatrix t = ToEigenBasis(e, BuildModelCovarianceVector(data.coordinates, location, w, kind));
  const SharedMatrix u = SolveInEigenBasis(e, t, rho);
  mean = rho * DotOf(u, x) + regressionValue;
  // The 1.0 is the structured covariance at lag zero of kinds 6 to 11. Without pointVectorB, ratio
  // 4, u · t 0.2 and nugget 0.5 give 0.8 and then 0.4, down from a partial sill of 2.
  double v = rho * (1.0 - rho * DotOf(u, t));
  cross = 0.0;
  if (!data.pointVectorB.Empty()) {
    const double sq = WeightedSquares(data.pointVectorB, FromEigenBasis(e, u));
    v -= sq;
    cross = c.nugget * sq;
  }
  v *= c.nugget;
  variance = v < 0.0 ? 0.0 : v;
  return kSuccess;
}

int CurveScoresCopy(EBK_DataBase<double>& out, const EBK_DataBase<double>& data, bool logarithmic,
                    const FilletCurve<double>& curve) {
  EBK_DataBase<double> logs;
  const EBK_DataBase<double>* source = &data;
  if (logarithmic) {
    if (int code = LogValuesCopy(logs, data)) return code;
    source = &logs;
  }
  // The parent is data and not logs, which goes out of scope on return while out lives on.
  ShareCommon(out, data);
  out.values = SharedOps::FilletCurveTransform<double>(source->values, 0.0, curve);
  return kSuccess;
}

int EbkKrigeRegressionModel(double& mean, double& sdSpread, double& sdDistribution, const EBK_DataBase<double>& data,
                            const SharedMatrix& location, bool logarithmic, const FilletCurve<double>& curve,
                            const SharedMatrix& coefficients, const WhiteningState<double>& term,
                            const EbkVariogramKind<double>& kind, bool addNugget, double nugget, double partialSill) {
  const double v = term.Evaluate(coefficients, location);
  // Without data the prediction is the regression with the model's full variance; partial sill 3
  // and an added nugget of 1 give a deviation of 2.
  if (data.PointCount() == 0) {
    mean = v;
    const double variance = partialSill + (addNugget ? nugget : 0.0);
    sdSpread = sdDistribution = std::sqrt(variance);
    return kSuccess;
  }
  // Declared before r, whose parent pointer refers to it when logarithmic is set, so it is
  // destroyed after r.
  EBK_DataBase<double> logs;
  const EBK_DataBase<double>* l = &data;
  if (logarithmic) {
    if (int code = LogValuesCopy(logs, data)) return code;
    l = &logs;
  }
  const TrendAtData g = TrendAtPoints(term, coefficients, l->coordinates);
  EBK_DataBase<double> r;
  ShareCommon(r, *l);
  // The regression enters the transformation of the data here, and v brings it back into the mean
  // at the location, so both must come from the same coefficients and term.
  r.values = g.vector.Empty()
                 ? SharedOps::FilletCurveTransform<double>(l->values, g.constant, curve)
                 : SharedOps::FilletCurveTransformWithInput<double>(l->values, g.vector, g.constant, curve);
  double variance = 0.0;
  double cross = 0.0;
  if (int code = EbkKrigeResiduals(mean, variance, cross, r, location, kind, nugget, partialSill, v)) return code;
  // The nugget added is the caller's, not the raised one that ConditionVarianceRatio may have used
  // inside.
  if (addNugget) variance += nugget;
  sdSpread = std::sqrt(variance);
  sdDistribution = std::sqrt(variance + 2.0 * cross);
  return kSuccess;
}

}  // namespace qe_ns
