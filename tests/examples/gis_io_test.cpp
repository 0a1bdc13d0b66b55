// The example host's GIS readers and writers on files written through GDAL
// as GIS tools write them: the points, lines, polygons and rasters they
// return, their refusals (each naming the file, layer, feature or band), and
// the grid rasters read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "examples/gdal_test_files.h"
#include "feature_layers.h"
#include "grid_raster.h"
#include "point_layer.h"
#include "raster_input.h"
#include "support/scratch_folder.h"

namespace {

using qe_test::TestFeature;
using qe_test::TestField;
using qe_test::TestLayer;

// OGR's codes, spelt out so that the test's helpers need no GDAL header.
constexpr int kAnyGeometry = 0, kPoint = 1, kLineString = 2, kPolygon = 3, kMultiPolygon = 6;
constexpr int kInteger = 0, kReal = 2, kText = 4;

// Seventeen significant digits bring back the same double when read, which the exact comparisons
// of the tests need. The longest result, such as "-1.2345678901234567e-308", has 24 characters and
// fits the buffer.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

struct Measured {
  double x, y, value;
};

// The seed fixes the points, so a test can ask for the same set again. Geographic points span
// longitudes -20 to 20 and latitudes -40 to 30; the others lie in a block of 1000 by 800 at
// coordinates the size of UTM metres. Values run from 50 to 60.
std::vector<Measured> RandomPoints(size_t n, bool geographic, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Measured> out(n);
  for (Measured& p : out) {
    p.x = geographic ? -20.0 + 40.0 * unit(rng) : 500000.0 + 1000.0 * unit(rng);
    p.y = geographic ? -40.0 + 70.0 * unit(rng) : 4000000.0 + 800.0 * unit(rng);
    p.value = 50.0 + 10.0 * unit(rng);
  }
  return out;
}

// Feature i carries points[i], with the fields site and level in that order. Other tests rely on
// it when they change fields[1] or values[1] to reach the level.
TestLayer PointLayerOf(const std::vector<Measured>& points, const std::string& name, int epsg) {
  TestLayer layer{name, kPoint, epsg, {{"site", kText}, {"level", kReal}}, {}};
  for (size_t i = 0; i < points.size(); ++i) {
    std::string site = "s";
    site += std::to_string(i);
    layer.features.push_back(
        {"POINT (" + Number(points[i].x) + " " + Number(points[i].y) + ")", {site, Number(points[i].value)}});
  }
  return layer;
}

// Compares with exact equality and in order, so a reader that rounds or reorders fails. The size
// check comes first because the loop indexes both lists; its ASSERT leaves this helper alone, not
// the calling test.
void ExpectSamePoints(const host::PointLayer& read, const std::vector<Measured>& points, const std::string& what) {
  ASSERT_EQ(read.points.size(), points.size()) << what;
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(read.points[i].x, points[i].x) << what << " point " << i;
    EXPECT_EQ(read.points[i].y, points[i].y) << what << " point " << i;
    EXPECT_EQ(read.points[i].value, points[i].value) << what << " point " << i;
  }
}

