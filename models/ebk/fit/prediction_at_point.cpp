/*
 * Predicts one location by kriging it with each model and reading the answers off the weighted
 * mixture of the resulting normals. In the trend form all models share one whitening and one set
 * of trend weights, and models with equal parameters share a kriging system; in the regression
 * form each model brings its own terms and coefficients. Untransformed components are held
 * relative to a common trend offset, which is put back when the answers are formed, while
 * transformed ones go back through their curves.
 */
#include "models/ebk/fit/prediction_at_point.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "matrix/elementwise_unary.h"
#include "matrix/reductions.h"
#include "models/ebk/fit/model_kriging.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/predictive_distribution.h"
#include "models/ebk/fit/variogram_kind.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// Must stay twice kTableBlock, because Draw uses each table value of a block once as z and once as
// -z.
constexpr uint32_t kDrawsPerModel = 256;
constexpr uint32_t kTableBlock = 128;

// The data base of the prediction when the data carry factors f: variance
// factors v / f² (1 / f² without them) and vector B = 1 - f².
void ScaleByPointFactors(EBK_DataBase<double>& out, const EBK_DataBase<double>& src, ContextSlot& slot) {
  out.coordinates = src.coordinates;
  out.values = src.values;
  out.residuals = src.residuals;
  out.replicateCount = src.replicateCount;
  out.replicateSumOfSquares = src.replicateSumOfSquares;
  const AlignedVector<double>& f = src.pointVectorC.Vector<double>();
  const uint32_t n = f.Size();
  SharedMatrix v;
  v.CreateVectorNode<double>(slot);
  v.Vector<double>().Resize(n);
  SharedMatrix b;
  b.CreateVectorNode<double>(slot);
  b.Vector<double>().Resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const double f2 = f[i] * f[i];
    const double factor = src.varianceFactors.Empty() ? 1.0 : src.varianceFactors.Vector<double>()[i];
    // A factor f = 0.5 with variance factor 1 gives 4 here and 0.75 in the vector below.
    v.Vector<double>()[i] = factor / f2;
    b.Vector<double>()[i] = 1.0 - f2;
  }
  out.varianceFactors = v;
  out.pointVectorB = b;
}

// The draw j of a model's block: 128 antithetic pairs.
double Draw(const StandardNormalTable& table, uint32_t drawIndex, uint32_t j) {
  // Draw indexes select neighbouring blocks: drawIndex 2 and j = 5 read entry 2 + 256 = 258,
  // negated because j is odd. The mask wraps high positions back into the table.
  const uint64_t index = (static_cast<uint64_t>(j >> 1) + kTableBlock * static_cast<uint64_t>(drawIndex)) & table.mask;
  const double z = static_cast<double>(table.values[index]);
  return (j & 1) != 0 ? -z : z;
}

// The component's 256 draws carried back through its curve (and exp).
void BackTransformed(double (&x)[kDrawsPerModel], const StandardNormalTable& table, const EbkMergedModel& model,
                     double mean, double sd, bool logarithmic) {
  for (uint32_t j = 0; j < kDrawsPerModel; ++j) {
    // The pairs z and -z cancel, so the draws average to the component's mean on the working scale
    // and sampling adds no shift there. The exponential comes last because in that mode the curve
    // was applied to logarithms.
    const double v = FilletCurve<double>::Invert(model.curve, mean + sd * Draw(table, model.drawIndex, j));
    x[j] = logarithmic ? std::exp(v) : v;
  }
}

// The kriging system of one (range, shape), found by the parameters' bits.
struct ParameterKriging {
  uint64_t a;
  uint64_t b;
  // Held by pointer so that a system keeps its address when the vector grows; references and the
  // list of needed systems rely on that.
  std::unique_ptr<EbkTrendKriging> system;
};

EbkTrendKriging& SystemOf(std::vector<ParameterKriging>& systems, const EbkMergedModel& m,
                          const WhiteningState<double>& terms, const SharedMatrix& location,
                          const EbkVariogramKind<double>& kind) {
  // Comparing bits lets a NaN parameter match itself, which a comparison of doubles would not.
  const uint64_t a = std::bit_cast<uint64_t>(m.parameterA);
  const uint64_t b = std::bit_cast<uint64_t>(m.parameterB);
  for (ParameterKriging& s : systems) {
    if (s.a == a && s.b == b) return *s.system;
  }
  systems.push_back({a, b, std::make_unique<EbkTrendKriging>(terms, location, kind)});
  return *systems.back().system;
}

// Whether Krige makes the model's system: not for kind 0 or no partial sill.
bool NeedsSystem(const EbkVariogramKind<double>& kind, double partialSill) {
  return !(kind.kind == 0 || partialSill <= 0.0);
}

