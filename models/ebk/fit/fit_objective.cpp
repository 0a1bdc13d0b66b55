/*
 * Scores one lattice point. EbkLatticeObjective turns the point into covariance parameters, and
 * EbkEvaluateModelPoint optionally bends the data through a curve before EbkProfileLikelihood
 * removes the trend. Without a covariance model the nugget follows directly; otherwise the
 * projected model is reduced to eigenvalues and squared residual coordinates, and
 * ConditionNumberSearch tries nugget ratios on those two vectors alone. Each ratio costs one sum
 * and one eigenvalue product, so the expensive matrix work is done before the search starts.
 */
#include "models/ebk/fit/fit_objective.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix/elementwise_unary.h"
#include "matrix/fillet_curve.h"
#include "matrix/reductions.h"
#include "matrix/reflection_chain.h"
#include "models/ebk/fit/determinant_memo.h"
#include "models/ebk/fit/model_expressions.h"
#include "platform/vector_clones.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {

const double PowerExponentTable[25] = {
    0.25,               0.29593685161350736, 0.34616769076665854, 0.40036334358008874, 0.4581434176849656,
    0.519098803391888,  0.5828088713093573,  0.6488532466904675,  0.7168188433083709,  0.7863031466749548,
    0.8569147372649037, 0.9282719016832797,  1.0,                 1.0717280983167203,  1.1430852627350965,
    1.2136968533250454, 1.283181156691629,   1.3511467533095325,  1.417191128690643,   1.4809011966081118,
    1.541856582315034,  1.5996366564199112,  1.6538323092333416,  1.7040631483864925,  1.75};

const float ShapeTable[11] = {0.125f, 0.17677669f, 0.25f,       0.35355338f, 0.5f, 0.70710677f,
                              1.0f,   1.4142135f,  2.0f,        2.8284271f,  4.0f};

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The single-precision value of sqrt(0.5), widened.
constexpr double kRootHalf = 0.70710676908493042;

// One tried nugget ratio: rho is the condition number, t the nugget weight over the model weight.
// By the time an entry is stored, a and b have been multiplied by the fitted variance, so they are
// the nugget and partial sill themselves.
struct Candidate {
  float rho;
  float t;
  float a;
  float b;
  MantissaExponent likelihood;
};

float SumOf(const SharedMatrix& squares) {
  float s = 0.0f;
  MatrixOperationCache::Sum<float>(s, squares, squares.Slot());
  return s;
}

}  // namespace

namespace {

// The scale of a lattice point: its power exponent or range, else the
// kind record's.
float LatticeScale(const LatticeObjectiveContext& c, const int32_t* point) {
  if (c.powerAxis >= 0) return static_cast<float>(PowerExponentTable[point[c.powerAxis]]);
  if (c.rangeAxis >= 0) {
    // The fourth root of 2^(k - 0.5) is 2^(k/4 - 1/8), so four lattice steps double the range: k =
    // 0 gives about 0.917 and k = 4 about 1.834.
    const float x = static_cast<float>(std::ldexp(kRootHalf, point[c.rangeAxis]));
    return std::sqrt(std::sqrt(x));
  }
  return c.kindRecord->scale;
}

}  // namespace

// Must derive scale and shape just as EbkLatticeObjective does, or a caller would prepare a
// different model from the one evaluated. On false, `parameters` is left as it was.
bool EbkLatticePointKind(EbkVariogramKind<float>& parameters, const int32_t* point,
                         const LatticeObjectiveContext& context) {
  const EbkVariogramKind<float>& k = *context.kindRecord;
  if (context.transformAxis >= 0) return false;
  float b = k.shape;
  if (context.secondAxis >= 0) {
    if (k.kind != 8 && k.kind != 11) return false;
    b = ShapeTable[point[context.secondAxis]];
  }
  parameters = EbkVariogramKind<float>::Make(k.kind, LatticeScale(context, point), b);
  return true;
}