// One set of 60 points goes out as GeoPackage, GeoJSON and two shapes of CSV, and each has to come
// back identical. Coordinates around 500000 and 4000000 with 17 digits would show a rounding on
// the way.
TEST(GisPointLayer, EveryFormatGivesTheSamePointsBitForBit) {
  qe_test::ScratchFolder folder("gis-points");
  const std::vector<Measured> points = RandomPoints(60, false, 5);
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("p.gpkg"), {PointLayerOf(points, "wells", 32633)}));
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", folder.File("p.geojson"), {PointLayerOf(points, "wells", 32633)}));
  // CSV as a spreadsheet writes it: a WKT column, or x and y columns.
  std::ofstream wkt(folder.File("wkt.csv")), xy(folder.File("xy.csv"));
  wkt << "WKT,site,level\n";
  // No option names the coordinate columns, so the reader has to find them by the headers Easting
  // and Northing, with another column before them.
  xy << "site,Easting,Northing,level\n";
  for (size_t i = 0; i < points.size(); ++i) {
    wkt << "\"POINT (" << Number(points[i].x) << " " << Number(points[i].y) << ")\",s" << i << ","
        << Number(points[i].value) << "\n";
    xy << "s" << i << "," << Number(points[i].x) << "," << Number(points[i].y) << "," << Number(points[i].value)
       << "\n";
  }
  // Closing flushes the streams; the reader below opens the files while these objects still exist.
  wkt.close();
  xy.close();

  for (const char* name : {"p.gpkg", "p.geojson", "wkt.csv", "xy.csv"}) {
    host::PointLayer read;
    std::string error;
    ASSERT_TRUE(host::ReadPointLayer(folder.File(name), "", "level", read, error)) << name << ": " << error;
    ExpectSamePoints(read, points, name);
    EXPECT_FALSE(read.crs.geographic) << name;
  }
  // A GeoPackage layer written without a coordinate system has none.
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("none.gpkg"), {PointLayerOf(points, "wells", 0)}));
  host::PointLayer none;
  std::string noneError;
  ASSERT_TRUE(host::ReadPointLayer(folder.File("none.gpkg"), "", "level", none, noneError)) << noneError;
  // The known flag tells a missing system from a projected one, since geographic is false in both
  // cases.
  EXPECT_FALSE(none.crs.known);
  EXPECT_FALSE(none.crs.geographic);
  host::PointLayer gpkg;
  std::string error;
  ASSERT_TRUE(host::ReadPointLayer(folder.File("p.gpkg"), "wells", "level", gpkg, error)) << error;
  EXPECT_TRUE(gpkg.crs.known);
  EXPECT_TRUE(qe_test::SameCrs(gpkg.crs.wkt, qe_test::EpsgWkt(32633))) << gpkg.crs.wkt;
}

// A reader that swapped the axes would put the latitude in x, and the exact comparison with the
// written points would fail.
TEST(GisPointLayer, GeographicLayersGiveLongitudeFirstInDegrees) {
  qe_test::ScratchFolder folder("gis-geographic");
  const std::vector<Measured> points = RandomPoints(20, true, 9);
  // EPSG:4326 lists latitude first; the files store longitude first, and
  // the reader must follow the file, not the definition's axis order.
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("g.gpkg"), {PointLayerOf(points, "g", 4326)}));
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", folder.File("g.geojson"), {PointLayerOf(points, "g", 4326)}));
  for (const char* name : {"g.gpkg", "g.geojson"}) {
    host::PointLayer read;
    std::string error;
    ASSERT_TRUE(host::ReadPointLayer(folder.File(name), "", "level", read, error)) << error;
    EXPECT_TRUE(read.crs.geographic) << name;
    ExpectSamePoints(read, points, name);
  }
}

