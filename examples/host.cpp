// The example host: the library's main job, as a GIS host does it.
//
//  1. read measured points from a CSV file, or from a point layer of any
//     vector source GDAL opens (--value FIELD, --layer NAME), and build the
//     data set (planar points, or longitude and latitude on WGS 84 with
//     --sphere or for a layer in longitude and latitude),
//  2. configure the model from the command line: inverse distance weighting
//     (power), or ordinary kriging of planar points with the user's
//     semivariogram (through the host's own value view and covariance
//     components); both with the neighbour search (neighbours, sectors,
//     radius),
//  3. cross-validate it (leave one out): the summary numbers (with the
//     standardised errors of kriging), and how many records could not be
//     cross-validated and why,
//  4. predict a grid over the data's extent (on the sphere the shorter way
//     round) on a few threads and write it as CSV, or as a raster by the
//     output name's extension (kriging adds the standard error of each
//     node).
//
// A run that fails says why and prints no results: the summary comes once
// the grid is predicted. No record cross-validated, or no node with a
// value, is a failure of the library step (exit 1).
//
// --generate FILE N writes a reproducible synthetic data set instead. The
// exit codes are listed in host_options.h and in the usage text.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "covariance_components.h"
#include "gdal_support.h"
#include "grid_csv.h"
#include "grid_raster.h"
#include "host_ebk.h"
#include "host_gpi.h"
#include "host_lpi.h"
#include "host_gwr.h"
#include "host_diffusion.h"
#include "host_diffusion_options.h"
#include "host_gwr2.h"
#include "host_gwr2_options.h"
#include "host_options.h"
#include "host_rbf.h"
#include "host_areal.h"
#include "longitude_span.h"
#include "point_csv.h"
#include "point_layer.h"
#include "synthetic_polygons.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/idw2_3d.h"
#include "qeengine/kriging2d.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/progress_bar.h"
#include "host_contours.h"
#include "run_report.h"
#include "value_view.h"

namespace {

using Field = share_ns::FieldStorageBase;
using host::ExitCode;
using host::HostOptions;
using host::MeasuredPoint;
using host::MissingCodes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The library's codes the host acts on. A kriging node with one of the soft
// codes has no value; the other stops the run.
constexpr int kResultOutOfRange = 3;
constexpr int kNotPositiveDefinite = 4;
constexpr int kNotEnoughNeighbours = 6;
constexpr int kIncorrectParameters = 23;
constexpr int kTransformationProblem = 36;
constexpr int kTrendRemovalProblem = 56;
// Inverse distance weighting leaves a node without a value with these.
constexpr int kWeightParameterTooSmall = 7;
constexpr int kImproperGeographicCoordinates = 202;

// 33 million nodes, 256 MiB of values (as much again for kriging's standard errors)
constexpr int64_t kMaxGridNodes = int64_t{1} << 25;
// Work (records to cross-validate plus grid nodes) from which a run shows
// its progress.
constexpr int64_t kLongRun = 250000;

// WGS 84 in degrees.
constexpr double kWgs84SemiMajor = 6378137.0;
constexpr double kWgs84EccentricitySquared = 0.00669437999014;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// A percentage on standard error, rewritten in place.
class StderrProgress : public share_ns::ProgressBar {
 public:
  StderrProgress(const char* label, bool shown) : label_(label), shown_(shown) {}
  ~StderrProgress() override { Finish(); }
  void SetPos(int16_t at) override {
    position = at;
    if (!shown_) return;
    std::fprintf(stderr, "\r%s %3d%%", label_, static_cast<int>(at));
    std::fflush(stderr);
    started_ = true;
  }
  void Finish() {
    if (started_) std::fputc('\n', stderr);
    started_ = false;
  }

 private:
  const char* label_;
  bool shown_;
  bool started_ = false;
};

// Wall-clock seconds of the steps, printed with --times.
class StepTimes {
 public:
  void Lap(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    laps_.push_back({step, std::chrono::duration<double>(now - last_).count()});
    last_ = now;
  }
  void Print() const {
    std::printf("Times (s):");
    for (size_t i = 0; i < laps_.size(); ++i)
      std::printf("%s %s %.3f", i == 0 ? "" : ",", laps_[i].step, laps_[i].seconds);
    std::printf("\n");
  }

 private:
  struct LapTime {
    const char* step;
    double seconds;
  };
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::vector<LapTime> laps_;
};

void PrintModelError(InWApproximator& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, host::CodeMessage(model, code).c_str());
}

