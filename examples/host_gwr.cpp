/*
 * Runs a geographically weighted regression from input points to a written grid. RunGwr reads the
 * points, loads them into a storage, optionally searches for a bandwidth, sets up the model and
 * prints its diagnostics. It then picks one local statistic as the model's result type and lets
 * several threads evaluate it over the grid rows. Input, usage, library and output failures each
 * end the run with their own exit code, while missing cross-validation or AICc figures are only
 * reported.
 */
#include "host_gwr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gdal_support.h"
#include "grid_csv.h"
#include "grid_raster.h"
#include "gwr_points.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/gwr_2d.h"
#include "qeengine/gwr_optimize_parameter.h"
#include "run_report.h"

namespace host {
namespace {

using Field = share_ns::FieldStorageBase;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 33,554,432 nodes, which at 8 bytes a value is 256 MiB for the grid.
constexpr int64_t kMaxGridNodes = int64_t{1} << 25;
// The search radius of a fixed bandwidth, in bandwidths: where exp(-(d/H)^2)
// falls to 1/1000, as the optimiser scores bandwidths.
constexpr double kRadiusPerBandwidth = 2.628260884878466;

// Needs at least one point, and each point must carry as many explanatory values as the first,
// because k is taken from there. The fields and the record count are set before any record is
// filled, and the nodes are built last, once all coordinates are in.
bool Load(qe_ns::DataStorage2D& storage, const GwrPoints& in) {
  const unsigned k = static_cast<unsigned>(in.points[0].explanatory.size());
  const Field::eFieldID ids[] = {Field::kSourceId, Field::kValue, Field::kRegressionExplanatory};
  const unsigned counts[] = {1, 1, k};
  const int64_t n = static_cast<int64_t>(in.points.size());
  // Without explanatory variables the third field is left out, so the regression has only its
  // intercept.
  if (!storage.Init(k > 0 ? 3 : 2, ids, counts) || !storage.SetnRecords(n, true)) return false;
  for (int64_t i = 0; i < n; ++i) {
    const GwrPoint& p = in.points[static_cast<size_t>(i)];
    const double xy[2] = {p.x, p.y};
    // Source ids count from 1, so record 0 gets id 1.
    const int32_t id = static_cast<int32_t>(i + 1);
    if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kSourceId, &id, 0) ||
        !storage.SetField(i, Field::kValue, &p.value, 0)) {
      return false;
    }
    for (unsigned j = 0; j < k; ++j) {
      if (!storage.SetField(i, Field::kRegressionExplanatory, &p.explanatory[j], j)) return false;
    }
  }
  return storage.BuildNodes(nullptr);
}

void Failed(InWApproximator& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, CodeMessage(model, code).c_str());
}

// Indexes names with resultIndex - 1, so RunGwr must have checked resultIndex against the number
// of variables first.
std::string Describe(const GwrOptions& g, const std::vector<std::string>& names) {
  switch (g.result) {
    case GwrResult::kCoefficient:
      return "coefficient of " + (g.resultIndex == 0 ? std::string("the intercept") : names[g.resultIndex - 1]);
    case GwrResult::kStandardError:
      return "standard error of the coefficient of " +
             (g.resultIndex == 0 ? std::string("the intercept") : names[g.resultIndex - 1]);
    case GwrResult::kCondition:
      return "local condition number";
    case GwrResult::kLocalR2:
      return "local R2";
  }
  return "";
}

}  // namespace

