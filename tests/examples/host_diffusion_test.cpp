// The example host's diffusion kernel as a user runs it: its refusals (exit
// code and message) as one table, and runs around a wall and over a cost
// raster whose printed and written results are checked against what the
// geometry demands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

// Writes small inputs with a known answer into a scratch folder, runs the host binary on them as a
// child process and judges it by its exit code, its printed text and the grid CSV. TwoSidedPoints,
// kWall and CostGrid supply the inputs, and ReadGrid brings the grid back as nodes. The expected
// results follow from the layout alone: a point's record number, its raster cell and its side of
// the wall. The point lattice, the wall and the raster therefore have to be changed together.
const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Points on a 10 x 6 lattice of spacing 10 from (5, 5): value 1 left of
// x = 50, 9 right of it.
std::string TwoSidedPoints() {
  // Rows go out from the bottom with x running fastest, so a record's number is 10 * j + i + 1:
  // (5, 5) is record 1, (95, 5) record 10 and (5, 15) record 11. The run with holes depends on
  // this order.
  std::ostringstream out;
  out << "x,y,value\n";
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 10; ++i) out << 5 + 10 * i << "," << 5 + 10 * j << "," << (i < 5 ? 1 : 9) << "\n";
  }
  return out.str();
}

// A single segment that reaches far beyond the points' y range of 5 to 55, so that no short way
// leads round its ends.
const char kWall[] =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
    R"("geometry":{"type":"LineString","coordinates":[[50,-1000],[50,1000]]}}]})";

// An ESRI ASCII grid of 12 x 8 cells of 10 from (-10, -10), all 1, with
// the no-data cells listed as (column, row from the top).
std::string CostGrid(const std::vector<std::pair<int, int>>& holes) {
  // The raster spans x -10 to 110 and y -10 to 70, 15 beyond the outermost points. Column c covers
  // x from 10 * c - 10 to 10 * c, and row r from the top covers y from 60 - 10 * r to 70 - 10 * r.
  std::ostringstream out;
  out << "ncols 12\nnrows 8\nxllcorner -10\nyllcorner -10\ncellsize 10\nNODATA_value -9999\n";
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 12; ++c) {
      bool hole = false;
      for (const auto& h : holes) hole = hole || (h.first == c && h.second == r);
      out << (c > 0 ? " " : "") << (hole ? "-9999" : "1");
    }
    out << "\n";
  }
  return out.str();
}

struct Node {
  double x, y, value;
};

std::vector<Node> ReadGrid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<Node> nodes;
  while (std::getline(in, line)) {
    Node n{};
    std::string cell[3];
    std::stringstream s(line);
    for (auto& c : cell) std::getline(s, c, ',');
    n.x = std::strtod(cell[0].c_str(), nullptr);
    n.y = std::strtod(cell[1].c_str(), nullptr);
    // strtod turns an empty text into 0, which would pass for a prediction; NaN keeps a node
    // without a value apart from one whose value is 0.
    n.value = cell[2].empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(cell[2].c_str(), nullptr);
    nodes.push_back(n);
  }
  return nodes;
}

