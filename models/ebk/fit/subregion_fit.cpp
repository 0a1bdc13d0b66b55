/*
 * Fits one subset by simulation: a lattice search fits the data, data sets are drawn from that fit
 * and refitted, and each refit is weighed by how well it explains the real data. EbkFitSubregion
 * takes one of two paths. Without a transformation it runs EbkFitSubregionShared, which draws
 * every set first and lets threads claim refits by index through EbkFitShare. With one it draws,
 * refits and weighs in a single loop, then fills the bin table from the weighted models. Both
 * paths append to the caller's record and divide by the likelihood total only at the end, through
 * SimulationWeights.
 */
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
#include "runtime/floating_point_reset.h"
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
  // For mantissas in [0.5, 1) the product lies in [0.25, 1), so a single doubling is enough.
  // Exponent 3 with mantissa 0.5 (the value 4) gives 6 and 0.25, then 5 and 0.5, which is 16.
  MantissaExponent r{p.exponent * 2, p.mantissa * p.mantissa};
  if (r.mantissa != 0.0f && r.mantissa < 0.5f) {
    r.mantissa *= 2.0f;
    r.exponent -= 1;
  }
  return r;
}

// A NaN on either side counts as a difference, because != is true for it.
bool DiffersOrNaN(float a, float b) { return a != b; }

// The likelihood weights of a subset's simulated models, added in order
// until the effective sample size passes the target.
class SimulationWeights {
 public:
  explicit SimulationWeights(uint32_t target) : invTarget_(1.0f / static_cast<float>(target)) {}

  // True once Σl² < (Σl)² / target: no further model is needed.
  bool Add(const MantissaExponent& l) {
    // The likelihood is stored in call order, so the k-th call must belong to the k-th summary
    // appended by the same fit; Normalise relies on that pairing.
    likelihoods_.push_back(l);
    total_ += l;
    sumSquares_ += Squared(l);
    // The effective sample size is (Σl)² / Σl². With a target of 4 and equal likelihoods l, four
    // models give 4l² against 16l² / 4, which is not less; the fifth gives 5l² against 6.25l² and
    // stops the loop. One dominant likelihood keeps the size near 1 and the loop running.
    return MantissaExponent::Less(sumSquares_,
                                  MantissaExponent::Multiply(Squared(total_), MantissaExponent::FromFloat(invTarget_)));
  }
  // Each model's share of the total from models[first] on; 73 when every
  // likelihood is zero.
  int Normalise(std::vector<EbkModelSummary<float>>& models, size_t first) const {
    // The zero total is caught before the division. With no likelihoods at all the loop has
    // nothing to do and the result is success.
    if (!likelihoods_.empty() && total_.IsZero()) return kSubsetSemivariogramFailed;
    for (size_t j = 0; j < likelihoods_.size(); ++j) {
      models[first + j].weight = MantissaExponent::ToFloat(MantissaExponent::Divide(likelihoods_[j], total_));
    }
    return kSuccess;
  }

 private:
  float invTarget_;
  std::vector<MantissaExponent> likelihoods_;
  MantissaExponent total_ = MantissaExponent::Zero();
  MantissaExponent sumSquares_ = MantissaExponent::Zero();
};

}  // namespace

void AccumulateLogBinPairs(LogBinTable& table, const SharedMatrix& coordinates, const SharedMatrix& z, double scale,
                           float weight) {
  // The scale is squared because the distances are, which saves a root for each pair.
  const SharedMatrix indices =
      SharedOps::LogBinIndices<float>(SharedOps::PairwiseSquaredDistances<float>(coordinates), scale * scale);
  const PackedSymmetricMatrix<int32_t>& bin = indices.Packed<int32_t>();
  const AlignedVector<float>& v = z.Vector<float>();
  // The matrix is symmetric and packed by rows, so j < i visits each pair once and leaves out the
  // diagonal, where a point would be paired with itself.
  for (uint32_t i = 0; i < bin.Order(); ++i) {
    const int32_t* row = bin[i];
    for (uint32_t j = 0; j < i; ++j) {
      const float d = v[j] - v[i];
      LogBin& b = table.bins[row[j]];
      // The term is formed in float and summed in double. Values 3 and 1 with weight 0.5 add 2² ·
      // 0.5 · 0.5 = 1 to the sum and 0.5 to the weight, so sum / weight is the semivariance 2.
      b.sum += static_cast<double>(d * d * 0.5f * weight);
      b.weight += static_cast<double>(weight);
    }
  }
}

