// Agreement with R's gstat on a data set generated here: ordinary, simple and
// universal kriging, anisotropy, the Matern, Gaussian and stable kinds,
// measurement error, cokriging, block kriging and leave-one-out
// cross-validation, predictions and variances to 1e-10: first through the
// kriging kernels on neighbour lists of the test's own, then ordinary,
// simple, universal kriging and cokriging through the exported predictor
// (data sets, modificator chains, storage finders).
//
// gstat only serves as an independent comparison: the test writes the data
// and an R script, runs Rscript, and reads the numbers back. Where Rscript or
// gstat is missing (CI machines need not have R) the test is skipped.
//
// Correspondences: measurementErrorPercent 0 <-> a "Nug" nugget, 100 <->
// vgm(..., Err = c0); exponential range R <-> "Exp" R/3; Gaussian <-> "Gau"
// R/sqrt(3); stable power p <-> "Exc" R/3^(1/p); K-Bessel nu <-> "Mat" kappa
// nu, range R/a(nu); anisotropy (A, B, t) <-> anis = c(t, B/A). Neighbours are
// the k nearest (gstat's nmax); locations where the k-th and (k+1)-th
// distances tie are left out. The cross-validation error is predicted -
// measured, gstat's residual observed - predicted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/kriging/bessel_scale.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/kriging2d.h"
#include "support/kriging_modificators.h"
#include "models/kriging/kriging_system.h"
#include "models/kriging/trend_basis.h"
#include "support/child_process.h"
#include "support/reference_covariance_components.h"
#include "support/scratch_folder.h"

namespace {

using qe_test::AnisotropicComponent;
using qe_test::IsotropicComponent;

// A fixed path, not a PATH search; HaveGstat checks that it can be executed before either test
// relies on it.
constexpr const char* kRscript = "/usr/bin/Rscript";

struct Point {
  double x, y, z;
};

// Coordinates and values on a grid of 1/1024 so that the decimal text both
// sides read is exact.
double Dyadic(double v) { return std::round(v * 1024.0) / 1024.0; }

// The same seed gives the same points, so both tests work on identical data. Each point draws x, y
// and then the noise; changing that order changes the whole set.
std::vector<Point> MakeData(uint64_t seed, size_t n, double offset) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::normal_distribution<double> noise(0.0, 0.6);
  std::vector<Point> points;
  for (size_t i = 0; i < n; ++i) {
    const double x = Dyadic(u(rng));
    const double y = Dyadic(u(rng));
    // A smooth surface with a slight slope in x, plus noise, around the offset. The value is
    // rounded last, so what is stored is exactly what the text file holds.
    const double z = Dyadic(offset + 3.0 * std::sin(x / 17.0) + 2.0 * std::cos(y / 23.0) + 0.02 * x + noise(rng));
    points.push_back({x, y, z});
  }
  return points;
}

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// The header names matter: the R scripts build coordinates from x and y and use z in their
// formulas.
void WriteTable(const std::string& path, const std::vector<Point>& points) {
  std::ofstream out(path);
  out << "x y z\n";
  for (const Point& p : points) out << Text(p.x) << ' ' << Text(p.y) << ' ' << Text(p.z) << '\n';
}

// The k nearest of the candidates to (x, y), skipping index `excluded`; false
// when the k-th and (k+1)-th distances tie.
bool Nearest(const std::vector<Point>& points, double x, double y, size_t k, long excluded,
             std::vector<size_t>* out) {
  // Distance comes first in the pair, so sorting orders by distance and, between equal distances,
  // by index.
  std::vector<std::pair<double, size_t>> d;
  for (size_t i = 0; i < points.size(); ++i) {
    if (static_cast<long>(i) == excluded) continue;
    d.emplace_back(std::hypot(points[i].x - x, points[i].y - y), i);
  }
  std::sort(d.begin(), d.end());
  out->clear();
  // When k covers all candidates there is no next one to tie with, so the whole set is taken. The
  // case with k = 100000 uses this on 220 points.
  if (k >= d.size()) {
    for (const auto& e : d) out->push_back(e.second);
    return true;
  }
  // d[k] is the nearest point left out and d[k - 1] the farthest one taken, so k must be at least
  // 1. The tolerance is relative: at distance 10 a gap up to 1e-8 is a tie, where gstat might
  // choose the other point.
  if (d[k].first - d[k - 1].first <= 1e-9 * d[k].first) return false;
  for (size_t i = 0; i < k; ++i) out->push_back(d[i].second);
  return true;
}