// The planar data set: source id (the point's position in the file, from
// 1) and value; coordinates x, y.
bool LoadPlanar(qe_ns::DataStorage2D& storage, const std::vector<MeasuredPoint>& points) {
  const Field::eFieldID fields[] = {Field::kSourceId, Field::kValue};
  const int64_t n = static_cast<int64_t>(points.size());
  if (!storage.Init(2, fields, nullptr) || !storage.SetnRecords(n, true)) return false;
  {
    // One held frame and one digest reset for all the writes, not a frame
    // lock and a flag write per field.
    qe_ns::DataStorage2D::WriteRun run(storage);
    for (int64_t i = 0; i < n; ++i) {
      const MeasuredPoint& p = points[static_cast<size_t>(i)];
      const double xy[2] = {p.x, p.y};
      const int32_t id = static_cast<int32_t>(i + 1);
      if (!storage.SetCoordinates(i, xy, 0) || !storage.SetField(i, Field::kSourceId, &id, 0) ||
          !storage.SetField(i, Field::kValue, &p.value, 0)) {
        return false;
      }
    }
  }
  return storage.BuildNodes(nullptr);
}

// The geodesic data set: the cartesian point of each longitude and latitude,
// with both angles kept as fields for the cross-validation table. Returns
// the index of a point the data set refuses, -1 when all are stored, or -2 on
// a failure of the storage.
int64_t LoadSphere(qe_ns::DataStorage3DGeodesic& storage, const std::vector<MeasuredPoint>& points) {
  const Field::eFieldID fields[] = {Field::kSourceId, Field::kValue, Field::kLongitude, Field::kLatitude};
  const int64_t n = static_cast<int64_t>(points.size());
  if (!storage.Init(4, fields, nullptr) || !storage.SetnRecords(n, true)) return -2;
  {
    qe_ns::DataStorage3DGeodesic::WriteRun run(storage);
    for (int64_t i = 0; i < n; ++i) {
      const MeasuredPoint& p = points[static_cast<size_t>(i)];
      double xyz[3];
      if (!storage.Convert2Dto3D(p.y, p.x, xyz)) return i;  // latitude first
      const int32_t id = static_cast<int32_t>(i + 1);
      if (!storage.SetCoordinates(i, xyz, 0) || !storage.SetField(i, Field::kSourceId, &id, 0) ||
          !storage.SetField(i, Field::kValue, &p.value, 0) || !storage.SetField(i, Field::kLongitude, &p.x, 0) ||
          !storage.SetField(i, Field::kLatitude, &p.y, 0)) {
        return -2;
      }
    }
  }
  return storage.BuildNodes(nullptr) ? -1 : -2;
}

// Without a radius every location takes the nearest points whatever their
// distance (minimum = maximum = K); with one only the points within it, at
// most K, so that a location far from the data has no value.
NeighboursSearchParam MakeSearch(const HostOptions& o, double radius, double unlimited) {
  NeighboursSearchParam p;
  p.a = p.b = o.radius > 0 ? radius : unlimited;
  p.angle = 0.0;
  p.maxNeighbours = o.neighbours;
  p.minNeighbours = o.radius > 0 ? 0 : o.neighbours;
  p.sectorType = o.sectors == 1 ? 0 : (o.sectors == 4 ? 1 : 3);
  return p;
}

// One thread's predictions of grid nodes.
class NodePredictor {
 public:
  virtual ~NodePredictor() = default;
  // 0 with the value (and the standard error, NaN when the model has none)
  // at the location, both NaN for a node without a value, whose code goes
  // to missing; else the code of a hard failure.
  virtual int Predict(const double* at, double& value, double& standardError, int& missing) = 0;
};
// A predictor for a new thread, or null when its status cannot be made.
using NodePredictorFactory = std::function<std::unique_ptr<NodePredictor>()>;

template <class Model>
class IdwNodes final : public NodePredictor {
 public:
  explicit IdwNodes(Model& model) : model_(model), status_(model.CreateNeighborWeightsStatus()) {}
  bool Ready() const { return status_ != nullptr; }
  int Predict(const double* at, double& value, double& standardError, int& missing) override {
    double values[Model::kPointComponents];
    const int code = model_.InPointFuncInternal(status_.get(), values, at, -1, Model::kGeographic);
    value = code == 0 ? values[0] : kNaN;
    standardError = kNaN;
    // No neighbour, too small a weight sum or a location off the earth:
    // the node has no value.
    if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall || code == kImproperGeographicCoordinates) {
      missing = code;
      return 0;
    }
    return code;
  }

 private:
  Model& model_;
  std::unique_ptr<sb_ns::BaseClassStatus> status_;
};

