// The example host's geographically weighted regression as a user runs it:
// its refusals (exit code and message), and runs whose printed error,
// information and grid are checked against the long-double reference over
// the points of the file.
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

#include "gdal_test_files.h"
#include "support/child_process.h"
#include "support/gwr_reference.h"
#include "support/scratch_folder.h"

namespace {

const std::string kHost = std::string(QE_TEST_BINARY_DIR) + "/examples/qeengine_host";

qe_test::CommandResult Host(const std::vector<std::string>& arguments) {
  return qe_test::RunCommand(kHost, arguments);
}

// Binary mode keeps the line ends as given. In text mode Windows would turn the "\r\n" of CsvText
// into "\r\r\n".
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The same text goes into the CSV rows, the point geometries and the layer's attributes, so both
// kinds of input carry equal doubles. Seventeen significant digits are enough for that.
std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::vector<qe_test::GwrRecord> Records(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<qe_test::GwrRecord> out(static_cast<size_t>(n));
  for (qe_test::GwrRecord& r : out) {
    r.x = 200.0 * unit(rng);
    r.y = 100.0 * unit(rng);
    const double a = 4.0 * unit(rng) - 2.0, b = 4.0 * unit(rng) - 2.0;
    r.explanatory = {a, b};
    // The coefficients change with the place: at x = 100, y = 50 the intercept is 1.5, the slope
    // of a is 1.5 and that of b is -0.5. The slope of a runs from 1 to 2, well away from zero,
    // which suits the relative check of that coefficient. The noise is at most 0.1 either way.
    r.value = 1.0 + r.x / 200.0 + (1.0 + r.y / 100.0) * a - 0.5 * b + 0.2 * (unit(rng) - 0.5);
  }
  return out;
}

std::string CsvText(const std::vector<qe_test::GwrRecord>& records) {
  // The header, the comment line, the empty line, the "\r\n" ends and the blank before each value
  // are there on purpose, so every run on this text also needs a reader that accepts them. The
  // name "rain" appears again in the host's output.
  std::string text = "x,y,value,rain,slope\r\n# measured\r\n\r\n";
  for (const auto& r : records) {
    text += Number(r.x) + "," + Number(r.y) + ", " + Number(r.value) + "," + Number(r.explanatory[0]) + "," +
            Number(r.explanatory[1]) + "\r\n";
  }
  return text;
}

// The number printed after "  NAME " (an information line) or after a
// caption ending in ": ".
double Printed(const std::string& output, const std::string& key) {
  // The key must reach up to the number, including its last blank, because strtod starts right
  // behind it. The leading blanks in keys such as "  AICc " keep them from matching in the middle
  // of a word, and the first match counts.
  const size_t at = output.find(key);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(output.c_str() + at + key.size(), nullptr);
}

struct Node {
  double x, y, value;
};

// Fields after the third are ignored, so the same reader serves grids with or without further
// columns.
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
    // An empty value becomes NaN, since the 0 from strtod could pass for a real coefficient.
    nodes.push_back({std::strtod(x.c_str(), nullptr), std::strtod(y.c_str(), nullptr),
                     v.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(v.c_str(), nullptr)});
  }
  return nodes;
}

