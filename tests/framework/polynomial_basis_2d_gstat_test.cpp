// Agreement of the planar polynomial fit with R's gstat trend surfaces
// (gstat(formula = z ~ 1, locations = ~x+y, degree = p) without a
// variogram, p = 1..3): predictions, the prediction variance
// sigma^2 (1 + q) with sigma^2 the unweighted residual variance over
// n - terms, and leave-one-out predictions against gstat.cv, all to 1e-9
// relative. gstat only serves as an independent comparison: the test writes
// the data and an R script, runs Rscript and reads the numbers back; where
// Rscript or gstat is missing the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/polynomial_basis_2d.h"
#include "framework/polynomial_fit.h"
#include "runtime/result_codes.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

constexpr const char* kRscript = "/usr/bin/Rscript";

// Loading the package is the real check, because library() stops the script with an error when
// gstat is absent, so "ok" is printed only after a successful load. The access() test comes first
// so that no process is started when there is no executable at the path.
bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

// Supplies the calls the fit makes on its record table and on its value view, so one object serves
// as both arguments of SetData. The three vectors run in parallel, and indices are not checked: i
// must lie in [0, GetnRecords()).
struct Records {
  std::vector<double> x, y, z;
  int64_t GetnRecords() const { return static_cast<int64_t>(x.size()); }
  bool GetCoordinates(int64_t i, double* out, unsigned /*k*/) {
    out[0] = x[static_cast<size_t>(i)];
    out[1] = y[static_cast<size_t>(i)];
    return true;
  }
  // Reports every field as absent. This matches the false passed as the last argument of SetData,
  // which makes the fit unweighted.
  template <int id>
  bool GetField(int64_t, double*, unsigned = 0) const {
    return false;
  }
  double RecordValue(int64_t i) const { return z[static_cast<size_t>(i)]; }
};

using PlaneFit = qe_ns::GPI2Fit<qe_ns::PolynomialBasis2D, Records, Records>;

// Coordinates and values on a grid of 1/1024 so that the decimal text both
// sides read is exact.
double Dyadic(double v) { return std::round(v * 1024.0) / 1024.0; }

// Seventeen significant digits are enough for a double to survive the trip through text unchanged.
// The longest output, with sign, point and a three-digit exponent, stays well inside the 40
// characters.
std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// Splits each line at white space and stops at the first token that is not a number, so a row that
// begins with NA comes out empty and is dropped. A file that cannot be opened gives no rows. Both
// cases surface in the callers' size checks, which therefore have to precede any indexing.
std::vector<std::vector<double>> ReadRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    double v;
    while (fields >> v) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

