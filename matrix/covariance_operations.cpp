/*
 * Evaluates covariance and kernel models element by element over lag values and computes squared
 * distances between coordinate rows. A model is a small functor built from its parameters. Model
 * and WeightedModel apply it to the lag payload, a vector or a packed lower triangle, inside a
 * memo node keyed by the operands and parameters, so the public functions in SharedOps only choose
 * family, payload and scalar type. Weights are multiplied in after the mapping, within the same
 * node, so the weighted result is one cached value. Nothing is shared between calls except the
 * memo tables and the Matern factor table, which is built once.
 */
#include "matrix/covariance_operations.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "matrix/memo_forms.h"
#include "runtime/matern_correlation.h"
#include "runtime/matern_tables.h"

namespace qe_ns {
namespace {

// The practical-range factors C_nu = ln of the closed form's 0.05 point.
constexpr double kRangeFactors[4] = {-2.995732273553991, -4.743864518390579, -5.918649346310188,
                                     -6.876721153587662};

// Taken while the library loads, before any model runs.
[[maybe_unused]] const MaternScaleClosedFormFactors& g_scale_factors_at_load = MaternScaleClosedFormFactors::Instance();

// exp, ln, pow and sqrt of the widened value, rounded once to T.
template <class T>
T Exp(T x) { return static_cast<T>(std::exp(static_cast<double>(x))); }
template <class T>
T Ln(T x) { return static_cast<T>(std::log(static_cast<double>(x))); }
template <class T>
T Root(T x) { return static_cast<T>(std::sqrt(static_cast<double>(x))); }
template <class T>
T Pow(T x, T e) { return static_cast<T>(std::pow(static_cast<double>(x), static_cast<double>(e))); }

// Negates by flipping the top bit, bit 31 for float and bit 63 for double, with no arithmetic: 0
// becomes -0, and a NaN keeps its payload. A T of any size other than 4 or 8 bytes does not
// compile, because bit_cast needs equal sizes.
template <class T>
T NegateBits(T x) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  return std::bit_cast<T>(std::bit_cast<Bits>(x) ^ (Bits{1} << (sizeof(T) * 8 - 1)));
}

template <class T>
struct Linear {
  T operator()(T x) const { return NegateBits(x); }
};

// Gives -x^(p/2), which is -h^p when x holds the squared distance h^2. The constructor picks the
// branch once so that the common exponents need only square roots instead of pow.
template <class T>
struct Power {
  // For x = 16 the branches give: p = 1, -4; p = 0.5, -2; p = 1.5, -(2 * 4) = -8, the same as
  // -16^0.75. The match on p is exact, so a p that is merely close to one of these values goes
  // through pow.
  enum Branch { kRoot, kRootRoot, kRootRootTimesRoot, kPow } branch;
  // Half of p, because x is already a square; read only by the kPow branch.
  T e;
  explicit Power(T p)
      : branch(p == T{1} ? kRoot : p == T{0.5} ? kRootRoot : p == T{1.5} ? kRootRootTimesRoot : kPow),
        e(T{0.5} * p) {}
  T operator()(T x) const {
    switch (branch) {
      case kRoot: return -Root(x);
      case kRootRoot: return -Root(Root(x));
      case kRootRootTimesRoot: return -(Root(Root(x)) * Root(x));
      case kPow: break;
    }
    return -Pow(x, e);
  }
};

// With x = h^2 this is h^2 ln h, since ln(x) * x / 2 carries the halving: x = 4 gives ln 4 * 2 =
// 2.77, which is 4 ln 2.
template <class T>
struct ThinPlate {
  // Zero needs its own case: ln 0 is minus infinity, and its product with 0 would be NaN, which
  // would otherwise land on the whole diagonal of a pairwise distance matrix.
  T operator()(T x) const { return x == T{0} ? T{0} : Ln(x) * (T{0.5} * x); }
};

template <class T>
struct Exponential {
  // The division is done once here, leaving one multiplication per element. At x = a the exponent
  // is -3, so the value there is about 0.05.
  T c;
  explicit Exponential(T a) : c(T{-3} / a) {}
  T operator()(T x) const { return Exp(x * c); }
};

// The closed forms at half-integer smoothness (branch 0..3) and the general
// correlation otherwise (branch 4); kScale picks the half-value family.
template <class T, bool kScale>
struct Matern {
  // Index into closed[] as well as into the factor tables, so the three must keep the same order
  // of smoothness.
  int branch;
  // Multiplier that turns x into t. It is negative for the closed forms (factor / a) and 1 / a for
  // the general branch, so the sign of t depends on the branch.
  T c;
  T nu;
  Matern(T a, T smoothness) : branch(4), c(T{1} / a), nu(smoothness) {
    // These four values are exact in float and double, so the equality test below is reliable for
    // them; a smoothness only near one of them stays in the general branch.
    const T closed[4] = {T{0.5}, T{1.5}, T{2.5}, T{3.5}};
    for (int k = 0; k < 4; ++k) {
      if (smoothness == closed[k]) {
        branch = k;
        // Both factor sets are stored negative, which operator() relies on. The factor is rounded
        // to T before the division, so the float and double models each work in their own
        // precision.
        const double factor = kScale ? MaternScaleClosedFormFactors::Instance().c[k] : kRangeFactors[k];
        c = static_cast<T>(factor) / a;
        break;
      }
    }
  }
  // In the closed branches t <= 0 for x >= 0 and a > 0, so each "1 - t" adds: with s = -t, branch
  // 2 is (1 + s + s^2/3) exp(-s) and branch 3 is (1 + s + 0.4 s^2 + s^3/15) exp(-s). For the range
  // family with nu = 1.5 and x = a, t = -4.744 and the result is 5.744 * 0.0087 = 0.05.
  T operator()(T x) const {
    const T t = x * c;
    switch (branch) {
      case 0: return Exp(t);
      case 1: return (T{1} - t) * Exp(t);
      case 2: return (T{1} - t * (T{1} - t * static_cast<T>(1.0 / 3.0))) * Exp(t);
      case 3:
        return (T{1} - t * (T{1} - t * (static_cast<T>(0.4) - t * static_cast<T>(1.0 / 15.0)))) * Exp(t);
      default: break;
    }
    // Here c was left at 1 / a, so t is the plain ratio x / a and any further scaling by nu is up
    // to the called function.
    return kScale ? MaternScaleCorrelation(t, nu) : MaternRangeCorrelation(t, nu);
  }
};
// Model and WeightedModel take a family with a single type parameter, so the bool is bound here.
// The two aliases are different types, which keeps their memo entries apart even for equal a and
// nu.
template <class T>
using MaternRange = Matern<T, false>;
template <class T>
using MaternScale = Matern<T, true>;

// Only declared, never defined: it serves as a type that gives the weighted form of a family a
// memo distinct from the unweighted one.
template <class Family>
struct WeightedTag;

[[noreturn]] void ThrowWeightSizes() { throw std::invalid_argument("MultiplyMatrix wrong sizes"); }

// One weight per element, multiplied in place.
template <class T>
void ApplyWeights(AlignedVector<T>& r, const AlignedVector<T>& w) {
  if (w.Size() != r.Size()) ThrowWeightSizes();
  for (uint32_t i = 0; i < r.Size(); ++i) r[i] = r[i] * w[i];
}

// Multiplies element (i, j) by w[i] * w[j], which keeps the matrix symmetric, so the stored lower
// triangle is enough. With w = (2, 3), row 1 is scaled by 6 and 9. The weights are multiplied
// together first; another grouping could change the last bits.
template <class T>
void ApplyWeights(PackedSymmetricMatrix<T>& r, const AlignedVector<T>& w) {
  if (w.Size() != r.Order()) ThrowWeightSizes();
  for (uint32_t i = 0; i < r.Order(); ++i) {
    T* row = r[i];
    for (uint32_t j = 0; j <= i; ++j) row[j] = (w[j] * w[i]) * row[j];
  }
}

// Family and Payload are both part of the memo type, so vector and packed results, and float and
// double ones, do not mix. MakeKey must list its fields in the order of MemoKey. The functor is
// built inside the lambda, so its constants are worked out only when the lambda runs.
template <template <class> class Family, class Payload, class T, class... P>
SharedMatrix Model(const SharedMatrix& lag, P... params) {
  using Memo = MemoOf<Family<T>, Payload, MemoKey<OperandField, ScalarField<P>...>, HandleResult, 1>;
  return Wrapped([&](SharedMatrix& out) {
    MemoNode<Memo, Payload>(out, lag.Slot(), MakeKey(Operand(lag), Param(params)...), {&lag},
                            [&](Payload& r) { MapInto(r, lag.Get<Payload>(), Family<T>(params...)); });
  });
}

// As Model, with the weights as a second operand in both the key and the operand list, so the
// entry depends on them too. The parameters come last in the signature because they form a pack,
// although the key puts them before the weights.
template <template <class> class Family, class Payload, class T, class... P>
SharedMatrix WeightedModel(const SharedMatrix& lag, const SharedMatrix& weights, P... params) {
  using Memo =
      MemoOf<WeightedTag<Family<T>>, Payload, MemoKey<OperandField, ScalarField<P>..., OperandField>, HandleResult, 2>;
  return Wrapped([&](SharedMatrix& out) {
    MemoNode<Memo, Payload>(out, lag.Slot(), MakeKey(Operand(lag), Param(params)..., Operand(weights)),
                            {&lag, &weights}, [&](Payload& r) {
                              MapInto(r, lag.Get<Payload>(), Family<T>(params...));
                              // Must follow MapInto, since it scales the mapped values in place;
                              // the weights have to be a vector of the same T as the payload.
                              ApplyWeights(r, weights.Vector<T>());
                            });
  });
}

// Tags that name the memos of the two distance operations, which have no functor type to serve as
// one.
struct SquaredDistancesTag;
struct PairwiseSquaredDistancesTag;

}  // namespace