namespace {

// The lattice of the kind (and the transform) for the data: its axes and
// the objective's context. 0, or 73 when a range axis has no range.
int SetUpLattice(LatticeAxis (&axes)[kMaxLatticeAxes], int& count, LatticeObjectiveContext& context,
                 const EBK_DataBase<float>& data, const WhiteningState<float>& whitening, bool transform,
                 bool logarithmic, const EbkVariogramKind<float>& kind, ContextSlot& slot) {
  // Each block stores the index of its axis in the context before count moves on, so the context
  // and the axes array must be used together. The transform takes three axes and a kind at most
  // two (5, 8 and 11), which makes five the largest count here.
  count = 0;
  const int32_t k = kind.kind;
  if (transform) {
    // Index of the first of three consecutive axes. Each is scanned at -4, 0 and 4, or at 0 and 4
    // for logarithmic data, which gives 27 or 8 combinations, while low and high reach further, to
    // 7 in size.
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
  // The range axis takes its limits from the subset's own pair distances, so they differ from
  // subset to subset. Kinds 6 to 8 pass the practical-range factor, 9 to 11 pass 1.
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
  // Kinds 5, 8 and 11 get this axis on top of their power or range axis; kind 4 has it alone. A
  // step of 2 gives six scan points up to 10 and five up to 8.
  if (k == 4 || k == 5 || k == 8 || k == 11) {
    const int32_t high = k == 8 || k == 11 ? 10 : 8;
    context.secondAxis = count;
    axes[count++] = LatticeAxis{0, 0, high, 0, high, 2};
  }
  // The context keeps addresses only, so data, whitening, kind and slot must outlive the search
  // that uses it.
  context.data = &data;
  context.whitening = &whitening;
  context.kindRecord = &kind;
  context.status = &slot;
  return kSuccess;
}

// The parameters of the lattice's coarse scan in the search's order, or
// none when some depend on the data.
std::vector<EbkVariogramKind<float>> ScanKinds(const LatticeAxis* axes, int count,
                                               const LatticeObjectiveContext& context) {
  std::vector<EbkVariogramKind<float>> kinds;
  int32_t p[kMaxLatticeAxes];
  for (int i = 0; i < count; ++i) p[i] = axes[i].scanStart;
  // Counts like an odometer with axis 0 fastest: an axis that passes its scan end returns to its
  // start and carries into the next, and the loop ends when the last axis carries. A 13-point
  // power axis and a 5-point second axis give 65 kinds.
  for (;;) {
    EbkVariogramKind<float> parameters;
    // One point without a kind of its own drops the whole list, so the caller offers either the
    // full scan or nothing.
    if (!EbkLatticePointKind(parameters, p, context)) return {};
    kinds.push_back(parameters);
    int i = 0;
    for (; i < count; ++i) {
      p[i] += axes[i].scanStep;
      if (p[i] <= axes[i].scanEnd) break;
      p[i] = axes[i].scanStart;
    }
    if (i == count) break;
  }
  return kinds;
}

}  // namespace

int FitByLatticeSearch(EbkModelFit& fit, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                       bool transform, bool logarithmic, const EbkVariogramKind<float>& kind, ContextSlot& slot,
                       CancelPointer cancel) {
  LatticeAxis axes[kMaxLatticeAxes] = {};
  int count = 0;
  LatticeObjectiveContext context;
  if (int code = SetUpLattice(axes, count, context, data, whitening, transform, logarithmic, kind, slot)) return code;
  // Kinds such as 0, 1 and 3 have no axis when there is no transform. There is then nothing to
  // search, and a single evaluation of the kind as passed fills the fit.
  if (count > 0) return RunLatticeSearch(fit, axes, count, context, cancel);
  MantissaExponent value;
  return EbkEvaluateModelPoint(value, fit, data, whitening, nullptr, kind, cancel);
}

void EbkResidualLogBins(LogBinTable& binTable, const EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                        double binScale) {
  // AccumulateLogBinPairs only adds, so the table has to be emptied first.
  LogBinTable::Reset(binTable);
  SharedMatrix r;
  // A constant trend cancels in every pair difference, so the raw values give the same bins
  // without a projection.
  if (whitening.adapter->IsConstantOnly()) {
    r = data.values;
  } else {
    const SharedMatrix y = data.ScaledValues();
    // The inner product projects the values on the trend basis and the outer one maps the result
    // back to the points; subtracting it leaves the part the trend doesn't explain.
    const SharedMatrix projection = SharedOps::MultiplyMatrixVector<float>(
        whitening.basis, 0, SharedOps::MultiplyMatrixVector<float>(whitening.basis, 1, y, 1.0f), 1.0f);
    r = SharedOps::Subtract<float>(y, projection);
    // With variance factors present, each residual is multiplied by the root of its own factor
    // before pairing.
    if (!data.varianceFactors.Empty()) {
      r = SharedOps::MultiplyElements<float>(r, SharedOps::Sqrt<float>(data.varianceFactors));
    }
  }
  AccumulateLogBinPairs(binTable, data.coordinates, r, binScale, 1.0f);
}

namespace {

// Refits one simulated set of residuals and weighs it by the likelihood of
// the data, as one pass of the sequential fit does.
int RefitSimulation(SimulationOutcome& out, const SimulationDraw& draw, const EBK_DataBase<float>& data,
                    const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind, ContextSlot& slot,
                    CancelPointer cancel) {
  // The set starts as a copy of the subset and differs from it only in the residuals and their
  // replicate sum of squares. The residuals get a new vector on this thread's slot instead of
  // being written into the copied one.
  EBK_DataBase<float> sim;
  EBK_DataBase<float>::CopyFrom(sim, data);
  sim.residuals.CreateVectorNode<float>(slot);
  sim.residuals.Vector<float>().Assign(static_cast<uint32_t>(draw.residuals.size()), draw.residuals.data());
  sim.replicateSumOfSquares = draw.replicateSumOfSquares;
  EbkModelFit fit1;
  if (int code = FitByLatticeSearch(fit1, sim, whitening, false, false, kind, slot, cancel)) return code;
  out.summary = EbkModelSummary<float>{fit1.score, fit1.nugget, fit1.partialSill, fit1.parameterA, fit1.parameterB};
  // Under the prior this 1 stands, so the refits end up with equal weights. Otherwise the call
  // below replaces it, and that call takes data, not sim: the model comes from the simulated set
  // but is judged on the real one.
  out.likelihood = MantissaExponent::One();
  if (UsePriorDistribution()) return kSuccess;
  const EbkVariogramKind<float> kind1 = EbkVariogramKind<float>::Make(kind.kind, fit1.parameterA, fit1.parameterB);
  return ResidualLikelihood(out.likelihood, data, whitening, fit1.nugget, fit1.partialSill, kind1);
}

uint32_t RefitClaimedSimulations(SharedSimulations& simulations, const EBK_DataBase<float>& data,
                                 const WhiteningState<float>& whitening, const EbkVariogramKind<float>& kind,
                                 ContextSlot& slot, CancelPointer cancel) {
  uint32_t i = 0;
  uint32_t count = 0;
  // A raised cancel flag doesn't end the loop. The remaining indices are still claimed and
  // completed, each with the cancel code, so the owner finds an outcome for every claimed set. The
  // returned count includes them.
  for (; simulations.Claim(i); ++count) {
    SimulationOutcome outcome;
    if (IsFlagRaised(cancel)) {
      outcome.code = kCancelled;
    } else {
      // An exception is turned into an outcome code here, so it neither leaves a claimed index
      // without completion nor escapes on a helper's thread.
      try {
        outcome.code = RefitSimulation(outcome, simulations.Draw(i), data, whitening, kind, slot, cancel);
      } catch (...) {
        ResetFloatingPointUnit();
        outcome.code = kNotEnoughMemory;
      }
    }
    simulations.Complete(i, outcome);
  }
  return count;
}

}  // namespace

void EbkHelpDecompositions(EbkFitShare& share, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                           CancelPointer cancel) {
  const SharedMatrix inverseSqrt = data.GetInverseSqrtVector();
  // Declared after the vector it is built from, so it is destroyed first; both last until the loop
  // below has ended.
  SharedDecompositionScope scope(share.decompositions, data.coordinates, inverseSqrt, whitening);
  EbkVariogramKind<float> offered;
  while (!IsFlagRaised(cancel) && share.decompositions.ClaimOffered(offered)) {
    PrefetchResidualModelEigen(data.coordinates, inverseSqrt, whitening, offered);
  }
}

uint32_t EbkHelpSimulations(EbkFitShare& share, EBK_DataBase<float>& data, const WhiteningState<float>& whitening,
                            ContextSlot& slot, CancelPointer cancel, EbkVariogramKind<float> kind) {
  const SharedMatrix inverseSqrt = data.GetInverseSqrtVector();
  SharedDecompositionScope scope(share.decompositions, data.coordinates, inverseSqrt, whitening);
  // The kind must be the one the owner was configured with, since the owner passes its own
  // configured kind, not its first fit, to the same loop. Otherwise a result would depend on which
  // thread claimed the set.
  return RefitClaimedSimulations(share.simulations, data, whitening, kind, slot, cancel);
}

int EbkFitSubregionShared(EbkSubregionModels<float>& models, uint32_t simulationCount, uint32_t effectiveSizeTarget,
                          EBK_DataBase<float>& data, const WhiteningState<float>& whitening, ContextSlot& slot,
                          CancelPointer cancel, EbkVariogramKind<float> kind, EbkFitShare& share) {
  const SharedMatrix inverseSqrt = data.GetInverseSqrtVector();
  SharedDecompositionScope scope(share.decompositions, data.coordinates, inverseSqrt, whitening);
  EbkModelFit fit0;
  {
    LatticeAxis axes[kMaxLatticeAxes] = {};
    int count = 0;
    LatticeObjectiveContext context;
    if (int code = SetUpLattice(axes, count, context, data, whitening, false, false, kind, slot)) return code;
    if (count > 0) {
      // Helpers decompose the coarse scan's models ahead of the search.
      share.decompositions.Offer(ScanKinds(axes, count, context));
      if (share.changed) share.changed();
      if (int code = RunLatticeSearch(fit0, axes, count, context, cancel)) return code;
    } else {
      MantissaExponent value;
      if (int code = EbkEvaluateModelPoint(value, fit0, data, whitening, nullptr, kind, cancel)) return code;
    }
  }
  const EbkVariogramKind<float> kind0 = EbkVariogramKind<float>::Make(kind.kind, fit0.parameterA, fit0.parameterB);
  {
    // Every set is drawn before any refit, in the order the sequential fit
    // draws them: the refits never touch the stream.
    std::vector<SimulationDraw> draws(simulationCount);
    // A count of 100 gives the seed 12381. Only a count of 12345 makes the XOR zero, and that case
    // falls back to 12345.
    const uint32_t mixed = simulationCount ^ 12345u;
    IntelMKLRandomGenerator stream(mixed != 0 ? mixed : 12345u, nullptr);
    for (uint32_t i = 0; i < simulationCount; ++i) {
      if (IsFlagRaised(cancel)) return kCancelled;
      SimulatedValues draw;
      if (int code = SimulateResiduals(draw, data, whitening, fit0.nugget, fit0.partialSill, kind0, stream, slot)) {
        return code;
      }
      const AlignedVector<float>& v = draw.vector.Vector<float>();
      // The values are copied out of this slot's vector into a plain one, so any thread can read
      // the draw while refitting it on its own slot.
      draws[i].residuals.assign(v.Data(), v.Data() + v.Size());
      draws[i].replicateSumOfSquares = draw.replicateSumOfSquares;
    }
    share.simulations.Open(std::move(draws));
    if (share.changed) share.changed();
  }
  // The owner claims sets like any helper, so the fit completes even when no helper joins.
  RefitClaimedSimulations(share.simulations, data, whitening, kind, slot, cancel);
  // Outcomes may be read only after this, once no further claims are open and the claimed refits
  // have finished.
  share.simulations.CloseAndWait();

  const size_t first = models.summaries.size();
  SimulationWeights weights(effectiveSizeTarget);
  // Reading stops at the first index where the effective size passes the target. Outcomes after it
  // are dropped even though they were computed, and a failure among them has no effect, just as if
  // those sets had never been fitted.
  for (const SimulationOutcome& outcome : share.simulations.Outcomes()) {
    if (outcome.code != kSuccess) return outcome.code;
    models.summaries.push_back(outcome.summary);
    if (weights.Add(outcome.likelihood)) break;
  }
  return weights.Normalise(models.summaries, first);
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
  // From here on the logarithms play the part of the data. The mode is lowered to the plain curve,
  // so the simulation below works on the log scale, and only the logarithmic flag still tells the
  // two cases apart.
  if (logarithmic) {
    if (int code = EBK_DataBase<float>::FromLogValues(logCopy, data)) return code;
    transformMode = kTransformCurve;
  }
  if (transformMode == kTransformNone) {
    // The fit a helper thread may share, here on this thread alone.
    EbkFitShare share;
    if (int code = EbkFitSubregionShared(models, simulationCount, effectiveSizeTarget, data, whitening, slot, cancel,
                                         kind, share)) {
      return code;
    }
    EbkResidualLogBins(binTable, data, whitening, binScale);
    return kSuccess;
  }
  // The copy replaces the values only in what is fitted and simulated; trends are still evaluated
  // at data.coordinates.
  const EBK_DataBase<float>& d = logarithmic ? logCopy : data;
  const bool prior = UsePriorDistribution();

  EbkModelFit fit0;
  if (int code = FitByLatticeSearch(fit0, d, whitening, true, logarithmic, kind, slot, cancel)) return code;
  const EbkVariogramKind<float> kind0 = EbkVariogramKind<float>::Make(kind.kind, fit0.parameterA, fit0.parameterB);
  TrendAtPointsResult trend0;
  {
    // The trend of the first fit is solved on the data after its fitted curve and evaluated at the
    // points. Every simulation below uses it as its mean, so it is computed once, before the loop.
    EBK_DataBase<float> m1;
    if (int code = EBK_DataBase<float>::FromCurveCached(m1, d, fit0.curve, SharedMatrix(), 0.0f)) return code;
    if (int code = TrendCoefficients(fit0.objective.coefficients, m1, whitening, fit0.nugget, fit0.partialSill, kind0,
                                     cancel)) {
      return code;
    }
    trend0 = TrendAtPointsCached(whitening, data.coordinates, fit0.objective.coefficients);
  }

  const size_t first = models.summaries.size();
  SimulationWeights weights(effectiveSizeTarget);
  {
    const uint32_t mixed = simulationCount ^ 12345u;
    IntelMKLRandomGenerator stream(mixed != 0 ? mixed : 12345u, nullptr);
    // Draws and refits alternate here, but only the draw receives the stream, so each set depends
    // on the seed and the first fit, not on earlier refits. Stopping early just leaves the later
    // sets undrawn.
    for (uint32_t i = 0; i < simulationCount; ++i) {
      if (IsFlagRaised(cancel)) return kCancelled;
      EBK_DataBase<float> sim;
      EBK_DataBase<float>::CopyFrom(sim, d);
      SimulatedValues draw;
      if (int code = SimulateTransformedValues(draw, d, fit0.nugget, fit0.partialSill, trend0.constant, trend0.vector,
                                               transformMode, fit0.curve, kind0, stream, slot)) {
        return code;
      }
      // Only the values and the replicate sum change; the refit then searches the curve again
      // along with the kind's parameters.
      sim.values = draw.vector;
      sim.replicateSumOfSquares = draw.replicateSumOfSquares;

      EbkModelFit fit1;
      if (int code = FitByLatticeSearch(fit1, sim, whitening, true, logarithmic, kind, slot, cancel)) return code;
      models.summaries.push_back(
          EbkModelSummary<float>{fit1.score, fit1.nugget, fit1.partialSill, fit1.parameterA, fit1.parameterB});
      // Summaries, curves and trend coefficients are matched by index in the bin fill below, so
      // the lists must grow in step and keepCurves must be nonzero for that fill to find its
      // curves.
      if (models.keepCurves != 0) models.curves.push_back(fit1.curve);
      const EbkVariogramKind<float> kind1 =
          EbkVariogramKind<float>::Make(kind.kind, fit1.parameterA, fit1.parameterB);

      MantissaExponent l = MantissaExponent::One();
      {
        // The refitted model's trend comes from the simulated values after the refitted curve. It
        // is kept even under the prior, because the bin fill needs it.
        EBK_DataBase<float> m2;
        if (int code = EBK_DataBase<float>::FromCurveCached(m2, sim, fit1.curve, SharedMatrix(), 0.0f)) return code;
        SharedMatrix beta;
        if (int code = TrendCoefficients(beta, m2, whitening, fit1.nugget, fit1.partialSill, kind1, cancel)) {
          return code;
        }
        models.trendCoefficients.push_back(beta);
        if (!prior) {
          const TrendAtPointsResult trend = TrendAtPoints(whitening, data.coordinates, beta);
          // The real data go through the refitted curve and trend before they are judged. Each
          // model has its own curve, so the density of the transformed values is multiplied by the
          // Jacobian; without it, likelihoods from different curves would not be comparable.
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
      }
      if (weights.Add(l)) break;
    }
  }
  // When all likelihoods are zero the fit ends here, before the reset, so the bin table keeps its
  // earlier contents.
  if (int code = weights.Normalise(models.summaries, first)) return code;

  LogBinTable::Reset(binTable);
  for (size_t j = first; j < models.summaries.size(); ++j) {
    const EbkModelSummary<float>& s = models.summaries[j];
    // A model of weight 0 would add nothing to any bin, so its transformation is skipped.
    if (s.weight == 0.0f) continue;
    if (IsFlagRaised(cancel)) return kCancelled;
    if (j >= models.curves.size() || j >= models.trendCoefficients.size()) {
      throw std::logic_error("transformed models without their curves");
    }
    const TrendAtPointsResult trend = TrendAtPoints(whitening, data.coordinates, models.trendCoefficients[j]);
    EBK_DataBase<float> m4;
    EBK_DataBase<float>::FromCurve(m4, d, models.curves[j], trend.vector, false, trend.constant);
    // Dividing by the root of the total sill brings each model's values to a common unit variance,
    // so their clouds can share one table. Nugget 1 and partial sill 3 give x = 4: values are
    // halved and squared differences quartered. For kind 0 the nugget alone is the sill.
    const float x = kind.kind == 0 ? s.nugget : s.nugget + s.partialSill;
    const SharedMatrix y = SharedOps::ScaleDirect<float>(m4.values, 1.0f / std::sqrt(x));
    // The model weights add up to 1 apart from rounding, so over all models a point pair
    // contributes a total weight of about 1, as it does without a transformation.
    AccumulateLogBinPairs(binTable, m4.coordinates, y, binScale, s.weight);
  }
  return kSuccess;
}

}  // namespace qe_ns