TEST(ExampleHostDiffusion, RefusesBadInputWithItsCodeAndMessage) {
  qe_test::ScratchFolder folder("host-diffusion-input");
  const std::string good = folder.File("good.csv");
  WriteText(good, TwoSidedPoints());
  const std::string notLines = folder.File("points.geojson");
  WriteText(notLines,
            R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
            R"("geometry":{"type":"Point","coordinates":[1,2]}}]})");
  const std::string text = folder.File("text.asc");
  WriteText(text, "not a raster\n");
  struct Case {
    const char* name;
    const char* points;  // the points file's text; null: the good one
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  };
  const std::string absent = folder.File("absent");
  const Case cases[] = {
      {"no bandwidth", nullptr, {}, 2, "--model diffusion needs --bandwidth"},
      {"zero bandwidth", nullptr, {"--bandwidth", "0"}, 2, "--bandwidth must be a positive number, not '0'"},
      {"no iteration", nullptr, {"--bandwidth", "8", "--iterations", "0"}, 2,
       "--iterations must be a whole number from 1 to 1000, not '0'"},
      {"cutting above 1", nullptr, {"--bandwidth", "8", "--cutting", "1.5"}, 2,
       "--cutting must be a number from 0 to 1, not '1.5'"},
      {"outside value below 1", nullptr, {"--bandwidth", "8", "--cost", text, "--outside-value", "0.5"}, 2,
       "--outside-value must be a number of 1 or more, not '0.5'"},
      {"outside value without a raster", nullptr, {"--bandwidth", "8", "--outside-value", "2"}, 2,
       "--outside-value is for the cost rasters"},
      {"unknown option", nullptr, {"--bandwidth", "8", "--power", "2"}, 2,
       "unknown option --power for --model diffusion"},
      {"a missing value", nullptr, {"--bandwidth"}, 2, "--bandwidth needs a value"},
      {"letters in a value", "x,y,value\n1,2,3\n7,8,abc\n", {"--bandwidth", "8"}, 3,
       ":3: the value 'abc' is not a number"},
      {"header only", "x,y,value\n", {"--bandwidth", "8"}, 3, "holds no points"},
      {"missing barriers", nullptr, {"--bandwidth", "8", "--barriers", absent + ".geojson"}, 3, "absent.geojson"},
      {"barriers without lines", nullptr, {"--bandwidth", "8", "--barriers", notLines}, 3, "points.geojson"},
      {"missing raster", nullptr, {"--bandwidth", "8", "--cost", absent + ".asc"}, 3, "absent.asc"},
      {"not a raster", nullptr, {"--bandwidth", "8", "--cost-flow", text}, 3, "text.asc"},
  };
  for (const Case& c : cases) {
    std::string path = good;
    if (c.points != nullptr) {
      path = folder.File("case.csv");
      WriteText(path, c.points);
    }
    // The case's options go last, so that the lone --bandwidth of the missing-value case ends the
    // command line and has nothing after it to take as its value.
    std::vector<std::string> arguments = {path, "--model", "diffusion", "--output", folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, arguments);
    EXPECT_EQ(run.exit_code, c.exitCode) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
}

TEST(ExampleHostDiffusion, WallKeepsEachSideAndHolesNameTheirRecords) {
  qe_test::ScratchFolder folder("host-diffusion-run");
  const std::string points = folder.File("points.csv");
  WriteText(points, TwoSidedPoints());
  const std::string wall = folder.File("wall.geojson");
  WriteText(wall, kWall);
  const std::string grid = folder.File("grid.csv");
  {
    const qe_test::CommandResult run = qe_test::RunCommand(
        kHost, {points, "--model", "diffusion", "--bandwidth", "8", "--iterations", "30", "--barriers", wall,
                "--cell-size", "2", "--output", grid});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("1 barrier segments from"), std::string::npos) << run.output;
    // Each record's neighbours on its side share its value: no error.
    EXPECT_NE(run.output.find("Count                          60"), std::string::npos) << run.output;
    // A grid without values would leave the loop with nothing to check, hence the count. Cells of
    // 2 over the points' own extent of 90 x 50 make about 1125, so 500 is a loose floor.
    int valued = 0;
    for (const Node& n : ReadGrid(grid)) {
      if (std::isnan(n.value)) continue;
      ++valued;
      // With one value per side, a weighted mean stays 1 or 9 whatever the weights are. A share s
      // taken from the other side shifts it by 8 * s, so the tolerance catches shares above
      // 0.0000125.
      EXPECT_NEAR(n.value, n.x < 50.0 ? 1.0 : 9.0, 1e-4) << n.x << "," << n.y;
    }
    EXPECT_GT(valued, 500);
  }
  {
    // Eleven records in no-data cells: ten are named in order, then "and
    // more".
    std::vector<std::pair<int, int>> holes;
    // Column i + 1 holds the point at x = 5 + 10 * i, which makes these records 1 to 10; the hole
    // added after the loop holds record 11.
    for (int i = 0; i < 10; ++i) holes.push_back({i + 1, 6});  // row 6 from the top: y 0..10
    holes.push_back({1, 5});                                    // y 10..20, x 0..10
    const std::string cost = folder.File("cost.asc");
    WriteText(cost, CostGrid(holes));
    const qe_test::CommandResult run = qe_test::RunCommand(
        kHost, {points, "--model", "diffusion", "--bandwidth", "8", "--iterations", "30", "--cost", cost,
                "--outside-value", "1", "--output", grid});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string lead = "Records that reach no lattice cell (inside a barrier or impassable ground):";
    const size_t at = run.output.find(lead);
    ASSERT_NE(at, std::string::npos) << run.output;
    // Keeps what follows the caption up to the end of its line, so that numbers printed further
    // down are not read as record ids.
    std::istringstream line(run.output.substr(at + lead.size(), run.output.find('\n', at) - at - lead.size()));
    std::vector<int> ids;
    for (int id; line >> id;) ids.push_back(id);
    // The attempt to read 'and' as a number sets the fail state, and getline would extract nothing
    // until it is cleared.
    line.clear();
    std::string rest;
    std::getline(line, rest);
    EXPECT_EQ(rest, "and more");
    ASSERT_EQ(ids.size(), 10u) << run.output;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(ids[i] >= 1 && ids[i] <= 11) << ids[i];
      if (i > 0) {
        EXPECT_LT(ids[i - 1], ids[i]);
      }
    }
    EXPECT_NE(run.output.find("11 of 60 records could not be cross-validated"), std::string::npos) << run.output;
  }
  {
    // Density: the integral of the squared density is printed, the grid
    // holds no negative density.
    const qe_test::CommandResult run = qe_test::RunCommand(
        kHost, {points, "--model", "diffusion", "--bandwidth", "8", "--iterations", "30", "--density", "--output",
                grid});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Integral of the squared density"), std::string::npos) << run.output;
    // NaN >= 0 is false, so a node with an empty value fails here just as a negative one does.
    for (const Node& n : ReadGrid(grid)) EXPECT_GE(n.value, 0.0);
  }
}

}  // namespace