int EbkLatticeObjective(MantissaExponent& value, EbkModelFit& record, const int32_t* point, void* context,
                        CancelPointer cancel) {
  const LatticeObjectiveContext& c = *static_cast<const LatticeObjectiveContext*>(context);
  const EbkVariogramKind<float>& k = *c.kindRecord;
  const float a = LatticeScale(c, point);
  float b = k.shape;
  if (c.secondAxis >= 0) {
    const int32_t j = point[c.secondAxis];
    if (k.kind == 8 || k.kind == 11) {
      b = ShapeTable[j];
    } else {
      b = static_cast<float>(j) * 0.125f;
      // Kind 4 passes scale 1, which selects the kind-1 component in TraceBalancedFraction;
      // otherwise the point's own scale goes in as the exponent of kind 2.
      const float s = k.kind == 4 ? 1.0f : a;
      if (int code = TraceBalancedFraction(b, c.data->GetMatrix(), c.data->GetInverseSqrtVector(), *c.whitening, s)) {
        return code;
      }
    }
  }
  const EbkVariogramKind<float> parameters = EbkVariogramKind<float>::Make(k.kind, a, b);
  const int32_t* offsets = c.transformAxis >= 0 ? point + c.transformAxis : nullptr;
  return EbkEvaluateModelPoint(value, record, *c.data, *c.whitening, offsets, parameters, cancel);
}

int TraceBalancedFraction(float& fraction, const SharedMatrix& coordinates, const SharedMatrix& inverseSqrt,
                          const WhiteningState<float>& whitening, float s) {
  const float t = fraction;
  // At either end only one component is present, so both covariance builds are skipped.
  if (t == 0.0f || t == 1.0f) return kSuccess;
  EbkVariogramKind<float> first{1, 1.0f, kNaN, kNaN};
  if (s != 1.0f) first = EbkVariogramKind<float>{2, std::isfinite(s) ? s : kNaN, kNaN, kNaN};
  const EbkVariogramKind<float> thinPlate{3, kNaN, kNaN, kNaN};
  const float tr1 = ProjectedModelTrace(coordinates, inverseSqrt, whitening, first);
  const float tr2 = ProjectedModelTrace(coordinates, inverseSqrt, whitening, thinPlate);
  const float y = (1.0f - t) * tr1 + t * tr2;
  if (y <= 0.0f) return kSubsetSemivariogramFailed;
  fraction = t * tr2 / y;
  return kSuccess;
}

float ProjectedModelTrace(const SharedMatrix& coordinates, const SharedMatrix& inverseSqrt,
                          const WhiteningState<float>& whitening, const EbkVariogramKind<float>& parameters) {
  const SharedMatrix g = BuildModelCovariance(coordinates, inverseSqrt, parameters);
  // The reflections act on both sides of the packed matrix, so the trace is that of the covariance
  // after the trend has been projected out.
  const SharedMatrix projected = SharedOps::ApplyReflectionChainSymmetric<float>(
      TrendReflectionChain(g.Packed<float>().Order(), whitening), g);
  float trace = 0.0f;
  MatrixOperationCache::Trace<float>(trace, projected, projected.Slot());
  return trace;
}

int EbkEvaluateModelPoint(MantissaExponent& value, EbkModelFit& record, const EBK_DataBase<float>& data,
                          const WhiteningState<float>& whitening, const int32_t* offsets,
                          const EbkVariogramKind<float>& parameters, CancelPointer cancel) {
  // The record is cleared first, so that a rejected or failed point does not show the numbers of
  // an earlier one. The parameters are written only at the end, after success.
  record.score = -kInf;
  record.nugget = kNaN;
  record.partialSill = kNaN;
  record.parameterA = kNaN;
  record.parameterB = kNaN;
  if (offsets == nullptr) {
    if (int code = EbkProfileLikelihood(value, record, data, whitening, parameters, cancel)) return code;
    record.curve = FilletCurve<float>();
  } else {
    const int32_t a = offsets[0];
    const int32_t b = offsets[1];
    const int32_t c = offsets[2];
    const int32_t hi = std::max(a, std::max(b, c));
    const int32_t lo = std::min(a, std::min(b, c));
    const int32_t sum = a + b + c;
    // Offsets of mixed sign are rejected, as are sums of 8 or more in magnitude. Together the two
    // tests keep the seven slopes below monotone and positive: they run from 1 - s to 1 + s with
    // |s| at most 7/8.
    if (hi * lo < 0 || sum >= 8 || sum <= -8) {
      value = MantissaExponent::Zero();
      return kSuccess;
    }
    const SharedMatrix knots = SharedOps::QuantileKnots<float>(data.GetFourthVector());
    const AlignedVector<float>& q = knots.Vector<float>();
    // Five quantiles become seven knots by adding the midpoints of the two inner intervals; a
    // slope is set at each knot.
    const float x[7] = {q[0], q[1], (q[1] + q[2]) * 0.5f, q[2], (q[3] + q[2]) * 0.5f, q[3], q[4]};
    const float ta = static_cast<float>(a) * 0.125f;
    const float tb = static_cast<float>(b) * 0.125f;
    const float tc = static_cast<float>(c) * 0.125f;
    const float s = ta + tb + tc;
    float slopes[7];
    // For offsets (1, 2, 1), s is 0.5 and the slopes are 0.5, 0.625, 0.8125, 1, 1.1875, 1.375,
    // 1.5. Offsets (0, 0, 0) give slope 1 throughout.
    slopes[0] = 1.0f - s;
    slopes[1] = slopes[0] + ta;
    slopes[2] = slopes[1] + (ta + tb) * 0.5f;
    slopes[3] = slopes[2] + (ta + tb) * 0.5f;
    slopes[4] = slopes[3] + (tb + tc) * 0.5f;
    slopes[5] = slopes[4] + (tb + tc) * 0.5f;
    slopes[6] = slopes[5] + tc;
    const FilletCurve<float> curve = FilletCurve<float>::FromKnotSlopes(x, slopes);
    EBK_DataBase<float> transformed;
    if (int code = EBK_DataBase<float>::FromCurveCached(transformed, data, curve, SharedMatrix(), 0.0f)) return code;
    // The transformed data are profiled: their likelihood times the
    // Jacobian is what compares across curves.
    if (int code = EbkProfileLikelihood(value, record, transformed, whitening, parameters, cancel)) return code;
    record.curve = curve;
    value *= transformed.jacobian;
  }
  record.parameterA = parameters.scale;
  record.parameterB = parameters.shape;
  return kSuccess;
}