// The prediction and its standard error from one neighbour search and one
// solve per node.
class KrigingNodes final : public NodePredictor {
 public:
  explicit KrigingNodes(qe_ns::Kriging2D& model) : model_(model), status_(model.CreateNeighborWeightsStatus()) {}
  bool Ready() const { return status_ != nullptr; }
  int Predict(const double* at, double& value, double& standardError, int& missing) override {
    constexpr uint32_t kPrediction = 16, kStandardError = 512;
    double results[qe_ns::Geostat2InWApproximator::kResultCount];
    // A grid node is not a measurement: the nugget stays out of its variance.
    const int code =
        model_.InPointFuncInternal(*static_cast<qe_ns::Geostat2InWApproximator::Status*>(status_.get()), results,
                                   kPrediction | kStandardError, at, -1, -1, CrossValidation::ePredictAllRecords);
    value = standardError = kNaN;
    // Too few neighbours, out of range, transformation or trend problems:
    // the node has no value.
    if (code == kResultOutOfRange || code == kNotEnoughNeighbours || code == kTransformationProblem ||
        code == kTrendRemovalProblem) {
      missing = code;
      return 0;
    }
    if (code != 0) return code;
    value = results[4];          // the bit position of the prediction flag
    standardError = results[9];  // of the standard error flag
    return 0;
  }

 private:
  qe_ns::Kriging2D& model_;
  std::unique_ptr<sb_ns::BaseClassStatus> status_;
};

// Each grid thread predicts with its own copy of the radial basis model.
class RbfNodes final : public NodePredictor {
 public:
  explicit RbfNodes(std::unique_ptr<host::RbfThreadModel> model) : model_(std::move(model)) {}
  int Predict(const double* at, double& value, double& standardError, int& missing) override {
    standardError = kNaN;
    return model_->Predict(at, value, missing);
  }

 private:
  std::unique_ptr<host::RbfThreadModel> model_;
};