// Before the first model that needs its system: every needed system at once.
void MakeSystemsOnce(bool& made, std::vector<EbkTrendKriging*>& needed, const EbkVariogramKind<double>& kind,
                     double partialSill, const EBK_DataBase<double>& data) {
  if (made || !NeedsSystem(kind, partialSill)) return;
  // The data base is that of the first model that needs a system, and this one call also serves
  // the later models, so the preparation must not rest on that model's own scores.
  EbkTrendKriging::PrepareSystems(needed.data(), static_cast<uint32_t>(needed.size()), data);
  made = true;
}

}  // namespace

int EbkPredictAtPoint(EmpiricalBayesianKrigingResults& results, const DataGridAdapter<double>* adapter, uint32_t n,
                      const EbkMergedModel* models, const EBK_DataBase<double>& dataBase, const SharedMatrix& location,
                      int32_t mode, int32_t kind, bool regressionForm, bool addNugget,
                      const ContextSlotHolder& holder) {
  if (mode < kTransformNone || mode > kTransformLogThenCurve) return kUnusableInput;
  if (regressionForm && mode == kTransformNone) return kUnusableInput;
  const bool transformed = mode != kTransformNone;
  const bool logarithmic = mode == kTransformLogThenCurve;
  // Transformed data need the deviations even for the value alone, because a curve makes the mean
  // of the back-transformed draws depend on their spread.
  const bool wantDistribution = transformed || results.wantStandardError != 0 || results.wantProbability != 0 ||
                                results.wantQuantile1 != 0 || results.wantQuantile2 != 0;
  // The standard error is left out: shifting every component by the same offset does not change
  // the spread.
  const bool wantOffset = results.wantValue != 0 || results.wantProbability != 0 || results.wantQuantile1 != 0 ||
                          results.wantQuantile2 != 0;
  std::vector<EbkMixtureComponent> components(n);

  ContextSlot& slot = holder.Slot();
  EBK_DataBase<double> scaled;
  const EBK_DataBase<double>* d = &dataBase;
  if (!dataBase.pointVectorC.Empty()) {
    ScaleByPointFactors(scaled, dataBase, slot);
    d = &scaled;
  }
  WhiteningState<double> terms(slot, adapter);
  double offset = 0.0;
  SharedMatrix trendWeights;
  if (!regressionForm) {
    if (int code = WhitenByEigen<double>(terms, d->coordinates, d->GetInverseSqrtVector(), 1000.0)) return code;
    // Transformed data apply these weights to each model's scores later; untransformed data need
    // them once, for the common offset.
    if (transformed || wantOffset) trendWeights = ScaledTrendWeights(*d, terms, location);
    if (!transformed && wantOffset) MatrixOperationCache::Dot<double>(offset, d->values, trendWeights, slot);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The models of one (range, shape) share their kriging system. The
  // systems some model will krige are all made when the first is needed:
  // their eigen-decompositions then run side by side.
  std::vector<ParameterKriging> systems;
  std::vector<EbkTrendKriging*> needed;
  if (!regressionForm) {
    for (uint32_t i = 0; i < n; ++i) {
      const EbkMergedModel& m = models[i];
      const EbkVariogramKind<double> k = EbkVariogramKind<double>::Make(kind, m.parameterA, m.parameterB);
      // Models with no spatial part would gain nothing from an eigen-decomposition, so they are
      // kept off the list.
      if (!NeedsSystem(k, m.partialSill)) continue;
      const size_t before = systems.size();
      EbkTrendKriging& system = SystemOf(systems, m, terms, location, k);
      // Growth of the vector shows that the system is new, so models with the parameters (2, 1),
      // (2, 1) and (5, 1) put two systems on the list, not three.
      if (systems.size() != before) needed.push_back(&system);
    }
  }
  bool systemsMade = false;
  for (uint32_t i = 0; i < n; ++i) {
    const EbkMergedModel& m = models[i];
    const EbkVariogramKind<double> k = EbkVariogramKind<double>::Make(kind, m.parameterA, m.parameterB);
    EbkMixtureComponent& c = components[i];
    c.weight = m.weight;
    if (regressionForm) {
      if (m.terms == nullptr || m.coefficients.Empty()) return kUnusableInput;
      // Sets the two deviations separately; this is the only path on which they can differ.
      if (int code = EbkKrigeRegressionModel(c.mean, c.sdSpread, c.sdDistribution, *d, location, logarithmic, m.curve,
                                             m.coefficients, *m.terms, k, addNugget, m.nugget, m.partialSill)) {
        return code;
      }
      continue;
    }
    double variance = 0.0;
    // Finds the system made above. For a model skipped there it may add one now, which is not
    // among those prepared together.
    EbkTrendKriging& system = SystemOf(systems, m, terms, location, k);
    if (transformed) {
      EBK_DataBase<double> scores;
      // Each model has its own curve, so the scores are made anew for every model.
      if (int code = CurveScoresCopy(scores, *d, logarithmic, m.curve)) return code;
      MakeSystemsOnce(systemsMade, needed, k, m.partialSill, scores);
      system.Krige(c.mean, &variance, scores, m.nugget, m.partialSill);
      double trend = 0.0;
      MatrixOperationCache::Dot<double>(trend, scores.values, trendWeights, slot);
      c.mean += trend;
    } else {
      MakeSystemsOnce(systemsMade, needed, k, m.partialSill, *d);
      system.Krige(c.mean, wantDistribution ? &variance : nullptr, *d, m.nugget, m.partialSill);
    }
    if (wantDistribution) {
      // Added before the square root, since variances add and deviations do not.
      if (addNugget) variance += m.nugget;
      c.sdSpread = c.sdDistribution = std::sqrt(variance);
    } else {
      // Reached only when neither a deviation, a probability nor a quantile is wanted of
      // untransformed data; nothing below reads the deviations then.
      c.sdSpread = c.sdDistribution = nan;
    }
  }

  // The answers gather in a copy, so a failure on the way leaves the caller's record as it was.
  EmpiricalBayesianKrigingResults out = results;
  if (out.wantValue != 0 || out.wantStandardError != 0) {
    if (!transformed) {
      double mean = 0.0;
      // A plain weighted sum, which is the mixture's mean only if the weights sum to one.
      for (const EbkMixtureComponent& c : components) mean += c.weight * c.mean;
      out.value = mean + offset;
      if (out.wantStandardError != 0) {
        double s2 = 0.0;
        for (const EbkMixtureComponent& c : components) {
          // Spread between the means plus spread within each component: weights of 0.5, means 1
          // and 3 and deviations of 1 give a variance of 2. The offset would cancel in the
          // differences.
          s2 += c.weight * ((c.mean - mean) * (c.mean - mean) + c.sdSpread * c.sdSpread);
        }
        out.standardError = s2 <= 0.0 ? 0.0 : std::sqrt(s2);
      }
    } else {
      const StandardNormalTable* table = StandardNormalTable::Instance();
      if (table == nullptr) return kNotEnoughMemory;
      double value = 0.0;
      std::vector<double> a(n);
      std::vector<double> b(n);
      for (uint32_t i = 0; i < n; ++i) {
        const EbkMixtureComponent& c = components[i];
        double x[kDrawsPerModel];
        BackTransformed(x, *table, models[i], c.mean, c.sdDistribution, logarithmic);
        double sum = 0.0;
        for (double v : x) sum += v;
        value += c.weight * (sum / kDrawsPerModel);
        if (out.wantStandardError == 0) continue;
        // The value uses the wider deviation, the standard error the narrower one. The draws are
        // repeated only if the two differ, with the same table entries.
        if (c.sdDistribution > c.sdSpread) BackTransformed(x, *table, models[i], c.mean, c.sdSpread, logarithmic);
        double s = 0.0;
        for (double v : x) s += v;
        a[i] = s / kDrawsPerModel;
        double q = 0.0;
        for (double v : x) q += (v - a[i]) * (v - a[i]);
        b[i] = q / kDrawsPerModel;
      }
      out.value = value;
      if (out.wantStandardError != 0) {
        double mean = 0.0;
        // Taken from the second set of draws, so it can differ from the value above.
        for (uint32_t i = 0; i < n; ++i) mean += components[i].weight * a[i];
        double s2 = 0.0;
        for (uint32_t i = 0; i < n; ++i) s2 += components[i].weight * ((a[i] - mean) * (a[i] - mean) + b[i]);
        out.standardError = s2 <= 0.0 ? 0.0 : std::sqrt(s2);
      }
    }
  }
  // Null tells the mixture functions that no curves apply.
  const EbkMergedModel* curves = transformed ? models : nullptr;
  if (out.wantProbability != 0) {
    // Untransformed components lack the offset, so the threshold is moved to their scale: 12 with
    // an offset of 10 becomes 2.
    const double t = transformed ? out.threshold : out.threshold - offset;
    double p = GaussianMixtureCdf(n, components.data(), logarithmic, curves, t);
    // Rounding could carry the sum slightly outside 0 to 1; the clamp keeps both probabilities in
    // range.
    p = p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
    out.probabilityNotExceed = p;
    out.probabilityExceed = 1.0 - p;
  }
  if (out.wantQuantile1 != 0) {
    out.q1 = GaussianMixtureQuantile(n, components.data(), out.p1, logarithmic, curves);
    // The quantile was found on the scale without the trend, so the offset is put back.
    if (!transformed) out.q1 += offset;
  }
  if (out.wantQuantile2 != 0) {
    out.q2 = GaussianMixtureQuantile(n, components.data(), out.p2, logarithmic, curves);
    if (!transformed) out.q2 += offset;
  }
  results = out;
  return kSuccess;
}

}  // namespace qe_ns
