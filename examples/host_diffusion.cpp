/*
 * Runs the diffusion kernel from the command line to the grid file: points, barriers and cost
 * rasters are loaded into the library's structures, the cost surface is built from them, the model
 * is processed, and cross-validation and prediction then read the processed model. RunDiffusion
 * holds all these objects and passes their addresses to the library, so the order of its steps
 * matters. A step that fails ends the run with its exit code, and the grid file is written only
 * once every node has been computed.
 */
#include "host_diffusion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "feature_layers.h"
#include "grid_csv.h"
#include "host_diffusion_options.h"
#include "host_options.h"
#include "own_command_line.h"
#include "point_csv.h"
#include "qeengine/cost_surface.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/diffusion_kernel.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/raster_storage_2d.h"
#include "raster_input.h"
#include "run_report.h"

namespace host {
namespace {

using Field = share_ns::FieldStorageBase;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2^25 nodes take 256 MiB as doubles, and 2^28 raster cells take 1 GiB as floats.
constexpr int64_t kMaxGridNodes = int64_t{1} << 25;
constexpr int64_t kMaxRasterCells = int64_t{1} << 28;
// The library's warning of a record that reaches no lattice cell, and the
// entry that stands for those beyond the warning limit.
constexpr int32_t kRecordWithoutCell = 110;
constexpr int32_t kMoreWarnings = 109;
// GetValue's identifier of the integral of the squared density.
constexpr int kIntegralSquaredDensity = 10;

// Returns the exit code so that a caller can print and leave in one statement. Codes of the cost
// surface and the cross-validation are also looked up through the model.
int Failed(qe_ns::DiffusionKernel2D& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, CodeMessage(model, code).c_str());
  return kExitLibrary;
}

// Every segment of the layer's lines as one barrier record.
bool LoadSegments(const std::string& path, qe_ns::cost_surface2D::Segments& out, int64_t& count, std::string& error) {
  LineLayer layer;
  if (!ReadLineLayer(path, "", layer, error)) return false;
  count = 0;
  // No fields are asked for: a barrier is just its two end points.
  if (!out.Init(0, nullptr, nullptr)) {
    error = "could not create the barrier set";
    return false;
  }
  for (const LineFeaturePart& line : layer.lines) {
    // n vertices give n - 1 records, (v - 1, v) each. Starting at 1 makes a line of one vertex or
    // none add nothing.
    for (size_t v = 1; v < line.vertices.size(); ++v) {
      const double a[2] = {line.vertices[v - 1].x, line.vertices[v - 1].y};
      const double b[2] = {line.vertices[v].x, line.vertices[v].y};
      const int64_t r = out.AddRecord(true);
      if (r < 0 || !out.SetCoordinates(r, a, 0) || !out.SetCoordinates(r, b, 1)) {
        error = "could not store the barriers of " + path;
        return false;
      }
      ++count;
    }
  }
  // Segments are counted, not lines, so a layer whose lines have no segment is refused instead of
  // passing for a run without barriers.
  if (count == 0) {
    error = path + " holds no line to use as a barrier";
    return false;
  }
  // The index is built over the complete set, after the last record is stored.
  if (!out.BuildNodes(nullptr)) {
    error = "could not index the barriers of " + path;
    return false;
  }
  return true;
}

// The raster's cells as the library's float raster: the top row first, so
// the y cell size is the geotransform's (negative for a north-up raster).
// No-data cells become NaN, which the cost surface takes as impassable.
bool LoadCostRaster(const std::string& path, qe_ns::RasterStorage2D& out, std::string& error) {
  SingleBandRaster raster;
  if (!ReadSingleBandRaster(path, kMaxRasterCells, raster, error)) return false;
  // The box and the cell indices below are 32-bit, and their casts rely on this check.
  if (raster.columns > INT32_MAX || raster.rows > INT32_MAX) {
    error = path + ": too many columns or rows";
    return false;
  }
  // Elements 0 and 3 of a GDAL geotransform are the outer corner of the first cell, 1 and 5 the
  // steps per column and row. With 900 in element 3 and -10 in element 5, row 0 starts at y 900
  // and row 1 at 890.
  out.origin[0] = raster.geoTransform[0];
  out.origin[1] = raster.geoTransform[3];
  out.cellSize[0] = raster.geoTransform[1];
  out.cellSize[1] = raster.geoTransform[5];
  out.cellBox[0][0] = out.cellBox[0][1] = 0;
  // The upper corner of the box is the count, one past the last index.
  out.cellBox[1][0] = static_cast<int32_t>(raster.columns);
  out.cellBox[1][1] = static_cast<int32_t>(raster.rows);
  // No size is passed, so origin, cell size and box have to be set before this call, and the cells
  // after it.
  if (!out.InitRaster(true)) {
    error = "could not store the raster " + path;
    return false;
  }
  for (int64_t r = 0; r < raster.rows; ++r) {
    for (int64_t c = 0; c < raster.columns; ++c) {
      const double v = raster.Cell(c, r);
      const int32_t cell[2] = {static_cast<int32_t>(c), static_cast<int32_t>(r)};
      // No-data is tested on the double, before the narrowing to float could round the value away
      // from the no-data mark.
      out.SetValue(cell, raster.IsNoData(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v));
    }
  }
  return true;
}

// The records the walk could not reach (the library names the first ten it
// meets), by their line number in the file, and whether there are more.
void PrintUnreached(const StatEngineError& result) {
  std::vector<long> named;
  bool more = false;
  for (const StatEngineError::Warning* w = result.FirstWarning(); w != nullptr; w = w->next) {
    // The text is read as the record's kSourceId, which RunDiffusion sets to 1 for the first point
    // of the file, 2 for the second and so on.
    if (w->code == kRecordWithoutCell && w->text != nullptr) named.push_back(std::wcstol(w->text, nullptr, 10));
    if (w->code == kMoreWarnings) more = true;
  }
  if (named.empty()) return;
  // The library lists the records as it meets them; sorting puts them in the order of the file.
  std::sort(named.begin(), named.end());
  std::printf("Records that reach no lattice cell (inside a barrier or impassable ground):");
  for (long id : named) std::printf(" %ld", id);
  if (more) std::printf(" and more");
  std::printf("\n");
}

}  // namespace