int EbkProfileLikelihood(MantissaExponent& value, EbkModelFit& record, const EBK_DataBase<float>& data,
                         const WhiteningState<float>& whitening, const EbkVariogramKind<float>& parameters,
                         CancelPointer cancel) {
  const uint64_t m = data.replicateCount;
  const float s = m != 0 ? data.replicateSumOfSquares : 0.0f;
  if (parameters.kind == 0) {
    const SharedMatrix y = data.ScaledValues();
    SharedMatrix r = data.residuals;
    // A simulated copy may carry residuals instead of values; those are already free of the trend
    // and are used as they are. Only real values go through the reflections.
    if (!y.Empty()) {
      r = SharedOps::ApplyReflectionChain<float>(TrendReflectionChain(y.Vector<float>().Size(), whitening), y);
    }
    const SharedMatrix squares = SharedOps::Square<float>(r);
    // Residuals that vanish have no variance to fit.
    if (SumOf(squares) == 0.0f && s == 0.0f) return kSubsetSemivariogramFailed;
    NuggetOnlyLikelihood(value, record.nugget, squares, m, s);
    record.partialSill = kNaN;
    return kSuccess;
  }
  const ModelEigenResult eigen = ResidualModelEigen(data.coordinates, data.GetInverseSqrtVector(), whitening, parameters);
  if (!eigen.Found()) return kSubsetSemivariogramFailed;
  const SharedMatrix r = ProjectToEigenBasis(data.ScaledValues(), data.residuals, whitening, eigen.vectors);
  const SharedMatrix squares = SharedOps::Square<float>(r);
  // The same test as for the nugget-only model: all-zero residuals would make the fitted variance
  // zero, and its inverse power has no finite value.
  if (SumOf(squares) == 0.0f && s == 0.0f) return kSubsetSemivariogramFailed;
  return ConditionNumberSearch(value, record.nugget, record.partialSill, eigen.values, squares, eigen.largest, m, s,
                               cancel);
}

int NuggetOnlyLikelihood(MantissaExponent& value, float& nugget, const SharedMatrix& squares, uint64_t m, float s) {
  float total = SumOf(squares);
  if (m != 0) total = total + s;
  const uint64_t n = uint64_t{squares.Vector<float>().Size()} + m;
  const float v = total / static_cast<float>(static_cast<double>(n));
  nugget = v;
  // v^(-n/2) is formed as (1/sqrt(v))^n in split form, since the power of many points leaves the
  // float range. Squares {1, 4, 7} without replicates give v = 4 and the value (1/2)^3 = 0.125.
  // The total must not be zero, which EbkProfileLikelihood checks beforehand.
  value = MantissaExponent::Power(MantissaExponent::FromFloat(1.0f / std::sqrt(v)), static_cast<int64_t>(n));
  return kSuccess;
}