// Each bad layer departs from a readable one in one respect. GeoPackage numbers features from 1,
// so features[3] is feature 4 in the expected text.
TEST(GisPointLayer, RefusesWhatItCannotUseNamingFileLayerAndFeature) {
  qe_test::ScratchFolder folder("gis-point-refusals");
  const std::vector<Measured> points = RandomPoints(5, false, 2);
  const std::string several = folder.File("several.gpkg");
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", several,
                                       {PointLayerOf(points, "wells", 0), PointLayerOf(points, "springs", 0)}));
  const std::string one = folder.File("one.gpkg");
  TestLayer wells = PointLayerOf(points, "wells", 0);
  wells.features[3].values = {"x", ""};  // feature 4 without a level
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", one, {wells}));
  TestLayer texts = PointLayerOf(points, "texts", 0);
  // Turning level into a text field lets a value through that is not a number; the other features
  // keep numeric text, so the refusal has to point at feature 3.
  texts.fields[1].type = kText;
  texts.features[2].values[1] = "12 mg";
  TestLayer geographic = PointLayerOf(RandomPoints(5, true, 2), "geo", 4326);
  // The pole check is for degrees: projected layers here hold y values around 4000000.
  geographic.features[1].wkt = "POINT (10 95)";
  TestLayer farEast = PointLayerOf(RandomPoints(5, true, 2), "east", 4326);
  farEast.features[2].wkt = "POINT (365.5 10)";
  TestLayer empty{"empty", kPoint, 0, {{"level", kReal}}, {}};
  TestLayer lines{"roads", kLineString, 0, {{"level", kReal}}, {{"LINESTRING (0 0, 1 1)", {"3"}}}};
  // The second feature has an empty WKT, which WriteVectorFile stores without a geometry; the
  // first one is good, so reading has to get as far as feature 2.
  TestLayer bare{"bare", kPoint, 0, {{"level", kReal}}, {{"POINT (1 2)", {"1"}}, {"", {"2"}}}};
  // "inf" converts to a double, so this reaches the check for finite values and not the one for
  // text that is no number.
  TestLayer notFinite{"inf", kPoint, 0, {{"level", kText}}, {{"POINT (1 2)", {"inf"}}}};
  // Field type 9 is OGR's date. The reader refuses the field as a whole, so the expected message
  // names no feature.
  TestLayer dates{"dates", kPoint, 0, {{"when", 9}}, {{"POINT (1 2)", {"2024-01-02"}}}};
  const std::string mixed = folder.File("mixed.gpkg");
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", mixed, {texts, geographic, farEast, empty, lines, bare, notFinite, dates}));

  struct Case {
    std::string path, layer, field;
    std::string message;
  };
  const Case cases[] = {
      {folder.File("absent.gpkg"), "", "level", "cannot open " + folder.File("absent.gpkg") + " as a vector source"},
      {several, "", "level", several + " holds 2 layers ('wells', 'springs'); choose one with --layer NAME"},
      {several, "lakes", "level", several + " has no layer 'lakes' (its layers: 'wells', 'springs')"},
      {one, "", "", one + ", layer 'wells': give the field of the measured values with --value FIELD"},
      {one, "", "depth", one + ", layer 'wells' has no field 'depth' (its fields: 'site', 'level')"},
      {one, "", "level", one + ", layer 'wells', feature 4 has no value in the field 'level'"},
      {mixed, "texts", "level", mixed + ", layer 'texts', feature 3: the value '12 mg' of the field 'level'"},
      {mixed, "geo", "level", mixed + ", layer 'geo', feature 2: the latitude 95 lies beyond a pole"},
      {mixed, "east", "level", mixed + ", layer 'east', feature 3: the longitude 365.5 lies outside -360 to 360"},
      {mixed, "empty", "level", mixed + ", layer 'empty' holds no points"},
      {mixed, "roads", "level", mixed + ", layer 'roads', feature 1 is a LineString, not a point"},
      {mixed, "bare", "level", mixed + ", layer 'bare', feature 2 has no geometry"},
      {mixed, "inf", "level", mixed + ", layer 'inf', feature 1: the value of the field 'level' is not a finite"},
      {mixed, "dates", "when", mixed + ", layer 'dates': the field 'when' holds Date values, not numbers"},
  };
  for (const Case& c : cases) {
    host::PointLayer read;
    std::string error;
    EXPECT_FALSE(host::ReadPointLayer(c.path, c.layer, c.field, read, error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << "wanted: " << c.message << "\ngot:    " << error;
  }
  // A text field of numbers is read as numbers.
  host::PointLayer read;
  std::string error;
  // Changes the layer after mixed.gpkg was written, so that file keeps "12 mg" while the new one
  // holds a number with blanks around it, which the reader has to accept.
  texts.features[2].values[1] = " 12.5 ";
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("texts.gpkg"), {texts}));
  ASSERT_TRUE(host::ReadPointLayer(folder.File("texts.gpkg"), "", "level", read, error)) << error;
  EXPECT_EQ(read.points[2].value, 12.5);
}

// A multi-part feature gives one entry per part, and the entries share its feature id: the single
// line and the two parts of the second feature give three entries with the ids 1, 2 and 2.
TEST(GisFeatureLayers, LinesComeAsPartsWithTheirFeatureIds) {
  qe_test::ScratchFolder folder("gis-lines");
  // The layer declares no particular geometry type, so that it can hold a LineString beside a
  // MultiLineString.
  TestLayer barriers{
      "barriers",
      kAnyGeometry,
      32633,
      {{"kind", kText}},
      {{"LINESTRING (0 0, 10 0, 10 5)", {"wall"}}, {"MULTILINESTRING ((1 1, 2 2), (3 3, 4 4, 5 6))", {"fence"}}}};
  const std::string path = folder.File("b.gpkg");
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", path, {barriers}));
  host::LineLayer lines;
  std::string error;
  ASSERT_TRUE(host::ReadLineLayer(path, "", lines, error)) << error;
  ASSERT_EQ(lines.lines.size(), 3u);
  EXPECT_EQ(lines.lines[0].feature, 1);
  EXPECT_EQ(lines.lines[1].feature, 2);
  EXPECT_EQ(lines.lines[2].feature, 2);
  ASSERT_EQ(lines.lines[0].vertices.size(), 3u);
  EXPECT_EQ(lines.lines[0].vertices[2].x, 10.0);
  EXPECT_EQ(lines.lines[0].vertices[2].y, 5.0);
  ASSERT_EQ(lines.lines[2].vertices.size(), 3u);
  EXPECT_EQ(lines.lines[2].vertices[2].x, 5.0);
  EXPECT_EQ(lines.lines[2].vertices[2].y, 6.0);
  EXPECT_TRUE(qe_test::SameCrs(lines.crs.wkt, qe_test::EpsgWkt(32633)));
}