// The local static is built on first use, with thread-safe initialisation, so the load-time
// reference above and later Matern constructors get the same object. The factors are negated to
// match the sign of kRangeFactors, and nus must follow the order of closed[] in Matern.
const MaternScaleClosedFormFactors& MaternScaleClosedFormFactors::Instance() {
  static const MaternScaleClosedFormFactors factors = [] {
    MaternScaleClosedFormFactors f{};
    const float nus[4] = {0.5f, 1.5f, 2.5f, 3.5f};
    for (int k = 0; k < 4; ++k) f.c[k] = -double{MaternScaleFactor(MaternScaleTables::HalfValue(), nus[k])};
    return f;
  }();
  return factors;
}

// Writes one sum per row of m: row (1, 2) against q = (4, 6) gives 9 + 16 = 25. No square root is
// taken.
void SquaredDistancesKernel(AlignedVector<double>& r, const AlignedMatrix<double>& m, const AlignedVector<double>& q) {
  // Checked before the resize, so a mismatch leaves r as it was.
  if (q.Size() != m.Cols()) throw std::invalid_argument("Wrong sizes");
  r.Resize(m.Rows());
  for (uint32_t i = 0; i < m.Rows(); ++i) {
    double s = 0;
    for (uint32_t k = 0; k < m.Cols(); ++k) {
      const double d = m[i][k] - q[k];
      s = s + d * d;
    }
    r[i] = s;
  }
}