namespace {

// The likelihoods of K candidates from their eigenvalue products det_k =
// Π(a_k + b_k λ_i). Each candidate's sum is its own chain in ascending i, as
// one candidate alone would add it; K chains in one loop share the adder's
// latency, which a single chain leaves idle.
// The quotients z²_i / (λ_i b + a) of a block, in vector lanes (each one
// correctly rounded, as alone).
QE_AVX2_CLONES void Quotients(const float* lambda, const float* z2, uint32_t count, float a, float b, float* q) {
  for (uint32_t i = 0; i < count; ++i) q[i] = z2[i] / (lambda[i] * b + a);
}

// `det`, `a` and `b` are both input and output: the weights come in as a ratio of any common scale
// and leave as variances. K changes only how the additions interleave, not their order within one
// candidate, so pairing does not alter a result.
template <int K>
void ConcentrateWith(const LikelihoodContext& context, MantissaExponent* det, MantissaExponent* value, float* a,
                     float* b) {
  const float* lambda = context.eigenvalues.Vector<float>().Data();
  const float* z2 = context.squares.Vector<float>().Data();
  float sum[K];
  for (int k = 0; k < K; ++k) sum[k] = 0.0f;
  constexpr uint32_t kBlock = 64;
  float q[K][kBlock];
  for (uint32_t start = 0; start < context.count; start += kBlock) {
    const uint32_t count = std::min(kBlock, context.count - start);
    for (int k = 0; k < K; ++k) Quotients(lambda + start, z2 + start, count, a[k], b[k], q[k]);
    for (uint32_t i = 0; i < count; ++i) {
      for (int k = 0; k < K; ++k) sum[k] = q[k][i] + sum[k];
    }
  }
  for (int k = 0; k < K; ++k) {
    if (context.replicateCount != 0) {
      // Replicates see the nugget alone, with no model part: they add their sum of squares over a
      // to the quadratic form and a^m to the determinant. This needs a > 0.
      sum[k] = context.replicateSum / a[k] + sum[k];
      det[k] *= MantissaExponent::Power(MantissaExponent::FromFloat(a[k]),
                                        static_cast<int64_t>(context.replicateCount));
    }
    // With λ = {0, 3}, z² = {2, 8}, a = b = 1 and no replicates, the quotients are 2 and 2 and the
    // sum is 4, so σ² = 2. Then t = 2²·(1·4) = 16, the value is 1/4, and a and b both become 2.
    const float sigma2 = context.inverseTotal * sum[k];
    MantissaExponent t =
        MantissaExponent::Power(MantissaExponent::FromFloat(sigma2), static_cast<int64_t>(context.total));
    t *= det[k];
    value[k] = MantissaExponent::Reciprocal(MantissaExponent::Sqrt(t));
    a[k] = a[k] * sigma2;
    b[k] = b[k] * sigma2;
  }
}

}  // namespace

int ConcentratedLikelihood(const LikelihoodContext& context, MantissaExponent& value, float& a, float& b) {
  MantissaExponent det = EigenvalueProduct(context.eigenvalues.Vector<float>().Data(), context.count, a, b);
  ConcentrateWith<1>(context, &det, &value, &a, &b);
  return kSuccess;
}