// Predicts every node, rows shared out among the threads, each with its own
// predictor. 0, or the first code other than a missing value.
// standardErrors (null: not kept) gets the standard error of each node,
// missing the codes of the nodes without a value.
int PredictGrid(const NodePredictorFactory& makePredictor, const host::GridSpec& grid, int threads, bool showProgress,
                std::vector<double>& values, std::vector<double>* standardErrors, MissingCodes& missing) {
  values.assign(static_cast<size_t>(grid.nx * grid.ny), kNaN);
  if (standardErrors != nullptr) standardErrors->assign(values.size(), kNaN);
  std::atomic<int64_t> nextRow{0}, rowsDone{0};
  std::atomic<int> failure{0};
  std::mutex missingLock;
  auto work = [&]() {
    std::unique_ptr<NodePredictor> predictor = makePredictor();
    if (predictor == nullptr) {
      failure.store(2);
      return;
    }
    MissingCodes own;  // this thread's, added to the others' at the end
    for (int64_t j; (j = nextRow.fetch_add(1)) < grid.ny && failure.load() == 0;) {
      for (int64_t i = 0; i < grid.nx; ++i) {
        const double at[2] = {grid.X(i), grid.Y(j)};
        const size_t node = static_cast<size_t>(j * grid.nx + i);
        double unkept = kNaN;
        double& standardError = standardErrors != nullptr ? (*standardErrors)[node] : unkept;
        int code = 0;
        if (int err = predictor->Predict(at, values[node], standardError, code); err != 0) {
          int expected = 0;
          failure.compare_exchange_strong(expected, err);
          return;
        }
        if (code != 0) ++own[code];
      }
      rowsDone.fetch_add(1);
    }
    const std::lock_guard<std::mutex> hold(missingLock);
    for (const auto& [code, count] : own) missing[code] += count;
  };
  const int count = static_cast<int>(std::min<int64_t>(threads, grid.ny));
  std::vector<std::thread> pool;
  for (int t = 0; t < count; ++t) pool.emplace_back(work);
  {
    StderrProgress progress("predicting the grid", showProgress);
    progress.SetTotal(grid.ny);
    while (showProgress && rowsDone.load() < grid.ny && failure.load() == 0) {
      progress.SetStep(rowsDone.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::thread& t : pool) t.join();
    if (failure.load() == 0) progress.SetStep(grid.ny);
  }
  return failure.load();
}

// After a refusal of kriging as not positive definite: what usually causes it.
void PrintKrigingHint(bool kriging, int code) {
  if (kriging && code == kNotPositiveDefinite) {
    std::fprintf(stderr,
                 "qeengine_host: points at one location, or a gaussian semivariogram with no or a tiny nugget,\n"
                 "make the kriging system singular\n");
  }
}

// After a refusal of the search by inverse distance weighting: distances
// are measured in units of the radius (the data's extent without one).
void PrintIdwHint(bool kriging, int code) {
  if (!kriging && code == kIncorrectParameters) {
    std::fprintf(stderr,
                 "qeengine_host: distances between the points cannot be measured in units of the search radius\n"
                 "(without --radius the points' extent): below about 1e-308 it is too small, and points closer\n"
                 "together than 1e-154 of it cannot be told apart\n");
  }
}

// Writes the grid as CSV, or as a raster when GDAL has a format for the
// output name's extension, in the input's coordinate system crsWkt (WGS 84
// for points on the sphere without one), and prints where it went. False
// with a message.
bool WriteGrid(const HostOptions& o, const host::GridSpec& grid, const std::vector<double>& values,
               const std::vector<double>* standardErrors, const std::string& crsWkt, std::string& error) {
  std::string standardErrorPath;  // a second file, for formats of one band
  const bool written =
      host::IsRasterGridName(o.outputPath)
          ? host::WriteGridRaster(o.outputPath, grid, values, standardErrors,
                                  !crsWkt.empty() || !o.sphere ? crsWkt : host::Wgs84Wkt(), standardErrorPath, error)
          : host::WriteGridCsv(o.outputPath, grid, values, standardErrors, o.sphere, error);
  if (!written) return false;
  std::printf("Predicted grid: %lld x %lld nodes, cell size %.9g, from (%.9g, %.9g), written to %s",
              static_cast<long long>(grid.nx), static_cast<long long>(grid.ny), grid.cell, grid.x0, grid.y0,
              o.outputPath.c_str());
  if (!standardErrorPath.empty()) std::printf(" (standard errors in %s)", standardErrorPath.c_str());
  return true;
}

// Steps 3 and 4 for a configured model: cross-validation, the grid and its
// file (with the standard errors for kriging).
template <class Model>
int CrossValidateAndPredict(Model& model, const NodePredictorFactory& makePredictor, bool kriging, const HostOptions& o,
                            int64_t n, double box[2][2], const std::string& crsWkt, StepTimes& times) {
  host::GridSpec grid;
  std::string error;
  if (!host::MakeGrid(box[0][0], box[0][1], box[1][0], box[1][1], o.cellSize, o.cells, kMaxGridNodes, grid, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return host::kExitUsage;
  }
  const bool longRun = !o.quiet && n + grid.nx * grid.ny >= kLongRun;

  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  if (table == nullptr || !table->Init(CrossValidation::eLeaveOneOut)) {
    std::fprintf(stderr, "qeengine_host: could not create the cross-validation table\n");
    return host::kExitLibrary;
  }
  const int32_t noCancel = 0;
  {
    StderrProgress progress("cross-validating", longRun);
    if (int code = table->Build2(&model, noCancel, &progress); code != 0) {
      progress.Finish();
      PrintModelError(model, "cross-validation", code);
      PrintKrigingHint(kriging, code);
      PrintIdwHint(kriging, code);
      return host::kExitLibrary;
    }
  }
  times.Lap("cross-validation");
  const host::CrossValidationRows rows = host::ReadRows(*table);
  if (rows.Validated() == 0) {
    std::fprintf(stderr, "qeengine_host: cross-validation failed: %s\n", host::NotValidatedText(model, rows).c_str());
    return host::kExitLibrary;
  }

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const int threads = o.threads > 0 ? o.threads : static_cast<int>(std::min(processors, 16u));
  std::vector<double> values, standardErrors;
  MissingCodes missing;
  if (int code =
          PredictGrid(makePredictor, grid, threads, longRun, values, kriging ? &standardErrors : nullptr, missing);
      code != 0) {
    PrintModelError(model, "prediction", code);
    PrintKrigingHint(kriging, code);
    PrintIdwHint(kriging, code);
    return host::kExitLibrary;
  }
  times.Lap("grid");
  const int64_t empty = std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
  if (empty == static_cast<int64_t>(values.size())) {
    std::fprintf(stderr, "qeengine_host: no node of the %lld x %lld grid has a value: %s\n",
                 static_cast<long long>(grid.nx), static_cast<long long>(grid.ny),
                 missing.empty() ? "every prediction is not a number" : host::MissingText(model, missing).c_str());
    return host::kExitLibrary;
  }
  host::PrintSummary(model, *table, rows);
  table.reset();
  if (!WriteGrid(o, grid, values, kriging ? &standardErrors : nullptr, crsWkt, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return host::kExitOutput;
  }
  if (empty > 0) std::printf(" (%lld nodes without a value)", static_cast<long long>(empty));
  std::printf("\n");
  if (o.contours.Requested()) {
    if (int code = host::WriteModelContours(model, o.contours, grid.cell, crsWkt); code != host::kExitOk) {
      return code;
    }
    times.Lap("contours");
  }
  times.Lap("writing");
  if (o.times) times.Print();
  return host::kExitOk;
}

void PrintSearch(const HostOptions& o) {
  std::printf("%d nearest", o.neighbours);
  if (o.sectors > 1) std::printf(" per sector (%d sectors)", o.sectors);
  if (o.radius > 0) std::printf(" within %g%s", o.radius, o.sphere ? " degrees" : "");
}

// Steps 2 to 4 for inverse distance weighting.
template <class Model>
int RunIdw(Model& model, const HostOptions& o, const NeighboursSearchParam& search, int64_t n, double box[2][2],
           const std::string& crsWkt, StepTimes& times) {
  model.power = o.power;
  auto* finder = static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0));
  if (finder->SetParam(&search) != 0) {
    std::fprintf(stderr, "qeengine_host: the neighbour search was refused\n");
    return host::kExitLibrary;
  }
  model.SetOriginalDataBox2D(box);
  std::printf("Inverse distance weighting, power %g, ", o.power);
  PrintSearch(o);
  std::printf(", %lld %s\n", static_cast<long long>(n), o.sphere ? "points on WGS 84" : "planar points");
  const NodePredictorFactory make = [&model]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<IdwNodes<Model>> nodes(new (std::nothrow) IdwNodes<Model>(model));
    if (nodes == nullptr || !nodes->Ready()) return nullptr;
    return nodes;
  };
  return CrossValidateAndPredict(model, make, false, o, n, box, crsWkt, times);
}