namespace SharedOps {

// The key holds the coordinates first and the point second, so swapped operands would make a
// different entry. Both operands must hold doubles.
SharedMatrix SquaredDistances(const SharedMatrix& coordinates, const SharedMatrix& point) {
  using Memo = MemoOf<SquaredDistancesTag, double, MemoKey<OperandField, OperandField>, HandleResult, 2>;
  return Wrapped([&](SharedMatrix& out) {
    MemoNode<Memo, AlignedVector<double>>(out, coordinates.Slot(), MakeKey(Operand(coordinates), Operand(point)),
                                          {&coordinates, &point}, [&](AlignedVector<double>& r) {
                                            SquaredDistancesKernel(r, coordinates.Matrix<double>(),
                                                                   point.Vector<double>());
                                          });
  });
}

// Takes one point per row and fills the packed lower triangle only, so each pair is computed once.
template <class T>
SharedMatrix PairwiseSquaredDistances(const SharedMatrix& coordinates) {
  using Memo = MemoOf<PairwiseSquaredDistancesTag, T, MemoKey<OperandField>, HandleResult, 1>;
  return Wrapped([&](SharedMatrix& out) {
    MemoNode<Memo, PackedSymmetricMatrix<T>>(
        out, coordinates.Slot(), MakeKey(Operand(coordinates)), {&coordinates}, [&](PackedSymmetricMatrix<T>& r) {
          const AlignedMatrix<T>& x = coordinates.Matrix<T>();
          r.Resize(x.Rows());
          for (uint32_t i = 0; i < x.Rows(); ++i) {
            for (uint32_t j = 0; j < i; ++j) {
              T s = 0;
              for (uint32_t k = 0; k < x.Cols(); ++k) {
                const T d = x[j][k] - x[i][k];
                s = s + d * d;
              }
              r[i][j] = s;
            }
            // Resize leaves elements uninitialised, so the diagonal has to be written; the exact
            // zero is also what the zero test in ThinPlate looks for.
            r[i][i] = T{0};
          }
        });
  });
}

template SharedMatrix PairwiseSquaredDistances<float>(const SharedMatrix&);
template SharedMatrix PairwiseSquaredDistances<double>(const SharedMatrix&);

template <class T>
SharedMatrix LinearModel(const SharedMatrix& lag) {
  return Model<Linear, AlignedVector<T>, T>(lag);
}

template <class T>
SharedMatrix LinearModelWeighted(const SharedMatrix& lag, const SharedMatrix& weights) {
  return WeightedModel<Linear, AlignedVector<T>, T>(lag, weights);
}

template <class T>
SharedMatrix LinearModelSymmetric(const SharedMatrix& lag) {
  return Model<Linear, PackedSymmetricMatrix<T>, T>(lag);
}

template <class T>
SharedMatrix LinearModelSymmetricWeighted(const SharedMatrix& lag, const SharedMatrix& weights) {
  return WeightedModel<Linear, PackedSymmetricMatrix<T>, T>(lag, weights);
}

// The template bodies live in this source file, so other sources can link only to the
// instantiations listed. For the models, the vector forms exist in double only and the symmetric
// forms in float and double.
template SharedMatrix LinearModel<double>(const SharedMatrix&);
template SharedMatrix LinearModelWeighted<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix LinearModelSymmetric<float>(const SharedMatrix&);
template SharedMatrix LinearModelSymmetric<double>(const SharedMatrix&);
template SharedMatrix LinearModelSymmetricWeighted<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix LinearModelSymmetricWeighted<double>(const SharedMatrix&, const SharedMatrix&);

// Expects squared distances as lag, because Power halves the exponent.
template <class T>
SharedMatrix PowerModel(const SharedMatrix& lag, T p) {
  return Model<Power, AlignedVector<T>, T, T>(lag, p);
}

template <class T>
SharedMatrix PowerModelWeighted(const SharedMatrix& lag, T p, const SharedMatrix& weights) {
  return WeightedModel<Power, AlignedVector<T>, T, T>(lag, weights, p);
}

template <class T>
SharedMatrix PowerModelSymmetric(const SharedMatrix& lag, T p) {
  return Model<Power, PackedSymmetricMatrix<T>, T, T>(lag, p);
}

template <class T>
SharedMatrix PowerModelSymmetricWeighted(const SharedMatrix& lag, T p, const SharedMatrix& weights) {
  return WeightedModel<Power, PackedSymmetricMatrix<T>, T, T>(lag, weights, p);
}

template SharedMatrix PowerModel<double>(const SharedMatrix&, double);
template SharedMatrix PowerModelWeighted<double>(const SharedMatrix&, double, const SharedMatrix&);
template SharedMatrix PowerModelSymmetric<float>(const SharedMatrix&, float);
template SharedMatrix PowerModelSymmetric<double>(const SharedMatrix&, double);
template SharedMatrix PowerModelSymmetricWeighted<float>(const SharedMatrix&, float, const SharedMatrix&);
template SharedMatrix PowerModelSymmetricWeighted<double>(const SharedMatrix&, double, const SharedMatrix&);

template <class T>
SharedMatrix ThinPlateModel(const SharedMatrix& lag) {
  return Model<ThinPlate, AlignedVector<T>, T>(lag);
}

template <class T>
SharedMatrix ThinPlateModelWeighted(const SharedMatrix& lag, const SharedMatrix& weights) {
  return WeightedModel<ThinPlate, AlignedVector<T>, T>(lag, weights);
}

template <class T>
SharedMatrix ThinPlateModelSymmetric(const SharedMatrix& lag) {
  return Model<ThinPlate, PackedSymmetricMatrix<T>, T>(lag);
}

template <class T>
SharedMatrix ThinPlateModelSymmetricWeighted(const SharedMatrix& lag, const SharedMatrix& weights) {
  return WeightedModel<ThinPlate, PackedSymmetricMatrix<T>, T>(lag, weights);
}

template SharedMatrix ThinPlateModel<double>(const SharedMatrix&);
template SharedMatrix ThinPlateModelWeighted<double>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ThinPlateModelSymmetric<float>(const SharedMatrix&);
template SharedMatrix ThinPlateModelSymmetric<double>(const SharedMatrix&);
template SharedMatrix ThinPlateModelSymmetricWeighted<float>(const SharedMatrix&, const SharedMatrix&);
template SharedMatrix ThinPlateModelSymmetricWeighted<double>(const SharedMatrix&, const SharedMatrix&);

template <class T>
SharedMatrix ExponentialModel(const SharedMatrix& lag, T a) {
  return Model<Exponential, AlignedVector<T>, T, T>(lag, a);
}

template <class T>
SharedMatrix ExponentialModelWeighted(const SharedMatrix& lag, T a, const SharedMatrix& weights) {
  return WeightedModel<Exponential, AlignedVector<T>, T, T>(lag, weights, a);
}

template <class T>
SharedMatrix ExponentialModelSymmetric(const SharedMatrix& lag, T a) {
  return Model<Exponential, PackedSymmetricMatrix<T>, T, T>(lag, a);
}

template <class T>
SharedMatrix ExponentialModelSymmetricWeighted(const SharedMatrix& lag, T a, const SharedMatrix& weights) {
  return WeightedModel<Exponential, PackedSymmetricMatrix<T>, T, T>(lag, weights, a);
}

template SharedMatrix ExponentialModel<double>(const SharedMatrix&, double);
template SharedMatrix ExponentialModelWeighted<double>(const SharedMatrix&, double, const SharedMatrix&);
template SharedMatrix ExponentialModelSymmetric<float>(const SharedMatrix&, float);
template SharedMatrix ExponentialModelSymmetric<double>(const SharedMatrix&, double);
template SharedMatrix ExponentialModelSymmetricWeighted<float>(const SharedMatrix&, float, const SharedMatrix&);
template SharedMatrix ExponentialModelSymmetricWeighted<double>(const SharedMatrix&, double, const SharedMatrix&);

// For the four closed-form smoothness values, a is the lag at which the correlation has fallen to
// 0.05. Both a and nu are in the key, so a change of either makes a new entry.
template <class T>
SharedMatrix MaternRangeModel(const SharedMatrix& lag, T a, T nu) {
  return Model<MaternRange, AlignedVector<T>, T, T, T>(lag, a, nu);
}

template <class T>
SharedMatrix MaternRangeModelWeighted(const SharedMatrix& lag, T a, T nu, const SharedMatrix& weights) {
  return WeightedModel<MaternRange, AlignedVector<T>, T, T, T>(lag, weights, a, nu);
}

template <class T>
SharedMatrix MaternRangeModelSymmetric(const SharedMatrix& lag, T a, T nu) {
  return Model<MaternRange, PackedSymmetricMatrix<T>, T, T, T>(lag, a, nu);
}

template <class T>
SharedMatrix MaternRangeModelSymmetricWeighted(const SharedMatrix& lag, T a, T nu, const SharedMatrix& weights) {
  return WeightedModel<MaternRange, PackedSymmetricMatrix<T>, T, T, T>(lag, weights, a, nu);
}

template SharedMatrix MaternRangeModel<double>(const SharedMatrix&, double, double);
template SharedMatrix MaternRangeModelWeighted<double>(const SharedMatrix&, double, double, const SharedMatrix&);
template SharedMatrix MaternRangeModelSymmetric<float>(const SharedMatrix&, float, float);
template SharedMatrix MaternRangeModelSymmetric<double>(const SharedMatrix&, double, double);
template SharedMatrix MaternRangeModelSymmetricWeighted<float>(const SharedMatrix&, float, float, const SharedMatrix&);
template SharedMatrix MaternRangeModelSymmetricWeighted<double>(
    const SharedMatrix&, double, double, const SharedMatrix&);

// Differs from the range model in the factors used by the closed forms and in the correlation
// function called for other smoothness values; the closed-form polynomials are shared.
template <class T>
SharedMatrix MaternScaleModel(const SharedMatrix& lag, T a, T nu) {
  return Model<MaternScale, AlignedVector<T>, T, T, T>(lag, a, nu);
}

template <class T>
SharedMatrix MaternScaleModelWeighted(const SharedMatrix& lag, T a, T nu, const SharedMatrix& weights) {
  return WeightedModel<MaternScale, AlignedVector<T>, T, T, T>(lag, weights, a, nu);
}

template <class T>
SharedMatrix MaternScaleModelSymmetric(const SharedMatrix& lag, T a, T nu) {
  return Model<MaternScale, PackedSymmetricMatrix<T>, T, T, T>(lag, a, nu);
}

template <class T>
SharedMatrix MaternScaleModelSymmetricWeighted(const SharedMatrix& lag, T a, T nu, const SharedMatrix& weights) {
  return WeightedModel<MaternScale, PackedSymmetricMatrix<T>, T, T, T>(lag, weights, a, nu);
}

template SharedMatrix MaternScaleModel<double>(const SharedMatrix&, double, double);
template SharedMatrix MaternScaleModelWeighted<double>(const SharedMatrix&, double, double, const SharedMatrix&);
template SharedMatrix MaternScaleModelSymmetric<float>(const SharedMatrix&, float, float);
template SharedMatrix MaternScaleModelSymmetric<double>(const SharedMatrix&, double, double);
template SharedMatrix MaternScaleModelSymmetricWeighted<float>(const SharedMatrix&, float, float, const SharedMatrix&);
template SharedMatrix MaternScaleModelSymmetricWeighted<double>(
    const SharedMatrix&, double, double, const SharedMatrix&);

}  // namespace SharedOps
}  // namespace qe_ns