// Attributes hold the numeric fields alone, in the order of polygons.fields, so the text field
// name drops out and cases comes at index 0. A plain polygon becomes a feature of one part.
TEST(GisFeatureLayers, PolygonsKeepTheirHolesAndNumericAttributes) {
  qe_test::ScratchFolder folder("gis-polygons");
  TestLayer districts{
      "districts",
      kMultiPolygon,
      0,
      {{"name", kText}, {"cases", kInteger}, {"population", kReal}},
      {{"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 4 4, 2 2))", {"north", "7", "1250.5"}},
       {"MULTIPOLYGON (((20 0, 30 0, 30 10, 20 0)), ((40 0, 50 0, 50 10, 40 0)))", {"south", "", "80"}}}};
  const std::string path = folder.File("d.geojson");
  ASSERT_TRUE(qe_test::WriteVectorFile("GeoJSON", path, {districts}));
  host::PolygonLayer polygons;
  std::string error;
  ASSERT_TRUE(host::ReadPolygonLayer(path, "", polygons, error)) << error;
  EXPECT_EQ(polygons.fields, (std::vector<std::string>{"cases", "population"}));
  ASSERT_EQ(polygons.features.size(), 2u);
  const host::PolygonFeature& north = polygons.features[0];
  ASSERT_EQ(north.parts.size(), 1u);
  // Rings keep their closing vertex: the square counts 5 and the triangular hole 4.
  EXPECT_EQ(north.parts[0].outer.size(), 5u);
  ASSERT_EQ(north.parts[0].holes.size(), 1u);
  EXPECT_EQ(north.parts[0].holes[0].size(), 4u);
  EXPECT_EQ(north.parts[0].holes[0][1].x, 4.0);
  EXPECT_EQ(north.attributes, (std::vector<double>{7, 1250.5}));
  const host::PolygonFeature& south = polygons.features[1];
  ASSERT_EQ(south.parts.size(), 2u);
  EXPECT_EQ(south.parts[1].outer[1].x, 50.0);
  EXPECT_TRUE(south.parts[1].holes.empty());
  ASSERT_EQ(south.attributes.size(), 2u);
  // The empty value of cases was written as null. It comes back as NaN in its place, so that
  // population stays at index 1.
  EXPECT_TRUE(std::isnan(south.attributes[0]));
  EXPECT_EQ(south.attributes[1], 80.0);
}

TEST(GisFeatureLayers, RefuseOtherGeometriesAndEmptyLayers) {
  qe_test::ScratchFolder folder("gis-feature-refusals");
  const std::string path = folder.File("f.gpkg");
  TestLayer points{"points", kPoint, 0, {}, {{"POINT (1 1)", {}}}};
  TestLayer lines{"lines", kLineString, 0, {}, {{"LINESTRING (0 0, 1 1)", {}}}};
  TestLayer empty{"nothing", kLineString, 0, {}, {}};
  TestLayer bare{"bare", kPolygon, 0, {}, {{"POLYGON ((0 0, 1 0, 1 1, 0 0))", {}}, {"", {}}}};
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", path, {points, lines, empty, bare}));
  host::LineLayer lineLayer;
  host::PolygonLayer polygonLayer;
  std::string error;
  EXPECT_FALSE(host::ReadLineLayer(path, "points", lineLayer, error));
  EXPECT_NE(error.find(path + ", layer 'points', feature 1 is a Point, not a line"), std::string::npos) << error;
  EXPECT_FALSE(host::ReadLineLayer(path, "nothing", lineLayer, error));
  EXPECT_NE(error.find(path + ", layer 'nothing' holds no lines"), std::string::npos) << error;
  EXPECT_FALSE(host::ReadPolygonLayer(path, "lines", polygonLayer, error));
  EXPECT_NE(error.find(path + ", layer 'lines', feature 1 is a LineString, not a polygon"), std::string::npos) << error;
  EXPECT_FALSE(host::ReadPolygonLayer(path, "nothing", polygonLayer, error));
  EXPECT_NE(error.find("holds no polygons"), std::string::npos) << error;
  // The good polygon before it does not help: one feature without geometry refuses the whole
  // layer.
  EXPECT_FALSE(host::ReadPolygonLayer(path, "bare", polygonLayer, error));
  EXPECT_NE(error.find(path + ", layer 'bare', feature 2 has no geometry"), std::string::npos) << error;
  EXPECT_FALSE(host::ReadPolygonLayer(path, "", polygonLayer, error));
  EXPECT_NE(error.find("choose one with --layer NAME"), std::string::npos) << error;

  // GeoJSON keeps rings as written: an open one and a ring of three vertices.
  const std::string open = folder.File("open.geojson");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The ring stops at (0, 1) instead of returning to (0, 0). The features carry no id, and
  // the GeoJSON driver counts from 0, unlike GeoPackage.
  std::ofstream(open) << R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]}}]})";
  EXPECT_FALSE(host::ReadPolygonLayer(open, "", polygonLayer, error));
  EXPECT_NE(error.find("feature 0: a ring that does not close"), std::string::npos) << error;
  // This ring does close, but with two distinct points and no area; a triangle already takes four
  // vertices, the first one repeated.
  const std::string thin = folder.File("thin.geojson");
  std::ofstream(thin) << R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]}}]})";
  EXPECT_FALSE(host::ReadPolygonLayer(thin, "", polygonLayer, error));
  EXPECT_NE(error.find("feature 0: a ring of 3 vertices"), std::string::npos) << error;
}