// Steps 2 to 4 for ordinary kriging of the planar data set: its values
// through the host's view, the covariance model from the semivariogram.
int RunKriging(qe_ns::DataStorage2D& storage, const HostOptions& o, const NeighboursSearchParam& search, int64_t n,
               double box[2][2], const std::string& crsWkt, StepTimes& times) {
  qe_ns::DataModificatorsManager manager;  // owns the view
  manager.AddDataSet(&storage);
  manager.AddDataLayer(new host::StorageValueView(&storage));
  qe_ns::Kriging2D model;
  model.dataManager = &manager;
  model.sillModels = host::MakeCovarianceModel(o.variogram);
  model.krigingType = 0;   // ordinary kriging: an unknown constant mean
  model.outputFlags = 16;  // the prediction (the grid asks for the standard error as well)
  if (int code = model.PrepareDataForResult(); code != 0) {
    PrintModelError(model, "the kriging setup", code);
    return host::kExitLibrary;
  }
  if (model.SetNeighborFinderParam(0, &search) != 0) {
    std::fprintf(stderr, "qeengine_host: the neighbour search was refused\n");
    return host::kExitLibrary;
  }
  const host::Semivariogram& v = o.variogram;
  std::printf("Ordinary kriging, %s semivariogram (nugget %g, partial sill %g, range %g", v.kind.c_str(), v.nugget,
              v.partialSill, v.range);
  if (v.anisotropic) std::printf(", minor range %g at azimuth %g", v.minorRange, v.azimuth);
  std::printf("), ");
  PrintSearch(o);
  std::printf(", %lld planar points\n", static_cast<long long>(n));
  const NodePredictorFactory make = [&model]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<KrigingNodes> nodes(new (std::nothrow) KrigingNodes(model));
    if (nodes == nullptr || !nodes->Ready()) return nullptr;
    return nodes;
  };
  return CrossValidateAndPredict(model, make, true, o, n, box, crsWkt, times);
}

// The grid nodes of the global polynomial surface (host_gpi.h).
class GpiNodes final : public NodePredictor {
 public:
  explicit GpiNodes(host::GpiSurface& surface) : nodes_(surface) {}
  bool Ready() const { return nodes_.Ready(); }
  int Predict(const double* at, double& value, double& standardError, int&) override {
    return nodes_.Predict(at, value, standardError);
  }

 private:
  host::GpiSurface::Nodes nodes_;
};

