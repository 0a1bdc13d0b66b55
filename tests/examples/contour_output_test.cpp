// The host's contours: the level options, the nesting of class rings, the
// OGR files (read back through GDAL and by ogrinfo) and the exit codes of
// the host run.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contour_options.h"
#include "examples/gdal_test_files.h"
#include "gdal_support.h"
#include "host_contours.h"
#include "host_options.h"
#include "support/child_process.h"
#include "support/mock_model.h"
#include "support/scratch_folder.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

// A plain whole number is a count of levels, from 1 to 1000, while a comma or a decimal point
// makes the text a list of levels. So "5" gives count 5 and no levels, and "2.5" gives the one
// level 2.5. A list has to rise strictly and be finite: "3,2", "1,1" and "1,inf" are refused.
TEST(ContourOptions, LevelsTable) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<double> levels;
    int32_t count;
  } const cases[] = {
      {"10,20.5,30", true, {10, 20.5, 30}, 0},
      {"2.5", true, {2.5}, 0},
      {"-1,+1", true, {-1, 1}, 0},
      {"5", true, {}, 5},
      {"1000", true, {}, 1000},
      {"0", false, {}, 0},
      {"1001", false, {}, 0},
      {"abc", false, {}, 0},
      {"1,x", false, {}, 0},
      {"3,2", false, {}, 0},
      {"1,1", false, {}, 0},
      {"1,inf", false, {}, 0},
      {"1,", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host::ContourOptions options;
    std::string error;
    ASSERT_EQ(host::ParseContourLevels(c.text, options, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.levels, c.levels);
    EXPECT_EQ(options.count, c.count);
  }
  // The range is cut into count + 1 equal steps and both ends are left out: (10 - 0) / 5 = 2 gives
  // 2, 4, 6 and 8.
  EXPECT_EQ(host::EvenLevels(0.0, 10.0, 4), (std::vector<double>{2.0, 4.0, 6.0, 8.0}));
}

// --contours and --contours-out need each other, the output name needs a known extension, and
// --sphere excludes contours. Each refused row breaks one of these rules or carries a bad level
// text, with the rest of the line acceptable.
TEST(ContourOptions, CommandLineCombinations) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } const cases[] = {
      {{"host", "p.csv", "--contours", "5", "--contours-out", "c.geojson"}, true},
      {{"host", "p.csv", "--contours", "5", "--filled", "--contours-out", "c.gpkg"}, true},
      {{"host", "p.csv", "--contours", "5"}, false},
      {{"host", "p.csv", "--filled", "--contours-out", "c.gpkg"}, false},
      {{"host", "p.csv", "--contours", "x", "--contours-out", "c.gpkg"}, false},
      {{"host", "p.csv", "--contours", "5", "--contours-out", "c.nothing"}, false},
      {{"host", "p.csv", "--sphere", "--contours", "5", "--contours-out", "c.gpkg"}, false},
  };
  for (const Case& c : cases) {
    host::HostOptions options;
    std::string error;
    EXPECT_EQ(host::ParseHostOptions(static_cast<int>(c.args.size()), c.args.data(), options, error), c.ok)
        << c.args[2] << " " << error;
  }
}

