// The example host with --model rbf: its refusals, the optimised kappa it
// prints, and the grid against the library's model driven directly (the
// same data array, the k nearest), on one thread and on several.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/rbf.h"
#include "qeengine/search_neighbours_2d.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/value_point_array_2d.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::vector<qe_test::ValuePoint> Points(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<qe_test::ValuePoint> out;
  for (size_t i = 0; i < n; ++i) {
    // Both are drawn before the point is built, which fixes the order of the three draws for a
    // given seed.
    const double a = u(rng), b = u(rng);
    out.push_back({400.0 * a, 300.0 * b, 50.0 + 10.0 * std::sin(5.0 * a) * std::cos(3.0 * b) + u(rng)});
  }
  return out;
}

void Write(const std::string& path, const std::vector<qe_test::ValuePoint>& points) {
  std::ofstream out(path);
  out << "x,y,value\n";
  for (const auto& p : points) out << Number(p.x) << "," << Number(p.y) << "," << Number(p.value) << "\n";
}

struct Node {
  double x, y, value;
};

// Drops the header line and reads the first three columns of each row; a further column is
// ignored. An empty value is caught before std::stod, which throws on empty text, and becomes NaN.
std::vector<Node> ReadGrid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<Node> nodes;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string x, y, v;
    std::getline(fields, x, ',');
    std::getline(fields, y, ',');
    std::getline(fields, v, ',');
    nodes.push_back({std::stod(x), std::stod(y), v.empty() ? std::nan("") : std::stod(v)});
  }
  return nodes;
}

// Reads the number right behind the first match of caption; strtod skips the blanks between.
// Callers bring the blanks that make a caption distinct, as in "  Count". A missing caption gives
// NaN, which equals nothing, so EXPECT_EQ fails.
double After(const std::string& output, const std::string& caption) {
  const size_t at = output.find(caption);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(output.c_str() + at + caption.size(), nullptr);
}

TEST(ExampleHostRbf, RefusesBadValuesAndTheSphere) {
  qe_test::ScratchFolder folder("host-rbf-input");
  Write(folder.File("p.csv"), Points(40, 1));
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  // Each row brings its whole set of options, so a row without --model, such as --kernel mq, runs
  // under the host's default model. Messages given in part match as substrings.
  const Case cases[] = {
      {{"--model", "rbf", "--kernel", "gauss"}, "--kernel must be crs, tension, mq, imq or tps, not 'gauss'"},
      {{"--model", "rbf", "--kappa", "0"}, "--kappa must be a positive number, not '0'"},
      {{"--model", "rbf", "--kappa", "inf"}, "--kappa must be a positive number"},
      {{"--model", "rbf", "--kappa"}, "--kappa needs a value"},
      {{"--model", "rbf", "--rbf-anisotropy", "2"}, "--rbf-anisotropy needs RATIO:ANGLE (two parts)"},
      {{"--model", "rbf", "--rbf-anisotropy", "2:3:4"}, "(two parts)"},
      {{"--model", "rbf", "--rbf-anisotropy", "-2:30"}, "the ratio '-2' must be a number from 1e-30 to 1e30"},
      {{"--model", "rbf", "--rbf-anisotropy", "2:north"}, "the angle 'north' must be a number of degrees"},
      {{"--model", "rbf", "--rbf-anisotropy", "2:400"}, "the angle '400'"},
      {{"--kernel", "mq"}, "--kernel is for --model lpi, gwr or rbf"},
      {{"--model", "kriging", "--variogram", "spherical:1:20:100", "--kappa", "3"}, "are for --model rbf"},
      {{"--model", "rbf", "--power", "2"}, "--power is not for --model rbf"},
      {{"--model", "rbf", "--variogram", "spherical:1:20:100"}, "--variogram is not for --model rbf"},
      {{"--model", "rbf", "--sphere"}, "--model rbf is for planar points only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {folder.File("p.csv"), "--output", folder.File("g.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, arguments);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.message << "\n" << run.output;
  }
}