TEST(ExampleHostGwr, RefusesBadInputWithItsCodeAndMessage) {
  qe_test::ScratchFolder folder("host-gwr-input");
  const std::string good = folder.File("good.csv");
  WriteText(good, CsvText(Records(30, 1)));
  struct Case {
    const char* name;
    const char* text;  // the points file; null: the good one
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  };
  // Code 2 stands for refused options and code 3 for unusable data. Row numbers in the messages
  // count from the top of the file with the header included: the short row is the third line with
  // a header, the bad number the second line without one. For "coefficient:3" the answer depends
  // on the file, whose two explanatory variables allow only 0 to 2.
  const Case cases[] = {
      {"too many neighbours", nullptr, {"--neighbours", "1001"}, 2, "must be at most 1000, not 1001"},
      {"no neighbourhood", nullptr, {}, 2, "needs one of --bandwidth H, --neighbours N and --optimise cv|aicc"},
      {"two neighbourhoods", nullptr, {"--bandwidth", "5", "--neighbours", "10"}, 2, "needs one of"},
      {"kernel 11", nullptr, {"--kernel", "11", "--bandwidth", "5"}, 2, "--kernel must be a kernel number from 1 to 10"},
      {"negative bandwidth", nullptr, {"--bandwidth", "-5"}, 2, "--bandwidth must be a positive number"},
      {"unknown criterion", nullptr, {"--optimise", "rmse"}, 2, "--optimise must be cv or aicc, not 'rmse'"},
      {"small condition limit", nullptr, {"--bandwidth", "5", "--condition-limit", "0.5"}, 2,
       "--condition-limit must be a number of 1 or more, or off"},
      {"unknown result", nullptr, {"--bandwidth", "5", "--result", "slope"}, 2, "--result must be coefficient:J"},
      {"no such coefficient", nullptr, {"--bandwidth", "5", "--result", "coefficient:3"}, 2,
       "the coefficient 3 does not exist (0 the intercept, 1 to 2)"},
      {"sectors", nullptr, {"--bandwidth", "5", "--sectors", "4"}, 2, "are not for --model gwr"},
      {"another row length", "x,y,v,a\n1,2,3,4\n5,6,7\n", {"--bandwidth", "5"}, 3,
       ":3: expected 4 values (x,y,value and 1 explanatory) as on the first row, found 3"},
      {"letters", "1,2,3,4\n5,6,7,eight\n", {"--bandwidth", "5"}, 3,
       ":2: the explanatory value 1 'eight' is not a number"},
  };
  for (const Case& c : cases) {
    std::string path = good;
    if (c.text != nullptr) {
      // Each case with its own text overwrites this file, so nothing from an earlier case remains
      // in it.
      path = folder.File("case.csv");
      WriteText(path, c.text);
    }
    std::vector<std::string> arguments{"--model", "gwr", "--output", folder.File("grid.csv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(path);
    const qe_test::CommandResult result = Host(arguments);
    EXPECT_EQ(result.exit_code, c.exitCode) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
  }
  // The regression's options belong to it.
  const qe_test::CommandResult idw = Host({"--kernel", "3", good});
  EXPECT_EQ(idw.exit_code, 2);
  EXPECT_NE(idw.output.find("--kernel is for --model lpi, gwr or rbf"), std::string::npos) << idw.output;
}

TEST(ExampleHostGwr, RunPrintsTheReferenceErrorsAndWritesTheCoefficientGrid) {
  qe_test::ScratchFolder folder("host-gwr-run");
  const std::vector<qe_test::GwrRecord> records = Records(150, 7);
  const std::string points = folder.File("points.csv");
  WriteText(points, CsvText(records));
  // The command below names no kernel, so kernel 2 has to be the host's default for these figures
  // to agree. The host also gets no radius: it must arrive at the same cut-off, 40 times the
  // factor or about 105.1, by itself.
  qe_test::GwrReferenceSettings s;
  s.kernel = 2;
  s.bandwidth = 40.0;
  s.radius = 40.0 * 2.628260884878466;
  const std::string grid = folder.File("rain.csv");
  const qe_test::CommandResult run = Host({"--model", "gwr", "--bandwidth", "40", "--condition-limit", "off",
                                           "--result", "coefficient:1", "--cells", "12", "--output", grid, points});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const qe_test::GwrReferenceSums ref = qe_test::GwrReferenceWholeData(records, s);
  ASSERT_TRUE(ref.ok);
  // The tolerance is relative, for example 1e-6 at an expected 100. A missing caption gives NaN,
  // for which the comparison is false, so the check fails.
  const auto near = [](double printed, long double expected) {
    return std::fabs(printed - static_cast<double>(expected)) <= 1e-8 * std::fabs(static_cast<double>(expected));
  };
  EXPECT_TRUE(near(Printed(run.output, "leave-one-out error): "), ref.cv)) << run.output;
  EXPECT_TRUE(near(Printed(run.output, "  ResidualSquares "), ref.rss)) << run.output;
  EXPECT_TRUE(near(Printed(run.output, "  EffectiveNumber "), ref.enp)) << run.output;
  EXPECT_TRUE(near(Printed(run.output, "  AICc "), ref.aicc)) << run.output;
  EXPECT_EQ(Printed(run.output, "  Bandwidth "), 40.0);
  EXPECT_NE(run.output.find("Grid of the coefficient of rain"), std::string::npos) << run.output;

  const std::vector<Node> nodes = ReadGrid(grid);
  ASSERT_GT(nodes.size(), 50u);
  // Each reference fit goes through the records again in long double, so only every seventh node
  // is compared. With at least 51 nodes that is eight or more.
  for (size_t i = 0; i < nodes.size(); i += 7) {
    // The regressor row is left empty because only the coefficients are read, not a prediction.
    // The reference puts the explanatory variables first, so the host's coefficient 1 is beta[0]
    // here.
    const qe_test::GwrReferenceFit fit = qe_test::GwrReferenceAt(records, s, nodes[i].x, nodes[i].y, -1, -1, {});
    ASSERT_TRUE(fit.ok);
    // Coefficient 1 of the table: the first explanatory variable.
    EXPECT_NEAR(nodes[i].value, static_cast<double>(fit.beta[0]), 1e-9 * std::fabs(static_cast<double>(fit.beta[0])));
  }
}

TEST(ExampleHostGwr, LayerFieldsGiveTheSameRunAsTheCsv) {
  qe_test::ScratchFolder folder("host-gwr-layer");
  const std::vector<qe_test::GwrRecord> records = Records(80, 3);
  const std::string csv = folder.File("points.csv");
  WriteText(csv, CsvText(records));
  // The order of the fields fixes the order of the values in each feature below. The text field
  // "name" is never asked for, so the host has to cope with a column that it does not use.
  qe_test::TestLayer layer{"wells", 1, 0, {{"z", 2}, {"rain", 2}, {"slope", 2}, {"name", 4}}, {}};
  for (const auto& r : records) {
    layer.features.push_back({"POINT (" + Number(r.x) + " " + Number(r.y) + ")",
                              {Number(r.value), Number(r.explanatory[0]), Number(r.explanatory[1]), "w"}});
  }
  const std::string gpkg = folder.File("points.gpkg");
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", gpkg, {layer}));
  // Both runs share these options, which leaves the source of the points as the only difference
  // between them.
  const std::vector<std::string> common{"--model", "gwr", "--neighbours", "25", "--result", "local-r2", "--cells", "8"};
  std::vector<std::string> fromCsv = common, fromLayer = common;
  fromCsv.insert(fromCsv.end(), {"--output", folder.File("a.csv"), csv});
  // The changes further down rely on this order: the last element is the layer's path, and the
  // field list stands fourth from the end, before "--output" and its file.
  fromLayer.insert(fromLayer.end(), {"--value", "z", "--explanatory", "rain,slope", "--output", folder.File("b.csv"), gpkg});
  const qe_test::CommandResult a = Host(fromCsv), b = Host(fromLayer);
  ASSERT_EQ(a.exit_code, 0) << a.output;
  ASSERT_EQ(b.exit_code, 0) << b.output;
  // Equal input doubles should lead to equal results, so no tolerance is given. If the line were
  // missing from both outputs, the two NaN values would still compare unequal and the test would
  // fail.
  EXPECT_EQ(Printed(a.output, "  AICc "), Printed(b.output, "  AICc "));
  EXPECT_EQ(Printed(a.output, "  Neighbors "), 25.0);
  const std::vector<Node> ga = ReadGrid(folder.File("a.csv")), gb = ReadGrid(folder.File("b.csv"));
  ASSERT_EQ(ga.size(), gb.size());
  for (size_t i = 0; i < ga.size(); ++i) {
    // NaN is not equal to itself, so nodes without a value need a check of their own: both grids
    // must leave the same nodes empty.
    if (std::isnan(ga[i].value)) {
      EXPECT_TRUE(std::isnan(gb[i].value));
    } else {
      EXPECT_EQ(ga[i].value, gb[i].value) << i;
    }
  }
  // A field that is not there, and one without a value, are named.
  fromLayer[fromLayer.size() - 4] = "rain,depth";
  const qe_test::CommandResult missing = Host(fromLayer);
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_NE(missing.output.find("has no field 'depth'"), std::string::npos) << missing.output;
  // Index 2 is "slope" in the field order of the layer. One gap among 80 features is enough for a
  // refusal; the host does not drop the point and carry on.
  layer.features[5].values[2] = "";
  ASSERT_TRUE(qe_test::WriteVectorFile("GPKG", folder.File("gap.gpkg"), {layer}));
  // The valid field list is put back first, so that the gap is the only thing left to refuse.
  fromLayer[fromLayer.size() - 4] = "rain,slope";
  fromLayer.back() = folder.File("gap.gpkg");
  const qe_test::CommandResult gap = Host(fromLayer);
  EXPECT_EQ(gap.exit_code, 3);
  EXPECT_NE(gap.output.find("has no value in the field 'slope'"), std::string::npos) << gap.output;
}

}  // namespace