int RunDiffusion(int argc, const char* const* argv) {
  DiffusionOptions o;
  std::vector<MeasuredPoint> points;
  const int started = StartOwnCommandLine(argc, argv, DiffusionUsageText(), &ParseDiffusionOptions, o, points);
  // 0 or more is an exit code to hand back at once; a negative result lets the run go on.
  if (started >= 0) return started;
  std::string error;
  qe_ns::DataStorage2D storage(true);
  // Field 0 numbers the records in the file's order, from 1, for the
  // messages.
  const Field::eFieldID ids[] = {Field::kSourceId, Field::kValue};
  // The records are created first and then filled by index. Once a call fails, stored stays false,
  // which ends the loop and skips the index.
  bool stored = storage.Init(2, ids, nullptr) && storage.SetnRecords(static_cast<int64_t>(points.size()), true);
  for (size_t i = 0; stored && i < points.size(); ++i) {
    const double xy[2] = {points[i].x, points[i].y};
    // The identifier is 32-bit: points beyond INT32_MAX would share the last number instead of
    // wrapping to negative ones.
    const int32_t id = static_cast<int32_t>(std::min<size_t>(i + 1, INT32_MAX));
    stored = storage.SetCoordinates(static_cast<int64_t>(i), xy, 0) &&
             storage.SetField(static_cast<int64_t>(i), Field::kSourceId, &id, 0) &&
             storage.SetField(static_cast<int64_t>(i), Field::kValue, &points[i].value, 0);
  }
  if (!stored || !storage.BuildNodes(nullptr)) {
    std::fprintf(stderr, "qeengine_host: could not store the points of %s\n", o.pointsPath.c_str());
    return kExitInput;
  }

  qe_ns::cost_surface2D surface;
  qe_ns::cost_surface2D::Segments barriers(true);
  // Index 0 is the cost, 1 the cumulative cost and 2 the flow cost, here and in rasterPaths and
  // rasterNames. The three setters below depend on that order.
  qe_ns::RasterStorage2D rasters[3];
  const std::string* rasterPaths[3] = {&o.costPath, &o.cumulativePath, &o.flowPath};
  int64_t segments = 0;
  if (!o.barriersPath.empty()) {
    if (!LoadSegments(o.barriersPath, barriers, segments, error)) {
      std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
      return kExitInput;
    }
    surface.SetBarrierVector(&barriers);
  }
  for (int k = 0; k < 3; ++k) {
    if (rasterPaths[k]->empty()) continue;
    if (!LoadCostRaster(*rasterPaths[k], rasters[k], error)) {
      std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
      return kExitInput;
    }
  }
  if (!o.costPath.empty()) surface.SetCostSurface1(&rasters[0]);
  if (!o.cumulativePath.empty()) surface.SetCostSurface2(&rasters[1]);
  if (!o.flowPath.empty()) surface.SetCostSurfaceFlow(&rasters[2]);
  surface.SetCostSurfaceOutsideValue(o.outside);
  const bool costs = !o.barriersPath.empty() || !o.costPath.empty() || !o.cumulativePath.empty() || !o.flowPath.empty();
  const volatile int32_t noCancel = 0;
  qe_ns::DiffusionKernel2D model;
  // Without barriers and rasters the surface is neither built nor attached. Otherwise it has to be
  // built before the model receives it.
  if (costs) {
    if (const int code = surface.CostSurfaceBuild(noCancel); code != 0) {
      return Failed(model, "the cost surface", code);
    }
  }
  model.SetWeight(o.bandwidth);
  model.SetnIterations(o.iterations);
  model.SetCuttingProportion(o.cutting);
  model.SetData(&storage);
  if (costs) model.SetCostSurface(&surface);
  // The first argument is true for values and false for density. The result is kept after the
  // check of its code because PrintUnreached reads its warnings.
  const StatEngineError result = model.Process(!o.density, noCancel, nullptr);
  if (result.Code() != 0) return Failed(model, "the diffusion", result.Code());

  // The cell size printed here is the model's own; that of the output grid is chosen separately
  // and printed at the end.
  std::printf("Diffusion kernel (%s), bandwidth %g, %d iterations, cell size %.9g", o.density ? "density" : "values",
              o.bandwidth, o.iterations, model.GetCellSize());
  if (!o.density) std::printf(", cutting proportion %g", o.cutting);
  if (segments > 0)
    std::printf(", %lld barrier segments from %s", static_cast<long long>(segments), o.barriersPath.c_str());
  const char* rasterNames[3] = {"cost", "cumulative cost", "flow cost"};
  for (int k = 0; k < 3; ++k) {
    if (!rasterPaths[k]->empty()) std::printf(", %s raster %s", rasterNames[k], rasterPaths[k]->c_str());
  }
  if (!std::isnan(o.outside)) std::printf(", outside value %g", static_cast<double>(o.outside));
  std::printf(", %lld planar points\n", static_cast<long long>(points.size()));
  PrintUnreached(result);

  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  if (table == nullptr || !table->Init(CrossValidation::eLeaveOneOut)) {
    std::fprintf(stderr, "qeengine_host: could not create the cross-validation table\n");
    return kExitLibrary;
  }
  if (const int code = table->Build2(&model, noCancel, nullptr); code != 0) {
    return Failed(model, "the cross-validation", code);
  }
  const CrossValidationRows rows = ReadRows(*table);
  PrintSummary(model, *table, rows);
  if (o.density) {
    // Starts as NaN, so that a value the model does not fill in shows as nan and not as a
    // plausible number.
    double integral = kNaN;
    model.GetValue(kIntegralSquaredDensity, integral);
    std::printf("Integral of the squared density %.9g\n", integral);
  }
  // The summary is printed, so the table is released before the grid takes its memory.
  table.reset();

  // Needs at least one point. The grid covers the extent of the points alone; barriers and rasters
  // do not widen it.
  double lo[2] = {points[0].x, points[0].y}, hi[2] = {points[0].x, points[0].y};
  for (const MeasuredPoint& p : points) {
    lo[0] = std::min(lo[0], p.x), lo[1] = std::min(lo[1], p.y);
    hi[0] = std::max(hi[0], p.x), hi[1] = std::max(hi[1], p.y);
  }
  GridSpec grid;
  // The parser leaves just one of o.cellSize and o.cells above 0, and that one sets the spacing. A
  // failure counts as bad usage since these options decide the grid's size.
  if (!MakeGrid(lo[0], lo[1], hi[0], hi[1], o.cellSize, o.cells, kMaxGridNodes, grid, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitUsage;
  }
  std::vector<double> values(static_cast<size_t>(grid.nx * grid.ny), kNaN);
  // One status object serves all the nodes, which are visited one after another.
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
  if (status == nullptr) return Failed(model, "the prediction", 2);
  int64_t empty = 0;
  for (int64_t j = 0; j < grid.ny; ++j) {
    for (int64_t i = 0; i < grid.nx; ++i) {
      const double at[2] = {grid.X(i), grid.Y(j)};
      int err = 0;
      // NaN with err 0 is a valid answer, a node without a value, and is only counted. A nonzero
      // err ends the run before any file is written.
      const double v = model.InPointFunc(status.get(), at, err, false);
      if (err != 0) return Failed(model, "the prediction", err);
      // Rows follow each other from j = 0: with nx = 100, node i = 5, j = 2 is element 205.
      values[static_cast<size_t>(j * grid.nx + i)] = v;
      if (std::isnan(v)) ++empty;
    }
  }
  if (!WriteGridCsv(o.outputPath, grid, values, nullptr, false, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitOutput;
  }
  std::printf("Grid of %s: %lld x %lld nodes, cell size %.9g, written to %s", o.density ? "densities" : "values",
              static_cast<long long>(grid.nx), static_cast<long long>(grid.ny), grid.cell, o.outputPath.c_str());
  if (empty > 0) std::printf(" (%lld nodes without a value)", static_cast<long long>(empty));
  std::printf("\n");
  return kExitOk;
}

}  // namespace host
