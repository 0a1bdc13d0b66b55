// The example host with --model areal: its rows per target polygon and its
// grid against the library's model driven in process over the same
// polygons (values and rates), its printed default cell size, and its
// refusals: bad options (2), missing fields and non-polygon features (3),
// the library's refusal of the polygons (1); and the polygons --generate
// --areal writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "feature_layers.h"
#include "qeengine/areal_data_manager.h"
#include "qeengine/areal_kriging.h"
#include "qeengine/find_default_cell_size.h"
#include "support/child_process.h"
#include "support/polygon_tables.h"
#include "support/reference_covariance_components.h"
#include "support/scratch_folder.h"

namespace {

using qe_ns::GeostatDataGrid;
using qe_test::ArealPolygon;
using share_ns::FieldStorageBase;

// The host runs as a child process, so the tests see only what a user would: its exit code, its
// printed text and the files it writes.
const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";
// Stays zero for the whole run, so no in-process call is asked to stop early.
const volatile int32_t kNoCancel = 0;
// Stands for a value that never arrived. EXPECT_NEAR fails on NaN, so an empty CSV cell or an
// unset result cannot pass as a match.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 4 x 3 block of squares of side 10 from (0, 0); values, counts and
// populations vary from square to square.
struct Square {
  // x0 and y0 are the lower left corner; the side of 10 is added where the rings are made.
  double x0, y0, value, count, population;
};

std::vector<Square> Squares() {
  std::vector<Square> squares;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 4; ++i) {
      // Row-major index, 0 to 11. The remainders below make neighbouring squares differ: k = 4
      // gives a count of 20 + 7 * 4 = 48 and a population of 200 + 35 * (28 % 9) = 235.
      const int k = 4 * j + i;
      squares.push_back({10.0 * i, 10.0 * j, 5.0 + 3.0 * std::sin(0.9 * k) + 0.2 * j, std::floor(20.0 + 7.0 * (k % 5)),
                         200.0 + 35.0 * ((k * 7) % 9)});
    }
  }
  return squares;
}