// Steps 2 to 4 for global polynomial interpolation of the planar data set.
int RunGpi(qe_ns::DataStorage2D& storage, const HostOptions& o, int64_t n, double box[2][2], const std::string& crsWkt,
           StepTimes& times) {
  host::GpiSurface surface(storage);
  if (int code = surface.Fit(o); code != 0) {
    PrintModelError(surface.Model(), surface.FailedStep(), code);
    return host::kExitLibrary;
  }
  surface.PrintDescription(o, n);
  const NodePredictorFactory make = [&surface]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<GpiNodes> nodes(new (std::nothrow) GpiNodes(surface));
    if (nodes == nullptr || !nodes->Ready()) return nullptr;
    return nodes;
  };
  return CrossValidateAndPredict(surface.Model(), make, true, o, n, box, crsWkt, times);
}

// Steps 2 to 4 for local polynomial interpolation (host_lpi.h); the local
// plane's grid gains its standard errors.
class LpiNodes final : public NodePredictor {
 public:
  explicit LpiNodes(qe_ns::LI& model) : predictor_(model) {}
  bool Ready() const { return predictor_.Ready(); }
  int Predict(const double* at, double& value, double& standardError, int& missing) override {
    return predictor_.Predict(at, value, standardError, missing);
  }

 private:
  host::LpiPredictor predictor_;
};

int RunLpi(qe_ns::DataStorage2D& storage, const HostOptions& o, int64_t n, double box[2][2],
           const std::string& crsWkt, StepTimes& times) {
  qe_ns::FeatureStorage2D barriers;
  int64_t segments = 0;
  std::string error;
  if (!o.lpi.barriersPath.empty() && !host::LoadBarriers(o.lpi.barriersPath, barriers, segments, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return host::kExitInput;
  }
  qe_ns::LI model;
  const int prepared = host::PrepareLpi(model, storage, o.lpi.barriersPath.empty() ? nullptr : &barriers, segments, o, n);
  if (prepared != host::kExitOk) return prepared;
  const NodePredictorFactory make = [&model]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<LpiNodes> nodes(new (std::nothrow) LpiNodes(model));
    if (nodes == nullptr || !nodes->Ready()) return nullptr;
    return nodes;
  };
  return CrossValidateAndPredict(model, make, o.lpi.order == 1, o, n, box, crsWkt, times);
}

// Steps 2 to 4 for radial basis functions over the host's own data array.
int RunRbf(const HostOptions& o, std::vector<MeasuredPoint> points, int64_t n, double box[2][2],
           const std::string& crsWkt, StepTimes& times) {
  const double diagonal = std::hypot(box[1][0] - box[0][0], box[1][1] - box[0][1]);
  host::RbfSetup setup;
  if (int code = setup.Configure(o, std::move(points), MakeSearch(o, o.radius, diagonal > 0 ? diagonal : 1.0));
      code != host::kExitOk) {
    return code;
  }
  times.Lap("model");
  const NodePredictorFactory make = [&setup]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<host::RbfThreadModel> model = setup.MakeThreadModel();
    if (model == nullptr) return nullptr;
    return std::make_unique<RbfNodes>(std::move(model));
  };
  return CrossValidateAndPredict(setup.model(), make, false, o, n, box, crsWkt, times);
}

// Steps 2 to 4 for empirical Bayesian kriging: the built model predicts,
// a copy of it gives the standard errors.
class EbkNodes final : public NodePredictor {
 public:
  EbkNodes(InWApproximator& prediction, InWApproximator& errors) : predictor_(prediction, errors) {}
  bool Ready() const { return predictor_.Ready(); }
  int Predict(const double* at, double& value, double& standardError, int&) override {
    return predictor_.Predict(at, value, standardError);
  }

 private:
  host::EbkPredictor predictor_;
};

template <class Model>
int RunEbk(Model& model, typename Model::Storage& storage, const HostOptions& o, const NeighboursSearchParam& search,
           int64_t n, double box[2][2], const std::string& crsWkt, StepTimes& times) {
  {
    StderrProgress progress("building", !o.quiet && n >= 2000);
    if (int code = host::PrepareEbk(model, storage, o, search, n, &progress); code != host::kExitOk) return code;
  }
  times.Lap("build");
  Model errors(model);
  errors.m_nOutputType = 512;  // the standard error
  const NodePredictorFactory make = [&model, &errors]() -> std::unique_ptr<NodePredictor> {
    std::unique_ptr<EbkNodes> nodes(new (std::nothrow) EbkNodes(model, errors));
    if (nodes == nullptr || !nodes->Ready()) return nullptr;
    return nodes;
  };
  return CrossValidateAndPredict(model, make, true, o, n, box, crsWkt, times);
}