// The ring is left open, with four corners and no repeated first vertex. Both windings begin at a
// corner with x equal to x0, (x0, y0) or (x0, y0 + side), which lets the nesting test tell rings
// apart by the x of their first vertex.
host::ContourRing Square(double x0, double y0, double side, bool counterClockwise) {
  host::ContourRing r{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
  if (!counterClockwise) std::reverse(r.begin(), r.end());
  return r;
}

ContourPolyline Polyline(const host::ContourRing& r) {
  ContourPolyline out;
  for (const auto& p : r) out.push_back({p.x, p.y});
  return out;
}

// Counterclockwise rings are outer boundaries and clockwise ones holes. The hole of side 40 lies
// inside the outer rings of side 100 and of side 60 and has to go to the latter, the smallest
// around it. Results come by growing area: 100, 3600, then 10000.
TEST(ContourNesting, HolesGoToTheInnermostRingAroundThem) {
  // Two islands: a big square with a hole holding a small square with its
  // own hole, and a square apart.
  const ContourPolylines rings{Polyline(Square(0, 0, 100, true)), Polyline(Square(10, 10, 80, false)),
                               Polyline(Square(20, 20, 60, true)), Polyline(Square(30, 30, 40, false)),
                               Polyline(Square(200, 0, 10, true))};
  const std::vector<host::ContourPolygon> polygons = host::NestRings(rings);
  ASSERT_EQ(polygons.size(), 3u);
  // Smallest outer first.
  EXPECT_EQ(polygons[0].outer[0].x, 200.0);
  EXPECT_TRUE(polygons[0].holes.empty());
  EXPECT_EQ(polygons[1].outer[0].x, 20.0);
  ASSERT_EQ(polygons[1].holes.size(), 1u);
  EXPECT_EQ(polygons[1].holes[0][0].x, 30.0);
  ASSERT_EQ(polygons[2].holes.size(), 1u);
  EXPECT_EQ(polygons[2].holes[0][0].x, 10.0);
}

// Opens a vector file for the length of a scope. A failed open leaves the pointer null, so a test
// has to assert on it before use.
struct Dataset {
  GDALDataset* dataset = nullptr;
  explicit Dataset(const std::string& path) {
    host::RegisterGdalDrivers();
    dataset = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  }
  ~Dataset() {
    if (dataset != nullptr) GDALClose(dataset);
  }
};

// The surface is the distance from (50, 50), so the levels 20 and 30 are circles of those radii
// and the band between them is a ring with one hole. The same model then gives the two circles as
// lines.
TEST(ContourFiles, ConeBandBetweenTwoLevelsIsOnePolygonWithAHole) {
  qe_test::RecordingModel model;
  model.record_points = false;
  model.surface = [](double x, double y) { return std::hypot(x - 50.0, y - 50.0); };
  std::vector<host::ContourLine> lines;
  std::vector<host::ContourClass> classes;
  ASSERT_EQ(host::BuildContours(model, {20.0, 30.0}, true, 1.0, lines, classes), 0);
  // Two levels make three classes, below 20, 20 to 30 and above 30, and the fourth is the class
  // without values.
  ASSERT_EQ(classes.size(), 4u);
  qe_test::ScratchFolder folder("contour-files");
  const std::string path = folder.File("bands.geojson");
  std::string error;
  ASSERT_TRUE(host::WriteContourClasses(path, classes, "", error)) << error;
  {
    // Lives in its own block so that the dataset is closed before ogrinfo opens the same file.
    Dataset read(path);
    ASSERT_NE(read.dataset, nullptr);
    OGRLayer* layer = read.dataset->GetLayer(0);
    ASSERT_EQ(layer->GetFeatureCount(), 3);  // no feature for the empty no-value class
    bool band = false;
    for (auto& feature : *layer) {
      // The lowest class has no lower bound and the highest no upper one, so just the middle band
      // passes this filter.
      if (!feature->IsFieldSetAndNotNull(feature->GetFieldIndex("lower")) ||
          !feature->IsFieldSetAndNotNull(feature->GetFieldIndex("upper"))) {
        continue;
      }
      band = true;
      EXPECT_EQ(feature->GetFieldAsDouble("lower"), 20.0);
      EXPECT_EQ(feature->GetFieldAsDouble("upper"), 30.0);
      EXPECT_EQ(feature->GetFieldAsInteger("nodata"), 0);
      const OGRGeometry* geometry = feature->GetGeometryRef();
      ASSERT_EQ(wkbFlatten(geometry->getGeometryType()), wkbMultiPolygon);
      const auto* multi = geometry->toMultiPolygon();
      ASSERT_EQ(multi->getNumGeometries(), 1);
      const OGRPolygon* polygon = multi->getGeometryRef(0);
      EXPECT_EQ(polygon->getNumInteriorRings(), 1);
      // The ring between the radii 20 and 30 covers pi * (900 - 400), about 1570.8. The tolerance
      // of 5 leaves room for circles drawn as straight segments.
      EXPECT_NEAR(polygon->get_Area(), M_PI * (900.0 - 400.0), 5.0);
    }
    EXPECT_TRUE(band);
  }
  const qe_test::CommandResult info = qe_test::RunCommand("/usr/bin/ogrinfo", {"-al", "-so", path});
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("Feature Count: 3"), std::string::npos) << info.output;

  // The lines: one ring per level, each a closed LineString with its level.
  ASSERT_EQ(host::BuildContours(model, {20.0, 30.0}, false, 1.0, lines, classes), 0);
  ASSERT_EQ(lines.size(), 2u);
  const std::string linesPath = folder.File("lines.gpkg");
  ASSERT_TRUE(host::WriteContourLines(linesPath, lines, "", error)) << error;
  Dataset read(linesPath);
  ASSERT_NE(read.dataset, nullptr);
  EXPECT_EQ(read.dataset->GetLayer(0)->GetFeatureCount(), 2);
}