TEST(ExampleHostRbf, GridEqualsTheModelOnOneAndSeveralThreads) {
  qe_test::ScratchFolder folder("host-rbf");
  const std::vector<qe_test::ValuePoint> points = Points(700, 3);
  Write(folder.File("p.csv"), points);
  // The same model in process: the k nearest over the same points.
  qe_test::ValuePointArray2d data(points);
  // The finder is given the address of data, and the model further down the addresses of both.
  // Declared in this order, they are destroyed in reverse, so none of them outlives what it points
  // to.
  SearchNeighbours2D finder;
  finder.SetDataSet(&data, 0.0);
  ASSERT_EQ(finder.Init(), 0);
  NeighboursSearchParam search;
  search.a = search.b = 1.0;
  // Equal bounds fix the count at 12 neighbours, the counterpart of --neighbours 12 in the host's
  // run.
  search.minNeighbours = search.maxNeighbours = 12;
  ASSERT_EQ(finder.SetParam(&search), 0);
  Rbf model;
  RbfParams p;
  // The flags name the five fields filled in below. kappa is not among them: optimizeKappa works
  // it out after init, as the host has to when no --kappa is given.
  p.flags = kRbfKernelType | kRbfData | kRbfFinder | kRbfAnisotropyRatio | kRbfAnisotropyAngle;
  p.kernelType = kRbfInverseMultiquadric;
  p.data = &data;
  p.finder = &finder;
  p.anisotropyRatio = 2.0f;
  // 30 degrees in radians, about 0.5236, rounded to float. The nodes are compared without
  // tolerance, so ratio and angle must match what the host makes from 2:30 to the last bit.
  p.anisotropyAngle = static_cast<float>(30.0 * 0.017453292519943295);
  ASSERT_EQ(model.init(&p), 0);
  double kappa = 0;
  const int32_t noCancel = 0;
  ASSERT_EQ(model.optimizeKappa(kappa, noCancel), 0);

  std::vector<std::vector<Node>> grids;
  for (const char* threads : {"1", "4"}) {
    const std::string grid = folder.File(std::string("g") + threads + ".csv");
    const qe_test::CommandResult run =
        qe_test::RunCommand(kHost, {folder.File("p.csv"), "--model", "rbf", "--kernel", "imq", "--rbf-anisotropy",
                                    "2:30", "--neighbours", "12", "--cells", "30", "--threads", threads, "--output",
                                    grid, "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    char printed[32];
    // The output is expected to show kappa with nine significant digits, so the expected value
    // goes through the same rounding: 12.3456789012 becomes 12.3456789. Comparing with kappa
    // itself would fail on the digits cut off.
    std::snprintf(printed, sizeof printed, "%.9g", kappa);
    EXPECT_EQ(After(run.output, "kappa "), std::stod(printed)) << run.output;
    EXPECT_NE(run.output.find("optimised over " + std::to_string(model.GetnValidation()) + " validation points"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(After(run.output, "  Count"), 700.0) << run.output;
    grids.push_back(ReadGrid(grid));
  }
  ASSERT_EQ(grids[0].size(), grids[1].size());
  // 30 nodes along x make cells of about 13.8, so y gets some 22 rows and the grid about 660
  // nodes; the bound makes sure the loop below has enough to compare.
  ASSERT_GT(grids[0].size(), 400u);
  for (size_t i = 0; i < grids[0].size(); ++i) {
    const Node& node = grids[0][i];
    int err = -1;
    const double at[2] = {node.x, node.y};
    // No kappa is passed here: the model uses the one it holds after optimizeKappa, so the
    // prediction must come after that call. err starts at -1, so the 0 checked below shows that
    // this call has set it.
    const double want = model.InPointFunc(nullptr, at, err, false);
    EXPECT_EQ(err, 0);
    // The grid file holds 17 significant digits.
    EXPECT_EQ(node.value, std::stod(Number(want))) << node.x << "," << node.y;
    EXPECT_EQ(grids[1][i].value, node.value) << "threads change nothing";
  }

  // A given kappa is used as it is.
  const qe_test::CommandResult given = qe_test::RunCommand(
      kHost, {folder.File("p.csv"), "--model", "rbf", "--kernel", "mq", "--kappa", "25", "--neighbours", "12",
              "--cells", "10", "--output", folder.File("g.csv"), "--quiet"});
  ASSERT_EQ(given.exit_code, 0) << given.output;
  EXPECT_NE(given.output.find("multiquadric kernel, kappa 25, 12 nearest, 700 planar points"), std::string::npos)
      << given.output;
}

}  // namespace
