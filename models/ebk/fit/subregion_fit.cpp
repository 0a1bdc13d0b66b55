#include "models/ebk/fit/subregion_fit.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "matrix/covariance_operations.h"
#include "matrix/dense_operations.h"
#include "matrix/elementwise_binary.h"
#include "matrix/elementwise_unary.h"
#include "matrix/log_bins.h"
#include "models/ebk/fit/fit_objective.h"
#include "models/ebk/fit/lattice_search.h"
#include "models/ebk/fit/model_expressions.h"
#include "models/ebk/fit/model_likelihood.h"
#include "models/ebk/fit/simulation_draws.h"
#include "qeengine/mkl_random_generator.h"
#include "runtime/load_constants.h"
#include "runtime/numeric_routines.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The float nearest 3 / ln 2: the exponential and practical-range Matérn
// ranges reach 0.05 where the half-value ones reach 0.5.
constexpr float kPracticalRangeScale = 4.328085f;

// p² with one renormalisation; a zero mantissa keeps its exponent.
MantissaExponent Squared(const MantissaExponent& p) {
  MantissaExponent r{p.exponent * 2, p.mantissa * p.mantissa};
  if (r.mantissa != 0.0f && r.mantissa < 0.5f) {
    r.mantissa *= 2.0f;
    r.exponent -= 1;
  }
  return r;
}

bool DiffersOrNaN(float a, float b) { return a != b; }

}  // namespace

void AccumulateLogBinPairs(LogBinTable& table, const SharedMatrix& coordinates, const SharedMatrix& z, double scale,
                           float weight) {
  const SharedMatrix indices =
      SharedOps::LogBinIndices<float>(SharedOps::PairwiseSquaredDistances<float>(coordinates), scale * scale);
  const PackedSymmetricMatrix<int32_t>& bin = indices.Packed<int32_t>();
  const AlignedVector<float>& v = z.Vector<float>();
  for (uint32_t i = 0; i < bin.Order(); ++i) {
    const int32_t* row = bin[i];
    for (uint32_t j = 0; j < i; ++j) {
      const float d = v[j] - v[i];
      LogBin& b = table.bins[row[j]];
      b.sum += static_cast<double>(d * d * 0.5f * weight);
      b.weight += static_cast<double>(weight);
    }
  }
}

int FitByLatticeSearch(EbkModelFit& fit, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                       bool transform, bool logarithmic, const EbkVariogramKind<float>& kind, ContextSlot& slot,
                       CancelPointer cancel) {
  LatticeAxis axes[kMaxLatticeAxes] = {};
  int count = 0;
  LatticeObjectiveContext context;
  const int32_t k = kind.kind;
  if (transform) {
    context.transformAxis = count;
    for (int i = 0; i < 3; ++i) {
      LatticeAxis& a = axes[count++];
      a.low = logarithmic ? 0 : -7;
      a.high = 7;
      a.scanStart = logarithmic ? 0 : -4;
      a.scanEnd = 4;
      a.scanStep = 4;
    }
  }
  if (k == 2 || k == 5) {
    context.powerAxis = count;
    axes[count++] = LatticeAxis{0, 0, 24, 0, 24, 2};
  }
  if (k >= 6 && k <= 11) {
    const SharedMatrix distances =
        SharedOps::SqrtSymmetric<float>(SharedOps::PairwiseSquaredDistances<float>(data.coordinates));
    ExponentRange range;
    MatrixOperationCache::DistanceExponentRange<float>(range.ok, range.low, range.mid, range.high, distances,
                                                       k <= 8 ? kPracticalRangeScale : 1.0f, distances.Slot());
    // Fewer than three distinct pair distances carry no range.
    if (!range.ok) return kSubsetSemivariogramFailed;
    context.rangeAxis = count;
    axes[count++] = LatticeAxis{0, range.low, range.high, range.low, range.high, 2};
  }
  if (k == 4 || k == 5 || k == 8 || k == 11) {
    const int32_t high = k == 8 || k == 11 ? 10 : 8;
    context.secondAxis = count;
    axes[count++] = LatticeAxis{0, 0, high, 0, high, 2};
  }
  context.data = &data;
  context.whitening = &whitening;
  context.kindRecord = &kind;
  context.status = &slot;
  if (count > 0) return RunLatticeSearch(fit, axes, count, context, cancel);
  MantissaExponent value;
  return EbkEvaluateModelPoint(value, fit, data, whitening, nullptr, kind, cancel);
}