// The cells are kept top row first, so Cell(column, row) is cells[row * columns + column]: Cell(2,
// 1) is cells[5], the 6. The no-data value stays in the cells as it was stored, and IsNoData picks
// it out.
TEST(GisRaster, ReadsTheBandWithItsGeotransformAndNoData) {
  qe_test::ScratchFolder folder("gis-raster");
  qe_test::TestRaster costs;
  costs.columns = 3;
  costs.rows = 2;
  costs.bands = {{1, 2, -99, 4, 5, 6}};
  const double g[6] = {100, 10, 0, 500, 0, -10};
  std::copy(g, g + 6, costs.geoTransform);
  costs.hasNoData = true;
  costs.noData = -99;
  costs.dataType = 3;  // 16-bit integers
  costs.epsg = 32633;
  const std::string path = folder.File("costs.tif");
  ASSERT_TRUE(qe_test::WriteRasterFile(path, costs));
  host::SingleBandRaster raster;
  std::string error;
  ASSERT_TRUE(host::ReadSingleBandRaster(path, 1000, raster, error)) << error;
  EXPECT_EQ(raster.columns, 3);
  EXPECT_EQ(raster.rows, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(raster.geoTransform[i], g[i]) << i;
  EXPECT_TRUE(raster.hasNoData);
  EXPECT_EQ(raster.noData, -99.0);
  EXPECT_EQ(raster.cells, (std::vector<double>{1, 2, -99, 4, 5, 6}));
  EXPECT_EQ(raster.Cell(2, 1), 6.0);
  EXPECT_TRUE(raster.IsNoData(raster.Cell(2, 0)));
  EXPECT_FALSE(raster.IsNoData(raster.Cell(1, 0)));
  EXPECT_TRUE(qe_test::SameCrs(raster.crsWkt, qe_test::EpsgWkt(32633)));
}

TEST(GisRaster, RefusesWhatItCannotUseNamingFileAndBand) {
  qe_test::ScratchFolder folder("gis-raster-refusals");
  qe_test::TestRaster base;
  base.columns = 4;
  base.rows = 3;
  base.bands = {std::vector<double>(12, 1.0)};
  struct Case {
    const char* name;
    qe_test::TestRaster raster;
    // The 12 cells fit within 100 but not within 11, one below their number, which tests the edge
    // of the limit.
    int64_t maxCells;
    std::string message;  // after the path
  };
  qe_test::TestRaster two = base, rotated = base, none = base, complex = base;
  two.bands.push_back(std::vector<double>(12, 2.0));
  // Elements 2 and 4 of a geotransform are its rotation terms, both zero in a grid that follows
  // the axes.
  rotated.geoTransform[2] = 0.5;
  none.setGeoTransform = false;
  complex.dataType = 11;  // complex 64-bit floats
  const Case cases[] = {
      {"two.tif", two, 100, " has 2 bands; a single band is needed"},
      {"rotated.tif", rotated, 100, ": a rotated or degenerate geotransform"},
      {"none.tif", none, 100, " has no geotransform"},
      {"complex.tif", complex, 100, ", band 1 holds complex numbers"},
      {"large.tif", base, 11, ": 4 x 3 cells are more than the 11 the host reads"},
  };
  for (const Case& c : cases) {
    const std::string path = folder.File(c.name);
    ASSERT_TRUE(qe_test::WriteRasterFile(path, c.raster)) << c.name;
    host::SingleBandRaster raster;
    std::string error;
    EXPECT_FALSE(host::ReadSingleBandRaster(path, c.maxCells, raster, error)) << c.name;
    EXPECT_NE(error.find(path + c.message), std::string::npos) << c.name << ": " << error;
  }
  host::SingleBandRaster raster;
  std::string error;
  EXPECT_FALSE(host::ReadSingleBandRaster(folder.File("absent.tif"), 100, raster, error));
  EXPECT_NE(error.find("cannot open " + folder.File("absent.tif") + " as a raster"), std::string::npos) << error;
}

// A 4 x 3 grid from (10, 20) with cell 5: node (i, j) at (10 + 5 i, 20 + 5 j).
struct SmallGrid {
  host::GridSpec grid{10, 20, 5, 4, 3};
  // Both run along a row first and then up: node (i, j) is at j * 4 + i, with j = 0 the southern
  // row.
  std::vector<double> values, errors;
  SmallGrid() {
    for (int64_t j = 0; j < 3; ++j) {
      for (int64_t i = 0; i < 4; ++i) {
        // Thirds and sevenths have no finite binary form, so a detour through 32-bit floats would
        // show in the exact comparisons below.
        values.push_back(100.0 + static_cast<double>(10 * j + i) / 3.0);
        errors.push_back(1.0 + static_cast<double>(j + i) / 7.0);
      }
    }
    // Index 5 is 1 * 4 + 1. NaN marks the gap in both lists, which the writer has to turn into
    // kGridNoData.
    values[5] = errors[5] = std::numeric_limits<double>::quiet_NaN();  // node (1, 1) without a prediction
  }
  // The raster cell (column, row from the top) of a node's value.
  double Expected(const std::vector<double>& nodes, int column, int row) const {
    // Nodes start at the bottom row and raster rows at the top, so the row is flipped: column 3 of
    // row 0 is node 2 * 4 + 3 = 11, the last one.
    const double v = nodes[static_cast<size_t>((2 - row) * 4 + column)];
    // NaN equals nothing, itself included, so the expected cell is the no-data value that the file
    // holds instead.
    return std::isnan(v) ? host::kGridNoData : v;
  }
};

// A GeoTIFF carries both lists in one file, values in band 1 and standard errors in band 2, so no
// second path comes back.
TEST(GisGridRaster, GeoTiffHasCellCentredNodesNoDataAndTheStandardErrorBand) {
  qe_test::ScratchFolder folder("gis-grid-tif");
  const SmallGrid g;
  const std::string path = folder.File("grid.tif"), crs = qe_test::EpsgWkt(32633);
  std::string second, error;
  ASSERT_TRUE(host::WriteGridRaster(path, g.grid, g.values, &g.errors, crs, second, error)) << error;
  EXPECT_EQ(second, "");
  const qe_test::ReadBackRaster back = qe_test::ReadRasterBack(path);
  ASSERT_TRUE(back.opened);
  EXPECT_EQ(back.driver, "GTiff");
  ASSERT_EQ(back.columns, 4);
  ASSERT_EQ(back.rows, 3);
  // Origin half a cell left of the first node and half a cell above the top one.
  const double want[6] = {7.5, 5, 0, 32.5, 0, -5};
  // For x, 10 - 2.5 = 7.5; the top nodes lie at 20 + 2 * 5 = 30, so y starts at 30 + 2.5 = 32.5.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back.geoTransform[i], want[i]) << i;
  ASSERT_EQ(back.bands.size(), 2u);
  for (int b = 0; b < 2; ++b) {
    EXPECT_TRUE(back.noData[static_cast<size_t>(b)].first);
    EXPECT_EQ(back.noData[static_cast<size_t>(b)].second, host::kGridNoData);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(back.bands[static_cast<size_t>(b)][static_cast<size_t>(r * 4 + c)],
                  g.Expected(b == 0 ? g.values : g.errors, c, r))
            << "band " << b + 1 << " cell " << c << "," << r;
      }
    }
  }
  EXPECT_TRUE(qe_test::SameCrs(back.crsWkt, crs)) << back.crsWkt;

  // Without standard errors: one band; without a coordinate system: none.
  ASSERT_TRUE(host::WriteGridRaster(folder.File("idw.tif"), g.grid, g.values, nullptr, "", second, error)) << error;
  const qe_test::ReadBackRaster idw = qe_test::ReadRasterBack(folder.File("idw.tif"));
  EXPECT_EQ(idw.bands.size(), 1u);
  EXPECT_EQ(idw.crsWkt, "");
}

