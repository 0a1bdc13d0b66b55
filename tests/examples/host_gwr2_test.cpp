// The example host's second-generation regression as a user runs it: its
// refusals (exit code and message), a run whose grid is checked against the
// long-double reference on monomial regressors, and the searches' summary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/gwr_reference.h"
#include "support/scratch_folder.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

// The reference works on the records in memory and the host on the file, so the text must give
// back the same doubles. Seventeen significant digits do that.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The explanatory values stay empty here. The grid test adds them later, for the reference alone.
std::vector<qe_test::GwrRecord> Records(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<qe_test::GwrRecord> out(static_cast<size_t>(n));
  for (auto& r : out) {
    r.x = 100.0 * unit(rng);
    r.y = 80.0 * unit(rng);
    // At x = 50, y = 40 this is 3 + 1 - 0.5 + sin(2), about 4.41, with noise of at most 0.05
    // either way. The sine is not a polynomial, so the local fits really differ from place to
    // place.
    r.value = 3.0 + r.x / 50.0 - r.y * r.x / 4000.0 + std::sin(r.y / 20.0) + 0.1 * (unit(rng) - 0.5);
  }
  return out;
}

// Only the coordinates and the value are written. The host therefore has to build the polynomial
// terms itself from x and y.
void WriteCsv(const std::string& path, const std::vector<qe_test::GwrRecord>& records) {
  std::ofstream out(path);
  out << "x,y,value\n";
  for (const auto& r : records) out << Number(r.x) << "," << Number(r.y) << "," << Number(r.value) << "\n";
}

struct Node {
  double x, y, value, error;
};

std::vector<Node> ReadGrid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // The header line is read only to step over it.
  std::getline(in, line);
  std::vector<Node> nodes;
  auto number = [](const std::string& s) {
    // An empty field means a node without a result. It must not turn into the 0 that strtod would
    // return.
    return s.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(s.c_str(), nullptr);
  };
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    // The strings are declared inside the loop, so a short row leaves them empty instead of
    // keeping the fields of the row before.
    std::string x, y, v, e;
    std::getline(fields, x, ',');
    std::getline(fields, y, ',');
    std::getline(fields, v, ',');
    std::getline(fields, e, ',');
    nodes.push_back({number(x), number(y), number(v), number(e)});
  }
  return nodes;
}

TEST(ExampleHostGwr2, RefusesBadInputWithItsCodeAndMessage) {
  qe_test::ScratchFolder folder("host-gwr2-input");
  const std::string good = folder.File("good.csv");
  WriteCsv(good, Records(40, 1));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    int exitCode;
    const char* message;
  };
  // The options of the last row are valid and its file is never created, so exit code 3 can only
  // come from opening the points. The other rows use a readable file and expect code 2 for their
  // options.
  const Case cases[] = {
      {"no bandwidth", {}, good, 2, "needs --bandwidth H or --optimise LO:HI"},
      {"power 7", {"--power", "7", "--bandwidth", "5"}, good, 2, "--power must be a whole number from 0 to 6"},
      {"kernel 0", {"--kernel", "0", "--bandwidth", "5"}, good, 2, "--kernel must be a whole number from 1 to 10"},
      {"limit", {"--bandwidth", "5", "--condition-limit", "0.5"}, good, 2, "of 1 or more, off or best"},
      {"smoothing", {"--bandwidth", "5", "--smoothing", "1.5"}, good, 2, "--smoothing must be a number between"},
      {"range", {"--optimise", "9:3"}, good, 2, "must be LO:HI with 0 < LO <= HI"},
      {"unknown", {"--bandwidth", "5", "--variogram", "x"}, good, 2, "unknown option --variogram for --model gwr2"},
      {"missing file", {"--bandwidth", "5"}, folder.File("none.csv"), 3, "cannot open the points file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--model", "gwr2", "--output", folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The points file is the one argument without an option name, and it goes last here.
    arguments.push_back(c.path);
    const qe_test::CommandResult result = qe_test::RunCommand(kHost, arguments);
    EXPECT_EQ(result.exit_code, c.exitCode) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
  }
}

TEST(ExampleHostGwr2, GridMatchesTheReference) {
  qe_test::ScratchFolder folder("host-gwr2-grid");
  auto records = Records(300, 2);
  const std::string points = folder.File("points.csv"), grid = folder.File("grid.csv");
  // The file is written before the explanatory values are filled in below, though WriteCsv would
  // leave them out in any case.
  WriteCsv(points, records);
  const qe_test::CommandResult result = qe_test::RunCommand(
      kHost, {"--model", "gwr2", "--power", "2", "--kernel", "3", "--bandwidth", "30", "--condition-limit", "off",
              "--cells", "12", "--output", grid, points});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The host is given no radius and has to report 30, equal to the bandwidth for this kernel. The
  // reference settings below repeat both numbers.
  EXPECT_NE(result.output.find("power 2, kernel 3, bandwidth 30, radius 30, no condition-number limit, 300"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("Residual variance (sigma2) "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Leave-one-out root mean square error "), std::string::npos) << result.output;
  // The reference fits the monomials of the absolute coordinates.
  for (auto& r : records) r.explanatory = {r.x, r.y, r.x * r.x, r.x * r.y, r.y * r.y};
  qe_test::GwrReferenceSettings settings;
  settings.kernel = 3;
  settings.bandwidth = 30.0;
  settings.radius = 30.0;
  const auto nodes = ReadGrid(grid);
  // Twelve nodes over about 100 are 100 / 11 = 9.09 apart. Along y, 80 / 9.09 = 8.8 leaves room
  // for eight steps, which makes nine rows and 108 nodes.
  ASSERT_EQ(nodes.size(), 12u * 9u);  // 100 by 80, twelve nodes along x
  int compared = 0;
  for (const Node& n : nodes) {
    // The last argument is the regressor row at the node itself, in the order of the records'
    // monomials with the 1 of the intercept at the end.
    const auto ref = qe_test::GwrReferenceAt(records, settings, n.x, n.y, -1, -1,
                                             {n.x, n.y, n.x * n.x, n.x * n.y, n.y * n.y, 1.0});
    // Nodes without a fit in the reference or without a value in the grid are not compared. The
    // count after the loop limits this to 7 of the 108 nodes.
    if (!ref.ok || std::isnan(n.value)) continue;
    EXPECT_NEAR(n.value, static_cast<double>(ref.prediction), 1e-8 * std::fabs(static_cast<double>(ref.prediction)))
        << n.x << " " << n.y;
    // A comparison with NaN is false, so a node that has a value but an empty error field fails
    // here.
    EXPECT_GE(n.error, 0.0);
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// The run combines a search for the bandwidth between 5 and 50 with the "best" setting of the
// condition limit. The test looks for the printed captions and compares no optimum with a
// reference.
TEST(ExampleHostGwr2, SearchesPrintTheirOptimum) {
  qe_test::ScratchFolder folder("host-gwr2-search");
  const std::string points = folder.File("points.csv");
  WriteCsv(points, Records(200, 3));
  const qe_test::CommandResult result =
      qe_test::RunCommand(kHost, {"--model", "gwr2", "--power", "1", "--kernel", "2", "--optimise", "5:50",
                                  "--condition-limit", "best", "--cells", "8", "--output", folder.File("g.csv"), points});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("Optimum bandwidth: "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("(optimised)"), std::string::npos) << result.output;
}

}  // namespace