// Step 1: the points of the CSV file, or of the vector layer (which sets
// o.sphere when it is in longitude and latitude) with its coordinate system
// (empty when it has none). kExitOk, or the exit code after printing why.
int ReadPoints(HostOptions& o, std::vector<MeasuredPoint>& points, std::string& crsWkt) {
  std::string error;
  // The plain CSV of x,y,value rows is read as it always was; a source that
  // OGR knows in another format, or a field or layer named, is a layer.
  bool plainCsv = o.valueField.empty() && o.layerName.empty();
  if (plainCsv && host::LowerExtension(o.pointsPath) != "csv") {
    const std::string driver = host::VectorDriverName(o.pointsPath);
    plainCsv = driver.empty() || driver == "CSV";
  }
  if (plainCsv) {
    if (!host::ReadPointsCsv(o.pointsPath, o.sphere, points, error)) {
      std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
      return host::kExitInput;
    }
    return host::kExitOk;
  }
  host::PointLayer layer;
  if (!host::ReadPointLayer(o.pointsPath, o.layerName, o.valueField, layer, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return host::kExitInput;
  }
  if (o.sphere && layer.crs.known && !layer.crs.geographic) {
    std::fprintf(stderr,
                 "qeengine_host: %s has the projected coordinate system %s; --sphere needs longitude and latitude\n",
                 o.pointsPath.c_str(), layer.crs.name.c_str());
    return host::kExitInput;
  }
  if (layer.crs.geographic) {
    o.sphere = true;
    if (!host::CheckSphereOptions(o, error)) {
      std::fprintf(stderr, "qeengine_host: %s (%s is in longitude and latitude)\n", error.c_str(),
                   o.pointsPath.c_str());
      return host::kExitUsage;
    }
  }
  crsWkt = layer.crs.wkt;
  points = std::move(layer.points);
  return host::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines of results keep their place among the messages on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The second-generation regression reads its own command line.
  if (host::IsGwr2CommandLine(argc, argv)) return host::RunGwr2(argc, argv);
  if (host::IsDiffusionCommandLine(argc, argv)) return host::RunDiffusion(argc, argv);
  HostOptions o;
  std::string error;
  if (!host::ParseHostOptions(argc, argv, o, error)) {
    std::fprintf(stderr, "qeengine_host: %s (--help lists the options)\n", error.c_str());
    return host::kExitUsage;
  }
  if (o.help) {
    std::fputs(host::UsageText(), stdout);
    std::fputs(host::GwrUsageText(), stdout);
    std::fputs(host::Gwr2UsageText(), stdout);
    std::fputs(host::ArealUsageText(), stdout);
    std::fputs(host::DiffusionUsageText(), stdout);
    return host::kExitOk;
  }
  if (o.generate && o.generateAreal) {
    if (!host::WriteSyntheticPolygons(o.pointsPath, o.generateCount, o.seed, error)) {
      std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
      return host::kExitOutput;
    }
    std::printf("Wrote %lld synthetic polygons (id, value, population, count, time) to %s\n",
                static_cast<long long>(o.generateCount), o.pointsPath.c_str());
    return host::kExitOk;
  }
  if (o.generate) {
    if (!host::WriteSyntheticPointsCsv(o.pointsPath, o.generateCount, o.sphere, o.seed, error)) {
      std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
      return host::kExitOutput;
    }
    std::printf("Wrote %lld synthetic %s to %s\n", static_cast<long long>(o.generateCount),
                o.sphere ? "points (longitude, latitude, value)" : "points (x, y, value)", o.pointsPath.c_str());
    return host::kExitOk;
  }

  if (o.model == host::ModelKind::kGwr) return host::RunGwr(o);
  if (o.model == host::ModelKind::kAreal) return host::RunAreal(o);

  // 1. The points and their extent.
  StepTimes times;
  std::vector<MeasuredPoint> points;
  std::string crsWkt;
  if (const int code = ReadPoints(o, points, crsWkt); code != host::kExitOk) return code;
  const int64_t n = static_cast<int64_t>(points.size());
  if (n == 0) {
    std::fprintf(stderr, "qeengine_host: %s holds no points\n", o.pointsPath.c_str());
    return host::kExitInput;
  }
  if (o.model != host::ModelKind::kGpi && o.model != host::ModelKind::kLpi && n < o.neighbours) {
    std::fprintf(stderr, "qeengine_host: %s holds %lld points, fewer than the %d neighbours asked for (--neighbours)\n",
                 o.pointsPath.c_str(), static_cast<long long>(n), o.neighbours);
    return host::kExitInput;
  }
  times.Lap("reading");
  double box[2][2] = {{points[0].x, points[0].y}, {points[0].x, points[0].y}};
  for (const MeasuredPoint& p : points) {
    box[0][0] = std::min(box[0][0], p.x), box[0][1] = std::min(box[0][1], p.y);
    box[1][0] = std::max(box[1][0], p.x), box[1][1] = std::max(box[1][1], p.y);
  }
  if (o.sphere) {
    // Data on both sides of the dateline: the grid runs across it.
    std::vector<double> longitudes(points.size());
    for (size_t i = 0; i < points.size(); ++i) longitudes[i] = points[i].x;
    const host::LongitudeSpan span = host::ShortestLongitudeSpan(longitudes);
    box[0][0] = span.west;
    box[1][0] = span.east;
  }

  if (o.model == host::ModelKind::kRbf) return RunRbf(o, std::move(points), n, box, crsWkt, times);
  if (!o.sphere) {
    // The data set, owned by the host, is held in memory: every point is in
    // memory already as it is read, and the frame locks of a file-backed
    // store cost the nearest-record searches of many workers more than half
    // their time (10^7 points, 15 workers).
    qe_ns::DataStorage2D storage(true);
    if (!LoadPlanar(storage, points)) {
      std::fprintf(stderr, "qeengine_host: could not build the data set\n");
      return host::kExitLibrary;
    }
    points = {};
    times.Lap("data set");
    const double diagonal = std::hypot(box[1][0] - box[0][0], box[1][1] - box[0][1]);
    const NeighboursSearchParam search = MakeSearch(o, o.radius, diagonal > 0 ? diagonal : 1.0);
    if (o.model == host::ModelKind::kKriging) return RunKriging(storage, o, search, n, box, crsWkt, times);
    if (o.model == host::ModelKind::kGpi) return RunGpi(storage, o, n, box, crsWkt, times);
    if (o.model == host::ModelKind::kLpi) return RunLpi(storage, o, n, box, crsWkt, times);
    if (o.model == host::ModelKind::kEbk) {
      qe_ns::EmpiricalBayesianKriging_2D model;
      return RunEbk(model, storage, o, search, n, box, crsWkt, times);
    }
    qe_ns::IDW2_2D model;
    model.SetData(&storage);
    return RunIdw(model, o, search, n, box, crsWkt, times);
  }
  qe_ns::DataStorage3DGeodesic storage(false, kWgs84SemiMajor, kWgs84EccentricitySquared, -180.0, kRadiansPerDegree,
                                       L"Degree");
  const int64_t refused = LoadSphere(storage, points);
  if (refused >= 0) {
    std::fprintf(stderr, "qeengine_host: %s: point %lld (longitude %.17g, latitude %.17g) has improper coordinates\n",
                 o.pointsPath.c_str(), static_cast<long long>(refused + 1), points[static_cast<size_t>(refused)].x,
                 points[static_cast<size_t>(refused)].y);
    return host::kExitInput;
  }
  if (refused == -2) {
    std::fprintf(stderr, "qeengine_host: could not build the data set\n");
    return host::kExitLibrary;
  }
  points = {};
  times.Lap("data set");
  // Distances on the sphere are chords; the radius in degrees becomes one.
  double chord = 0.0, halfTurn = 0.0;
  if ((o.radius > 0 && !storage.ConvertDegreeToDistance(chord, o.radius)) ||
      !storage.ConvertDegreeToDistance(halfTurn, 180.0)) {
    std::fprintf(stderr, "qeengine_host: the radius %g degrees cannot be converted\n", o.radius);
    return host::kExitUsage;
  }
  if (o.model == host::ModelKind::kEbk) {
    qe_ns::EmpiricalBayesianKriging_3D model;
    host::SetGeodesicParams(model, kWgs84SemiMajor, kWgs84EccentricitySquared, kRadiansPerDegree);
    model.SetOriginalDataBox2D(box);
    return RunEbk(model, storage, o, MakeSearch(o, chord, halfTurn), n, box, crsWkt, times);
  }
  qe_ns::IDW2_3D model;
  model.SetData(&storage);
  return RunIdw(model, o, MakeSearch(o, chord, halfTurn), n, box, crsWkt, times);
}