int RunGwr(const HostOptions& o) {
  const GwrOptions& g = o.gwr;
  GwrPoints in;
  std::string error;
  // Any of the three layer settings selects the layer reader; with none of them the path is read
  // as CSV.
  const bool layer = !o.valueField.empty() || !o.layerName.empty() || !g.explanatory.empty();
  if (!(layer ? ReadGwrLayer(o.pointsPath, o.layerName, o.valueField, g.explanatory, in, error)
              : ReadGwrCsv(o.pointsPath, in, error))) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitInput;
  }
  const int64_t n = static_cast<int64_t>(in.points.size());
  const int k = static_cast<int>(in.names.size());
  // Can only be checked once the points are read, as the number of variables comes from the input.
  // The condition number and local R2 take no index.
  if ((g.result == GwrResult::kCoefficient || g.result == GwrResult::kStandardError) && g.resultIndex > k) {
    std::fprintf(stderr, "qeengine_host: --result: the coefficient %d does not exist (0 the intercept, 1 to %d)\n",
                 g.resultIndex, k);
    return kExitUsage;
  }
  // Starts from the first point instead of zero, so that the origin does not stretch the box. The
  // grid is laid over this box later, after the points themselves are gone.
  double box[2][2] = {{in.points[0].x, in.points[0].y}, {in.points[0].x, in.points[0].y}};
  for (const GwrPoint& p : in.points) {
    box[0][0] = std::min(box[0][0], p.x), box[0][1] = std::min(box[0][1], p.y);
    box[1][0] = std::max(box[1][0], p.x), box[1][1] = std::max(box[1][1], p.y);
  }
  qe_ns::DataStorage2D storage;
  if (!Load(storage, in)) {
    std::fprintf(stderr, "qeengine_host: could not build the data set\n");
    return kExitLibrary;
  }
  // The names and the coordinate system are needed until the grid is written, so they are copied
  // before the points are released below.
  const std::vector<std::string> names = in.names;
  const std::string crsWkt = in.crs.wkt;
  in = {};

  const auto kernel = static_cast<eWeightFunctionID>(g.kernel);
  const volatile int32_t noCancel = 0;
  qe_ns::GWR2D model;
  model.UseConditionNumberLimit(g.conditionLimit);
  model.SetConditionNumberLimit(g.conditionLimitValue);
  double bandwidth = g.bandwidth;
  if (!g.optimise.empty()) {
    qe_ns::GWROptimizeParameter2D optimizer;
    optimizer.SetData(&storage);
    optimizer.SetWeightFunction(kernel);
    // The optimiser gets the same kernel and condition-number limit as the model, so bandwidths
    // are scored under the rules the final regression uses.
    optimizer.UseConditionNumberLimit(g.conditionLimit);
    optimizer.SetConditionNumberLimit(g.conditionLimitValue);
    optimizer.SetOptimization(qe_ns::GWROptimizeParameter2D::eFixedBandwidth,
                              g.optimise == "aicc" ? qe_ns::GWROptimizeParameter2D::eAICc
                                                   : qe_ns::GWROptimizeParameter2D::eCrossValidation);
    double second = 0.0;
    // Overwrites bandwidth with the optimum; the model setup and the summary below use it from
    // there.
    if (const int code = optimizer.Optimize(bandwidth, second, &noCancel); code != 0) {
      Failed(model, "the bandwidth optimisation", code);
      return kExitLibrary;
    }
  }
  int code;
  if (g.neighboursGiven) {
    // With a neighbour count there is no fixed bandwidth, so NaN is passed, the radius is 0 and
    // the same count serves as minimum and maximum.
    model.SetWeightFunction(kernel, kNaN);
    code = model.InitGWR(&storage, nullptr, 0.0, 0.0, o.neighbours, o.neighbours, noCancel);
  } else {
    model.SetWeightFunction(kernel, bandwidth);
    // A bandwidth of 100 searches out to about 262.8. The minimum is 0, so a location with few
    // points in reach is not refused for its count, and kGwrMaxNeighbours caps crowded ones.
    code = model.InitGWR(&storage, nullptr, kRadiusPerBandwidth * bandwidth, 0.0, 0, kGwrMaxNeighbours, noCancel);
  }
  if (code != 0) {
    Failed(model, "the regression setup", code);
    return kExitLibrary;
  }
  std::printf("Geographically weighted regression, kernel %d, ", g.kernel);
  if (g.neighboursGiven) {
    std::printf("%d nearest", o.neighbours);
  } else {
    std::printf("bandwidth %.9g%s", bandwidth, g.optimise.empty() ? "" : (" (least " + g.optimise + ")").c_str());
  }
  std::printf(", %d explanatory variable%s, %lld planar points\n", k, k == 1 ? "" : "s", static_cast<long long>(n));

  double cv = kNaN;
  // A failure here does not end the run: the code is printed and the grid is still made.
  if (code = model.CalculateCV(cv, &noCancel); code == 0) {
    std::printf("Cross-validation error (mean squared leave-one-out error): %.9g\n", cv);
  } else {
    std::printf("Cross-validation error: none (code %d: %s)\n", code, CodeMessage(model, code).c_str());
  }
  double aicc = kNaN;
  if (code = model.CalcualateErrorAndAICc(aicc, false, &noCancel); code != 0) {
    std::printf("Error and AICc: none (code %d: %s)\n", code, CodeMessage(model, code).c_str());
  }
  std::printf("Information:\n");
  for (int i = 0; i < model.GetnInformation(); ++i) {
    char name[64];
    // The model's names are wide strings; %ls converts them, and the buffer cuts a longer name at
    // 63 bytes.
    std::snprintf(name, sizeof name, "%ls", model.GetInformationName(i));
    std::printf("  %s %.9g\n", name, model.GetInformationValue(i));
  }

  // The grid: coefficient J of the table (0 the intercept) is the model's
  // coefficient J - 1, the intercept its first trend column after the k
  // explanatory ones.
  const int variable = g.resultIndex == 0 ? k : g.resultIndex - 1;
  // The result type belongs to the model, which all the workers share, so it is set once here,
  // before any thread starts.
  switch (g.result) {
    case GwrResult::kCoefficient:
      model.SetResultType(5, variable, 0);
      break;
    case GwrResult::kStandardError:
      model.SetResultType(6, variable, 0);
      break;
    case GwrResult::kCondition:
      model.SetResultType(9, 0, 0);
      break;
    case GwrResult::kLocalR2:
      model.SetResultType(10, 0, 0);
      break;
  }
  GridSpec grid;
  if (!MakeGrid(box[0][0], box[0][1], box[1][0], box[1][1], o.cellSize, o.cells, kMaxGridNodes, grid, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitUsage;
  }
  // Nodes are stored row by row: with nx = 100, column 5 of row 2 is at index 205.
  std::vector<double> values(static_cast<size_t>(grid.nx * grid.ny), kNaN);
  std::atomic<int64_t> nextRow{0};
  std::atomic<int> failure{0};
  // Each worker takes the next free row until none is left or a failure is seen. Rows are handed
  // out once, so no two threads write the same element and the values need no lock. The model is
  // shared, but each thread has its own status.
  auto work = [&]() {
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
    if (status == nullptr) {
      failure.store(2);
      return;
    }
    for (int64_t j; (j = nextRow.fetch_add(1)) < grid.ny && failure.load() == 0;) {
      for (int64_t i = 0; i < grid.nx; ++i) {
        const double at[2] = {grid.X(i), grid.Y(j)};
        int err = 0;
        values[static_cast<size_t>(j * grid.nx + i)] = model.InPointFunc(status.get(), at, err, false);
        if (err != 0) {
          int expected = 0;
          // Keeps the first code only; a later failing thread finds a nonzero value and leaves it.
          // The others stop when they next ask for a row.
          failure.compare_exchange_strong(expected, err);
          return;
        }
      }
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  // The default is capped at 16 threads, and no setting gets more threads than there are rows: 32
  // processors and a grid of 10 rows give 10 threads.
  const int threads = static_cast<int>(
      std::min<int64_t>(o.threads > 0 ? o.threads : std::min(processors, 16u), grid.ny));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  if (failure.load() != 0) {
    Failed(model, "prediction", failure.load());
    return kExitLibrary;
  }
  // NaN marks a node without a value. If every node is NaN the run fails before an output file is
  // written; otherwise the count goes into the closing message.
  const int64_t empty = std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
  if (empty == static_cast<int64_t>(values.size())) {
    std::fprintf(stderr, "qeengine_host: no node of the %lld x %lld grid has a value of the %s\n",
                 static_cast<long long>(grid.nx), static_cast<long long>(grid.ny), Describe(g, names).c_str());
    return kExitLibrary;
  }
  std::string standardErrorPath;
  // The output name decides the format. Both writers get a null pointer for the standard errors,
  // since this grid holds a single statistic.
  const bool written = IsRasterGridName(o.outputPath)
                           ? WriteGridRaster(o.outputPath, grid, values, nullptr, crsWkt, standardErrorPath, error)
                           : WriteGridCsv(o.outputPath, grid, values, nullptr, false, error);
  if (!written) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitOutput;
  }
  std::printf("Grid of the %s: %lld x %lld nodes, cell size %.9g, from (%.9g, %.9g), written to %s",
              Describe(g, names).c_str(), static_cast<long long>(grid.nx), static_cast<long long>(grid.ny), grid.cell,
              grid.x0, grid.y0, o.outputPath.c_str());
  if (empty > 0) std::printf(" (%lld nodes without a value)", static_cast<long long>(empty));
  std::printf("\n");
  return kExitOk;
}

}  // namespace host