TEST(PolynomialBasis2DGstat, TrendSurfacesAgreeWithGstat) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gpi_gstat");
  Records data;
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> noise(0.0, 0.7);
  for (int i = 0; i < 150; ++i) {
    const double x = Dyadic(u(rng)), y = Dyadic(u(rng));
    data.x.push_back(x);
    data.y.push_back(y);
    // The sine is no polynomial, so even the cubic surface leaves residuals beyond the noise, and
    // the variance comparison never works on a sum near zero.
    data.z.push_back(Dyadic(5.0 + 3.0 * std::sin(x / 20.0) + 0.03 * y + 0.0004 * x * y + noise(rng)));
  }
  std::vector<std::pair<double, double>> targets;
  // Draws from [0, 100) are stretched to about [-10, 110], so some targets can fall outside the
  // square of the data and extrapolation is compared too.
  for (int i = 0; i < 30; ++i) targets.emplace_back(Dyadic(u(rng) * 1.2 - 10.0), Dyadic(u(rng) * 1.2 - 10.0));
  {
    // The enclosing block closes both streams, which flushes them, before R is started and reads
    // the files.
    std::ofstream out(folder.File("a.txt"));
    out << "x y z\n";
    for (size_t i = 0; i < data.x.size(); ++i) out << Text(data.x[i]) << ' ' << Text(data.y[i]) << ' ' << Text(data.z[i]) << '\n';
    std::ofstream nd(folder.File("nd.txt"));
    nd << "x y\n";
    for (const auto& t : targets) nd << Text(t.first) << ' ' << Text(t.second) << '\n';
  }
  std::ostringstream script;
  // R appends p and ".txt" to the prefixes "pred" and "cv". The loop below builds the same names
  // from power, so the two have to change together.
  script << "suppressMessages(library(gstat))\n"
         << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE)\n"
         << "nd <- read.table('" << folder.File("nd.txt") << "', header = TRUE)\n"
         << "options(digits = 17)\n"
         << "for (p in 1:3) {\n"
         << "  g <- gstat(formula = z ~ 1, locations = ~x+y, data = a, degree = p)\n"
         << "  r <- predict(g, newdata = nd, debug.level = 0)\n"
         << "  write.table(cbind(r$var1.pred, r$var1.var), paste0('" << folder.File("pred") << "', p, '.txt'),"
         << " row.names = FALSE, col.names = FALSE)\n"
         << "  cv <- gstat.cv(g, verbose = FALSE, debug.level = 0)\n"
         << "  write.table(cv$var1.pred, paste0('" << folder.File("cv") << "', p, '.txt'),"
         << " row.names = FALSE, col.names = FALSE)\n"
         << "}\n";
  {
    std::ofstream out(folder.File("run.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("run.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  for (int32_t power = 1; power <= 3; ++power) {
    SCOPED_TRACE(testing::Message() << "power " << power);
    // Number of monomials up to the total degree: 3, 6 and 10 for powers 1, 2 and 3.
    const int32_t terms = (power + 1) * (power + 2) / 2;
    PlaneFit fit;
    fit.SetData(&data, &data, false);
    fit.SetPowerAndTerms(power, terms);
    const int32_t cancel = 0;
    ASSERT_EQ(fit.InitGPI2(cancel), qe_ns::kSuccess);
    qe_ns::GPI2Status status;
    double value = 0.0, q = 0.0;
    double rss = 0.0;
    for (size_t i = 0; i < data.x.size(); ++i) {
      const double at[2] = {data.x[i], data.y[i]};
      ASSERT_EQ(fit.InPointFuncInternal(status, true, value, false, q, at, -1), qe_ns::kSuccess);
      // The fit works on values with their mean taken off, so the residual is formed against the
      // centred record value. The index -1 in the call above leaves no record out.
      const double e = value - (data.z[i] - fit.GetValueMean());
      rss += e * e;
    }
    // Degrees of freedom are the 150 records less the terms: 147, 144 and 140 for the three
    // powers.
    const double sigma2 = rss / static_cast<double>(data.x.size() - static_cast<size_t>(terms));

    const auto predicted = ReadRows(folder.File("pred") + std::to_string(power) + ".txt");
    ASSERT_EQ(predicted.size(), targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
      const double at[2] = {targets[t].first, targets[t].second};
      ASSERT_EQ(fit.InPointFuncInternal(status, true, value, true, q, at, -1), qe_ns::kSuccess);
      const double ours = value + fit.GetValueMean();
      EXPECT_NEAR(ours, predicted[t][0], 1e-9 * std::fabs(predicted[t][0])) << t;
      // The 1 stands for the scatter of a new observation about the surface, and q for the
      // uncertainty of the fitted surface itself.
      const double variance = sigma2 * (1.0 + q);
      EXPECT_NEAR(variance, predicted[t][1], 1e-9 * predicted[t][1]) << t;
    }
    const auto cv = ReadRows(folder.File("cv") + std::to_string(power) + ".txt");
    ASSERT_EQ(cv.size(), data.x.size());
    for (size_t i = 0; i < data.x.size(); ++i) {
      const double at[2] = {data.x[i], data.y[i]};
      // Here the record's own index is excluded while the prediction is made at its location. The
      // mean added back is still that of all records; this does no harm, because the constant term
      // of the basis absorbs any shift of the values.
      ASSERT_EQ(fit.InPointFuncInternal(status, true, value, false, q, at, static_cast<int64_t>(i)), qe_ns::kSuccess);
      EXPECT_NEAR(value + fit.GetValueMean(), cv[i][0], 1e-9 * std::fabs(cv[i][0])) << i;
    }
  }
}

}  // namespace
