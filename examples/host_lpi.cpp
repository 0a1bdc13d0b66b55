/*
 * Joins the host's options and files to the library's local polynomial model. LoadBarriers
 * optionally fills a feature storage, PrepareLpi configures the model over the points and that
 * storage, and an LpiPredictor then answers for single locations. The model must have been
 * prepared before predictions are made, because the error terms for order 1 are computed during
 * the setup. Library codes 6 and 7 mean that a result is not available and do not stop the run;
 * other nonzero codes do.
 */
#include "host_lpi.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "feature_layers.h"
#include "qeengine/lpi2_status.h"
#include "qeengine/neighbour_finder_param.h"
#include "run_report.h"

namespace host {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The library's codes the host acts on.
constexpr int kNotEnoughNeighbours = 6;
constexpr int kWeightParameterTooSmall = 7;

void PrintLpiError(qe_ns::LI& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, CodeMessage(model, code).c_str());
}

}  // namespace

// A line of 4 vertices becomes 3 records, each holding its two end points as coordinates 0 and 1.
// The index is built once, after the last record. On false the storage may be partly filled.
bool LoadBarriers(const std::string& path, qe_ns::FeatureStorage2D& barriers, int64_t& segments,
                  std::string& error) {
  LineLayer layer;
  if (!ReadLineLayer(path, "", layer, error)) return false;
  segments = 0;
  if (!barriers.Init(0, nullptr, nullptr)) {
    error = "could not create the barrier set";
    return false;
  }
  for (const LineFeaturePart& line : layer.lines) {
    // Starting at 1 pairs each vertex with the one before it, so a line of one vertex or none adds
    // no record.
    for (size_t v = 1; v < line.vertices.size(); ++v) {
      const double a[2] = {line.vertices[v - 1].x, line.vertices[v - 1].y};
      const double b[2] = {line.vertices[v].x, line.vertices[v].y};
      const int64_t r = barriers.AddRecord(true);
      if (r < 0 || !barriers.SetCoordinates(r, a, 0) || !barriers.SetCoordinates(r, b, 1)) {
        error = "could not store the barriers of " + path;
        return false;
      }
      ++segments;
    }
  }
  if (!barriers.BuildNodes(nullptr)) {
    error = "could not index the barriers of " + path;
    return false;
  }
  return true;
}

// The kernel, order and stability are set before Init2, and the neighbour finder is fetched after
// it. The options are expected to have passed CheckLpiOptions, which guarantees an order, a
// kernel, a bandwidth and a radius.
int PrepareLpi(qe_ns::LI& model, qe_ns::DataStorage2D& storage, qe_ns::FeatureStorage2D* barriers,
               int64_t segments, const HostOptions& o, int64_t n) {
  const LpiOptions& lpi = o.lpi;
  model.SetWeightFunction(static_cast<eWeightFunctionID>(lpi.kernel), lpi.bandwidth);
  model.SetOrder(lpi.order);
  model.SetStabilityProportion(lpi.stability);
  // A cancel flag that stays 0, so the setup runs to its end.
  const volatile int32_t noCancel = 0;
  if (int code = model.Init2(&storage, barriers, o.radius, lpi.taper, noCancel, nullptr); code != 0) {
    PrintLpiError(model, "the local polynomial setup", code);
    return kExitLibrary;
  }
  if (lpi.neighboursGiven) {
    // At most the K nearest of the points within the radius.
    auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
    // The current settings are fetched first so that the neighbour limit alone changes.
    // CheckLpiOptions refuses --neighbours together with --barriers, so this search has no
    // barriers.
    NeighboursSearchParam search;
    finder->GetParam(&search);
    search.maxNeighbours = o.neighbours;
    if (finder->SetParam(&search) != 0) {
      std::fprintf(stderr, "qeengine_host: the neighbour search was refused\n");
      return kExitLibrary;
    }
  }
  std::printf("Local polynomial interpolation, order %d (%s), kernel %d, bandwidth %g, radius %g", lpi.order,
              lpi.order == 1 ? "local plane" : "weighted mean", lpi.kernel, lpi.bandwidth, o.radius);
  if (lpi.taper > 0) std::printf(", taper %g", lpi.taper);
  if (lpi.order == 1) std::printf(", stability %g", lpi.stability);
  if (lpi.neighboursGiven) std::printf(", at most %d nearest", o.neighbours);
  if (barriers != nullptr) {
    std::printf(", %lld barrier segments from %s", static_cast<long long>(segments), lpi.barriersPath.c_str());
  }
  std::printf(", %lld planar points\n", static_cast<long long>(n));
  // Order 0 has no standard errors, so it skips this step.
  if (lpi.order == 1) {
    const int code = model.CalculateErrorCache(nullptr);
    if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
      // Too few effective degrees of freedom, or a record without a
      // neighbourhood of its own: predictions without errors.
      std::printf("Standard errors: not available (%s)\n", CodeMessage(model, code).c_str());
    } else if (code != 0) {
      PrintLpiError(model, "the standard-error terms", code);
      return kExitLibrary;
    } else {
      std::printf("Standard errors: slope term %.9g, residual term %.9g\n", model.GetSlopeErrorTerm(),
                  model.GetResidualErrorTerm());
    }
  }
  return kExitOk;
}

// Keeps a reference, so the model must outlive the predictor. The status is owned here and reused
// by each Predict call; check Ready before the first one.
LpiPredictor::LpiPredictor(qe_ns::LI& model) : model_(model), status_(model.CreateNeighborWeightsStatus()) {}

int LpiPredictor::Predict(const double* at, double& value, double& standardError, int& missing) {
  const bool plane = model_.GetOrder() == 1;
  double values[qe_ns::LI::kPointValues];
  const int code = model_.InPointFuncInternal(status_.get(), values, false, plane, plane, at, -1, -1);
  // Both results are NaN before the code is examined, so no return leaves them unset. missing is
  // written for the two soft codes only, so the caller must reset it between nodes.
  value = standardError = kNaN;
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
    missing = code;
    return 0;
  }
  if (code != 0) return code;
  value = values[0];
  // Reads what the call above left in the status, so no other prediction with that status may come
  // between them. Only the plane has an LPI2Status to cast to.
  if (plane) standardError = model_.StandardErrorOf(*static_cast<qe_ns::LPI2Status*>(status_.get()));
  return 0;
}

}  // namespace host
