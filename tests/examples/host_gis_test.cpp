// The example host on GIS data: the same points from CSV, GeoPackage and
// GeoJSON give the same numbers and grid, a geographic layer takes the
// sphere path, the raster grids read back through GDAL match the CSV grid,
// and the readers' refusals end the run with exit code 3 and their message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "examples/gdal_test_files.h"
#include "grid_raster.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

using qe_test::TestLayer;

// Checks the host by comparing its runs with one another instead of with stored numbers.
// RandomPoints makes the measurements, which go to disk as CSV through WriteCsv or as a GDAL
// vector layer through PointLayer. In the tests that compare formats, a run that reads or writes
// CSV is the reference: Summary cuts the comparable part out of the printed text, and
// ExpectRasterMatchesCsv holds a raster against the nodes of ReadCsvGrid. The comparisons are
// exact, so both runs of a pair need the same points, options and digits.
constexpr int kPoint = 1, kLineString = 2, kReal = 2, kText = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

qe_test::CommandResult Host(const std::vector<std::string>& arguments) { return qe_test::RunCommand(kHost, arguments); }

// 17 significant digits bring a double back unchanged, for example 0.1 as 0.10000000000000001. CSV
// and vector layers are both filled with this text, so a source with fewer digits would break the
// exact comparisons.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

struct Measured {
  double x, y, value;
};

// Takes three draws per point in a fixed order, u, v and then the noise, so one more draw would
// change the points that follow. Planar points fill a box of 500 x 300 far from the origin;
// geographic ones span longitudes -20 to 20 and latitudes -40 to 30. Values lie between 40 and 61:
// 50, a smooth wave of at most 10 either way and noise from 0 to 1.
std::vector<Measured> RandomPoints(size_t n, bool geographic, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Measured> out(n);
  for (Measured& p : out) {
    const double u = unit(rng), v = unit(rng);
    p.x = geographic ? -20.0 + 40.0 * u : 400000.0 + 500.0 * u;
    p.y = geographic ? -40.0 + 70.0 * v : 5000000.0 + 300.0 * v;
    p.value = 50.0 + 10.0 * std::sin(5.0 * u) * std::cos(3.0 * v) + unit(rng);
  }
  return out;
}

// The caller's header must name the coordinates to suit the run: x and y for planar points,
// longitude and latitude for those given with --sphere.
void WriteCsv(const std::string& path, const std::vector<Measured>& points, const char* header) {
  std::ofstream out(path, std::ios::binary);
  out << header << "\n";
  for (const Measured& p : points) out << Number(p.x) << "," << Number(p.y) << "," << Number(p.value) << "\n";
}

// The attribute texts of a feature follow the order of the field list, site before level. The
// layer name and both field names reappear in the options and expected messages of the tests, so
// they cannot be changed here alone. Coordinates are written x first, which means longitude first
// for EPSG 4326.
TestLayer PointLayer(const std::vector<Measured>& points, int epsg) {
  TestLayer layer{"wells", kPoint, epsg, {{"site", kText}, {"level", kReal}}, {}};
  for (const Measured& p : points) {
    layer.features.push_back({"POINT (" + Number(p.x) + " " + Number(p.y) + ")", {"w", Number(p.value)}});
  }
  return layer;
}

// The printed lines from the cross-validation summary on (the model's line
// and the grid's line name the input and output, which differ).
std::string Summary(const std::string& output) {
  // With the caption at 300 and the grid's line at 900, the result is the 600 characters from 300
  // on. Without a grid line it runs to the end of the output, and without the caption it is empty.
  const size_t at = output.find("Cross-validation");
  const size_t end = output.find("Predicted grid");
  return at == std::string::npos ? "" : output.substr(at, end == std::string::npos ? end : end - at);
}

struct CsvNode {
  double x, y, value, standardError;
};

// Nodes keep the order of the file, which ExpectRasterMatchesCsv takes to be row by row from the
// bottom left with x running fastest. An empty or absent field becomes NaN, so a grid without
// standard errors can be read as well.
std::vector<CsvNode> ReadCsvGrid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<CsvNode> nodes;
  std::getline(in, line);
  const auto number = [](const std::string& text) { return text.empty() ? kNaN : std::strtod(text.c_str(), nullptr); };
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string x, y, v, se;
    std::getline(fields, x, ',');
    std::getline(fields, y, ',');
    std::getline(fields, v, ',');
    std::getline(fields, se, ',');
    nodes.push_back({number(x), number(y), number(v), number(se)});
  }
  return nodes;
}

