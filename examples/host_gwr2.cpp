/*
 * Runs the second-generation geographically weighted regression with its own command line. RunGwr2
 * stores the points and settles three linked settings, the kernel's weight parameter, the
 * neighbour search and the condition-number limit, either from the options or by searching for
 * them. Only then does it configure and initialise the model, print its diagnostics and fill a
 * grid with predictions and standard errors. PointValues feeds the measured values unchanged to
 * the searches and to the model.
 */
#include "host_gwr2.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "grid_csv.h"
#include "host_gwr2_options.h"
#include "host_options.h"
#include "own_command_line.h"
#include "point_csv.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/gwr2_2d.h"
#include "qeengine/gwr2_optimize_condition_number.h"
#include "qeengine/gwr2_optimize_parameter.h"
#include "qeengine/stream_saver_keeper.h"
#include "run_report.h"

namespace host {
namespace {

using Field = share_ns::FieldStorageBase;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMaxGridNodes = int64_t{1} << 25;

// The measured values as they are (no transformation).
class PointValues final : public qe_ns::DataModificator {
 public:
  explicit PointValues(const qe_ns::DataStorage2D* data) : data_(data) {}
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { keeper->AddTag("qeengine_host values"); }
  uint32_t GetTypeMask() const override { return 1; }
  int64_t GetnRecords() const override { return data_->GetnRecords(); }
  double GetValue(int64_t record) const override {
    // Starts as NaN, so a read that fills nothing in does not return an arbitrary number.
    double v = kNaN;
    data_->GetField(record, Field::kValue, &v, 0);
    return v;
  }
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  // The record is left as it is: values that were never transformed need no back transformation.
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  const qe_ns::DataStorage2D* data_;
};

// Returns kExitLibrary so that a caller can report and leave in one statement.
int Failed(qe_ns::GWR22D& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, CodeMessage(model, code).c_str());
  return kExitLibrary;
}

// Builds a circular search, both axes being the radius. One sector becomes type 0, four become
// type 1 and any other count type 3. The taper flag and its parameter are set only for a positive
// smoothing.
NeighboursSearchParam Search(const Gwr2Options& o, double radius) {
  NeighboursSearchParam p;
  p.a = p.b = radius;
  p.minNeighbours = o.minimum;
  p.maxNeighbours = o.neighbours;
  p.sectorType = o.sectors == 1 ? 0 : (o.sectors == 4 ? 1 : 3);
  p.searchMode = 2;
  if (o.smoothing > 0.0) {
    p.flags = kNeighbourTaperFlag;
    p.t = o.smoothing;
  }
  return p;
}

}  // namespace