// Owns all that a KrigingSystemModel refers to. The model holds pointers to this object's sills
// and arrays, so a copied or moved object would still point at the old one. The arrays have room
// for four variables.
struct OurModel {
  qe_ns::CombinedSillModels sills;
  int32_t order[4] = {0, 0, 0, 0};
  int32_t terms[4] = {0, 0, 0, 0};
  int32_t offset[5] = {0, 0, 0, 0, 0};
  double stdDev[4] = {1, 1, 1, 1};
  qe_ns::KrigingSystemModel model;

  // One trend order per variable. The cases pass 0 for simple kriging, 1 for an unknown constant
  // mean and 2 for a linear trend.
  OurModel(qe_ns::CombinedSillModels s, std::vector<int32_t> orders) : sills(std::move(s)) {
    for (size_t v = 0; v < orders.size(); ++v) {
      order[v] = orders[v];
      terms[v] = qe_ns::TrendTermCount(orders[v]);
      // Running totals of the trend terms: two variables of one term each give offsets 0, 1, 2,
      // and the entry after the last variable is the total.
      offset[v + 1] = offset[v] + terms[v];
      stdDev[v] = std::sqrt(sills.Variance(static_cast<uint32_t>(v), static_cast<uint32_t>(v), qe_ns::NuggetOptionFull));
    }
    model.sills = &sills;
    model.nVariables = static_cast<uint32_t>(orders.size());
    model.trendOrder = order;
    model.trendTermCount = terms;
    model.trendOffset = offset;
    model.variableStdDev = stdDev;
    // The floor is 1e-14 of variable 0's variance: a variance of 2.5 gives 2.5e-14.
    model.minimumVariance = (stdDev[0] * 1e-7) * (stdDev[0] * 1e-7);
  }
};

// NaN defaults make a result that was never filled in fail the comparisons, since NaN is not less
// than the tolerance.
struct Result {
  double prediction = NAN;
  double variance = NAN;
};

struct Target {
  double x, y;
  // The default -1 matches no index, so nothing is left out.
  long leftOut = -1;  // cross-validation: the record left out of variable 0
};

// Our prediction from the k nearest of every variable; false on a tie.
bool Predict(const OurModel& m, const std::vector<std::vector<Point>>& sets, const Target& t, size_t k,
             double mean, const std::vector<double>& blockOffsets, qe_ns::KrigingWorkspace& work, Result* r) {
  // The workspace is reused from target to target, so the previous neighbours have to go first.
  work.data.clear();
  for (size_t v = 0; v < sets.size(); ++v) {
    std::vector<size_t> idx;
    // Only variable 0 loses the left-out record; the other variables search their full sets.
    if (!Nearest(sets[v], t.x, t.y, k, v == 0 ? t.leftOut : -1, &idx)) return false;
    for (size_t i : idx) {
      qe_ns::KrigingDatum d;
      d.record = static_cast<int64_t>(i);
      d.x = sets[v][i].x;
      d.y = sets[v][i].y;
      d.rx = d.x - t.x;
      d.ry = d.y - t.y;
      // Simple kriging works on values around zero, so the known mean is taken off variable 0 here
      // and added back to the prediction at the end. It is 0 in the other cases, and the variance
      // does not depend on it.
      d.value = sets[v][i].z - (v == 0 ? mean : 0.0);
      d.variable = static_cast<int32_t>(v);
      work.data.push_back(d);
    }
  }
  qe_ns::CoKrigingPredictionParameters p;
  p.x = t.x;
  p.y = t.y;
  // A point prediction is a block of one point at the target with zero step.
  double origin[2] = {t.x, t.y};
  double step[2] = {0.0, 0.0};
  int32_t count[2] = {1, 1};
  if (!blockOffsets.empty()) {
    // blockOffsets: {n, spacing}; an n x n block centred on the target.
    const int32_t n = static_cast<int32_t>(blockOffsets[0]);
    // For {4, 2.5} the origin lies 3 * 2.5 / 2 = 3.75 before the target, so the points fall at
    // -3.75, -1.25, 1.25 and 3.75, the same offsets as (0:3 - 1.5) * 2.5 in the R setup.
    step[0] = step[1] = blockOffsets[1];
    origin[0] = t.x - (n - 1) * step[0] / 2;
    origin[1] = t.y - (n - 1) * step[1] / 2;
    count[0] = count[1] = n;
  }
  // The parameters only point at these three local arrays, which therefore have to stay alive
  // until the kriging call returns.
  p.blockOrigin = origin;
  p.blockStep = step;
  p.blockCount = count;
  const int code = qe_ns::CalculateCoKriging(work, m.model, p);
  // A kriging error is recorded as a failure but still returns true, so it is not mistaken for a
  // tie and silently skipped.
  if (code != 0) ADD_FAILURE() << "kriging code " << code;
  r->prediction = p.prediction + mean;
  // The kernel gives a standard error, gstat a variance.
  r->variance = p.standardError * p.standardError;
  return true;
}

