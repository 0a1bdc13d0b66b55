// The areal grid's inside cells against GDAL's gdal_rasterize (default rule,
// pixel centres on the areal grid's cell centres), through
// bench/compare_rasterize.py. Skipped where gdal_rasterize or python3 is
// not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/geostat2_data_from_polygons.h"
#include "support/child_process.h"
#include "support/polygon_tables.h"
#include "support/scratch_folder.h"

namespace {

// Walks the folders of PATH in order and returns the first regular file of that name. An unset
// PATH or no match gives an empty string, which the test below reads as "not installed" and skips
// on.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    // With an error code given, a folder that cannot be read counts as no match instead of
    // throwing.
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
  }
  return {};
}

// Seventeen significant digits bring a double back exactly, so the script reads the same vertices
// the grid was built from.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

TEST(GdalRasterizeAgreementTest, InsideCellsEqualGdalRasterize) {
  const std::string gdal = FindProgram("gdal_rasterize"), python = FindProgram("python3");
  if (gdal.empty() || python.empty()) GTEST_SKIP() << "gdal_rasterize or python3 not installed";
  // Four parent_path steps climb from this source file through kriging, models and tests to the
  // folder that holds bench; moving the test to another depth breaks the path.
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "bench" /
       "compare_rasterize.py")
          .string();
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  // One random star polygon (most with a hole) in each slot of a 16 x 8
  // layout, so that none overlaps another.
  const double sx = 0.7, sy = 0.55;
  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> jitter(-3.0, 3.0), size(6.0, 14.0);
  std::vector<qe_test::Polygon> polygons;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 16; ++i) {
      // Slots are 40 apart and a centre moves at most 3 each way, so neighbouring centres stay at
      // least 34 apart, while two radii add up to less than 28.
      const double cx = 40.0 * i - 300.0 + jitter(random), cy = 40.0 * j - 100.0 + jitter(random), r = size(random);
      // The running index sets both vertex count and seed: k = 20 gives 6 + 20 % 19 = 7 vertices
      // and seed 320.
      const unsigned k = static_cast<unsigned>(polygons.size());
      qe_test::Polygon polygon = {qe_test::RandomStarRing(6 + k % 19, cx, cy, 0.55 * r, r, 300 + k)};
      // Indices divisible by 4 stay without a hole, 32 of the 128. The hole's radii, 0.1 r to 0.45
      // r, lie below the outer ring's 0.55 r to r.
      if (k % 4 != 0)
        polygon.push_back(qe_test::Reversed(qe_test::RandomStarRing(4 + k % 6, cx, cy, 0.1 * r, 0.45 * r, 900 + k)));
      polygons.push_back(polygon);
    }
  auto table = qe_test::MakePolygonTable(polygons);
  qe_ns::Geostat2DataFromPolygons data;
  const double sizes[2] = {sx, sy};
  const volatile int32_t no_cancel = 0;
  ASSERT_EQ(data.Build(0, qe_ns::GeostatDataGrid<2>::kContinuous, table.get(), nullptr, sizes, no_cancel), 0);

  qe_test::ScratchFolder folder("rasterize");
  {
    // Both streams live in this inner block, so the files are flushed and closed before the script
    // opens them.
    std::ofstream json(folder.File("polygons.geojson"));
    json << "{\"type\": \"FeatureCollection\", \"cell\": [" << Number(sx) << ", " << Number(sy) << "], \"features\": [";
    for (size_t k = 0; k < polygons.size(); ++k) {
      // Burn values start at 1, so no polygon burns 0.
      json << (k ? ",\n" : "\n") << "{\"type\": \"Feature\", \"properties\": {\"id\": " << k << ", \"burn\": " << k + 1
           << "}, \"geometry\": {\"type\": \"Polygon\", \"coordinates\": [";
      for (size_t r = 0; r < polygons[k].size(); ++r) {
        json << (r ? ", [" : "[");
        const auto& ring = polygons[k][r];
        // Running one past the last vertex repeats the first, as GeoJSON wants rings closed: 6
        // vertices give 7 positions.
        for (size_t v = 0; v <= ring.size(); ++v) {
          const auto& p = ring[v % ring.size()];
          json << (v ? ", [" : "[") << Number(p.x) << ", " << Number(p.y) << "]";
        }
        json << "]";
      }
      json << "]}}";
    }
    json << "\n]}\n";
    std::ofstream masks(folder.File("masks.txt"));
    for (int64_t r = 0; r < data.GetnRecords(); ++r) {
      ASSERT_TRUE(data.IsRaster(r));
      int64_t box[2][2];
      data.QueryBox(r, box);
      // The box's upper corner is exclusive, so a plain difference is the width.
      const int64_t width = box[1][0] - box[0][0];
      std::vector<double> mask(static_cast<size_t>(width * (box[1][1] - box[0][1])));
      data.QueryMask(0, r, mask.data());
      // The mask is stored row by row: at width 5, c = 7 is column 2 of row 1, counted from the
      // box's lower corner.
      for (size_t c = 0; c < mask.size(); ++c)
        if (mask[c] == 1.0) masks << r << ' ' << box[0][0] + static_cast<int64_t>(c) % width << ' ' << box[0][1] + static_cast<int64_t>(c) / width << '\n';
    }
  }
  const auto result = qe_test::RunCommand(python, {script, folder.File("polygons.geojson"), folder.File("masks.txt")});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The exit code alone is not enough: the script must also report that no polygon differs.
  EXPECT_NE(result.output.find("polygons that differ 0"), std::string::npos) << result.output;
  std::printf("%s", result.output.c_str());
}

}  // namespace