// The first list is taken by value, so a shared list of options can be extended for several runs
// without growing. The additions go to the end, after the options already there.
std::vector<std::string> With(std::vector<std::string> arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST(ExampleHostGis, CsvGeoPackageAndGeoJsonPointsGiveTheSameNumbersAndGrid) {
  qe_test::ScratchFolder folder("host-gis-formats");
  const std::vector<Measured> points = RandomPoints(120, false, 17);
  WriteCsv(folder.File("points.csv"), points, "x,y,value");
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("points.gpkg"), {PointLayer(points, 32633)}));
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", folder.File("points.geojson"), {PointLayer(points, 32633)}));
  const std::vector<std::string> models[] = {{"--power", "2.5"},
                                             {"--model", "kriging", "--variogram", "spherical:0.5:12:150"}};
  for (const std::vector<std::string>& model : models) {
    const std::vector<std::string> common =
        With(model, {"--neighbours", "9", "--cells", "17", "--threads", "3", "--quiet"});
    const qe_test::CommandResult csv =
        Host(With(common, {folder.File("points.csv"), "--output", folder.File("grid-csv.csv")}));
    ASSERT_EQ(csv.exit_code, 0) << csv.output;
    // The output path has to stay the last entry of each list, because the loop below finds the
    // grid to compare through source.back().
    const std::vector<std::vector<std::string>> others = {
        {folder.File("points.gpkg"), "--value", "level", "--output", folder.File("grid-gpkg.csv")},
        {folder.File("points.geojson"), "--value", "level", "--layer", "wells", "--output",
         folder.File("grid-geojson.csv")},
        // The same CSV read through OGR, as any CSV with x and y columns is.
        {folder.File("points.csv"), "--value", "value", "--output", folder.File("grid-ogr.csv")},
    };
    for (const std::vector<std::string>& source : others) {
      const qe_test::CommandResult run = Host(With(common, source));
      ASSERT_EQ(run.exit_code, 0) << source[0] << "\n" << run.output;
      EXPECT_EQ(Summary(run.output), Summary(csv.output)) << source[0];
      EXPECT_EQ(qe_test::ReadWholeFile(source.back()), qe_test::ReadWholeFile(folder.File("grid-csv.csv")))
          << source[0];
    }
  }
}

// The raster's cell of each CSV node: the same value (no-data where the CSV
// has none), the grid's first node at the centre of the bottom-left cell.
void ExpectRasterMatchesCsv(const qe_test::ReadBackRaster& raster, size_t band, const std::vector<CsvNode>& nodes,
                            bool standardErrors, const std::string& what) {
  // A failed ASSERT leaves this function but not the test that called it. The three checks come
  // first because the indexing below relies on them: the band has to exist, and the raster needs
  // one cell per CSV node.
  ASSERT_TRUE(raster.opened) << what;
  ASSERT_GT(raster.bands.size(), band) << what;
  ASSERT_EQ(static_cast<size_t>(raster.columns) * static_cast<size_t>(raster.rows), nodes.size()) << what;
  // In GDAL's geotransform, entries 0 and 3 are the outer corner at the top left, 1 is the cell
  // width, 5 the row step and 2 and 4 the rotation. A north-up raster with square cells has no
  // rotation and a row step of minus the width.
  const double cell = raster.geoTransform[1];
  EXPECT_EQ(raster.geoTransform[2], 0.0) << what;
  EXPECT_EQ(raster.geoTransform[4], 0.0) << what;
  EXPECT_EQ(raster.geoTransform[5], -cell) << what;
  // Nodes are cell centres while the transform gives an edge, hence the half cell: a first node at
  // x = 400000 with cells of 12.5 puts the left edge at 399993.75. The last node lies in the top
  // row, so it yields the upper edge in the same way.
  EXPECT_EQ(raster.geoTransform[0], nodes.front().x - cell / 2) << what;
  EXPECT_EQ(raster.geoTransform[3], nodes.back().y + cell / 2) << what;
  // Needs at least two columns, since the second node would otherwise belong to the next row. The
  // tolerance allows for the rounding of coordinates as large as 400000 before they are
  // subtracted.
  EXPECT_NEAR(nodes[1].x - nodes[0].x, cell, 1e-9 * cell) << what;
  EXPECT_TRUE(raster.noData[band].first) << what;
  EXPECT_EQ(raster.noData[band].second, host::kGridNoData) << what;
  const size_t columns = static_cast<size_t>(raster.columns), rows = static_cast<size_t>(raster.rows);
  for (size_t j = 0; j < rows; ++j) {
    for (size_t i = 0; i < columns; ++i) {
      const CsvNode& node = nodes[j * columns + i];
      const double want = standardErrors ? node.standardError : node.value;
      // The raster starts with its top row and the CSV with its bottom row, so rows are mirrored.
      // With 4 columns and 3 rows, node i = 1, j = 0 is CSV entry 1 and raster cell 2 * 4 + 1 = 9.
      const double got = raster.bands[band][(rows - 1 - j) * columns + i];
      // NaN equals nothing, itself included, so a node without a prediction is tested against the
      // no-data value instead.
      if (std::isnan(want)) {
        EXPECT_EQ(got, host::kGridNoData) << what << " node " << i << "," << j;
      } else {
        // Exact on purpose: a band of lower precision or an ASCII grid with shortened numbers
        // would show up here.
        EXPECT_EQ(got, want) << what << " node " << i << "," << j;
      }
    }
  }
}