// One comparison: a factory for our model beside the R code for the same model. Nothing checks
// that the two match, so a change to a sill, range or nugget has to be made on both sides.
struct GstatCase {
  std::string name;
  std::function<OurModel()> ours;
  std::string setup;  // R code defining the gstat object or arguments
  std::string call;   // R expression giving a data frame with pred and var
  // Must equal nmax in the R call, or the two sides use different neighbours.
  size_t k;
  double mean = 0.0;  // simple kriging's known mean
  // Empty for a point prediction, otherwise {points per side, spacing}.
  std::vector<double> block;
  bool atData = false;     // also predict at data locations
  bool crossValidate = false;
  bool cokriging = false;
  // Ours minus gstat's variance where the conventions differ by a known
  // amount (see the block case with a micro-scale nugget).
  double varianceOffset = 0.0;
};

// Loads the library for real: Rscript may be there without gstat, and then the run fails or does
// not print ok.
bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

TEST(GstatAgreementTest, PredictionsAndVariances) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gstat");
  const auto primary = MakeData(101, 220, 10.0);
  const auto secondary = MakeData(202, 160, 4.0);
  WriteTable(folder.File("a.txt"), primary);
  WriteTable(folder.File("b.txt"), secondary);

  std::vector<Target> targets;
  {
    std::mt19937_64 rng(303);
    std::uniform_real_distribution<double> u(5.0, 95.0);
    for (int i = 0; i < 40; ++i) targets.push_back({Dyadic(u(rng)), Dyadic(u(rng))});
  }
  std::vector<Target> atData = targets;
  // Twelve locations on data points, records 0, 7, ... 77. At zero distance a micro-scale nugget
  // and measurement error behave differently, which random locations would hardly show.
  for (size_t i = 0; i < 12; ++i) atData.push_back({primary[i * 7].x, primary[i * 7].y});
  std::vector<Target> crossTargets;
  // Records 0, 5, ... 195, kept as the left-out index; the script picks the same rows from gstat's
  // full cross-validation.
  for (long i = 0; i < 40; ++i) crossTargets.push_back({primary[i * 5].x, primary[i * 5].y, i * 5});

  // gstat's Matern range is ours divided by this factor for smoothness 1.5.
  const double aMatern = qe_ns::KBesselScaleFactor(1.5);
  // Two 2 x 2 symmetric matrices, nugget and partial sill. The diagonals 0.3, 0.2 and 2.0, 1.5 and
  // the cross terms 0.1 and 1.1 appear again in the R setup of the cokriging case.
  const double nugget2[4] = {0.3, 0.1, 0.1, 0.2};
  const double sills2[4] = {2.0, 1.1, 1.1, 1.5};
  // The entries are filled by position: after the R call come k, mean, block, atData,
  // crossValidate, cokriging and varianceOffset. A flag can only be set with those before it
  // written out.
  const std::vector<GstatCase> cases = {
      {"ordinary, exponential with nugget",
       [] { return OurModel(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)), {1}); },
       "m <- vgm(2, 'Exp', 40/3, nugget = 0.5)", "krige(z ~ 1, a, nd, m, nmax = 16, debug.level = 0)", 16, 0.0, {},
       true},
      {"simple, exponential with nugget",
       [] { return OurModel(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)), {0}); },
       "m <- vgm(2, 'Exp', 40/3, nugget = 0.5)", "krige(z ~ 1, a, nd, m, nmax = 16, beta = 10, debug.level = 0)", 16,
       10.0, {}, true},
      {"universal linear trend, spherical",
       [] { return OurModel(qe_test::UnivariateModel(0.2, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0)), {2}); },
       "m <- vgm(3, 'Sph', 60, nugget = 0.2)", "krige(z ~ x + y, a, nd, m, nmax = 24, debug.level = 0)", 24, 0.0, {}},
      {"rotated anisotropy, all data",
       [] {
         // Ranges 80 and 30 at angle 35; gstat takes the larger range and the ratio 30/80. The R
         // call has no nmax, so k is set far above the number of points.
         return OurModel(qe_test::UnivariateModel(0.2, 3.0, new AnisotropicComponent(qe_ns::Spherical, 80.0, 30.0, 35.0)),
                         {1});
       },
       "m <- vgm(3, 'Sph', 80, nugget = 0.2, anis = c(35, 30/80))", "krige(z ~ 1, a, nd, m, debug.level = 0)", 100000, 0.0, {}},
      {"K-Bessel 1.5",
       [] { return OurModel(qe_test::UnivariateModel(0.3, 1.0, new IsotropicComponent(qe_ns::KBessel, 50.0, 1.5)), {1}); },
       "m <- vgm(1, 'Mat', 50/" + Text(aMatern) + ", nugget = 0.3, kappa = 1.5)",
       "krige(z ~ 1, a, nd, m, nmax = 20, debug.level = 0)", 20, 0.0, {}},
      {"Gaussian with nugget",
       [] { return OurModel(qe_test::UnivariateModel(0.1, 1.0, new IsotropicComponent(qe_ns::Gaussian, 30.0)), {1}); },
       "m <- vgm(1, 'Gau', 30/sqrt(3), nugget = 0.1)", "krige(z ~ 1, a, nd, m, nmax = 12, debug.level = 0)", 12, 0.0, {}},
      {"stable 1.5",
       [] { return OurModel(qe_test::UnivariateModel(0.2, 1.5, new IsotropicComponent(qe_ns::Stable, 40.0, 1.5)), {1}); },
       "m <- vgm(1.5, 'Exc', 40/3^(1/1.5), nugget = 0.2, kappa = 1.5)",
       "krige(z ~ 1, a, nd, m, nmax = 16, debug.level = 0)", 16, 0.0, {}},
      {"measurement error",
       [] {
         // The trailing 100 makes the whole nugget measurement error, matched by Err in place of
         // nugget in the R model.
         return OurModel(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0), 100.0),
                         {1});
       },
       "m <- vgm(2, 'Exp', 40/3, Err = 0.5)", "krige(z ~ 1, a, nd, m, nmax = 16, debug.level = 0)", 16, 0.0, {},
       true},
      {"block 4 x 4, spherical",
       [] { return OurModel(qe_test::UnivariateModel(0.0, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0)), {1}); },
       "m <- vgm(3, 'Sph', 60); off <- (0:3 - 1.5) * 2.5; blk <- expand.grid(x = off, y = off)",
       "krige(z ~ 1, a, nd, m, nmax = 16, block = blk, debug.level = 0)", 16, 0.0, {4, 2.5}},
      {"block 4 x 4, measurement error",
       [] {
         // As measurement error the nugget needs no variance offset, unlike the micro-scale block
         // case that follows.
         return OurModel(qe_test::UnivariateModel(0.4, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0), 100.0),
                         {1});
       },
       "m <- vgm(3, 'Sph', 60, Err = 0.4); off <- (0:3 - 1.5) * 2.5; blk <- expand.grid(x = off, y = off)",
       "krige(z ~ 1, a, nd, m, nmax = 16, block = blk, debug.level = 0)", 16, 0.0, {4, 2.5}},
      // A micro-scale nugget: our block variance is the mean covariance over
      // the 16 x 16 ordered pairs of block points, which holds the nugget on
      // its 16 zero lags (c0 / 16); gstat leaves the nugget out of the
      // block-to-block covariance. Everything else agrees.
      {"block 4 x 4, micro-scale nugget",
       [] { return OurModel(qe_test::UnivariateModel(0.4, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0)), {1}); },
       "m <- vgm(3, 'Sph', 60, nugget = 0.4); off <- (0:3 - 1.5) * 2.5; blk <- expand.grid(x = off, y = off)",
       "krige(z ~ 1, a, nd, m, nmax = 16, block = blk, debug.level = 0)", 16, 0.0, {4, 2.5}, false, false, false,
       0.4 / 16},
      {"ordinary cokriging, two variables",
       [&] {
         // Both variables get order 1, an unknown mean each, like the two z ~ 1 formulas. Range 45
         // is 15 in gstat's exponential.
         return OurModel(
             qe_test::MultivariateModel(2, nugget2, sills2, new IsotropicComponent(qe_ns::Exponential, 45.0)), {1, 1});
       },
       "g <- gstat(NULL, 'a', z ~ 1, a, nmax = 10, model = vgm(2, 'Exp', 15, nugget = 0.3));"
       "g <- gstat(g, 'b', z ~ 1, b, nmax = 10, model = vgm(1.5, 'Exp', 15, nugget = 0.2));"
       "g <- gstat(g, c('a', 'b'), model = vgm(1.1, 'Exp', 15, nugget = 0.1))",
       "{ p <- predict(g, nd, debug.level = 0); data.frame(var1.pred = p$a.pred, var1.var = p$a.var) }", 10, 0.0, {},
       false, false, true},
      {"cross-validation, exponential with nugget",
       [] { return OurModel(qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)), {1}); },
       "m <- vgm(2, 'Exp', 40/3, nugget = 0.5)",
       "{ cv <- krige.cv(z ~ 1, a[cvrows, ], m, nmax = 16, debug.level = 0); "
       "data.frame(var1.pred = cv$residual, var1.var = cv$var1.var) }",
       16, 0.0, {}, false, true},
  };

  // One script for every case: case i writes out_i.txt.
  std::ostringstream script;
  // R starts and loads its libraries once for all cases. The objects a and b stay in place, while
  // nd, m and r are set again as the cases need them.
  script << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
         << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE); coordinates(a) <- ~x+y\n"
         << "b <- read.table('" << folder.File("b.txt") << "', header = TRUE); coordinates(b) <- ~x+y\n";
  // Keeps the locations each case wrote, because gstat's output is later matched to them by line
  // position alone.
  std::vector<std::vector<Target>> caseTargets;
  for (size_t c = 0; c < cases.size(); ++c) {
    const GstatCase& g = cases[c];
    const std::vector<Target>& ts = g.crossValidate ? crossTargets : (g.atData ? atData : targets);
    caseTargets.push_back(ts);
    std::ofstream nd(folder.File("nd" + std::to_string(c) + ".txt"));
    nd << "x y\n";
    for (const Target& t : ts) nd << Text(t.x) << ' ' << Text(t.y) << '\n';
    nd.close();
    script << "nd <- read.table('" << folder.File("nd" + std::to_string(c) + ".txt")
           << "', header = TRUE); coordinates(nd) <- ~x+y\n";
    if (g.crossValidate) {
      // krige.cv leaves each row out of the whole set: predict the chosen
      // rows only by cross-validating the full set and picking them.
      script << "cvrows <- seq_len(nrow(a@coords))\n";
    }
    script << g.setup << "\n"
           << "r <- " << g.call << "\n";
    // Cross-validation returns a row for each of the 220 records. Rows 1, 6, ... 196 in R's
    // counting are records 0, 5, ... 195 here, the cross-validation targets in order.
    if (g.crossValidate) {
      script << "r <- r[seq(1, by = 5, length.out = " << ts.size() << "), ]\n";
    }
    // One line per target with enough digits to read both doubles back exactly.
    script << "writeLines(sprintf('%.17g %.17g', r$var1.pred, r$var1.var), '"
           << folder.File("out" + std::to_string(c) + ".txt") << "')\n";
  }
  {
    // The block closes the script file before Rscript reads it.
    std::ofstream out(folder.File("cases.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("cases.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  for (size_t c = 0; c < cases.size(); ++c) {
    const GstatCase& g = cases[c];
    const OurModel m = g.ours();
    // The primary set has to be variable 0, the one that is predicted and that the mean and
    // left-out record apply to.
    std::vector<std::vector<Point>> sets = {primary};
    if (g.cokriging) sets.push_back(secondary);
    std::ifstream in(folder.File("out" + std::to_string(c) + ".txt"));
    qe_ns::KrigingWorkspace work;
    size_t compared = 0;
    double worstPrediction = 0.0;
    double worstVariance = 0.0;
    for (const Target& t : caseTargets[c]) {
      double pred = NAN;
      double var = NAN;
      // The line is read before a tie can skip the target; otherwise the following targets would
      // be compared with the wrong lines.
      ASSERT_TRUE(static_cast<bool>(in >> pred >> var)) << g.name;
      Result ours;
      if (!Predict(m, sets, t, g.k, g.mean, g.block, work, &ours)) continue;
      if (g.crossValidate) {
        // gstat's residual is observed - predicted; our error is the other way.
        const double error = ours.prediction - primary[static_cast<size_t>(t.leftOut)].z;
        pred = -pred;
        ours.prediction = error;
      }
      // Relative above 1 and absolute below it: a prediction of 10 may differ by 1e-9, one of 0.5
      // by 1e-10.
      const double dp = std::fabs(ours.prediction - pred) / std::max(1.0, std::fabs(pred));
      // The known difference in convention is added to gstat's variance, 0.4 / 16 = 0.025 in the
      // micro-scale block case and zero elsewhere.
      var += g.varianceOffset;
      const double dv = std::fabs(ours.variance - var) / std::max(1.0, std::fabs(var));
      worstPrediction = std::max(worstPrediction, dp);
      worstVariance = std::max(worstVariance, dv);
      EXPECT_LT(dp, 1e-10) << g.name << " at " << t.x << ", " << t.y << ": ours " << ours.prediction << " gstat "
                           << pred;
      EXPECT_LT(dv, 1e-10) << g.name << " at " << t.x << ", " << t.y << ": ours " << ours.variance << " gstat "
                           << var;
      ++compared;
    }
    // Guards against a case that passes because ties skipped nearly everything: at least 31 of 40
    // locations, or 40 of 52, must be compared.
    EXPECT_GT(compared, caseTargets[c].size() * 3 / 4) << g.name;
    std::printf("%-42s %3zu locations, worst relative difference: prediction %.2e, variance %.2e\n",
                g.name.c_str(), compared, worstPrediction, worstVariance);
  }
}

// ---- through the predictor -------------------------------------------------------------------

// Values less a known mean, for simple kriging around it: the mean comes back
// with the back-transformation, the standard error is unchanged.
class ShiftedValues final : public qe_ns::DataModificator {
 public:
  // Takes ownership of the wrapped modificator through owned_; next is the same pointer, used by
  // the methods below to reach it.
  ShiftedValues(qe_ns::DataModificator* wrapped, double mean) : owned_(wrapped), mean_(mean) { next = wrapped; }
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { next->AddState(keeper); }
  uint32_t GetTypeMask() const override { return 2; }
  int64_t GetnRecords() const override { return next->GetnRecords(); }
  double GetValue(int64_t record) const override { return next->GetValue(record) - mean_; }
  // Goes through GetValue, so both ways of reading a record give the same shifted value.
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  // The inverse of the back-transformation: with mean 10, a value of 12.5 becomes 2.5 here and
  // 12.5 again on the way back.
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value - mean_;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value + mean_;
    return 0;
  }
  // Only the back-transformed field is written; r.prediction stays in shifted units.
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord& r) const override {
    r.backPrediction = r.prediction + mean_;
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }

 private:
  std::unique_ptr<qe_ns::DataModificator> owned_;
  double mean_;
};

