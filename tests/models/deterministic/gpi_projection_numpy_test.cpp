// Trend projections against numpy's Polynomial.fit (Debian's python3-numpy):
// the fitted curve along one direction, orders 1 to 10, coordinates from
// 1e-3 to 1e5. numpy fits by a scaled least-squares solve, an independent
// route to the same polynomial. Skipped where python3 with numpy is absent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qeengine/gpi_projection.h"
#include "runtime/result_codes.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"
#include "support/value_point_array_2d.h"

namespace {

using qe_test::ValuePoint;
using qe_test::ValuePointArray2d;

constexpr const char* kPython = "/usr/bin/python3";

// Each job: "order n m", n lines "t z", m lines "s"; one fitted value a line.
constexpr const char* kProgram = R"PY(
import sys
from numpy.polynomial import Polynomial
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
out, i = [], 0
while i < len(lines):
    order, n, m = (int(v) for v in lines[i]); i += 1
    t = [float(r[0]) for r in lines[i:i + n]]; z = [float(r[1]) for r in lines[i:i + n]]; i += n
    p = Polynomial.fit(t, z, order)
    out.extend(p(float(r[0])) for r in lines[i:i + m]); i += m
print('\n'.join('%.17g' % v for v in out))
)PY";

bool HaveNumpy() {
  if (::access(kPython, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kPython, {"-c", "import numpy.polynomial; print('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

TEST(GPIProjectionNumpy, FittedCurvesMatchPolynomialFitOverOrdersAndScales) {
  if (!HaveNumpy()) GTEST_SKIP() << "python3 with numpy is not installed";
  const double a = 0.6, b = -0.8;
  std::ostringstream jobs;
  struct Expected {
    double value, tolerance;
    std::string what;
  };
  std::vector<Expected> expected;
  for (double scale : {1e-3, 1.0, 1e5}) {
    std::mt19937_64 gen(29u);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<ValuePoint> points;
    for (int i = 0; i < 400; ++i) {
      const double x = u(gen), y = u(gen);
      points.push_back({(x + 2.0) * scale, (y - 1.0) * scale, 3.0 + std::sin(2.0 * x + y) + 0.5 * x * y + 0.1 * u(gen)});
    }
    ValuePointArray2d data(points);
    GPI_Projection projection;
    projection.SetDataSource(&data);
    std::vector<double> at;
    for (size_t i = 0; i < points.size(); i += 8) at.push_back(a * points[i].x + b * points[i].y);
    for (unsigned order = 1; order <= 10; ++order) {
      ASSERT_EQ(projection.BuildProjection(0, a, b, order), qe_ns::kSuccess) << scale << " " << order;
      jobs << order << " " << points.size() << " " << at.size() << "\n";
      for (const ValuePoint& p : points) jobs << Text(a * p.x + b * p.y) << " " << Text(p.value) << "\n";
      // The normal equations of the power basis square its condition, so
      // high orders keep fewer digits than numpy's scaled solve.
      const double tolerance = order <= 6 ? 1e-11 : 1e-8;
      for (double s : at) {
        jobs << Text(s) << "\n";
        expected.push_back({projection.Projection(0, s), tolerance,
                            "scale " + Text(scale) + " order " + std::to_string(order) + " at " + Text(s)});
      }
    }
  }
  qe_test::ScratchFolder folder("gpi_projection_numpy");
  const std::string jobsPath = folder.File("jobs.txt"), program = folder.File("fit.py");
  std::ofstream(jobsPath) << jobs.str();
  std::ofstream(program) << kProgram;
  const auto r = qe_test::RunCommand(kPython, {program, jobsPath}, {"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream in(r.output);
  std::vector<double> theirs;
  for (double v; in >> v;) theirs.push_back(v);
  ASSERT_EQ(theirs.size(), expected.size()) << r.output;
  double largestLow = 0.0, largestHigh = 0.0;  // orders up to 6, and above
  for (size_t i = 0; i < theirs.size(); ++i) {
    EXPECT_NEAR(expected[i].value, theirs[i], expected[i].tolerance) << expected[i].what;
    double& largest = expected[i].tolerance < 1e-9 ? largestLow : largestHigh;
    largest = std::max(largest, std::fabs(expected[i].value - theirs[i]));
  }
  std::printf("largest difference from numpy: %.3g (orders 1-6), %.3g (orders 7-10)\n", largestLow, largestHigh);
}

}  // namespace
