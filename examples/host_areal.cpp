/*
 * Runs areal kriging of polygon data from the command's options. RunAreal reads a layer, chooses
 * its value fields, turns the polygons into a table, hands that to a data manager and builds the
 * model on top. Leave-one-out cross-validation then acts as a gate: no output file is opened
 * unless at least one polygon could be validated. After it, the same model predicts either on a
 * grid, with several threads, or over target polygons, one row at a time. The steps that read
 * input or write results print their own message to stderr and return an exit code, which RunAreal
 * passes on unchanged.
 */
#include "host_areal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "covariance_components.h"
#include "feature_layers.h"
#include "grid_csv.h"
#include "qeengine/areal_data_manager.h"
#include "qeengine/areal_kriging.h"
#include "qeengine/cross_validation_class.h"
#include "qeengine/find_default_cell_size.h"
#include "qeengine/polygon_table.h"
#include "run_report.h"

namespace host {

namespace {

using share_ns::FieldStorageBase;
using DataType = qe_ns::GeostatDataGrid<2>::DataType;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 33,554,432 nodes, given to MakeGrid as the limit. At that size the prediction and standard error
// vectors take 256 MiB each.
constexpr int64_t kMaxGridNodes = int64_t{1} << 25;
// Values for the model's outputFlags. They are set one at a time because PredictGrid keeps a
// single number per node.
constexpr uint32_t kPredictionOutput = 16, kStandardErrorOutput = 512;
// Passed wherever the engine takes a cancel flag. It stays zero, so nothing here interrupts a
// calculation.
const volatile int32_t kNoCancel = 0;

// The position of a numeric field of the layer, -1 when it has none of that
// name.
int FieldIndex(const PolygonLayer& layer, const std::string& name) {
  for (size_t i = 0; i < layer.fields.size(); ++i) {
    // The comparison is exact, letter case included, and the first of two equal names wins.
    if (layer.fields[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Shoelace sum: positive for a counterclockwise ring, negative for a clockwise one. No closing
// edge is added, so the ring must repeat its first vertex at the end. The square (0,0), (1,0),
// (1,1), (0,1), (0,0) gives the terms 0, 1, 1, 0, so twice is 2 and the area 1. An empty ring
// gives 0.
double SignedArea(const Path& ring) {
  double twice = 0.0;
  for (size_t k = 0; k + 1 < ring.size(); ++k) twice += ring[k].x * ring[k + 1].y - ring[k + 1].x * ring[k].y;
  return 0.5 * twice;
}

// A polygon table of the layer's features, one polygon per feature (the
// rings of every part of a MultiPolygon), holes turned against their outer
// ring; the fields' values (one per entry of fieldIds) from the attributes
// at attributeIndex. Rings come closed from the reader.
std::unique_ptr<share_ns::DataTablePolygonsImpl> MakeTable(const PolygonLayer& layer,
                                                           const std::vector<FieldStorageBase::eFieldID>& fieldIds,
                                                           const std::vector<int>& attributeIndex) {
  auto table = std::make_unique<share_ns::DataTablePolygonsImpl>();
  // The columns are declared before their storage is set up. A failure of either gives null, which
  // both callers test before using the table.
  if (!table->Init(static_cast<unsigned>(fieldIds.size()), fieldIds.data(), nullptr) || !table->InitStorages()) {
    return nullptr;
  }
  auto& vertices = table->EditVertices();
  auto& ringStarts = table->EditRingStarts();
  auto& polygonStarts = table->EditPolygonStarts();
  auto addRing = [&](const Path& ring, bool reversed) {
    if (reversed) {
      for (auto v = ring.rbegin(); v != ring.rend(); ++v) vertices.push_back({v->x, v->y});
    } else {
      for (const Vertex& v : ring) vertices.push_back({v.x, v.y});
    }
    // Each ring appends the vertex count reached so far, so an entry marks the end of this ring
    // and the start of the next.
    ringStarts.push_back(vertices.size());
  };
  for (const PolygonFeature& feature : layer.features) {
    for (const PolygonPart& part : feature.parts) {
      // Only the sign relative to the outer ring matters. With an outer area of 100, a hole of
      // area 4 has the same sign and is reversed, while a hole of -4 is kept as read. The outer
      // ring itself is never turned.
      const bool outerPositive = SignedArea(part.outer) > 0.0;
      addRing(part.outer, false);
      for (const Path& hole : part.holes) addRing(hole, (SignedArea(hole) > 0.0) == outerPositive);
    }
    // The minus one discounts the opening entry of ringStarts. If that list opens with a 0, a
    // first square with one square hole, five vertices each, makes it 0, 5, 10, and the value
    // pushed here is 2, the number of rings so far.
    polygonStarts.push_back(ringStarts.size() - 1);
    // Each feature adds one polygon entry and one record, even if it has no parts. Row numbers
    // therefore match positions in layer.features, which WriteTargets needs to pair a row with its
    // id.
    const int64_t r = table->AddRecord(true);
    if (r < 0) return nullptr;
    for (size_t f = 0; f < fieldIds.size(); ++f) {
      // An index of -1 means there is no source attribute and stores NaN. WriteTargets uses this
      // for polygons whose value is still to be predicted.
      const double v = attributeIndex[f] < 0 ? kNaN : feature.attributes[static_cast<size_t>(attributeIndex[f])];
      if (!table->SetField(r, fieldIds[f], &v)) return nullptr;
    }
  }
  return table;
}

// The polygons' names in the output: the --id field (or a field "id"),
// else the feature ids. Exit code 3 when a named field is missing.
int Ids(const PolygonLayer& layer, const std::string& path, const std::string& idField, std::vector<double>& ids) {
  const int index = FieldIndex(layer, idField.empty() ? "id" : idField);
  if (index < 0 && !idField.empty()) {
    std::fprintf(stderr, "qeengine_host: %s has no numeric field '%s' (--id)\n", path.c_str(), idField.c_str());
    return kExitInput;
  }
  for (const PolygonFeature& f : layer.features) {
    // Ids are kept as doubles, which hold whole numbers exactly up to 2^53. Repeated ids are
    // passed through as they are.
    ids.push_back(index < 0 ? static_cast<double>(f.feature) : f.attributes[static_cast<size_t>(index)]);
  }
  return kExitOk;
}

// What the polygons hold: the data type and the layer's fields of the value
// (or count) and of the population or time.
struct ArealFields {
  DataType type = qe_ns::GeostatDataGrid<2>::kContinuous;
  std::string value, second;
  // secondIndex stays -1 for plain values. RunAreal tests it to tell counts from values.
  int valueIndex = -1, secondIndex = -1;
};

// Settles the data type first, then looks up the field names that follow from it, then checks that
// the chosen fields are set in every feature. On success valueIndex is a valid position, and
// secondIndex is one too when the data are counts.
int ChooseFields(const HostOptions& o, const PolygonLayer& layer, ArealFields& f) {
  const ArealOptions& a = o.areal;
  const std::string& path = a.polygonsPath;
  // Any count, population or time option selects counts. Without those, counts are assumed only if
  // no value field was named and the layer has "count" but not "value"; a layer with both is read
  // as plain values.
  const bool counts = !a.countField.empty() || !a.populationField.empty() || !a.timeField.empty() ||
                      (o.valueField.empty() && FieldIndex(layer, "value") < 0 && FieldIndex(layer, "count") >= 0);
  if (!counts) {
    f.value = o.valueField.empty() ? "value" : o.valueField;
  } else {
    f.value = a.countField.empty() ? "count" : a.countField;
    // A population option wins over a time option. A time option in turn makes a "population"
    // field in the layer irrelevant. With neither option, a "population" field gives rates;
    // without one the type is events and a "time" field is looked for.
    if (!a.populationField.empty() || (a.timeField.empty() && FieldIndex(layer, "population") >= 0)) {
      f.type = qe_ns::GeostatDataGrid<2>::kRate;
      f.second = a.populationField.empty() ? "population" : a.populationField;
    } else {
      f.type = qe_ns::GeostatDataGrid<2>::kEvent;
      f.second = a.timeField.empty() ? "time" : a.timeField;
    }
  }
  f.valueIndex = FieldIndex(layer, f.value);
  if (f.valueIndex < 0) {
    std::fprintf(stderr, "qeengine_host: %s has no numeric field '%s'%s\n", path.c_str(), f.value.c_str(),
                 counts || !o.valueField.empty() ? "" : " (nor 'count'; --value or --count names another)");
    return kExitInput;
  }
  if (counts) {
    f.secondIndex = FieldIndex(layer, f.second);
    if (f.secondIndex < 0) {
      std::fprintf(stderr, "qeengine_host: %s has no numeric field '%s'%s\n", path.c_str(), f.second.c_str(),
                   a.populationField.empty() && a.timeField.empty()
                       ? " (nor 'population': counts need --population or --time)"
                       : "");
      return kExitInput;
    }
  } else if (a.overdispersionGiven) {
    std::fprintf(stderr,
                 "qeengine_host: --overdispersion is for counts; %s holds "
                 "values ('%s')\n",
                 path.c_str(), f.value.c_str());
    return kExitUsage;
  }
  // An unset attribute arrives as NaN. Catching it here lets the message name the feature and
  // field, and keeps NaN out of the sums behind the pooled rate, where a single one would spoil
  // the mean.
  for (const PolygonFeature& feature : layer.features) {
    for (int index : {f.valueIndex, f.secondIndex}) {
      if (index >= 0 && std::isnan(feature.attributes[static_cast<size_t>(index)])) {
        std::fprintf(stderr, "qeengine_host: %s, feature %lld: the field '%s' is not set\n", path.c_str(),
                     static_cast<long long>(feature.feature), layer.fields[static_cast<size_t>(index)].c_str());
        return kExitInput;
      }
    }
  }
  return kExitOk;
}

int ReadLayer(const std::string& path, const std::string& layerName, PolygonLayer& layer) {
  std::string error;
  if (!ReadPolygonLayer(path, layerName, layer, error, true)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitInput;
  }
  // Ring areas and the search distance are computed with plain Euclidean formulas, which do not
  // hold for degrees.
  if (layer.crs.geographic) {
    std::fprintf(stderr,
                 "qeengine_host: %s is in longitude and latitude; areal "
                 "kriging needs planar coordinates\n",
                 path.c_str());
    return kExitInput;
  }
  return kExitOk;
}

// The model serves only to turn the code into text, so it need not be built yet; RunAreal already
// calls this for the default cell size. Choosing the exit code is left to the caller.
void PrintLibraryError(qe_ns::ArealKriging& model, const char* what, int code) {
  std::fprintf(stderr, "qeengine_host: %s failed (code %d): %s\n", what, code, CodeMessage(model, code).c_str());
}

int Threads(const HostOptions& o) {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The cap of
  // 16 applies only to the default: 64 processors give 16 threads, but an explicit 32 stays 32.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return o.threads > 0 ? o.threads : static_cast<int>(std::min(processors, 16u));
}

// One pass over the grid for the model's current output (prediction or
// standard error), rows shared out among threads with a status each. 0, or
// the first hard code; nodes without a value are NaN, counted in missing.
int PredictGrid(qe_ns::ArealKriging& model, const GridSpec& grid, int threads, std::vector<double>& out,
                int64_t& missing) {
  // Filled with NaN first, so a node that no thread reaches reads as having no value.
  out.assign(static_cast<size_t>(grid.nx * grid.ny), kNaN);
  // The threads share these counters and the output vector. Each row is handed to one thread, so
  // no two threads write the same element and the vector needs no lock.
  std::atomic<int64_t> nextRow{0}, empty{0};
  std::atomic<int> failure{0};
  auto work = [&]() {
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
    if (status == nullptr) {
      failure.store(2);
      return;
    }
    // fetch_add gives out each row once and may run past the last: with 3 rows and 2 threads the
    // counter ends at 5 when nothing fails. The failure flag is read once per row, so after an
    // error the other threads finish their current row before stopping.
    for (int64_t j; (j = nextRow.fetch_add(1)) < grid.ny && failure.load() == 0;) {
      for (int64_t i = 0; i < grid.nx; ++i) {
        const double at[2] = {grid.X(i), grid.Y(j)};
        int err = 0;
        const double v = model.InPointFunc(status.get(), at, err, false);
        if (err != 0) {
          int expected = 0;
          // The exchange succeeds only while the flag is still 0, so a later error does not
          // replace the one already recorded here.
          failure.compare_exchange_strong(expected, err);
          return;
        }
        // NaN with err at 0 is an ordinary result, a node without a value, and does not stop the
        // pass.
        if (std::isnan(v)) empty.fetch_add(1);
        out[static_cast<size_t>(j * grid.nx + i)] = v;
      }
    }
  };
  std::vector<std::thread> pool;
  // No more threads than rows are started, since a row is the smallest unit of work.
  for (int t = 0; t < static_cast<int>(std::min<int64_t>(threads, grid.ny)); ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  missing = empty.load();
  return failure.load();
}

// The library's refusals of the polygons themselves (a build that cannot
// rasterise them, counts or populations out of range, a zero weight raster,
// equal values) are faults of the input, like a missing field.
int ExitForPolygonCode(int code) {
  switch (code) {
    case 53: case 60: case 61: case 64: case 65: case 66: case 69:
      return kExitInput;
    default:
      return kExitLibrary;
  }
}

int WriteTheGrid(qe_ns::ArealKriging& model, const HostOptions& o) {
  // box[0] and box[1] are opposite corners, each x then y.
  double box[2][2];
  if (int code = model.QueryOriginalDataBox(box); code != 0) {
    PrintLibraryError(model, "the extent", code);
    return kExitLibrary;
  }
  GridSpec grid;
  std::string error;
  if (!MakeGrid(box[0][0], box[0][1], box[1][0], box[1][1], o.cellSize, o.cells, kMaxGridNodes, grid, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitUsage;
  }
  std::vector<double> values, standardErrors;
  int64_t empty = 0, emptyErrors = 0;
  // outputFlags belongs to the model that all threads share, so it is changed only between passes,
  // when the previous threads have been joined. The second pass is skipped if the first failed,
  // and the flag returns to prediction in either case.
  model.outputFlags = kPredictionOutput;
  int code = PredictGrid(model, grid, Threads(o), values, empty);
  model.outputFlags = kStandardErrorOutput;
  if (code == 0) code = PredictGrid(model, grid, Threads(o), standardErrors, emptyErrors);
  model.outputFlags = kPredictionOutput;
  if (code != 0) {
    PrintLibraryError(model, "prediction", code);
    return kExitLibrary;
  }
  // Only the prediction pass decides whether the grid is empty; emptyErrors just receives the
  // second pass's count. A grid with no values at all is reported and not written.
  if (empty == static_cast<int64_t>(values.size())) {
    std::fprintf(stderr, "qeengine_host: no node of the %lld x %lld grid has a value\n",
                 static_cast<long long>(grid.nx), static_cast<long long>(grid.ny));
    return kExitLibrary;
  }
  if (!WriteGridCsv(o.outputPath, grid, values, &standardErrors, false, error)) {
    std::fprintf(stderr, "qeengine_host: %s\n", error.c_str());
    return kExitOutput;
  }
  std::printf("Wrote the %lld x %lld grid (cell size %.9g) with standard errors to %s", static_cast<long long>(grid.nx),
              static_cast<long long>(grid.ny), grid.cell, o.outputPath.c_str());
  if (empty > 0) std::printf(" (%lld nodes without a value)", static_cast<long long>(empty));
  std::printf("\n");
  return kExitOk;
}

// One row per target polygon: its id, the prediction over it and the
// standard error ("NaN" for a polygon the model left without a value).
int WriteTargets(qe_ns::ArealKriging& model, const HostOptions& o) {
  const std::string& path = o.areal.targetsPath;
  PolygonLayer layer;
  if (int code = ReadLayer(path, "", layer); code != kExitOk) return code;
  std::vector<double> ids;
  if (int code = Ids(layer, path, o.areal.idField, ids); code != kExitOk) return code;
  // The known value is NaN in every row, as the targets have none. The three result columns are
  // added before the first prediction, because the loop below reads each result back from the
  // table's own row.
  auto table = MakeTable(layer, {FieldStorageBase::kValue}, {-1});
  const FieldStorageBase::eFieldID outputs[] = {FieldStorageBase::kIncluded, FieldStorageBase::kPredicted,
                                                FieldStorageBase::kStandardError};
  if (table == nullptr || !table->AddFields(3, outputs, nullptr)) {
    std::fprintf(stderr, "qeengine_host: could not build the table of the target polygons\n");
    return kExitLibrary;
  }
  std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateCrossValidationStatus());
  if (status == nullptr) {
    std::fprintf(stderr, "qeengine_host: could not create a prediction status\n");
    return kExitLibrary;
  }
  // Opened only after the layer, table and status are ready, so an earlier failure leaves an
  // existing file untouched.
  std::FILE* out = std::fopen(o.outputPath.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "qeengine_host: cannot write %s\n", o.outputPath.c_str());
    return kExitOutput;
  }
  std::fprintf(out, "id,prediction,standard_error\n");
  int64_t empty = 0;
  for (int64_t r = 0; r < static_cast<int64_t>(ids.size()); ++r) {
    if (int code = model.DoCrossValidationPrediction(status.get(), CrossValidation::eHostPolygonRows, r, table.get());
        code != 0) {
      std::fclose(out);
      PrintLibraryError(model, "the prediction of the target polygons", code);
      return kExitLibrary;
    }
    // Zero in this field marks a row that has a prediction. The initial 1 and the NaNs make a row
    // count as having no value unless the table says otherwise.
    uint8_t included = 1;
    double prediction = kNaN, standardError = kNaN;
    table->GetField(r, FieldStorageBase::kIncluded, &included, 0);
    if (included == 0) {
      table->GetField(r, FieldStorageBase::kPredicted, &prediction, 0);
      table->GetField(r, FieldStorageBase::kStandardError, &standardError, 0);
    } else {
      prediction = standardError = kNaN;
      ++empty;
    }
    std::fprintf(out, "%.17g,%.17g,%.17g\n", ids[static_cast<size_t>(r)], prediction, standardError);
  }
  // Buffered rows may reach the disk only on closing, so a write error such as a full disk can
  // first show here.
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "qeengine_host: cannot write %s\n", o.outputPath.c_str());
    return kExitOutput;
  }
  std::printf("Wrote %lld target polygons to %s", static_cast<long long>(ids.size()), o.outputPath.c_str());
  if (empty > 0) std::printf(" (%lld without a value)", static_cast<long long>(empty));
  std::printf("\n");
  return kExitOk;
}

}  // namespace

int RunAreal(const HostOptions& o) {
  const ArealOptions& a = o.areal;
  PolygonLayer layer;
  if (int code = ReadLayer(a.polygonsPath, o.layerName, layer); code != kExitOk) return code;
  ArealFields fields;
  if (int code = ChooseFields(o, layer, fields); code != kExitOk) return code;
  const bool counts = fields.secondIndex >= 0;
  // The two lists run in parallel: entry f of index is the attribute that fills column f. For
  // counts, the record weight column carries the population or time.
  std::vector<FieldStorageBase::eFieldID> ids = {FieldStorageBase::kValue};
  std::vector<int> index = {fields.valueIndex};
  if (counts) ids.push_back(FieldStorageBase::kRecordWeight), index.push_back(fields.secondIndex);
  auto table = MakeTable(layer, ids, index);
  // The manager outlives the model, which borrows it.
  qe_ns::ArealDataManager::Handle manager;
  // Locals are destroyed in reverse order, so the model goes first, then the manager, and last the
  // table, which was passed on as a raw pointer. Keep this order of declaration.
  qe_ns::ArealKriging model;
  if (table == nullptr) {
    std::fprintf(stderr, "qeengine_host: could not build the polygon table\n");
    return kExitLibrary;
  }
  const std::vector<const share_ns::DataTablePolygons*> tables = {table.get()};

  double cell = a.cellSize;
  // Zero or less means that no cell size was given, and the engine derives one from the polygons.
  if (cell <= 0.0) {
    if (int code = qe_ns::FindDefaultCellSize(cell, tables, kNoCancel); code != 0) {
      PrintLibraryError(model, "the default cell size", code);
      return ExitForPolygonCode(code);
    }
  }
  std::printf("Areal cell size %.9g%s\n", cell, a.cellSize > 0.0 ? "" : " (default, from the polygon areas)");

  // A failure can show in the returned code or in the manager's own error. The manager is asked
  // only when the code is 0, so it is not dereferenced after a failed call.
  if (int code = qe_ns::ArealDataManager::SharedInstance(manager, {fields.type}, tables, nullptr, cell, kNoCancel);
      code != 0 || manager->GetError() != 0) {
    const int refusal = code != 0 ? code : manager->GetError();
    PrintLibraryError(model, "the areal data", refusal);
    return ExitForPolygonCode(refusal);
  }
  // The data, covariance model and mean are all set before Build, which works from them.
  model.dataManager = manager.Get();
  model.sillModels = MakeCovarianceModel(o.variogram);
  model.constrained[0] = true;  // ordinary kriging: the mean is estimated
  if (counts) {
    // The pooled rate: all counts over all populations (or times).
    double events = 0.0, exposure = 0.0;
    for (const PolygonFeature& f : layer.features) {
      events += f.attributes[static_cast<size_t>(fields.valueIndex)];
      exposure += f.attributes[static_cast<size_t>(fields.secondIndex)];
    }
    // Counts of 2 and 8 over populations of 100 and 900 give 10 / 1000 = 0.01. Averaging the two
    // rates would give about 0.0144, letting the small polygon weigh as much as the large one.
    model.mean[0] = events / exposure;
    // Set only for counts; ChooseFields has already refused the option for plain values.
    model.sillModels.shift[4][0] = a.overdispersion;
  } else {
    model.mean[0] = manager->GetDataSet(0).GetMean();
  }
  if (int code = model.Build(kNoCancel); code != 0) {
    PrintLibraryError(model, "the model", code);
    return ExitForPolygonCode(code);
  }
  NeighboursSearchParam search;
  // Every polygon and target is in reach (far beyond the polygons' extent);
  // the nearest K are used.
  double box[2][2];
  if (int code = model.QueryOriginalDataBox(box); code != 0) {
    PrintLibraryError(model, "the extent", code);
    return kExitLibrary;
  }
  // A box of 300 by 400 with a cell of 10 gives 100 * (500 + 10) = 51000. Adding the cell keeps
  // the distance above zero even if the box has no extent.
  search.a = search.b = 100.0 * (std::hypot(box[1][0] - box[0][0], box[1][1] - box[0][1]) + cell);
  search.angle = 90.0;
  search.minNeighbours = 0;
  search.maxNeighbours = o.neighbours;
  if (int code = model.SetNeighborFinderParam(0, &search); code != 0) {
    PrintLibraryError(model, "the neighbour search", code);
    return kExitLibrary;
  }
  const char* what = fields.type == qe_ns::GeostatDataGrid<2>::kContinuous ? "values"
                     : fields.type == qe_ns::GeostatDataGrid<2>::kRate     ? "rates"
                                                                           : "events";
  std::printf("Areal kriging of %lld polygons (%s of '%s'", static_cast<long long>(layer.features.size()), what,
              fields.value.c_str());
  if (counts) std::printf(" over '%s', pooled rate %.9g", fields.second.c_str(), model.mean[0]);
  std::printf(
      "), %s semivariogram (nugget %g, partial sill %g, range %g), %d "
      "nearest polygons\n",
      o.variogram.kind.c_str(), o.variogram.nugget, o.variogram.partialSill, o.variogram.range, o.neighbours);

  std::unique_ptr<CrossValidationClass> validation(CrossValidationClass::CreateInstance());
  if (validation == nullptr || !validation->Init(CrossValidation::eLeaveOneOut)) {
    std::fprintf(stderr, "qeengine_host: could not create the cross-validation table\n");
    return kExitLibrary;
  }
  if (int code = validation->Build2(&model, kNoCancel, nullptr); code != 0) {
    PrintLibraryError(model, "cross-validation", code);
    return kExitLibrary;
  }
  const CrossValidationRows rows = ReadRows(*validation);
  // Build2 can succeed without a single polygon validated. Such a model is given up here, before
  // any prediction is written.
  if (rows.Validated() == 0) {
    std::fprintf(stderr, "qeengine_host: cross-validation failed: %s\n", NotValidatedText(model, rows).c_str());
    return kExitLibrary;
  }
  PrintSummary(model, *validation, rows);
  // The summary is printed, so the validation results are released before the prediction allocates
  // its own.
  validation.reset();
  return a.targetsPath.empty() ? WriteTheGrid(model, o) : WriteTargets(model, o);
}

}  // namespace host
