// Variogram fitting against R's gstat on a data set generated here: gstat
// computes the empirical semivariogram (variogram) and fits it
// (fit.variogram, fit.method = 7: weights np / h^2); we fit the same points
// with the same weights. Our fit is the best point of lattices whose
// ranges are 1% apart, so its weighted misfit may exceed gstat's
// continuous optimum by what one lattice step allows (1e-3 relative here);
// where gstat stops at a worse optimum ours is lower. Our misfit of
// gstat's own model must equal its reported SSErr, which shows that both
// sides measure the same thing.
//
// Where Rscript or gstat is missing the test is skipped.
//
// Correspondences: "Sph" range R <-> spherical R; "Exp" a <-> exponential
// 3a; "Gau" a <-> Gaussian sqrt(3) a; "Mat" kappa nu, range a <-> K-Bessel
// shape nu, range a x a(nu).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/kriging/bessel_scale.h"
#include "models/kriging/empirical_variograms_sill_fitter.h"
#include "qeengine/kriging_variography.h"
#include "support/child_process.h"
#include "support/empirical_variogram_sets.h"
#include "support/reference_covariance_components.h"
#include "support/scratch_folder.h"

namespace {

using qe_test::IsotropicComponent;

constexpr const char* kRscript = "/usr/bin/Rscript";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool HaveGstat() {
  if (::access(kRscript, X_OK) != 0) return false;
  const auto r = qe_test::RunCommand(kRscript, {"-e", "suppressMessages(library(gstat)); cat('ok')"});
  return r.exit_code == 0 && r.output.find("ok") != std::string::npos;
}

std::string Text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// A stationary field by random cosines (spectral simulation of a Gaussian
// covariance of scale 12) plus white noise, at 500 random points of
// [0, 100]^2, on a grid of 1/1024 so that the text both sides read is exact.
void WriteData(const std::string& path, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  struct Wave {
    double wx, wy, phase;
  };
  std::vector<Wave> waves;
  for (int k = 0; k < 200; ++k) waves.push_back({normal(rng) / 12.0, normal(rng) / 12.0, 6.283185307179586 * u(rng)});
  std::ofstream out(path);
  out << "x y z\n";
  for (int i = 0; i < 500; ++i) {
    const double x = std::round(100.0 * u(rng) * 1024.0) / 1024.0;
    const double y = std::round(100.0 * u(rng) * 1024.0) / 1024.0;
    double z = 0.0;
    for (const Wave& w : waves) z += std::cos(w.wx * x + w.wy * y + w.phase);
    z = z * std::sqrt(2.0 / 200.0) * 1.5 + 0.4 * normal(rng);
    out << Text(x) << ' ' << Text(y) << ' ' << Text(std::round(z * 1024.0) / 1024.0) << '\n';
  }
}

std::string FitFile(size_t c) {
  char name[32];
  std::snprintf(name, sizeof name, "f%zu.txt", c);
  return name;
}

struct ModelCase {
  const char* name;
  const char* vgm;  // the gstat starting model
  int32_t kind;
  double shape;
  double rangeFactor;  // our range = gstat's range x this
};

TEST(GstatVariographyTest, WeightedMisfitIsNoWorseThanGstats) {
  if (!HaveGstat()) GTEST_SKIP() << "Rscript with gstat is not installed";
  qe_test::ScratchFolder folder("gstat-variography");
  WriteData(folder.File("a.txt"), 4242);

  const ModelCase cases[] = {
      {"spherical", "vgm(1.5, 'Sph', 30, nugget = 0.3)", qe_ns::Spherical, kNaN, 1.0},
      {"exponential", "vgm(1.5, 'Exp', 10, nugget = 0.3)", qe_ns::Exponential, kNaN, 3.0},
      {"Gaussian", "vgm(1.5, 'Gau', 15, nugget = 0.3)", qe_ns::Gaussian, kNaN, std::sqrt(3.0)},
      {"K-Bessel 1.5", "vgm(1.5, 'Mat', 8, nugget = 0.3, kappa = 1.5)", qe_ns::KBessel, 1.5,
       qe_ns::KBesselScaleFactor(1.5)},
  };
  std::ostringstream script;
  script << "suppressMessages(library(gstat)); suppressMessages(library(sp))\n"
         << "a <- read.table('" << folder.File("a.txt") << "', header = TRUE); coordinates(a) <- ~x+y\n"
         << "v <- variogram(z ~ 1, a, cutoff = 60, width = 4)\n"
         << "writeLines(sprintf('%.17g %.17g %.17g', v$np, v$dist, v$gamma), '" << folder.File("v.txt") << "')\n"
         << "writeLines(sprintf('%.17g', var(a$z)), '" << folder.File("var.txt") << "')\n";
  for (size_t c = 0; c < std::size(cases); ++c) {
    script << "f <- suppressWarnings(fit.variogram(v, " << cases[c].vgm << ", fit.method = 7))\n"
           << "writeLines(sprintf('%.17g', c(attr(f, 'SSErr'), f$psill[1], f$psill[2], f$range[2])), '"
           << folder.File(FitFile(c)) << "')\n";
  }
  {
    std::ofstream out(folder.File("fit.R"));
    out << script.str();
  }
  const auto run = qe_test::RunCommand(kRscript, {folder.File("fit.R")});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  qe_test::VariogramSet data(1);
  qe_ns::EmpiricalVariogram& v = data.Add(1, 0, 0);
  {
    std::ifstream in(folder.File("v.txt"));
    double np, dist, gamma;
    while (in >> np >> dist >> gamma) v.points.push_back({dist, 0.0, np / (dist * dist), gamma});
    std::ifstream var(folder.File("var.txt"));
    ASSERT_TRUE(static_cast<bool>(var >> v.variance));
  }
  ASSERT_GE(v.points.size(), 10u);
  qe_ns::EmpiricalVariogramsSillFitter measure(data.set);

  for (size_t c = 0; c < std::size(cases); ++c) {
    const ModelCase& m = cases[c];
    double sse, nugget, psill, range;
    {
      std::ifstream in(folder.File(FitFile(c)));
      ASSERT_TRUE(static_cast<bool>(in >> sse >> nugget >> psill >> range)) << m.name;
    }
    // gstat's model measured by us.
    const qe_ns::CombinedSillModels theirs =
        qe_test::UnivariateModel(nugget, psill, new IsotropicComponent(m.kind, range * m.rangeFactor, m.shape));
    double theirMisfit = 0.0;
    ASSERT_TRUE(measure.GetWeightedMisfit(&theirMisfit, theirs, nullptr));
    EXPECT_NEAR(theirMisfit, sse, 1e-9 * sse) << m.name;

    qe_ns::KrigingVariography2D fit;
    fit.minRange = 1.0;
    fit.maxRange = 300.0;
    fit.initialModel = qe_test::UnivariateModel(kNaN, kNaN, new IsotropicComponent(m.kind, kNaN, m.shape));
    // UnivariateModel leaves out a zero nugget only; NaN keeps it.
    ASSERT_EQ(fit.initialModel.components.size(), 2u);
    const volatile int32_t cancel = 0;
    ASSERT_EQ(fit.BuildVariogram(data.set, cancel), 0) << m.name;
    double ourMisfit = 0.0;
    ASSERT_TRUE(measure.GetWeightedMisfit(&ourMisfit, fit.fittedModel, nullptr));
    std::printf("%-14s gstat: SSErr %.15g nugget %.6g psill %.6g range %.6g | ours: %.15g nugget %.6g psill %.6g "
                "range %.6g\n",
                m.name, sse, nugget, psill, range * m.rangeFactor, ourMisfit, fit.fittedModel.components[0].sill[0][0],
                fit.fittedModel.components[1].sill[0][0], fit.fittedModel.components[1].model->range);
    EXPECT_LE(ourMisfit, sse * (1.0 + 1e-3)) << m.name;
  }
}

}  // namespace