int EbkFitSubregion(EbkSubregionModels<float>& models, LogBinTable& binTable, uint32_t simulationCount,
                    uint32_t effectiveSizeTarget, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                    int32_t transformMode, ContextSlot& slot, CancelPointer cancel, double binScale,
                    EbkVariogramKind<float> kind) {
  // Held for the whole fit, so the memoised vector and its cache entries
  // stay valid.
  const SharedMatrix inverseSqrt = data.GetInverseSqrtVector();
  const bool logarithmic = transformMode == kTransformLogThenCurve;
  EBK_DataBase<float> logCopy;
  if (logarithmic) {
    if (int code = EBK_DataBase<float>::FromLogValues(logCopy, data)) return code;
    transformMode = kTransformCurve;
  }
  const EBK_DataBase<float>& d = logarithmic ? logCopy : data;
  const bool transformed = transformMode != kTransformNone;
  const bool prior = UsePriorDistribution();

  EbkModelFit fit0;
  if (int code = FitByLatticeSearch(fit0, d, whitening, transformed, logarithmic, kind, slot, cancel)) return code;
  const EbkVariogramKind<float> kind0 = EbkVariogramKind<float>::Make(kind.kind, fit0.parameterA, fit0.parameterB);
  TrendAtPointsResult trend0;
  if (transformed) {
    EBK_DataBase<float> m1;
    if (int code = EBK_DataBase<float>::FromCurveCached(m1, d, fit0.curve, SharedMatrix(), 0.0f)) return code;
    if (int code = TrendCoefficients(fit0.objective.coefficients, m1, whitening, fit0.nugget, fit0.partialSill, kind0,
                                     cancel)) {
      return code;
    }
    trend0 = TrendAtPointsCached(whitening, data.coordinates, fit0.objective.coefficients);
  }

  const size_t first = models.summaries.size();
  std::vector<MantissaExponent> likelihoods;
  MantissaExponent total = MantissaExponent::Zero();
  {
    const uint32_t mixed = simulationCount ^ 12345u;
    IntelMKLRandomGenerator stream(mixed != 0 ? mixed : 12345u, nullptr);
    const float invTarget = 1.0f / static_cast<float>(effectiveSizeTarget);
    MantissaExponent sumSquares = MantissaExponent::Zero();
    for (uint32_t i = 0; i < simulationCount; ++i) {
      if (IsFlagRaised(cancel)) return kCancelled;
      EBK_DataBase<float> sim;
      EBK_DataBase<float>::CopyFrom(sim, d);
      SimulatedValues draw;
      if (!transformed) {
        if (int code = SimulateResiduals(draw, d, whitening, fit0.nugget, fit0.partialSill, kind0, stream, slot)) {
          return code;
        }
        sim.residuals = draw.vector;
      } else {
        if (int code = SimulateTransformedValues(draw, d, fit0.nugget, fit0.partialSill, trend0.constant,
                                                 trend0.vector, transformMode, fit0.curve, kind0, stream, slot)) {
          return code;
        }
        sim.values = draw.vector;
      }
      sim.replicateSumOfSquares = draw.replicateSumOfSquares;

      EbkModelFit fit1;
      if (int code = FitByLatticeSearch(fit1, sim, whitening, transformed, logarithmic, kind, slot, cancel)) {
        return code;
      }
      models.summaries.push_back(
          EbkModelSummary<float>{fit1.score, fit1.nugget, fit1.partialSill, fit1.parameterA, fit1.parameterB});
      if (models.keepCurves != 0) models.curves.push_back(fit1.curve);
      const EbkVariogramKind<float> kind1 =
          EbkVariogramKind<float>::Make(kind.kind, fit1.parameterA, fit1.parameterB);

      MantissaExponent l = MantissaExponent::One();
      if (transformed) {
        EBK_DataBase<float> m2;
        if (int code = EBK_DataBase<float>::FromCurveCached(m2, sim, fit1.curve, SharedMatrix(), 0.0f)) return code;
        SharedMatrix beta;
        if (int code = TrendCoefficients(beta, m2, whitening, fit1.nugget, fit1.partialSill, kind1, cancel)) {
          return code;
        }
        models.trendCoefficients.push_back(beta);
        if (!prior) {
          const TrendAtPointsResult trend = TrendAtPoints(whitening, data.coordinates, beta);
          EBK_DataBase<float> m3;
          if (int code = EBK_DataBase<float>::FromCurve(m3, d, fit1.curve, trend.vector, true, trend.constant)) {
            return code;
          }
          if (int code = TransformedLikelihood(l, m3, kind1, fit1.nugget, fit1.partialSill, cancel)) return code;
          l *= m3.jacobian;
          // The decompositions of parameters no later simulation repeats
          // would only fill the slot's cache.
          if ((kind.kind == 5 || kind.kind == 8 || kind.kind == 11) &&
              (DiffersOrNaN(kind1.scale, kind0.scale) || DiffersOrNaN(kind1.shape, kind0.shape) ||
               fit1.partialSill != 0.0f)) {
            SharedOps::EraseCachedEigen<float>(
                BuildModelCovariance(m3.coordinates, m3.GetInverseSqrtVector(), kind1));
          }
        }
      } else if (!prior) {
        if (int code = ResidualLikelihood(l, d, whitening, fit1.nugget, fit1.partialSill, kind1)) return code;
      }
      likelihoods.push_back(l);
      total += l;
      sumSquares += Squared(l);
      if (MantissaExponent::Less(sumSquares,
                                 MantissaExponent::Multiply(Squared(total), MantissaExponent::FromFloat(invTarget)))) {
        break;
      }
    }
  }

  if (!likelihoods.empty() && total.IsZero()) return kSubsetSemivariogramFailed;
  for (size_t j = 0; j < likelihoods.size(); ++j) {
    models.summaries[first + j].weight = MantissaExponent::ToFloat(MantissaExponent::Divide(likelihoods[j], total));
  }

  LogBinTable::Reset(binTable);
  if (!transformed) {
    SharedMatrix r;
    if (whitening.adapter->IsConstantOnly()) {
      r = d.values;
    } else {
      const SharedMatrix y = d.ScaledValues();
      const SharedMatrix projection = SharedOps::MultiplyMatrixVector<float>(
          whitening.basis, 0, SharedOps::MultiplyMatrixVector<float>(whitening.basis, 1, y, 1.0f), 1.0f);
      r = SharedOps::Subtract<float>(y, projection);
      if (!d.varianceFactors.Empty()) r = SharedOps::MultiplyElements<float>(r, SharedOps::Sqrt<float>(d.varianceFactors));
    }
    AccumulateLogBinPairs(binTable, d.coordinates, r, binScale, 1.0f);
    return kSuccess;
  }
  for (size_t j = first; j < models.summaries.size(); ++j) {
    const EbkModelSummary<float>& s = models.summaries[j];
    if (s.weight == 0.0f) continue;
    if (IsFlagRaised(cancel)) return kCancelled;
    if (j >= models.curves.size() || j >= models.trendCoefficients.size()) {
      throw std::logic_error("transformed models without their curves");
    }
    const TrendAtPointsResult trend = TrendAtPoints(whitening, data.coordinates, models.trendCoefficients[j]);
    EBK_DataBase<float> m4;
    EBK_DataBase<float>::FromCurve(m4, d, models.curves[j], trend.vector, false, trend.constant);
    const float x = kind.kind == 0 ? s.nugget : s.nugget + s.partialSill;
    const SharedMatrix y = SharedOps::ScaleDirect<float>(m4.values, 1.0f / std::sqrt(x));
    AccumulateLogBinPairs(binTable, m4.coordinates, y, binScale, s.weight);
  }
  return kSuccess;
}

}  // namespace qe_ns
