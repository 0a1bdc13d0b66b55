// Local polynomial interpolation in the example host (--model lpi): its
// refusals of bad options (exit 2), a run whose leave-one-out summary and
// grid are checked against brute-force local least-squares planes, and a
// run whose neighbourhoods stop at a barrier line layer.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/scratch_folder.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

qe_test::CommandResult Host(const std::vector<std::string>& arguments) { return qe_test::RunCommand(kHost, arguments); }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Seventeen significant digits bring a double back unchanged, so the host works on the very
// numbers the test computes with. The longest text, such as -1.2345678901234567e-308, takes 24
// characters and fits the buffer.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

struct FilePoint {
  double x, y, value;
};

std::string PointsText(const std::vector<FilePoint>& points) {
  std::string text = "x,y,value\n";
  for (const FilePoint& p : points) text += Number(p.x) + "," + Number(p.y) + "," + Number(p.value) + "\n";
  return text;
}

struct GridNode {
  double x, y, value, standardError;
};

// An empty field becomes NaN, and so does a column missing at the end of a row: the strings are
// made anew for each row, so a getline that finds nothing leaves its string empty.
std::vector<GridNode> ReadGrid(const std::string& path, std::string& header) {
  std::ifstream in(path);
  std::string line;
  std::vector<GridNode> nodes;
  std::getline(in, header);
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

// Reads the number behind the first match. The two blanks keep Mean from matching inside
// Root-Mean-Square, but Root-Mean-Square also matches the start of Root-Mean-Square Standardized,
// so the shorter caption has to be printed first. A missing caption gives NaN, which fails the
// comparisons made with it.
double Printed(const std::string& output, const std::string& caption) {
  const size_t at = output.find("  " + caption + " ");
  if (at == std::string::npos) return kNaN;
  return std::strtod(output.c_str() + at + caption.size() + 2, nullptr);
}

// The unweighted least-squares plane through the k nearest points of at
// (excluded left out), evaluated at at, in long double.
long double NearestPlane(const std::vector<FilePoint>& points, const double* at, size_t k, int64_t excluded = -1) {
  // The pairs sort by distance and, where points are equally far away, by the lower index. The
  // default excluded of -1 equals no index, so a call for a grid node leaves no point out.
  std::vector<std::pair<double, size_t>> order;
  for (size_t j = 0; j < points.size(); ++j) {
    if (static_cast<int64_t>(j) == excluded) continue;
    order.emplace_back(std::hypot(points[j].x - at[0], points[j].y - at[1]), j);
  }
  std::sort(order.begin(), order.end());
  // The normal equations of the fit: columns 0 to 2 gather the products of 1, dx and dy, column 3
  // their products with the value. Points at offsets (1,0), (0,1) and (1,1) with values 3, 4 and 5
  // give the rows 3 2 2 12, then 2 2 1 8, then 2 1 2 9. Their solution is 2, 1, 2: the plane 2 +
  // dx + 2dy.
  long double m[3][4] = {};
  for (size_t a = 0; a < k; ++a) {
    const FilePoint& p = points[order[a].second];
    // Offsets are measured from at, so the plane's constant term is its value there and beta[0]
    // can be returned without evaluating the slopes.
    const long double x[3] = {1, p.x - at[0], p.y - at[1]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += x[r] * x[c];
      m[r][3] += x[r] * p.value;
    }
  }
  // Elimination goes without row exchanges. That works because the matrix is symmetric and
  // positive definite when the chosen points do not lie on one line; points on a line would bring
  // a pivot of zero.
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      const long double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  long double beta[3];
  for (int r = 2; r >= 0; --r) {
    long double s = m[r][3];
    for (int c = r + 1; c < 3; ++c) s -= m[r][c] * beta[c];
    beta[r] = s / m[r][r];
  }
  return beta[0];
}

// The smooth surface lies between 40 and 60 and the noise adds up to 1, so the values stay far
// from 0. u and v are drawn in separate declarators, which fixes the order of the draws.
std::vector<FilePoint> RandomPoints(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<FilePoint> out(n);
  for (FilePoint& p : out) {
    const double u = unit(rng), v = unit(rng);
    p.x = 500.0 * u;
    p.y = 300.0 * v;
    p.value = 50.0 + 10.0 * std::sin(5.0 * u) * std::cos(3.0 * v) + unit(rng);
  }
  return out;
}

TEST(ExampleHostLpi, RefusesBadOptionsWithCode2) {
  qe_test::ScratchFolder folder("host-lpi-options");
  const std::string points = folder.File("points.csv");
  WriteText(points, PointsText(RandomPoints(40, 1)));
  // A complete set of options. A case with withLpi appends its own after these, so --order 1 is
  // followed by --order 2, and the message naming '2' shows that the later value is the one
  // judged.
  const std::vector<std::string> lpi = {"--model", "lpi", "--order", "1", "--kernel", "2", "--bandwidth", "50",
                                        "--radius", "100"};
  struct Case {
    const char* name;
    std::vector<std::string> options;  // after the complete lpi options when withLpi
    bool withLpi;
    const char* message;
  };
  const Case cases[] = {
      {"order 2", {"--order", "2"}, true, "--order must be 0 or 1, not '2'"},
      {"kernel 11", {"--kernel", "11"}, true, "--kernel must be a kernel number from 1 to 10, not '11'"},
      {"kernel in words", {"--kernel", "gauss"}, true, "--kernel must be a kernel number from 1 to 10"},
      {"zero bandwidth", {"--bandwidth", "0"}, true, "--bandwidth must be a positive number, not '0'"},
      {"taper above 1", {"--taper", "1.5"}, true, "--taper must be a number from 0 to 1, not '1.5'"},
      {"negative stability", {"--stability", "-0.1"}, true, "--stability must be a number of 0 or more"},
      {"barriers without a file", {"--barriers"}, true, "--barriers needs a value"},
      {"power", {"--power", "2"}, true, "--power is for --model idw or gpi"},
      {"variogram", {"--variogram", "spherical:1:20:100"}, true, "--variogram and --anisotropy are for --model kriging"},
      {"sectors", {"--sectors", "4"}, true, "--sectors is not for --model lpi"},
      {"sphere", {"--sphere"}, true, "--model lpi is for planar points only"},
      {"neighbours with barriers", {"--neighbours", "10", "--barriers", "b.geojson"}, true,
       "--neighbours is not for --barriers"},
      {"no order", {"--model", "lpi", "--kernel", "2", "--bandwidth", "5", "--radius", "9"}, false,
       "--model lpi needs --order 0 or 1"},
      {"no kernel", {"--model", "lpi", "--order", "0", "--bandwidth", "5", "--radius", "9"}, false,
       "--model lpi needs --kernel ID"},
      {"no bandwidth", {"--model", "lpi", "--order", "0", "--kernel", "8", "--radius", "9"}, false,
       "--model lpi needs --bandwidth H"},
      {"no radius", {"--model", "lpi", "--order", "0", "--kernel", "8", "--bandwidth", "5"}, false,
       "--model lpi needs --radius D"},
      {"lpi option for idw", {"--kernel", "3"}, false, "--kernel is for --model lpi, gwr or rbf"},
      {"lpi option for kriging", {"--model", "kriging", "--variogram", "spherical:1:20:100", "--taper", "0.2"}, false,
       "--taper is for --model lpi"},
      {"unknown model", {"--model", "loess"}, false, "not 'loess'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {points, "--output", folder.File("grid.csv")};
    if (c.withLpi) arguments.insert(arguments.end(), lpi.begin(), lpi.end());
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const qe_test::CommandResult run = Host(arguments);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << "\n" << run.output;
  }
  // A barrier file that is not a line layer is bad input (3).
  WriteText(folder.File("b.txt"), "not a layer\n");
  // The lpi options are complete here, so the exit code 3 comes from the contents of the barrier
  // file and not from a refused option.
  std::vector<std::string> arguments = {points, "--output", folder.File("grid.csv"), "--barriers", folder.File("b.txt")};
  arguments.insert(arguments.end(), lpi.begin(), lpi.end());
  EXPECT_EQ(Host(arguments).exit_code, 3);
}

TEST(ExampleHostLpi, LocalPlanesOfTheNearestPointsGiveTheSummaryAndTheGrid) {
  qe_test::ScratchFolder folder("host-lpi-run");
  const std::vector<FilePoint> points = RandomPoints(400, 5);
  WriteText(folder.File("points.csv"), PointsText(points));
  // The uniform kernel without stabilisation over the 20 nearest: plain
  // least-squares planes.
  const qe_test::CommandResult run =
      Host({folder.File("points.csv"), "--model", "lpi", "--order", "1", "--kernel", "8", "--bandwidth", "1",
            "--stability", "0", "--radius", "2000", "--neighbours", "20", "--cells", "21", "--threads", "3",
            "--output", folder.File("grid.csv")});
  // The radius of 2000 exceeds the diagonal of the field, about 583 for 500 by 300, so the count
  // of 20 alone limits the neighbourhood and NearestPlane needs no radius.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Local polynomial interpolation, order 1"), std::string::npos) << run.output;
  long double sum = 0, squares = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const double at[2] = {points[i].x, points[i].y};
    const long double e = NearestPlane(points, at, 20, static_cast<int64_t>(i)) - points[i].value;
    sum += e;
    squares += e * e;
  }
  const double n = static_cast<double>(points.size());
  EXPECT_EQ(Printed(run.output, "Count"), n) << run.output;
  EXPECT_NEAR(Printed(run.output, "Mean"), static_cast<double>(sum / n), 1e-8) << run.output;
  EXPECT_NEAR(Printed(run.output, "Root-Mean-Square"), static_cast<double>(std::sqrt(squares / n)), 1e-8);
  // Standard errors come with the local plane.
  EXPECT_NEAR(Printed(run.output, "Root-Mean-Square Standardized"), 1.0, 0.3) << run.output;
  std::string header;
  const std::vector<GridNode> grid = ReadGrid(folder.File("grid.csv"), header);
  EXPECT_EQ(header, "x,y,value,standard_error");
  // 21 nodes along x make 20 cells of about 25, and the 300 along y hold 12 of them, which gives
  // 13 rows.
  ASSERT_EQ(grid.size(), 21u * 13u);
  for (const GridNode& node : grid) {
    const double at[2] = {node.x, node.y};
    const long double want = NearestPlane(points, at, 20);
    EXPECT_LE(std::fabs((node.value - want) / want), 1e-10) << node.x << "," << node.y;
    EXPECT_GT(node.standardError, 0.0);
  }
}

TEST(ExampleHostLpi, NeighbourhoodsStopAtTheBarriers) {
  qe_test::ScratchFolder folder("host-lpi-barriers");
  // 1 west of x = 50, 9 east of it; a wall along x = 50 across the data.
  std::vector<FilePoint> points;
  // Columns stand at x = 2.5, 7.5 and so on to 97.5. With i = 9 a point lies at 47.5 and has the
  // value 1, with i = 10 at 52.5 and has 9, so no point lies on the wall.
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 10; ++j) points.push_back({5.0 * i + 2.5, 5.0 * j + 2.5, i < 10 ? 1.0 : 9.0});
  WriteText(folder.File("points.csv"), PointsText(points));
  // The wall runs from y = -20 to 70 while the data end at 2.5 and 47.5, so a way round either end
  // is longer than the radius of 12. The middle vertex at y = 25 splits the line into the two
  // segments that the output is checked for.
  WriteText(folder.File("wall.geojson"),
            "{\"type\": \"FeatureCollection\", \"features\": [{\"type\": \"Feature\", \"properties\": {},"
            " \"geometry\": {\"type\": \"LineString\", \"coordinates\": [[50, -20], [50, 25], [50, 70]]}}]}\n");
  // The run without the wall is the control: it shows that a radius of 12 does reach across x = 50
  // when nothing stands there.
  for (bool wall : {true, false}) {
    std::vector<std::string> arguments = {folder.File("points.csv"), "--model", "lpi", "--order", "0", "--kernel",
                                          "8", "--bandwidth", "1", "--radius", "12", "--cell-size", "3",
                                          "--output", folder.File("grid.csv")};
    if (wall) arguments.insert(arguments.end(), {"--barriers", folder.File("wall.geojson")});
    // The barrier graph's save set goes to the scratch folder, removed with it.
    const qe_test::CommandResult run = qe_test::RunCommand(kHost, arguments, {"QE_TMP=" + folder.path()});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (wall) {
      EXPECT_NE(run.output.find("2 barrier segments"), std::string::npos) << run.output;
    }
    std::string header;
    int mixed = 0;
    for (const GridNode& node : ReadGrid(folder.File("grid.csv"), header)) {
      // NaN differs from both 1 and 9, so an empty node would count as mixed without this line.
      if (std::isnan(node.value)) continue;
      if (node.value != 1.0 && node.value != 9.0) ++mixed;
      if (wall) {
        // Order 0 gives a local mean, and a mean of equal values is that value, hence the exact
        // comparison. Nodes step by 3 from 2.5, so x goes from 47.5 to 50.5 and none falls on the
        // wall.
        EXPECT_EQ(node.value, node.x < 50 ? 1.0 : 9.0) << node.x << "," << node.y;
      }
    }
    EXPECT_EQ(mixed > 0, !wall);
  }
}

}  // namespace