int ConditionNumberSearch(MantissaExponent& value, float& nugget, float& partialSill, const SharedMatrix& eigenvalues,
                          const SharedMatrix& squares, float largest, uint64_t m, float s, CancelPointer cancel) {
  value = MantissaExponent::Zero();
  nugget = kNaN;
  partialSill = kNaN;
  LikelihoodContext context;
  context.count = eigenvalues.Vector<float>().Size();
  context.eigenvalues = eigenvalues;
  context.squares = squares;
  context.largest = largest;
  context.replicateCount = m;
  context.replicateSum = s;
  context.total = uint64_t{context.count} + m;
  context.inverseTotal = 1.0f / static_cast<float>(static_cast<double>(context.total));
  const float w = largest;
  DeterminantMemo::Products& products =
      DeterminantMemo::ForEigenvalues(eigenvalues.Vector<float>().Data(), context.count);

  size_t best = 0;
  // Evaluates `count` candidates of ratios t (nugget weight over model
  // weight) as entries positions[k], two at a time; they are then compared in
  // order, and the strict comparison keeps the earliest of equals.
  auto evaluate = [&](const float* t, const float* rho, const size_t* positions, Candidate* out,
                      size_t count) -> int {
    for (size_t j = 0; j < count; j += 2) {
      // Polled before each pair. After a cancel `value` may hold the best so far while nugget and
      // partial sill are still NaN, so the outputs count only with a success code.
      if (IsFlagRaised(cancel)) return kCancelled;
      const int pair = j + 1 < count ? 2 : 1;
      float a[2];
      float b[2];
      MantissaExponent det[2];
      MantissaExponent l[2];
      for (int k = 0; k < pair; ++k) {
        // The larger weight is fixed at 1, so neither can overflow: t = 0.25 gives (0.25, 1) and t
        // = 4 gives (1, 0.25). An infinite t gives (1, 0), the pure nugget.
        a[k] = t[j + k] < 1.0f ? t[j + k] : 1.0f;
        b[k] = t[j + k] < 1.0f ? 1.0f : 1.0f / t[j + k];
        det[k] = products.Get(a[k], b[k]);
      }
      if (pair == 2) {
        ConcentrateWith<2>(context, det, l, a, b);
      } else {
        ConcentrateWith<1>(context, det, l, a, b);
      }
      for (int k = 0; k < pair; ++k) {
        if (!l[k].IsZero() && (value.IsZero() || MantissaExponent::Less(value, l[k]))) {
          value = l[k];
          best = positions[j + k];
        }
        out[j + k] = Candidate{rho[j + k], t[j + k], a[k], b[k], l[k]};
      }
    }
    return kSuccess;
  };

  // The condition number 1 + w/t of a ratio, computed without overflow.
  auto conditionOf = [w](float t) { return w > t ? (t + w) / t : w / t + 1.0f; };
  std::vector<Candidate> list(2);
  {
    // The two ends of the search: t = w/9999 has condition number 10^4 and infinite t has 1. The
    // list stays in descending order of rho from here on. The largest eigenvalue w must be above
    // 0.
    const float t[2] = {w / 9999.0f, kInf};
    const float rho[2] = {conditionOf(t[0]), conditionOf(t[1])};
    const size_t positions[2] = {0, 1};
    if (int code = evaluate(t, rho, positions, list.data(), 2)) return code;
  }
  // q is the number of steps of ln(1 + 1e-5) between the ends, about 9.2e5. A pass halves the
  // spacing in ln rho, so log2(q) rounded up, here 20, passes bring it below one step.
  const float q = LogF(list[0].rho / list[1].rho) / LogF(1.0f + 1e-5f);
  uint32_t passes = 0;
  if (q > 1.0f) passes = static_cast<uint32_t>(std::ceil(static_cast<double>(LogF(q)) * 1.4426950408889634));
  std::vector<Candidate> next;
  std::vector<Candidate> fresh;
  std::vector<float> ts;
  std::vector<float> rhos;
  std::vector<size_t> positions;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    // The new candidate between entries i - 1 and i becomes entry 2i - 1.
    best *= 2;
    const size_t added = list.size() - 1;
    ts.resize(added);
    rhos.resize(added);
    positions.resize(added);
    fresh.resize(added);
    for (size_t i = 1; i < list.size(); ++i) {
      // The geometric mean is the midpoint in ln rho; the first pass tries sqrt(10^4 · 1) = 100,
      // that is t = w/99.
      const float rho = std::sqrt(list[i - 1].rho * list[i].rho);
      rhos[i - 1] = rho;
      // Inverts rho = 1 + w/t. Where rounding brings rho down to 1, the pure nugget is used
      // instead of a division by zero.
      ts[i - 1] = rho > 1.0f ? w / (rho - 1.0f) : kInf;
      positions[i - 1] = 2 * i - 1;
    }
    if (int code = evaluate(ts.data(), rhos.data(), positions.data(), fresh.data(), added)) return code;
    next.clear();
    next.push_back(list[0]);
    for (size_t i = 1; i < list.size(); ++i) {
      next.push_back(fresh[i - 1]);
      next.push_back(list[i]);
    }
    // The first three passes keep everything, so the list grows from 2 to 3, 5 and 9 entries. The
    // fourth evaluates the 8 gaps and then cuts to at most three entries, after which a pass costs
    // at most two evaluations. A peak away from the winner at that moment is not looked at again.
    if (pass < 3) {
      list.swap(next);
      continue;
    }
    // Only the best and its neighbours go on.
    const size_t from = best == 0 ? 0 : best - 1;
    const size_t to = std::min(next.size() - 1, best + 1);
    list.assign(next.begin() + static_cast<std::ptrdiff_t>(from), next.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    // `best` must follow the cut, as the next pass doubles it as an index into the shortened list.
    best -= from;
  }
  // These already include the fitted variance; `value` was set by `evaluate` when this candidate
  // took the lead.
  nugget = list[best].a;
  partialSill = list[best].b;
  return kSuccess;
}

}  // namespace qe_ns