TEST(ExampleHostGis, GeographicLayerTakesTheSpherePath) {
  qe_test::ScratchFolder folder("host-gis-sphere");
  const std::vector<Measured> points = RandomPoints(150, true, 23);
  WriteCsv(folder.File("points.csv"), points, "longitude,latitude,value");
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", folder.File("points.geojson"), {PointLayer(points, 4326)}));
  const std::vector<std::string> common = {"--neighbours", "8", "--cells", "15", "--quiet"};
  const qe_test::CommandResult sphere =
      Host(With(common, {"--sphere", folder.File("points.csv"), "--output", folder.File("sphere.csv")}));
  ASSERT_EQ(sphere.exit_code, 0) << sphere.output;
  // There is no --sphere here; the layer's coordinate system has to bring about the same run as
  // the option does for the CSV.
  const qe_test::CommandResult layer =
      Host(With(common, {folder.File("points.geojson"), "--value", "level", "--output", folder.File("layer.csv")}));
  ASSERT_EQ(layer.exit_code, 0) << layer.output;
  EXPECT_NE(layer.output.find("points on WGS 84"), std::string::npos) << layer.output;
  EXPECT_EQ(Summary(layer.output), Summary(sphere.output));
  EXPECT_EQ(qe_test::ReadWholeFile(folder.File("layer.csv")), qe_test::ReadWholeFile(folder.File("sphere.csv")));
  // Points in longitude and latitude from CSV are on WGS 84, and so is their raster.
  const qe_test::CommandResult tif =
      Host(With(common, {"--sphere", folder.File("points.csv"), "--output", folder.File("sphere.tif")}));
  ASSERT_EQ(tif.exit_code, 0) << tif.output;
  const qe_test::ReadBackRaster raster = qe_test::ReadRasterBack(folder.File("sphere.tif"));
  // The same system can be written as WKT in more than one way, so the two are compared as systems
  // and not as texts.
  EXPECT_TRUE(qe_test::SameCrs(raster.crsWkt, qe_test::EpsgWkt(4326))) << raster.crsWkt;
  ExpectRasterMatchesCsv(raster, 0, ReadCsvGrid(folder.File("sphere.csv")), false, "sphere tif");
}

TEST(ExampleHostGis, RasterGridsMatchTheCsvGrid) {
  qe_test::ScratchFolder folder("host-gis-rasters");
  // Two clusters and a radius: nodes between them have no prediction.
  std::vector<Measured> points = RandomPoints(160, false, 29);
  for (size_t i = 0; i < points.size(); ++i) {
    // Squeezes x into a strip 100 wide and moves the points with an odd index 400 to the right,
    // which leaves a gap from 400100 to 400400. With a radius of 40, nodes between about 400140
    // and 400360 reach no point. For example, x = 400250 becomes 400050 for an even index and
    // 400450 for an odd one.
    points[i].x = 400000.0 + (points[i].x - 400000.0) / 5.0 + (i % 2 == 0 ? 0.0 : 400.0);
  }
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("points.gpkg"), {PointLayer(points, 32633)}));
  const std::string crs = qe_test::EpsgWkt(32633);
  const std::vector<std::string> kriging = {folder.File("points.gpkg"),
                                            "--value",
                                            "level",
                                            "--model",
                                            "kriging",
                                            "--variogram",
                                            "spherical:0.5:12:150",
                                            "--neighbours",
                                            "6",
                                            "--radius",
                                            "40",
                                            "--cell-size",
                                            "12.5",
                                            "--quiet"};
  const qe_test::CommandResult csv = Host(With(kriging, {"--output", folder.File("grid.csv")}));
  ASSERT_EQ(csv.exit_code, 0) << csv.output;
  // Without such nodes the no-data branch of ExpectRasterMatchesCsv would go untested, so the test
  // stops here if the gap has closed.
  ASSERT_NE(csv.output.find("nodes without a value"), std::string::npos) << csv.output;
  const std::vector<CsvNode> nodes = ReadCsvGrid(folder.File("grid.csv"));

  const qe_test::CommandResult tif = Host(With(kriging, {"--output", folder.File("grid.tif")}));
  ASSERT_EQ(tif.exit_code, 0) << tif.output;
  EXPECT_EQ(Summary(tif.output), Summary(csv.output));
  const qe_test::ReadBackRaster geotiff = qe_test::ReadRasterBack(folder.File("grid.tif"));
  EXPECT_EQ(geotiff.driver, "GTiff");
  // Kriging gives two bands, the values first and the standard errors second; the band numbers
  // passed below rely on that order.
  EXPECT_EQ(geotiff.bands.size(), 2u);
  ExpectRasterMatchesCsv(geotiff, 0, nodes, false, "tif values");
  ExpectRasterMatchesCsv(geotiff, 1, nodes, true, "tif standard errors");
  EXPECT_TRUE(qe_test::SameCrs(geotiff.crsWkt, crs)) << geotiff.crsWkt;

  const qe_test::CommandResult asc = Host(With(kriging, {"--output", folder.File("grid.asc")}));
  ASSERT_EQ(asc.exit_code, 0) << asc.output;
  // An ASCII grid holds a single band, so the standard errors go to a second file whose name has
  // _se before the extension.
  EXPECT_NE(asc.output.find("standard errors in " + folder.File("grid_se.asc")), std::string::npos) << asc.output;
  const qe_test::ReadBackRaster values = qe_test::ReadRasterBack(folder.File("grid.asc"));
  const qe_test::ReadBackRaster errors = qe_test::ReadRasterBack(folder.File("grid_se.asc"));
  EXPECT_EQ(values.driver, "AAIGrid");
  ExpectRasterMatchesCsv(values, 0, nodes, false, "asc values");
  ExpectRasterMatchesCsv(errors, 0, nodes, true, "asc standard errors");
  EXPECT_TRUE(qe_test::SameCrs(values.crsWkt, crs)) << values.crsWkt;

  // Inverse distance weighting has no standard errors: one band.
  const qe_test::CommandResult idw = Host({folder.File("points.gpkg"), "--value", "level", "--neighbours", "6",
                                           "--cell-size", "12.5", "--quiet", "--output", folder.File("idw.tif")});
  ASSERT_EQ(idw.exit_code, 0) << idw.output;
  EXPECT_EQ(qe_test::ReadRasterBack(folder.File("idw.tif")).bands.size(), 1u);
}