std::string Number(double v) {
  // 17 significant digits bring a double back unchanged from text, so the host reads the very
  // numbers that InProcess uses. The longest such text has 24 characters, which fits the buffer.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A closed ring as GeoJSON coordinates; clockwise when asked (the host turns
// rings as it needs).
std::string Ring(double x0, double y0, double x1, double y1, bool clockwise = false) {
  // Counter-clockwise from the lower left corner, given x0 < x1 and y0 < y1.
  std::vector<std::pair<double, double>> v = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  // Exchanging the second and fourth corners reverses the direction but keeps the start: (0,0),
  // (10,0), (10,10), (0,10) becomes (0,0), (0,10), (10,10), (10,0).
  if (clockwise) std::swap(v[1], v[3]);
  // Comes after the exchange and repeats the first corner, so the ring is closed in either
  // direction.
  v.push_back(v[0]);
  std::ostringstream text;
  text << "[";
  for (size_t k = 0; k < v.size(); ++k)
    text << (k ? ",[" : "[") << Number(v[k].first) << "," << Number(v[k].second) << "]";
  text << "]";
  return text.str();
}

// Both arguments are pasted in as raw JSON: the geometry is a whole object, the properties are
// name and value pairs without their braces. Nothing is escaped.
std::string Feature(const std::string& geometry, const std::string& properties) {
  return "{\"type\":\"Feature\",\"properties\":{" + properties + "},\"geometry\":" + geometry + "}";
}

// In metres of a projected system: GeoJSON without one is longitude and
// latitude, which areal kriging refuses.
void WriteCollection(const std::string& path, const std::vector<std::string>& features) {
  std::ofstream out(path);
  // EPSG 32633 is UTM zone 33 north, whose unit is the metre.
  out << "{\"type\":\"FeatureCollection\",\"crs\":{\"type\":\"name\","
         "\"properties\":{\"name\":"
         "\"urn:ogc:def:crs:EPSG::32633\"}},\"features\":[";
  // The comma goes in front of each feature but the first, since JSON allows none after the last
  // one.
  for (size_t k = 0; k < features.size(); ++k) out << (k ? ",\n" : "\n") << features[k];
  out << "]}\n";
}

// The squares with id, value, count and population (odd squares' rings
// clockwise).
void WriteSquares(const std::string& path) {
  std::vector<std::string> features;
  int k = 0;
  for (const Square& s : Squares()) {
    // Ids run from 100 to 111 in the order of Squares(). InProcess adds its polygons in that same
    // order, so the host and the library start from the same sequence.
    features.push_back(Feature(
        "{\"type\":\"Polygon\",\"coordinates\":[" + Ring(s.x0, s.y0, s.x0 + 10.0, s.y0 + 10.0, k % 2 == 1) + "]}",
        "\"id\":" + std::to_string(100 + k) + ",\"value\":" + Number(s.value) + ",\"count\":" + Number(s.count) +
            ",\"population\":" + Number(s.population)));
    ++k;
  }
  WriteCollection(path, features);
}

// Two target polygons: one over the middle of the block with a hole wound
// like its outer ring (the host turns it), one reaching past the block,
// written without its closing vertex.
struct Target {
  int id;
  // The outer ring comes first, then any holes; OverTargets relies on this when it reverses
  // rings[1] of the first target.
  std::vector<qe_test::Ring> rings;
};

std::vector<Target> Targets() {
  // Must describe the same shapes, in the same order, as WriteTargets writes: the host's rows are
  // compared with the library's by index. The block ends at x = 40 and y = 30, so the second
  // target, up to (47, 35), lies partly outside it.
  return {{7, {qe_test::Rectangle(5, 5, 25, 25), qe_test::Rectangle(12, 12, 18, 18)}},
          {9, {qe_test::Rectangle(32, 15, 47, 35)}}};
}

void WriteTargets(const std::string& path) {
  std::vector<std::string> features;
  // The hole is written counter-clockwise, like its outer ring.
  features.push_back(Feature(
      "{\"type\":\"Polygon\",\"coordinates\":[" + Ring(5, 5, 25, 25) + "," + Ring(12, 12, 18, 18) + "]}", "\"id\":7"));
  // An open ring: the host closes it.
  features.push_back(Feature("{\"type\":\"Polygon\",\"coordinates\":[[[32,15],[47,15],[47,35],[32,35]]]}", "\"id\":9"));
  WriteCollection(path, features);
}

// Returns the rows after the header line. A cell that is not a number makes std::stod throw, which
// fails the test.
std::vector<std::vector<double>> ReadCsv(const std::string& path, std::string& header) {
  std::ifstream in(path);
  std::getline(in, header);
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::vector<double> row;
    // An empty cell between commas becomes NaN, but an empty cell at the end of a line yields no
    // entry at all: "1,2," gives two values. Callers therefore check the row's length before they
    // index it.
    for (std::string cell; std::getline(fields, cell, ',');) row.push_back(cell.empty() ? kNaN : std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

void ExpectClose(double actual, double expected, const std::string& what) {
  // Relative above 1 and absolute below: an expected 50 allows 5e-8, an expected 0.3 allows 1e-9.
  // The floor keeps results near zero from needing an impossible precision.
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

// The library's model over the same squares as the host builds it: ordinary
// kriging, spherical without nugget, the 8 nearest, cell size 1.
struct InProcess {
  // Members are destroyed in reverse order: the model first, then the manager it was given, then
  // the table the manager was built from. Keep this order of declaration.
  std::unique_ptr<share_ns::DataTablePolygonsImpl> table;
  qe_ns::ArealDataManager::Handle manager;
  std::unique_ptr<qe_ns::ArealKriging> model;

  // Each setting here has a twin in kSettings, and changing one without the other makes the
  // comparisons fail. The checks are EXPECT ones because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit InProcess(bool rates) {
    std::vector<ArealPolygon> polygons;
    double counts = 0.0, people = 0.0;
    for (const Square& s : Squares()) {
      // For rates the count takes the place of the value, and the population is what it is divided
      // by.
      polygons.push_back(
          {{qe_test::Rectangle(s.x0, s.y0, s.x0 + 10.0, s.y0 + 10.0)}, rates ? s.count : s.value, s.population});
      counts += s.count, people += s.population;
    }
    table = qe_test::MakePolygonTable(polygons, rates);
    const auto type = rates ? GeostatDataGrid<2>::kRate : GeostatDataGrid<2>::kContinuous;
    // The 1.0 is the cell size and must equal --areal-cell in kSettings.
    EXPECT_EQ(qe_ns::ArealDataManager::SharedInstance(manager, {type}, {table.get()}, nullptr, 1.0, kNoCancel), 0);
    model = std::make_unique<qe_ns::ArealKriging>();
    model->dataManager = manager.Get();
    // Nugget 0, partial sill 2 and range 25, the same as spherical:0:2:25 on the host's command
    // line.
    model->sillModels = qe_test::UnivariateModel(0.0, 2.0, new qe_test::IsotropicComponent(qe_ns::Spherical, 25.0));
    model->constrained[0] = true;
    // The mean rate is total count over total population, not the average of the squares' rates.
    // For the first two squares alone that is (20 + 27) / (200 + 445) = 0.0729, where the plain
    // average of 0.1 and 0.0607 would be 0.0803.
    model->mean[0] = rates ? counts / people : manager->GetDataSet(0).GetMean();
    EXPECT_EQ(model->Build(kNoCancel), 0);
    NeighboursSearchParam search;
    search.a = search.b = 1e4;
    search.angle = 90.0;
    search.minNeighbours = 0;
    // Must equal --neighbours in kSettings. The block has 12 squares, more than the limit, so the
    // search really has to choose among them.
    search.maxNeighbours = 8;
    EXPECT_EQ(model->SetNeighborFinderParam(0, &search), 0);
  }

  // Prediction and standard error over each target polygon.
  std::vector<std::pair<double, double>> OverTargets() {
    std::vector<ArealPolygon> polygons;
    for (const Target& t : Targets()) polygons.push_back({t.rings, 0.0, 0.0});
    // Targets() gives the hole the direction of its outer ring, as the file does. The host turns
    // it by itself; here it must be turned by hand before the table is made.
    polygons[0].rings[1] = qe_test::Reversed(polygons[0].rings[1]);
    auto targets = qe_test::MakePolygonTable(polygons);
    // The prediction writes its results into the target table itself, so these columns have to
    // exist before the first call.
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kIncluded, FieldStorageBase::kPredicted,
                                              FieldStorageBase::kStandardError};
    EXPECT_TRUE(targets->AddFields(3, ids, nullptr));
    // One status object, owned here, serves both rows.
    std::unique_ptr<sb_ns::BaseClassStatus> status(model->CreateNeighborWeightsStatus());
    std::vector<std::pair<double, double>> out;
    for (int64_t r = 0; r < 2; ++r) {
      // Row r of the table is both the polygon to predict for and the place where the result is
      // stored; it is read back just below.
      EXPECT_EQ(model->DoCrossValidationPrediction(status.get(), CrossValidation::eHostPolygonRows, r, targets.get()),
                0);
      // Starting from NaN makes a field that was not filled in fail the comparison later.
      double p = kNaN, e = kNaN;
      targets->GetField(r, FieldStorageBase::kPredicted, &p, 0);
      targets->GetField(r, FieldStorageBase::kStandardError, &e, 0);
      out.push_back({p, e});
    }
    return out;
  }
};

// The command-line form of the model that InProcess builds.
const std::vector<std::string> kSettings = {"--model",      "areal", "--variogram",  "spherical:0:2:25",
                                            "--neighbours", "8",     "--areal-cell", "1"};

qe_test::CommandResult RunHost(std::vector<std::string> arguments) {
  // The shared settings go in front, so each test lists only its own files and options.
  arguments.insert(arguments.begin(), kSettings.begin(), kSettings.end());
  return qe_test::RunCommand(kHost, arguments);
}

TEST(ExampleHostAreal, TargetRowsEqualTheLibrarysForValuesAndRates) {
  qe_test::ScratchFolder folder("host-areal-targets");
  WriteSquares(folder.File("squares.geojson"));
  WriteTargets(folder.File("targets.geojson"));
  // Both passes write the same rows.csv. The ASSERT on the exit code stops a failed second run
  // before the rows of the first could be read as its own.
  for (bool rates : {false, true}) {
    const std::string what = rates ? "rates" : "values";
    std::vector<std::string> arguments = {"--polygons", folder.File("squares.geojson"),
                                          "--targets",  folder.File("targets.geojson"),
                                          "--output",   folder.File("rows.csv")};
    // With no field named, the host has to settle on 'value' by itself; the comparison with
    // InProcess(false) shows that it did.
    if (rates) arguments.insert(arguments.end(), {"--count", "count", "--population", "population"});
    const qe_test::CommandResult run = RunHost(arguments);
    ASSERT_EQ(run.exit_code, 0) << what << "\n" << run.output;
    // The line break straight after the 1 matters: a default cell size is printed with "(default"
    // behind the number.
    EXPECT_NE(run.output.find("Areal cell size 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Cross-validation"), std::string::npos) << run.output;
    std::string header;
    const auto rows = ReadCsv(folder.File("rows.csv"), header);
    EXPECT_EQ(header, "id,prediction,standard_error");
    InProcess library(rates);
    const auto expected = library.OverTargets();
    ASSERT_EQ(rows.size(), 2u) << what;
    for (size_t r = 0; r < 2; ++r) {
      ASSERT_EQ(rows[r].size(), 3u);
      EXPECT_EQ(rows[r][0], Targets()[r].id);
      ExpectClose(rows[r][1], expected[r].first, what + " prediction");
      ExpectClose(rows[r][2], expected[r].second, what + " standard error");
      // Also fails on NaN, which compares false with everything.
      EXPECT_GT(rows[r][2], 0.0);
    }
  }
}

TEST(ExampleHostAreal, GridWithStandardErrorsEqualsTheLibrarysAndTheDefaultCellIsPrinted) {
  qe_test::ScratchFolder folder("host-areal-grid");
  WriteSquares(folder.File("squares.geojson"));
  // Three threads, while the library is evaluated one point at a time below, so the results must
  // not depend on how the work is divided.
  const qe_test::CommandResult run = RunHost({"--polygons", folder.File("squares.geojson"), "--cells", "9", "--threads",
                                              "3", "--output", folder.File("g.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::string header;
  const auto nodes = ReadCsv(folder.File("g.csv"), header);
  EXPECT_EQ(header, "x,y,value,standard_error");
  InProcess library(false);
  // Without this an empty grid would skip the loop and pass.
  ASSERT_FALSE(nodes.empty());
  for (const auto& node : nodes) {
    ASSERT_EQ(node.size(), 4u);
    // The library is evaluated at the coordinates read from the row itself, so the test need not
    // know how the host lays out its grid or orders its rows.
    const double at[2] = {node[0], node[1]};
    // Starts as a failure, so the first check for 0 proves that the call set it.
    int err = -1;
    // outputFlags selects what InPointFunc returns, so it is set anew before each of the two
    // calls: 16 for the prediction column, 512 for the standard error column.
    library.model->outputFlags = 16;
    ExpectClose(node[2], library.model->InPointFunc(nullptr, at, err, false), "prediction");
    EXPECT_EQ(err, 0);
    library.model->outputFlags = 512;
    ExpectClose(node[3], library.model->InPointFunc(nullptr, at, err, false), "standard error");
    EXPECT_EQ(err, 0);
  }

  // Without --areal-cell: the library's default, printed.
  std::vector<std::string> arguments = {
      "--model", "areal", "--variogram", "spherical:0:2:25",  "--polygons", folder.File("squares.geojson"),
      "--cells", "5",     "--output",    folder.File("d.csv")};
  // Calls RunCommand directly because RunHost would add --areal-cell 1 and no default would be
  // chosen.
  const qe_test::CommandResult byDefault = qe_test::RunCommand(kHost, arguments);
  ASSERT_EQ(byDefault.exit_code, 0) << byDefault.output;
  double cell = 0.0;
  ASSERT_EQ(qe_ns::FindDefaultCellSize(cell, {library.table.get()}, kNoCancel), 0);
  char expected[64];
  // Ends at the opening bracket, so the rest of the host's remark may change freely. The nine
  // digits must match the host's own format.
  std::snprintf(expected, sizeof expected, "Areal cell size %.9g (default", cell);
  EXPECT_NE(byDefault.output.find(expected), std::string::npos) << byDefault.output;
}

TEST(ExampleHostAreal, EventsWithOverdispersionRun) {
  qe_test::ScratchFolder folder("host-areal-events");
  std::vector<std::string> features;
  int k = 0;
  for (const Square& s : Squares()) {
    // The features carry only a count and a time, the latter running 1, 2, 3, 1 and so on. No
    // field is named on the command line, so the host must recognise events from these two, which
    // the printed line confirms. The predicted numbers are not compared.
    features.push_back(
        Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(s.x0, s.y0, s.x0 + 10, s.y0 + 10) + "]}",
                "\"count\":" + Number(s.count) + ",\"time\":" + Number(1.0 + k % 3)));
    ++k;
  }
  WriteCollection(folder.File("events.geojson"), features);
  const qe_test::CommandResult run = RunHost({"--polygons", folder.File("events.geojson"), "--overdispersion", "0.5",
                                              "--cells", "5", "--output", folder.File("e.csv")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("events of 'count' over 'time'"), std::string::npos) << run.output;
}

TEST(ExampleHostAreal, RefusesBadOptionsInputsAndPolygons) {
  qe_test::ScratchFolder folder("host-areal-refusals");
  const std::string squares = folder.File("squares.geojson");
  WriteSquares(squares);
  const std::string mixed = folder.File("mixed.geojson");
  // The point is the second feature; the message calls it feature 1 because it counts from zero.
  WriteCollection(mixed, {Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(0, 0, 10, 10) + "]}", "\"value\":1"),
                          Feature("{\"type\":\"Point\",\"coordinates\":[3,4]}", "\"value\":2")});
  const std::string twins = folder.File("twins.geojson");
  // The first two squares coincide, with different values. The file reads well, and the refusal
  // comes only when the areal data are built.
  WriteCollection(twins,
                  {Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(0, 0, 10, 10) + "]}", "\"value\":1"),
                   Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(0, 0, 10, 10) + "]}", "\"value\":2"),
                   Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(10, 0, 20, 10) + "]}", "\"value\":3")});
  const std::string degrees = folder.File("degrees.geojson");
  // Written directly because WriteCollection always names a projected system. The temporary stream
  // is destroyed at the end of the statement, so the file is complete before the host opens it.
  std::ofstream(degrees) << "{\"type\":\"FeatureCollection\",\"features\":[" +
                                Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(0, 0, 1, 1) + "]}",
                                        "\"value\":1") +
                                "]}\n";
  const std::string countsOnly = folder.File("counts.geojson");
  // A count with neither a time nor a population to divide it by.
  WriteCollection(countsOnly,
                  {Feature("{\"type\":\"Polygon\",\"coordinates\":[" + Ring(0, 0, 10, 10) + "]}", "\"count\":4")});
  const std::string variogram = "spherical:0:2:25";
  struct Case {
    std::vector<std::string> arguments;
    // 2 for a refused command line, 3 for refused input, the coinciding polygons included.
    int exitCode;
    const char* message;
  };
  // Apart from the one thing under test, the arguments are meant to be acceptable, so the message
  // can be traced to a single cause. The points files named here and none.geojson are never
  // written: the former must be refused from the options alone, the latter for being absent.
  const Case cases[] = {
      {{"--model", "areal", "--variogram", variogram}, 2, "--model areal needs --polygons FILE"},
      {{"--model", "areal", "--polygons", squares}, 2, "--model areal needs --variogram"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--areal-cell", "0"},
       2,
       "--areal-cell must be a positive number, not '0'"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--overdispersion", "-1"},
       2,
       "--overdispersion must be a number of 0 or more"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--value", "value", "--overdispersion",
        "1"},
       2,
       "--overdispersion is for counts"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--population", "population", "--time",
        "population"},
       2,
       "give --population (rates) or --time (events), not both"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--value", "value", "--count", "count"},
       2,
       "give --value or the fields of counts"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "points.csv"},
       2,
       "--model areal reads --polygons FILE, not a points file"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--sectors", "4"},
       2,
       "--sectors is not for --model areal"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--kernel", "2"},
       2,
       "an option of lpi, gwr or rbf is not for --model areal"},
      {{"--model", "kriging", "--variogram", variogram, "--polygons", squares, "p.csv"}, 2, "are for --model areal"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--targets"},
       2,
       "--targets needs a value"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--value", "rainfall"},
       3,
       "has no numeric field 'rainfall'"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--count", "count", "--time", "hours"},
       3,
       "has no numeric field 'hours'"},
      {{"--model", "areal", "--polygons", squares, "--variogram", variogram, "--id", "code", "--targets", squares},
       3,
       "has no numeric field 'code' (--id)"},
      {{"--model", "areal", "--polygons", mixed, "--variogram", variogram}, 3, "feature 1 is a Point, not a polygon"},
      {{"--model", "areal", "--polygons", countsOnly, "--variogram", variogram},
       3,
       "has no numeric field 'time' (nor 'population'"},
      {{"--model", "areal", "--polygons", degrees, "--variogram", variogram}, 3, "is in longitude and latitude"},
      {{"--model", "areal", "--polygons", folder.File("none.geojson"), "--variogram", variogram}, 3, "none.geojson"},
      {{"--model", "areal", "--polygons", twins, "--variogram", variogram, "--areal-cell", "1"},
       3,
       "the areal data failed (code"},
  };
  for (const Case& c : cases) {
    // The output option goes in front, not behind: one case ends in a bare --targets, which must
    // stay last to lack its value.
    std::vector<std::string> arguments = {"--output", folder.File("out.csv")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, arguments);
    EXPECT_EQ(run.exit_code, c.exitCode) << c.message << "\n" << run.output;
    // Searches for a fragment, since the full text may hold paths that change with the scratch
    // folder.
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.message << "\n" << run.output;
  }
}