TEST(ContourFiles, AnUnwritableFileIsRefusedWithAMessage) {
  std::string error;
  EXPECT_FALSE(host::WriteContourLines("/nonexistent-folder/x.geojson", {}, "", error));
  EXPECT_NE(error.find("/nonexistent-folder/x.geojson"), std::string::npos);
}

// Scatters 400 points over a square of side 100, each with its distance from the centre. The fixed
// seed repeats the same draws on each run, and the stream is closed on return, so the caller can
// read the file at once.
void WriteCone(const std::string& path) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::ofstream out(path);
  out << "x,y,value\n";
  for (int k = 0; k < 400; ++k) {
    const double x = u(random), y = u(random);
    out << x << "," << y << "," << std::hypot(x - 50.0, y - 50.0) << "\n";
  }
}

TEST(ContourHost, RunsWriteTheFileInTheGridsCoordinateSystemAndExitCodesTellFailures) {
  qe_test::ScratchFolder folder("contour-host");
  // Points in a GeoPackage of EPSG:32633, so that the coordinate system is
  // carried over.
  WriteCone(folder.File("cone.csv"));
  qe_test::TestLayer layer{"cone", 1, 32633, {{"value", 2}}, {}};
  {
    std::ifstream in(folder.File("cone.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // The first and last commas bound the three columns: in "12.5,40,3.2" they sit at 4 and 7,
      // which gives x "12.5", y "40" and value "3.2".
      const size_t a = line.find(','), b = line.rfind(',');
      layer.features.push_back({"POINT (" + line.substr(0, a) + " " + line.substr(a + 1, b - a - 1) + ")",
                                {line.substr(b + 1)}});
    }
  }
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("cone.gpkg"), {layer}));
  const std::vector<std::string> base{folder.File("cone.gpkg"), "--value", "value", "--quiet", "--output",
                                      folder.File("grid.csv")};
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return qe_test::RunCommand(kHost, args, {"QE_TMP=" + folder.path()});
  };
  const qe_test::CommandResult filled =
      run({"--contours", "4", "--filled", "--contours-out", folder.File("classes.gpkg")});
  ASSERT_EQ(filled.exit_code, 0) << filled.output;
  EXPECT_NE(filled.output.find("contour classes in"), std::string::npos) << filled.output;
  {
    Dataset read(folder.File("classes.gpkg"));
    ASSERT_NE(read.dataset, nullptr);
    OGRLayer* classes = read.dataset->GetLayer(0);
    // Four levels cut the range into five classes.
    EXPECT_EQ(classes->GetFeatureCount(), 5);
    const OGRSpatialReference* crs = classes->GetSpatialRef();
    ASSERT_NE(crs, nullptr);
    EXPECT_STREQ(crs->GetAuthorityCode(nullptr), "32633");
  }
  const qe_test::CommandResult lines = run({"--contours", "10,20,30", "--contours-out", folder.File("l.geojson")});
  ASSERT_EQ(lines.exit_code, 0) << lines.output;
  // Refused options end with 2, here a count of zero and falling levels; an output file that
  // cannot be written, in a folder that does not exist, ends with 4.
  EXPECT_EQ(run({"--contours", "0", "--contours-out", folder.File("x.geojson")}).exit_code, 2);
  EXPECT_EQ(run({"--contours", "10,5", "--contours-out", folder.File("x.geojson")}).exit_code, 2);
  EXPECT_EQ(run({"--contours", "5", "--contours-out", folder.File("missing/x.geojson")}).exit_code, 4);
}

}  // namespace