// Fills a storage with one value field per record. It returns void because the ASSERT macros need
// that; a failed one leaves this function, not the test that called it.
void Load(qe_ns::DataStorage2D& storage, const std::vector<Point>& points) {
  using F = share_ns::FieldStorageBase;
  const F::eFieldID ids[] = {F::kValue};
  ASSERT_TRUE(storage.Init(1, ids, nullptr));
  for (const Point& p : points) {
    // The index returned here ties the coordinates and the value to the same record.
    const int64_t r = storage.AddRecord(true);
    const double xy[2] = {p.x, p.y};
    ASSERT_TRUE(storage.SetCoordinates(r, xy, 0));
    ASSERT_TRUE(storage.SetField(r, F::kValue, &p.z, 0));
  }
  // Comes last, once all the points are in.
  ASSERT_TRUE(storage.BuildNodes(nullptr));
}

// Like GstatCase, but variable 0 is described by a modificator chain, and the kriging type is a
// number for the predictor. Here too k must equal nmax in the R call.
struct PredictorCase {
  std::string name;
  int32_t type;
  std::function<qe_ns::CombinedSillModels()> sills;
  std::function<qe_ns::DataModificator*(qe_ns::DataStorage2D*)> chain;  // variable 0's chain
  bool cokriging;
  size_t k;
  std::string setup;
  std::string call;
};