int RunGwr2(int argc, const char* const* argv) {
  Gwr2Options o;
  std::vector<MeasuredPoint> points;
  const int started = StartOwnCommandLine(argc, argv, Gwr2UsageText(), &ParseGwr2Options, o, points);
  // A result of 0 or more is the exit code of a run that ends here; a negative one means the
  // options and points are ready.
  if (started >= 0) return started;
  std::string error;
  qe_ns::DataStorage2D storage(true);
  const Field::eFieldID ids[] = {Field::kValue};
  bool stored = storage.Init(1, ids, nullptr) && storage.SetnRecords(static_cast<int64_t>(points.size()), true);
  // The first failure clears stored, which ends the loop and skips BuildNodes below.
  for (size_t i = 0; stored && i < points.size(); ++i) {
    const double xy[2] = {points[i].x, points[i].y};
    stored = storage.SetCoordinates(static_cast<int64_t>(i), xy, 0) &&
             storage.SetField(static_cast<int64_t>(i), Field::kValue, &points[i].value, 0);
  }
  if (!stored || !storage.BuildNodes(nullptr)) {
    std::fprintf(stderr, "qeengine_host: could not store the points of %s\n", o.pointsPath.c_str());
    return kExitInput;
  }
  // Declared after the storage and before the model, so it is destroyed after the model and before
  // the storage whose address it holds.
  const PointValues values(&storage);
  const auto kernel = static_cast<eWeightFunctionID>(o.kernel);
  const volatile int32_t noCancel = 0;
  qe_ns::GWR22D model;

  double h = o.bandwidth;
  // Without --radius the search reaches exactly one bandwidth: a bandwidth of 500 searches out to
  // 500.
  NeighboursSearchParam nsp = Search(o, o.radius > 0.0 ? o.radius : h);
  // Kept apart from h because the bandwidth search returns the two separately: h is what is
  // printed, this is what the kernel gets.
  double weightParameter = h;
  double limit = o.limitValue;
  bool limitKnown = o.limit == Gwr2Limit::kValue;
  if (o.optimise) {
    qe_ns::GWR2OptimizeParameter2D search;
    search.SetData(&storage, &values);
    search.SetPower(o.power);
    // The three modes map to two switches: kOff uses no limit, kValue uses limitValue as given,
    // and kBest also lets the search choose the limit.
    search.UseConditionNumberLimit(o.limit != Gwr2Limit::kOff);
    search.OptimizeConditionNumberLimit(o.limit == Gwr2Limit::kBest);
    search.SetConditionNumberLimit(o.limitValue);
    search.SetWeightFunction(kernel);
    search.OptimizeNSP(o.smoothing > 0.0 ? qe_ns::GWR2Support2D::eSmoothedSearch : qe_ns::GWR2Support2D::ePlainSearch);
    bool found = false;
    qe_ns::GWR2OptimizeParameter2D::OptimumParameters optimum{};
    // The search works on the logarithm of the bandwidth, so both bounds must be positive; a bound
    // of 100 goes in as about 4.605, and the result comes back through exp.
    if (const int code = search.Optimize(found, optimum, std::log(o.lower), std::log(o.upper), noCancel);
        code != 0) {
      return Failed(model, "the bandwidth search", code);
    }
    // A search can finish with code 0 and still find nothing, so this needs its own test.
    if (!found) {
      std::fprintf(stderr, "qeengine_host: no bandwidth in [%g, %g] gives a leave-one-out error\n", o.lower, o.upper);
      return kExitLibrary;
    }
    h = std::exp(optimum.logBandwidth);
    weightParameter = optimum.weightParameter;
    // The whole neighbour search is replaced, so the radius and smoothing printed later come from
    // nsp and not from the options.
    nsp = optimum.nsp;
    std::printf("Optimum bandwidth: %.9g (search %g to %g), leave-one-out sum %.9g over %u records\n", h, o.lower,
                o.upper, optimum.cv, optimum.nCVRecords);
    // For power 0 the limit from this search is not taken, and limitKnown stays false, which sends
    // the run to the separate search below.
    if (o.limit == Gwr2Limit::kBest && o.power != 0) {
      limit = optimum.conditionNumberLimit;
      limitKnown = true;
    }
  }
  // Reached when the best limit is wanted but not yet known: the bandwidth was given, or the power
  // is 0. It must follow the bandwidth search, since it works with the final weight parameter and
  // neighbour search.
  if (o.limit == Gwr2Limit::kBest && !limitKnown) {
    qe_ns::GWR2OptimizeConditionNumber2D best;
    best.SetData(&storage, &values);
    best.SetPower(o.power);
    best.SetWeightFunction(kernel, weightParameter);
    best.SetNSP(nsp);
    if (const int code = best.Optimize(limit, nullptr); code != 0) {
      return Failed(model, "the condition-number search", code);
    }
  }

  // From here the model gets the settled values, whichever searches ran. All of them are set
  // before InitGWR2.
  model.SetData(&storage, &values);
  static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&nsp);
  model.SetPower(o.power);
  model.SetWeightFunction(kernel, weightParameter);
  if (o.limit == Gwr2Limit::kOff) {
    model.UseConditionNumberLimit(false);
  } else {
    model.SetConditionNumberLimit(limit);
  }
  if (const int code = model.InitGWR2(noCancel); code != 0) return Failed(model, "the regression setup", code);
  std::printf("Geographically weighted regression (second generation), power %d, kernel %d, bandwidth %.9g, "
              "radius %.9g",
              o.power, o.kernel, h, nsp.a);
  // Tests the flag in nsp, as the bandwidth search may have replaced the parameters built from the
  // options.
  if ((nsp.flags & kNeighbourTaperFlag) != 0) std::printf(", smoothing %g", nsp.t);
  if (o.limit == Gwr2Limit::kOff) {
    std::printf(", no condition-number limit");
  } else {
    std::printf(", condition-number limit %.9g%s", limit, o.limit == Gwr2Limit::kBest ? " (optimised)" : "");
  }
  std::printf(", %lld planar points\n", static_cast<long long>(points.size()));
  // Failure is only reported here, whereas a failed leave-one-out error below ends the run.
  if (const int code = model.CalculateErrorCache(false, noCancel); code != 0) {
    std::printf("Residual variance: not available (code %d: %s)\n", code, CodeMessage(model, code).c_str());
  } else {
    std::printf("Residual variance (sigma2) %.9g, effective number of parameters %.9g\n", model.GetSigma2(),
                model.GetEffectiveNumber());
  }
  double fit = kNaN;
  if (const int code = model.CalculateGoodnessOfFit(fit, nullptr); code != 0) {
    return Failed(model, "the leave-one-out error", code);
  }
  std::printf("Leave-one-out root mean square error %.9g\n", fit);

  // The bounding box starts from the first point, so at least one point is needed.
  double lo[2] = {points[0].x, points[0].y}, hi[2] = {points[0].x, points[0].y};
  for (const MeasuredPoint& p : points) {
    lo[0] = std::min(lo[0], p.x), lo[1] = std::min(lo[1], p.y);
    hi[0] = std::max(hi[0], p.x), hi[1] = std::max(hi[1], p.y);
  }
  GridSpec grid;
  if (!MakeGrid(lo[0], lo[1], hi[0], hi[1], o.cellSize, o.cells, kMaxGridNodes, grid, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitUsage;
  }
  const size_t count = static_cast<size_t>(grid.nx * grid.ny);
  // Two grids are held at once, up to 512 MiB at the node limit.
  std::vector<double> predictions(count, kNaN), errors(count, kNaN);
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  // A null status carries no code of its own, so 2 is passed for the message.
  if (status == nullptr) return Failed(model, "the prediction", 2);
  int64_t empty = 0;
  for (int64_t j = 0; j < grid.ny; ++j) {
    for (int64_t i = 0; i < grid.nx; ++i) {
      const double at[2] = {grid.X(i), grid.Y(j)};
      const size_t k = static_cast<size_t>(j * grid.nx + i);
      int err = 0;
      // One model answers both questions, so its result type is switched twice per node. That
      // changes the model itself, so this loop runs on one thread; splitting it would need a model
      // for each thread or result type.
      model.SetResultType(0, 0, 0);
      predictions[k] = model.InPointFunc(status.get(), at, err, false);
      if (err != 0) return Failed(model, "the prediction", err);
      model.SetResultType(3, 0, 0);
      errors[k] = model.InPointFunc(status.get(), at, err, false);
      if (err != 0) return Failed(model, "the standard error", err);
      // Counts nodes without a prediction; a NaN in the standard error alone does not add to it.
      if (std::isnan(predictions[k])) ++empty;
    }
  }
  if (!WriteGridCsv(o.outputPath, grid, predictions, &errors, false, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitOutput;
  }
  std::printf("Grid of predictions and standard errors: %lld x %lld nodes, cell size %.9g, written to %s",
              static_cast<long long>(grid.nx), static_cast<long long>(grid.ny), grid.cell, o.outputPath.c_str());
  if (empty > 0) std::printf(" (%lld nodes without a value)", static_cast<long long>(empty));
  std::printf("\n");
  return kExitOk;
}

}  // namespace host