TEST(ExampleHostGis, ReaderRefusalsEndTheRunWithCode3) {
  qe_test::ScratchFolder folder("host-gis-refusals");
  const std::vector<Measured> points = RandomPoints(30, false, 3);
  const std::string path = folder.File("data.gpkg");
  TestLayer lines{"roads", kLineString, 32633, {{"level", kReal}}, {{"LINESTRING (0 0, 10 10)", {"1"}}}};
  TestLayer empty{"none", kPoint, 32633, {{"level", kReal}}, {}};
  // The order of the layers matters: the case without options expects them listed as wells, roads,
  // none.
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", path, {PointLayer(points, 32633), lines, empty}));
  const std::string geographic = folder.File("geographic.geojson");
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", geographic, {PointLayer(RandomPoints(30, true, 4), 4326)}));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  };
  // Code 3 is for a layer or field that cannot be used. Options that do not suit a geographic
  // layer end with 2, although it takes the layer's coordinate system to tell, and a grid that
  // cannot be written ends with 4. That last case points into a folder 'no' which the test does
  // not create.
  const Case cases[] = {
      {"missing field",
       {path, "--layer", "wells", "--value", "depth"},
       3,
       path + ", layer 'wells' has no field 'depth' (its fields: 'site', 'level')"},
      {"lines where points are needed",
       {path, "--layer", "roads", "--value", "level"},
       3,
       path + ", layer 'roads', feature 1 is a LineString, not a point"},
      {"empty layer", {path, "--layer", "none", "--value", "level"}, 3, path + ", layer 'none' holds no points"},
      {"several layers", {path, "--value", "level"}, 3, "choose one with --layer NAME"},
      {"no value field", {path, "--layer", "wells"}, 3, "give the field of the measured values with --value FIELD"},
      {"a GeoPackage without options", {path}, 3, "holds 3 layers ('wells', 'roads', 'none')"},
      {"sphere on a projected layer",
       {path, "--layer", "wells", "--value", "level", "--sphere"},
       3,
       "--sphere needs longitude and latitude"},
      {"kriging on a geographic layer",
       {geographic, "--value", "level", "--model", "kriging", "--variogram", "spherical:1:20:100"},
       2,
       "--model kriging is for planar points only"},
      {"sectors on a geographic layer",
       {geographic, "--value", "level", "--sectors", "4"},
       2,
       "--sectors is for planar points only"},
      {"unwritable raster grid",
       {path, "--layer", "wells", "--value", "level", "--output", folder.File("no/grid.tif")},
       4,
       "cannot write the grid file " + folder.File("no/grid.tif")},
  };
  for (const Case& c : cases) {
    const qe_test::CommandResult run =
        Host(With({"--quiet", "--neighbours", "4", "--output", folder.File("grid.csv")}, c.arguments));
    EXPECT_EQ(run.exit_code, c.exitCode) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
}

}  // namespace