// The text format holds one band, so the errors go to a file of their own beside the first, and
// its path comes back in second. Both files need the same geotransform to lie over each other.
TEST(GisGridRaster, TextGridPutsTheStandardErrorsInASecondFile) {
  qe_test::ScratchFolder folder("gis-grid-asc");
  const SmallGrid g;
  const std::string path = folder.File("grid.asc");
  std::string second, error;
  ASSERT_TRUE(host::WriteGridRaster(path, g.grid, g.values, &g.errors, qe_test::EpsgWkt(32633), second, error))
      << error;
  EXPECT_EQ(second, folder.File("grid_se.asc"));
  // ReadRasterBack reopens text grids as 64-bit floats; with 32-bit ones the exact comparisons of
  // thirds and sevenths would fail.
  const qe_test::ReadBackRaster values = qe_test::ReadRasterBack(path), errors = qe_test::ReadRasterBack(second);
  ASSERT_TRUE(values.opened && errors.opened);
  EXPECT_EQ(values.driver, "AAIGrid");
  const double want[6] = {7.5, 5, 0, 32.5, 0, -5};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(values.geoTransform[i], want[i]) << i;
    EXPECT_EQ(errors.geoTransform[i], want[i]) << i;
  }
  ASSERT_EQ(values.bands.size(), 1u);
  ASSERT_EQ(errors.bands.size(), 1u);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      const size_t cell = static_cast<size_t>(r * 4 + c);
      EXPECT_EQ(values.bands[0][cell], g.Expected(g.values, c, r)) << c << "," << r;
      EXPECT_EQ(errors.bands[0][cell], g.Expected(g.errors, c, r)) << c << "," << r;
    }
  }
  EXPECT_TRUE(values.noData[0].first);
  EXPECT_EQ(values.noData[0].second, host::kGridNoData);
  EXPECT_TRUE(qe_test::SameCrs(values.crsWkt, qe_test::EpsgWkt(32633))) << values.crsWkt;
}