// Shoelace area of a closed ring.
double RingArea(const host::Path& ring) {
  double twice = 0.0;
  // Writing the bound as k + 1 < size keeps an empty ring from wrapping the unsigned size; its
  // area is 0. The result is signed, positive for counter-clockwise: a square of side 10 from the
  // origin gives 0 + 100 + 100 + 0, halved to 100.
  for (size_t k = 0; k + 1 < ring.size(); ++k) twice += ring[k].x * ring[k + 1].y - ring[k + 1].x * ring[k].y;
  return 0.5 * twice;
}

TEST(ExampleHostAreal, GeneratedPolygonsTileTheSquareAreReproducibleAndRun) {
  qe_test::ScratchFolder folder("host-areal-generate");
  const std::string a = folder.File("a.geojson"), b = folder.File("b.geojson"), c = folder.File("c.geojson");
  // The first two runs differ only in the file name and must give identical bytes; the third shows
  // that --seed has an effect.
  ASSERT_EQ(qe_test::RunCommand(kHost, {"--generate", a, "36", "--areal"}).exit_code, 0);
  ASSERT_EQ(qe_test::RunCommand(kHost, {"--generate", b, "36", "--areal"}).exit_code, 0);
  ASSERT_EQ(qe_test::RunCommand(kHost, {"--generate", c, "36", "--areal", "--seed", "5"}).exit_code, 0);
  EXPECT_EQ(qe_test::ReadWholeFile(a), qe_test::ReadWholeFile(b));
  EXPECT_NE(qe_test::ReadWholeFile(a), qe_test::ReadWholeFile(c));

  // Counter-clockwise quadrilaterals whose areas add up to the square's, with
  // ids 1..N and plausible fields.
  host::PolygonLayer layer;
  std::string error;
  ASSERT_TRUE(host::ReadPolygonLayer(a, "", layer, error, false)) << error;
  ASSERT_EQ(layer.features.size(), 36u);
  EXPECT_FALSE(layer.crs.geographic);
  const std::vector<std::string> fields = {"id", "value", "population", "count", "time"};
  // The order matters as well as the names, because the attributes below are picked by position: 0
  // is the id, 2 the population, 3 the count, 4 the time. ASSERT stops the test before a wrong
  // index is used.
  ASSERT_EQ(layer.fields, fields);
  double area = 0.0;
  for (size_t k = 0; k < layer.features.size(); ++k) {
    const host::PolygonFeature& f = layer.features[k];
    ASSERT_EQ(f.parts.size(), 1u);
    // Four corners and the repeated first one.
    EXPECT_EQ(f.parts[0].outer.size(), 5u);
    EXPECT_TRUE(f.parts[0].holes.empty());
    const double part = RingArea(f.parts[0].outer);
    // Checked for each polygon because the sum alone could hide a clockwise one, whose negative
    // area might be offset by others.
    EXPECT_GT(part, 0.0) << k;
    area += part;
    EXPECT_EQ(f.attributes[0], static_cast<double>(k + 1));
    EXPECT_GE(f.attributes[2], 500.0);
    EXPECT_LE(f.attributes[2], 50000.0);
    EXPECT_GE(f.attributes[3], 0.0);
    EXPECT_GE(f.attributes[4], 1.0);
    EXPECT_LE(f.attributes[4], 5.0);
  }
  // The area of a square of side 1000. The tolerance is 1e-12 of the total and leaves room for
  // rounding only.
  EXPECT_NEAR(area, 1e6, 1e-6);

  // Values, rates and events of the set all run through --model areal.
  const std::vector<std::string> base = {"--model", "areal", "--polygons", a, "--variogram", "spherical:0:2:400",
                                         "--neighbours", "8", "--areal-cell", "25", "--cells", "5", "--output",
                                         folder.File("grid.csv")};
  const std::vector<std::vector<std::string>> kinds = {
      {"--value", "value"}, {"--count", "count", "--population", "population"}, {"--count", "count", "--time", "time"}};
  // Each kind overwrites the same grid.csv; only the exit code is checked.
  for (const std::vector<std::string>& kind : kinds) {
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), kind.begin(), kind.end());
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, arguments);
    EXPECT_EQ(run.exit_code, 0) << kind[0] << " " << kind[1] << "\n" << run.output;
  }

  // These come last because two of them name the generated file again, and by now nothing more is
  // read from it. 1000001 is the first count past the limit.
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } refusals[] = {
      {{"--generate", a, "10", "--areal", "--sphere"}, "--sphere is not for --generate --areal"},
      {{"--areal", "points.csv"}, "--areal is for --generate FILE N"},
      {{"--generate", a, "1000001", "--areal"}, "the polygon count of --generate --areal must lie in 1 to 1000000"},
  };
  for (const auto& r : refusals) {
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, r.arguments);
    EXPECT_EQ(run.exit_code, 2) << r.message << "\n" << run.output;
    EXPECT_NE(run.output.find(r.message), std::string::npos) << r.message << "\n" << run.output;
  }
}

}  // namespace