TEST(GstatAgreementTest, ThroughThePredictor) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gstat-predictor");
  const auto primary = MakeData(101, 220, 10.0);
  const auto secondary = MakeData(202, 160, 4.0);
  WriteTable(folder.File("a.txt"), primary);
  WriteTable(folder.File("b.txt"), secondary);
  // Declared outside the case loop because the managers of all cases are given pointers to these
  // two storages.
  qe_ns::DataStorage2D a(true), b(true);
  Load(a, primary);
  Load(b, secondary);
  std::vector<Target> targets;
  {
    std::mt19937_64 rng(404);
    std::uniform_real_distribution<double> u(5.0, 95.0);
    for (int i = 0; i < 40; ++i) targets.push_back({Dyadic(u(rng)), Dyadic(u(rng))});
  }
  {
    std::ofstream nd(folder.File("nd.txt"));
    nd << "x y\n";
    for (const Target& t : targets) nd << Text(t.x) << ' ' << Text(t.y) << '\n';
  }
  // The explicit return type turns the new object into the base pointer that the case's chain
  // function returns.
  const auto values = [](qe_ns::DataStorage2D* d) -> qe_ns::DataModificator* {
    return new qe_test::StorageValueModificator(d);
  };
  const double nugget2[4] = {0.3, 0.1, 0.1, 0.2};
  const double sills2[4] = {2.0, 1.1, 1.1, 1.5};
  // Simple and universal kriging both use type 1 and differ only in their chain: one shifts by a
  // known mean, the other wraps a trend. The two ordinary cases use type 0 with plain values.
  const std::vector<PredictorCase> cases = {
      {"ordinary", 0,
       [] { return qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)); }, values,
       false, 16, "m <- vgm(2, 'Exp', 40/3, nugget = 0.5)", "krige(z ~ 1, a, nd, m, nmax = 16, debug.level = 0)"},
      {"simple around a known mean", 1,
       [] { return qe_test::UnivariateModel(0.5, 2.0, new IsotropicComponent(qe_ns::Exponential, 40.0)); },
       [](qe_ns::DataStorage2D* d) -> qe_ns::DataModificator* {
         // The mean of 10 has to match beta = 10 in the R call.
         return new ShiftedValues(new qe_test::StorageValueModificator(d), 10.0);
       },
       false, 16, "m <- vgm(2, 'Exp', 40/3, nugget = 0.5)",
       "krige(z ~ 1, a, nd, m, nmax = 16, beta = 10, debug.level = 0)"},
      {"universal, linear trend", 1,
       [] { return qe_test::UnivariateModel(0.2, 3.0, new IsotropicComponent(qe_ns::Spherical, 60.0)); },
       [](qe_ns::DataStorage2D* d) -> qe_ns::DataModificator* {
         // The argument 1 stands for the linear trend z ~ x + y here, whereas OurModel above takes
         // order 2 for the same trend.
         return new qe_test::TrendModificator(new qe_test::StorageValueModificator(d), 1);
       },
       false, 24, "m <- vgm(3, 'Sph', 60, nugget = 0.2)", "krige(z ~ x + y, a, nd, m, nmax = 24, debug.level = 0)"},
      {"ordinary cokriging", 0,
       [&] { return qe_test::MultivariateModel(2, nugget2, sills2, new IsotropicComponent(qe_ns::Exponential, 45.0)); },
       values, true, 10,
       "g <- gstat(NULL, 'a', z ~ 1, a, nmax = 10, model = vgm(2, 'Exp', 15, nugget = 0.3));"
       "g <- gstat(g, 'b', z ~ 1, b, nmax = 10, model = vgm(1.5, 'Exp', 15, nugget = 0.2));"
       "g <- gstat(g, c('a', 'b'), model = vgm(1.1, 'Exp', 15, nugget = 0.1))",
       "{ p <- predict(g, nd, debug.level = 0); data.frame(var1.pred = p$a.pred, var1.var = p$a.var) }"},
  };
  // Unlike the first test, all cases share one location file, so nd is read once.
  std::ostringstream script;
  script << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
         << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE); coordinates(a) <- ~x+y\n"
         << "b <- read.table('" << folder.File("b.txt") << "', header = TRUE); coordinates(b) <- ~x+y\n"
         << "nd <- read.table('" << folder.File("nd.txt") << "', header = TRUE); coordinates(nd) <- ~x+y\n";
  for (size_t c = 0; c < cases.size(); ++c) {
    script << cases[c].setup << "\nr <- " << cases[c].call << "\n"
           << "writeLines(sprintf('%.17g %.17g', r$var1.pred, r$var1.var), '"
           << folder.File("out" + std::to_string(c) + ".txt") << "')\n";
  }
  {
    std::ofstream out(folder.File("cases.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("cases.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  for (size_t c = 0; c < cases.size(); ++c) {
    const PredictorCase& g = cases[c];
    qe_ns::DataModificatorsManager manager;
    manager.AddDataSet(&a);
    // The primary layer goes in first and so becomes variable 0, the counterpart of a$pred in the
    // cokriging case.
    manager.AddDataLayer(g.chain(&a));
    if (g.cokriging) {
      manager.AddDataSet(&b);
      manager.AddDataLayer(new qe_test::StorageValueModificator(&b));
    }
    // One call returns one number, so two predictors run side by side with the same data and
    // model: one for the prediction, the other for the standard error. sills() is called for each,
    // giving each its own components.
    qe_ns::Kriging2D prediction, error;
    for (qe_ns::Kriging2D* m : {&prediction, &error}) {
      m->dataManager = &manager;
      m->sillModels = g.sills();
      m->krigingType = g.type;
    }
    error.outputFlags = 512;
    NeighboursSearchParam search;
    search.a = search.b = 1e6;
    // Equal minimum and maximum ask for exactly k neighbours, the count gstat uses.
    search.minNeighbours = search.maxNeighbours = static_cast<int32_t>(g.k);
    for (qe_ns::Kriging2D* m : {&prediction, &error}) {
      // The finders are counted after the data is prepared, and each gets the same search, so the
      // loop serves one variable as well as two.
      ASSERT_EQ(m->PrepareDataForResult(), 0) << g.name;
      for (unsigned i = 0; i < m->GetnNeighborFinders(); ++i) ASSERT_EQ(m->SetNeighborFinderParam(i, &search), 0);
    }
    std::ifstream in(folder.File("out" + std::to_string(c) + ".txt"));
    size_t compared = 0;
    double worstPrediction = 0.0, worstVariance = 0.0;
    for (const Target& t : targets) {
      double pred = NAN, var = NAN;
      ASSERT_TRUE(static_cast<bool>(in >> pred >> var)) << g.name;
      std::vector<size_t> idx;
      // Called only to detect ties; the predictor finds its own neighbours, and idx is not used
      // further. With cokriging a tie in either set drops the location.
      if (!Nearest(primary, t.x, t.y, g.k, -1, &idx)) continue;
      if (g.cokriging && !Nearest(secondary, t.x, t.y, g.k, -1, &idx)) continue;
      const double xy[2] = {t.x, t.y};
      // Starting at -1 makes a call that never sets its code fail the checks below.
      int err = -1, err2 = -1;
      const double ours = prediction.InPointFunc(nullptr, xy, err, false);
      const double se = error.InPointFunc(nullptr, xy, err2, false);
      ASSERT_EQ(err, 0) << g.name;
      ASSERT_EQ(err2, 0) << g.name;
      const double dp = std::fabs(ours - pred) / std::max(1.0, std::fabs(pred));
      // The second predictor's standard error is squared before it is compared with gstat's
      // variance.
      const double dv = std::fabs(se * se - var) / std::max(1.0, std::fabs(var));
      worstPrediction = std::max(worstPrediction, dp);
      worstVariance = std::max(worstVariance, dv);
      EXPECT_LT(dp, 1e-10) << g.name << " at " << t.x << ", " << t.y << ": ours " << ours << " gstat " << pred;
      EXPECT_LT(dv, 1e-10) << g.name << " at " << t.x << ", " << t.y << ": ours " << se * se << " gstat " << var;
      ++compared;
    }
    EXPECT_GT(compared, targets.size() * 3 / 4) << g.name;
    std::printf("predictor, %-30s %3zu locations, worst relative difference: prediction %.2e, variance %.2e\n",
                g.name.c_str(), compared, worstPrediction, worstVariance);
  }
}

}  // namespace