// The format follows the extension in either case, and names without a known raster extension, csv
// among them, are not raster grids. Failed writes have to give a message with the path.
TEST(GisGridRaster, ExtensionsChooseTheFormatAndFailuresLeaveNoFile) {
  for (const char* name : {"a.tif", "b/c.TIF", "d.tiff", "e.asc", "f.img"}) EXPECT_TRUE(host::IsRasterGridName(name));
  // The dot in "dir.tif/grid" belongs to the folder, and the file itself has no extension.
  for (const char* name : {"grid.csv", "grid.CSV", "grid", "grid.unknown", "dir.tif/grid"}) {
    EXPECT_FALSE(host::IsRasterGridName(name)) << name;
  }
  // The suffix goes before the last dot of the file name; the dot in the folder b.c is left alone.
  EXPECT_EQ(host::StandardErrorPath("a/b.c/grid.asc"), "a/b.c/grid_se.asc");

  qe_test::ScratchFolder folder("gis-grid-failures");
  const SmallGrid g;
  std::string second, error;
  const std::string unwritable = folder.File("missing/grid.tif");
  EXPECT_FALSE(host::WriteGridRaster(unwritable, g.grid, g.values, &g.errors, "", second, error));
  EXPECT_NE(error.find("cannot write the grid file " + unwritable), std::string::npos) << error;
  // A format that refuses 64-bit floats: nothing is left behind.
  EXPECT_FALSE(host::WriteGridRaster(folder.File("grid.png"), g.grid, g.values, &g.errors, "", second, error));
  EXPECT_NE(error.find("cannot write the grid file " + folder.File("grid.png")), std::string::npos) << error;
  // Looks at the whole folder after both failures, so a partial grid, a second file or a sidecar
  // would be found.
  EXPECT_TRUE(folder.Entries().empty());
}

}  // namespace
