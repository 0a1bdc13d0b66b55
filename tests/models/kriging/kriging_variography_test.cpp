// Variogram model fitting: recovering known models from semivariograms they
// generate, the lattices of the free parameters, the canonical anisotropy,
// the nugget floor and the result codes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/kriging/empirical_variograms_sill_fitter.h"
#include "models/kriging/variogram_fit.h"
#include "qeengine/kriging_variography.h"
#include "runtime/result_codes.h"
#include "support/empirical_variogram_sets.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_test::AnisotropicComponent;
using qe_test::IsotropicComponent;
using qe_test::NuggetComponent;
using qe_test::VariogramSet;

// NaN marks a model value as free. The fit searches for or solves whatever is NaN and keeps finite
// values as fixed, so writing kNaN into a field is how these tests ask for that value to be
// fitted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The range lattice of minRange 1 and maxRange 100: 2^9 geometric steps
// down from 100 (levels(100, 1) = 9).
double RangeAt(int index) { return 100.0 * std::pow(std::pow(0.01, 1.0 / 512.0), index); }

// Covers the upper triangle of variable pairs, i <= j, so cross variograms are filled as well as
// the direct ones. Two variables give the three pairs (0,0), (0,1) and (1,1). The points come
// straight from the model without noise, which is why the recovery tests can use tolerances near
// rounding level.
void FillAuto(VariogramSet& data, const qe_ns::CombinedSillModels& truth, const std::vector<qe_test::Lag>& lags) {
  for (uint32_t i = 0; i < truth.nVariables; ++i) {
    for (uint32_t j = i; j < truth.nVariables; ++j) {
      qe_test::FillFromModel(data.Add(1, static_cast<int32_t>(i), static_cast<int32_t>(j)), truth, i, j, false, lags,
                             qe_test::UnitWeight);
    }
  }
}

// Every sill of the model free, and the range of component `ranged`.
qe_ns::CombinedSillModels FreeSillsAndRange(qe_ns::CombinedSillModels model, size_t ranged) {
  // The sills are freed in each component, the nugget included, while the range is freed only in
  // the chosen one. Shape, power and azimuth keep their values, so a test that wants those free
  // must set them to NaN itself.
  for (auto& component : model.components) {
    for (auto& row : component.sill) {
      for (double& s : row) s = kNaN;
    }
  }
  model.components[ranged].model->range = kNaN;
  // inverseRange must be cleared along with range. It holds 1 / range for an isotropic component
  // but the minor range for an anisotropic one, so a leftover finite value would contradict the
  // free range.
  model.components[ranged].model->inverseRange = kNaN;
  return model;
}

// Each case builds a model, samples it, frees its sills and range and expects the fit to return
// the starting numbers. The true range is taken from the search lattice, because a range between
// two lattice values could not be matched to 1e-9.
TEST(KrigingVariographyTest, RecoversKnownIsotropicModels) {
  struct Case {
    const char* name;
    int32_t kind;
    double parameter;
    // An index into RangeAt, where a larger index means a shorter range: 100 gives about 40.7 and
    // 150 about 25.9.
    int rangeIndex;
    double nugget;
    double psill;
  };
  // Kinds that take no extra parameter pass kNaN. The K-Bessel, stable and J-Bessel entries pass a
  // finite one, which FreeSillsAndRange leaves alone, so it stays fixed during the fit.
  const Case cases[] = {
      {"spherical", qe_ns::Spherical, kNaN, 100, 0.3, 2.0},
      {"exponential", qe_ns::Exponential, kNaN, 150, 0.5, 1.2},
      {"Gaussian", qe_ns::Gaussian, kNaN, 130, 0.1, 3.0},
      {"K-Bessel 1.5 (fixed)", qe_ns::KBessel, 1.5, 120, 0.2, 1.0},
      {"stable 1.3 (fixed)", qe_ns::Stable, 1.3, 90, 0.25, 1.5},
      {"circular", qe_ns::Circular, kNaN, 110, 0.2, 1.0},
      {"tetraspherical", qe_ns::Tetraspherical, kNaN, 95, 0.2, 1.0},
      {"pentaspherical", qe_ns::Pentaspherical, kNaN, 105, 0.2, 1.0},
      {"rational quadratic", qe_ns::RationalQuadratic, kNaN, 140, 0.2, 1.0},
      {"hole effect", qe_ns::HoleEffect, kNaN, 125, 0.2, 1.0},
      {"J-Bessel 1 (fixed)", qe_ns::JBessel, 1.0, 115, 0.2, 1.0},
  };
  for (const Case& c : cases) {
    const double range = RangeAt(c.rangeIndex);
    const qe_ns::CombinedSillModels truth =
        qe_test::UnivariateModel(c.nugget, c.psill, new IsotropicComponent(c.kind, range, c.parameter));
    VariogramSet data(1);
    // The lag extent follows the range, so each case samples the rise of its variogram as well as
    // the part beyond the range. For index 100 it is 1.5 x 40.7, about 61.
    FillAuto(data, truth, qe_test::PolarLags(15, 3, 1.5 * range));
    qe_ns::KrigingVariography2D fit;
    // These bounds have to equal the 1 and 100 built into RangeAt. With other bounds the lattice
    // would have different values and the true range would no longer lie on it.
    fit.minRange = 1.0;
    fit.maxRange = 100.0;
    fit.initialModel = FreeSillsAndRange(truth, 1);
    // The flag is zero for a run that may finish. ResultCodes passes 1 to check that a set flag
    // ends the call with kCancelled.
    const volatile int32_t cancel = 0;
    ASSERT_EQ(fit.BuildVariogram(data.set, cancel), 0) << c.name;
    const qe_ns::CombinedSillModels& m = fit.fittedModel;
    ASSERT_EQ(m.components.size(), 2u) << c.name;
    // Neighbouring lattice ranges differ by a factor of 0.01^(1/512), about 0.9 percent, so a
    // relative tolerance of 1e-9 accepts the true lattice index and not the one beside it.
    EXPECT_NEAR(m.components[1].model->range, range, 1e-9 * range) << c.name;
    // For an isotropic component the second range field has to be the reciprocal of the fitted
    // range, so both must be updated together.
    EXPECT_NEAR(m.components[1].model->inverseRange, 1.0 / range, 1e-9 / range) << c.name;
    EXPECT_NEAR(m.components[0].sill[0][0], c.nugget, 1e-8) << c.name;
    EXPECT_NEAR(m.components[1].sill[0][0], c.psill, 1e-8) << c.name;
    EXPECT_EQ(m.components[1].model->kind, c.kind) << c.name;
  }
}

// A nearly isotropic fit stays in canonical form: the major range is the
// longer one and the azimuth lies in [0, 180].
TEST(KrigingVariographyTest, NearlyIsotropicFitStaysCanonical) {
  // Both true ranges are 30, so the azimuth has no single right answer. The checks below therefore
  // look at the form of the result and not at recovered numbers.
  for (const double azimuth : {10.0, 95.0, 170.0}) {
    const qe_ns::CombinedSillModels truth =
        qe_test::UnivariateModel(0.2, 1.0, new AnisotropicComponent(qe_ns::Exponential, 30.0, 30.0, azimuth));
    VariogramSet data(1);
    FillAuto(data, truth, qe_test::PolarLags(10, 8, 50.0, 0.2));
    int n = 0;
    // A repeatable disturbance of at most 4 percent stands in for noise, so the fit has a slight
    // false anisotropy to follow. The counter starts at 1: the first point is scaled by 1 + 0.04
    // sin 2.3, about 1.030, and the second by about 0.960.
    for (auto& p : data.set.variograms[0]->points) p.value *= 1.0 + 0.04 * std::sin(2.3 * ++n);
    qe_ns::CombinedSillModels initial = truth;
    for (auto& component : initial.components) component.sill[0][0] = kNaN;
    initial.components[1].model->range = kNaN;
    initial.components[1].model->inverseRange = kNaN;
    initial.components[1].model->azimuth = kNaN;
    qe_ns::CombinedSillModels fitted;
    ASSERT_EQ(qe_ns::FitVariogramModel(data.set, initial, 1.0, 100.0, nullptr, &fitted, nullptr), 0) << azimuth;
    const auto& m = *fitted.components[1].model;
    // In an anisotropic component inverseRange is the minor range, so this compares major with
    // minor.
    EXPECT_GE(m.range, m.inverseRange) << azimuth;
    EXPECT_GE(m.azimuth, 0.0) << azimuth;
    EXPECT_LE(m.azimuth, 180.0) << azimuth;
    double metric[4];
    qe_ns::ComputeAnisotropyMetric(m.range, m.inverseRange, m.azimuth, metric);
    // The comparison is exact on purpose. The stored metric must come from the final range, minor
    // range and azimuth; one left over from before a swap into canonical form would differ.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(m.metric[k], metric[k]) << azimuth;
  }
}

// Free shapes and powers are searched on their own lattices.
TEST(KrigingVariographyTest, RecoversFreeShapeAndPower) {
  struct Case {
    const char* name;
    int32_t kind;
    double parameter;  // a lattice value
    // Power, range and sill of the stable kind trade off along a narrow
    // valley where the pattern search stops a little short.
    double tolerance;
  };
  // K-Bessel: 0.01 x 1000^(i / 1024); stable: 0.2 + 1.8 i / 1024.
  const double shape = 0.01 * std::pow(std::pow(1000.0, 1.0 / 1024.0), 700);
  // Index 800 gives 0.2 + 1.40625 = 1.60625. The shape above, at index 700, is about 1.124. Both
  // sit on their lattices, so the search is able to reach them.
  const double power = 0.2 + 800 * (1.8 / 1024.0);
  const Case cases[] = {{"K-Bessel shape", qe_ns::KBessel, shape, 1e-9}, {"stable power", qe_ns::Stable, power, 0.02}};
  for (const Case& c : cases) {
    const double range = RangeAt(110);
    const qe_ns::CombinedSillModels truth =
        qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(c.kind, range, c.parameter));
    VariogramSet data(1);
    FillAuto(data, truth, qe_test::PolarLags(20, 2, 1.5 * range));
    qe_ns::CombinedSillModels initial = FreeSillsAndRange(truth, 1);
    // The kind decides which field carries the extra parameter: shape for K-Bessel, power for
    // stable. The matching field must be freed here and read back below.
    if (c.kind == qe_ns::KBessel) {
      initial.components[1].model->shape = kNaN;
    } else {
      initial.components[1].model->power = kNaN;
    }
    qe_ns::CombinedSillModels fitted;
    size_t evaluations = 0;
    ASSERT_EQ(qe_ns::FitVariogramModel(data.set, initial, 1.0, 100.0, nullptr, &fitted, &evaluations), 0) << c.name;
    const auto& model = *fitted.components[1].model;
    const double found = c.kind == qe_ns::KBessel ? model.shape : model.power;
    EXPECT_NEAR(found, c.parameter, c.tolerance * c.parameter) << c.name;
    EXPECT_NEAR(model.range, range, c.tolerance * range) << c.name;
    EXPECT_NEAR(fitted.components[1].sill[0][0], 1.0, 100 * c.tolerance) << c.name;
    // More than ten evaluations show that a search took place. A model without free values needs
    // just one, as FixedModelIsReturnedAsGiven checks.
    EXPECT_GT(evaluations, 10u) << c.name;
  }
}

// All three anisotropy values free: the fitted model is found, in the
// canonical form whose major range is the longer one.
TEST(KrigingVariographyTest, RecoversAnisotropyInCanonicalForm) {
  struct Case {
    const char* name;
    int major, minor;  // range lattice indices
    double azimuth;    // a lattice value: multiples of 180 / 1024
  };
  // The major range has the smaller index because the lattice runs downwards. Indices 90 and 200
  // give about 44.5 and 16.6, a ratio of 2.69; 60 and 180 give about 58.3 and 19.8, a ratio of
  // 2.94. Both stay under the limit of 3 beyond which a lattice point is invalid. The azimuths are
  // lattice indices 256 and 800.
  const Case cases[] = {{"azimuth 45", 90, 200, 45.0}, {"azimuth 140.625", 60, 180, 140.625}};
  for (const Case& c : cases) {
    const double major = RangeAt(c.major);
    const double minor = RangeAt(c.minor);
    const qe_ns::CombinedSillModels truth =
        qe_test::UnivariateModel(0.2, 2.0, new AnisotropicComponent(qe_ns::Spherical, major, minor, c.azimuth));
    VariogramSet data(1);
    FillAuto(data, truth, qe_test::PolarLags(12, 8, 1.2 * major, 0.1));
    qe_ns::CombinedSillModels initial = truth;
    for (auto& component : initial.components) component.sill[0][0] = kNaN;
    // Freeing the three fields together makes the component one anisotropy triple of major range,
    // minor range and azimuth.
    initial.components[1].model->range = kNaN;
    initial.components[1].model->inverseRange = kNaN;
    initial.components[1].model->azimuth = kNaN;
    qe_ns::KrigingVariography2D fit;
    fit.minRange = 1.0;
    fit.maxRange = 100.0;
    fit.initialModel = initial;
    const volatile int32_t cancel = 0;
    ASSERT_EQ(fit.BuildVariogram(data.set, cancel), 0) << c.name;
    const auto& m = *fit.fittedModel.components[1].model;
    EXPECT_NEAR(m.range, major, 1e-9 * major) << c.name;
    EXPECT_NEAR(m.inverseRange, minor, 1e-9 * minor) << c.name;
    EXPECT_NEAR(m.azimuth, c.azimuth, 1e-9) << c.name;
    double metric[4];
    // The expected metric is built from the true values, which the fit matches only up to
    // rounding, hence a tolerance here instead of exact equality.
    qe_ns::ComputeAnisotropyMetric(major, minor, c.azimuth, metric);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(m.metric[k], metric[k], 1e-12) << c.name;
    EXPECT_NEAR(fit.fittedModel.components[1].sill[0][0], 2.0, 1e-8) << c.name;
  }
}

TEST(KrigingVariographyTest, RecoversACokrigingModel) {
  const double range = RangeAt(140);
  // Both arrays are 2 x 2 matrices stored by rows, entry (i, j) at 2 * i + j. They are symmetric
  // and positive definite, with determinants 0.05 and 1.79. Keep that when changing the numbers,
  // since a sill matrix that is not positive semidefinite is no valid covariance and could not be
  // expected back.
  const double nugget[4] = {0.3, 0.1, 0.1, 0.2};
  const double sills[4] = {2.0, 1.1, 1.1, 1.5};
  const qe_ns::CombinedSillModels truth =
      qe_test::MultivariateModel(2, nugget, sills, new IsotropicComponent(qe_ns::Exponential, range));
  VariogramSet data(2);
  FillAuto(data, truth, qe_test::PolarLags(15, 2, 1.5 * range));
  qe_ns::CombinedSillModels fitted;
  ASSERT_EQ(qe_ns::FitVariogramModel(data.set, FreeSillsAndRange(truth, 1), 1.0, 100.0, nullptr, &fitted, nullptr), 0);
  EXPECT_NEAR(fitted.components[1].model->range, range, 1e-9 * range);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(fitted.components[0].sill[i][j], nugget[2 * i + j], 1e-8) << i << j;
      EXPECT_NEAR(fitted.components[1].sill[i][j], sills[2 * i + j], 1e-8) << i << j;
    }
  }
}

// A shift between two data sets is fitted as an angle and a magnitude.
TEST(KrigingVariographyTest, RecoversAShiftBetweenDataSets) {
  const double range = RangeAt(100);
  const double sills[4] = {1.0, 0.8, 0.8, 1.0};
  qe_ns::CombinedSillModels truth =
      qe_test::MultivariateModel(2, nullptr, sills, new IsotropicComponent(qe_ns::Gaussian, range));
  // Angle and magnitude on their lattices: 2 pi x 256 / 1024 and the
  // magnitude lattice from 100 down to 0.01 (levels 10) at index 560.
  const double alpha = 6.283185307179586 / 1024.0 * 256;
  // Index 560 gives a magnitude of about 0.649, and alpha is a quarter turn, so the shift is close
  // to (0, 0.649).
  const double magnitude = 100.0 * std::pow(std::pow(1e-4, 1.0 / 1024.0), 560);
  truth.shift[1][0] = magnitude * std::cos(alpha);
  truth.shift[1][1] = magnitude * std::sin(alpha);
  VariogramSet data(2);
  FillAuto(data, truth, qe_test::PolarLags(12, 8, 1.5 * range));
  qe_ns::CombinedSillModels initial = truth;
  // Both coordinates must be freed together; a shift with one NaN and one number is rejected, as
  // ResultCodes shows. Sills and range keep their true values, which leaves the shift as the only
  // unknown.
  initial.shift[1][0] = kNaN;
  initial.shift[1][1] = kNaN;
  qe_ns::CombinedSillModels fitted;
  ASSERT_EQ(qe_ns::FitVariogramModel(data.set, initial, 1.0, 100.0, nullptr, &fitted, nullptr), 0);
  // The tolerance is scaled by the magnitude and not by the coordinate, because the first
  // coordinate is zero up to rounding and a relative tolerance on it would be meaningless.
  EXPECT_NEAR(fitted.shift[1][0], truth.shift[1][0], 1e-9 * magnitude);
  EXPECT_NEAR(fitted.shift[1][1], truth.shift[1][1], 1e-9 * magnitude);
  EXPECT_EQ(fitted.shift[0][0], 0.0);
}

// Without free values one sill fit runs and the fitted model is the input
// with the shift of data set 0 moved to the origin.
TEST(KrigingVariographyTest, FixedModelIsReturnedAsGiven) {
  qe_ns::CombinedSillModels model =
      qe_test::UnivariateModel(0.3, 1.0, new IsotropicComponent(qe_ns::Exponential, 20.0));
  // Only shifts relative to data set 0 matter, so this (3, 4) must come back as (0, 0) without
  // changing the fit.
  model.shift[0][0] = 3.0;
  model.shift[0][1] = 4.0;
  VariogramSet data(1);
  FillAuto(data, model, qe_test::PolarLags(10, 2, 40.0));
  qe_ns::CombinedSillModels fitted;
  size_t evaluations = 0;
  // NaN range bounds are accepted here because no range is free. The same missing bound with a
  // free range gives kInputValueOutOfRange in ResultCodes.
  ASSERT_EQ(qe_ns::FitVariogramModel(data.set, model, kNaN, kNaN, nullptr, &fitted, &evaluations), 0);
  EXPECT_EQ(evaluations, 1u);
  EXPECT_EQ(fitted.components[0].sill[0][0], 0.3);
  EXPECT_EQ(fitted.components[1].sill[0][0], 1.0);
  EXPECT_EQ(fitted.components[1].model->range, 20.0);
  EXPECT_EQ(fitted.shift[0][0], 0.0);
  EXPECT_EQ(fitted.shift[0][1], 0.0);
}

// A smooth model with a free nugget keeps a nugget of at least 0.001 of the
// variable's variance.
TEST(KrigingVariographyTest, GaussianModelGetsTheNuggetFloor) {
  struct Case {
    const char* name;
    int32_t kind;
    double nugget;
    double expected;
  };
  // With a partial sill of 2.0 the floor is 0.001 x 2.0 = 0.002, which replaces the zero nugget of
  // the first case. A nugget of 0.5 is far above the floor and is kept. The spherical model is not
  // subject to it, so its nugget stays 0.
  const Case cases[] = {
      {"Gaussian without nugget", qe_ns::Gaussian, 0.0, 0.002},
      {"Gaussian with a large nugget", qe_ns::Gaussian, 0.5, 0.5},
      {"spherical without nugget", qe_ns::Spherical, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double range = RangeAt(120);
    qe_ns::CombinedSillModels truth = qe_test::UnivariateModel(0.0, 2.0, new IsotropicComponent(c.kind, range));
    // The nugget component is inserted by hand so that it exists even when its sill is zero. It
    // goes to the front, which puts the structure at index 1, where FreeSillsAndRange expects the
    // range to free.
    truth.components.insert(truth.components.begin(), qe_ns::SillModel(new NuggetComponent()));
    truth.components[0].sill[0][0] = c.nugget;
    VariogramSet data(1);
    FillAuto(data, truth, qe_test::PolarLags(15, 2, 1.5 * range));
    qe_ns::CombinedSillModels fitted;
    ASSERT_EQ(qe_ns::FitVariogramModel(data.set, FreeSillsAndRange(truth, 1), 1.0, 100.0, nullptr, &fitted, nullptr), 0)
        << c.name;
    EXPECT_NEAR(fitted.components[0].sill[0][0], c.expected, 1e-8) << c.name;
  }
}

// The lattices of the free parameters.
TEST(KrigingVariographyTest, FreeParametersBecomeLattices) {
  const qe_ns::Geostat2EmpiricalVariogramsBase<2> empty;
  // A fitter over no data is enough, since these blocks check how free values turn into axes and
  // never need a real misfit.
  qe_ns::EmpiricalVariogramsSillFitter none(empty);
  {
    qe_ns::CombinedSillModels model =
        qe_test::UnivariateModel(0.0, kNaN, new IsotropicComponent(qe_ns::Stable, kNaN, kNaN));
    qe_ns::Geostat2VariogramFit fit(&none, model, 2.0, 50.0);
    // With two null arguments ScanOrApply collects the free values into fit.parameters. Given a
    // target and a lattice point, as further down, it writes the values of that point into the
    // target instead.
    ASSERT_EQ(fit.ScanOrApply(nullptr, nullptr), 0);
    ASSERT_EQ(fit.parameters.size(), 2u);
    // Type 1 is the shape or power axis, type 2 a range axis and type 0 the azimuth. The range
    // axis runs from the upper bound to the lower one, so first is 50 and last is 2.
    EXPECT_EQ(fit.parameters[0].type, 1);
    EXPECT_EQ(fit.parameters[0].first, 0.2);
    EXPECT_EQ(fit.parameters[0].last, 2.0);
    EXPECT_EQ(fit.parameters[1].type, 2);
    EXPECT_EQ(fit.parameters[1].first, 50.0);
    EXPECT_EQ(fit.parameters[1].last, 2.0);
    // levels(50, 2): ceil(ln 25 / ln 1.01) = 324 steps, 2^9 >= 323.
    EXPECT_EQ(fit.parameters[1].coarseLevels, 3);
    EXPECT_EQ(fit.parameters[1].fineLevels, 6);
    // SetUpAxis turns the level counts into indices and has to run before highIndex, scanStep,
    // scanEnd or ValueAt are used. Three coarse and six fine levels give 2^9 = 512 as the highest
    // index and 2^6 = 64 as the coarse step.
    for (auto& p : fit.parameters) p.SetUpAxis();
    EXPECT_EQ(fit.parameters[1].highIndex, 512);
    EXPECT_EQ(fit.parameters[1].scanStep, 64);
    EXPECT_EQ(fit.parameters[1].scanEnd, 512);
    EXPECT_NEAR(fit.parameters[1].ValueAt(512), 2.0, 1e-12);
    EXPECT_NEAR(fit.parameters[0].ValueAt(1024), 2.0, 1e-12);
  }
  {
    // Equal bounds: no levels, two indices of the same value.
    qe_ns::CombinedSillModels model = qe_test::UnivariateModel(0.0, kNaN, new IsotropicComponent(qe_ns::Spherical, kNaN));
    qe_ns::Geostat2VariogramFit fit(&none, model, 30.0, 30.0);
    ASSERT_EQ(fit.ScanOrApply(nullptr, nullptr), 0);
    ASSERT_EQ(fit.parameters.size(), 1u);
    EXPECT_EQ(fit.parameters[0].coarseLevels, 0);
    EXPECT_EQ(fit.parameters[0].fineLevels, 0);
    fit.parameters[0].SetUpAxis();
    EXPECT_EQ(fit.parameters[0].highIndex, 1);
    EXPECT_EQ(fit.parameters[0].ValueAt(0), 30.0);
    EXPECT_EQ(fit.parameters[0].ValueAt(1), 30.0);
  }
  {
    // The azimuth wraps: 2^10 indices over half a turn, index N is index 0.
    qe_ns::CombinedSillModels model =
        qe_test::UnivariateModel(0.0, kNaN, new AnisotropicComponent(qe_ns::Spherical, kNaN, kNaN, kNaN));
    qe_ns::Geostat2VariogramFit fit(&none, model, 1.0, 100.0);
    ASSERT_EQ(fit.ScanOrApply(nullptr, nullptr), 0);
    ASSERT_EQ(fit.parameters.size(), 3u);
    ASSERT_EQ(fit.anisotropyTriples.size(), 1u);
    EXPECT_EQ(fit.parameters[2].type, 0);
    for (auto& p : fit.parameters) p.SetUpAxis();
    EXPECT_EQ(fit.parameters[2].highIndex, 1023);
    // The coarse scan stops at 896. One more step of 128 would reach 1024, which is the same
    // direction as index 0 and would be visited twice.
    EXPECT_EQ(fit.parameters[2].scanEnd, 7 * 128);
    // Canonical form: a longer minor range swaps with the major one and
    // turns the azimuth by 90 degrees.
    int32_t point[3] = {300, 100, 100};
    fit.CanonicalisePoint(point);
    EXPECT_EQ(point[0], 100);
    EXPECT_EQ(point[1], 300);
    EXPECT_EQ(point[2], 612);
    // A point whose ranges break the ratio 3 is invalid, not an error.
    int32_t bad[3] = {0, 500, 0};
    double misfit = 0.0;
    qe_ns::CombinedSillModels target;
    EXPECT_EQ(fit.ScanOrApply(&target, bad), qe_ns::kIncorrectParameters);
    EXPECT_EQ(fit.EvaluateLatticePoint(&misfit, nullptr, bad), 0);
    EXPECT_EQ(misfit, std::numeric_limits<double>::infinity());
  }
  {
    // Ten parameters of three coarse levels each are cut to one each.
    qe_ns::Geostat2VariogramFit fit(&none, qe_ns::CombinedSillModels(), 1.0, 2.0);
    for (int k = 0; k < 10; ++k) {
      qe_ns::LatticeParameter p;
      p.coarseLevels = 3;
      p.fineLevels = 2;
      fit.parameters.push_back(p);
    }
    // One axis already has a single coarse level, to check that the cut leaves it alone.
    fit.parameters[4].coarseLevels = 1;
    fit.ApplyLevelBudget();
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(fit.parameters[k].coarseLevels, 1) << k;
      // Levels taken from the coarse scan are added to the fine search, so the lattice keeps its
      // resolution: 3 + 2 becomes 1 + 4, while axis 4 stays at 1 + 2.
      EXPECT_EQ(fit.parameters[k].fineLevels, k == 4 ? 2 : 4) << k;
    }
  }
}

TEST(KrigingVariographyTest, LatticeLevels) {
  struct Case {
    double x, y;
    int32_t expected;
  };
  // The level count grows with the number of 1 percent steps between the two values, whichever is
  // larger. A ratio of 1.0302 takes 3 steps and needs 2^2; 100 takes 463 and needs 2^9 = 512; 1e12
  // takes 2777 and needs 2^12 = 4096. Equal values need no level, but any of the small differences
  // listed needs at least one.
  const Case cases[] = {{5.0, 5.0, 0}, {1.0, 1.005, 1}, {1.0, 1.0201, 1}, {1.0, 1.0302, 2}, {100.0, 1.0, 9},
                        {1e6, 1e-6, 12}};
  for (const Case& c : cases) EXPECT_EQ(qe_ns::LatticeLevels(c.x, c.y), c.expected) << c.x << " " << c.y;
}

TEST(KrigingVariographyTest, ResultCodes) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise working setup just before the call, so the result code can
    // be traced to that change. The lambdas capture nothing, which lets them convert to a plain
    // function pointer.
    void (*spoil)(qe_ns::KrigingVariography2D& fit, VariogramSet& data);
    bool cancelled;
    int expected;
  };
  const Case cases[] = {
      {"half-specified shift",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) {
         // The second group must exist for its shift to count; the next two lines then leave that
         // shift half free and half fixed.
         f.initialModel.nGroups = 2;
         f.initialModel.shift[1][0] = kNaN;
         f.initialModel.shift[1][1] = 3.0;
       },
       false, qe_ns::kUnspecifiedError},
      {"cancelled", [](qe_ns::KrigingVariography2D&, VariogramSet&) {}, true, qe_ns::kCancelled},
      {"NaN empirical value",
       [](qe_ns::KrigingVariography2D&, VariogramSet& d) { d.set.variograms[0]->points[2].value = kNaN; }, false,
       qe_ns::kInputValueOutOfRange},
      {"free range without range bounds",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) { f.maxRange = kNaN; }, false,
       qe_ns::kInputValueOutOfRange},
      {"negative range bound", [](qe_ns::KrigingVariography2D& f, VariogramSet&) { f.minRange = -1.0; }, false,
       qe_ns::kInputValueOutOfRange},
      {"variable counts differ",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) { f.initialModel.nVariables = 2; }, false,
       qe_ns::kInputValueOutOfRange},
      {"fixed shape outside the table",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) {
         f.initialModel.components[1].model->kind = qe_ns::KBessel;
         // The free-shape lattice runs from 0.01 to 10, so 1000 lies far beyond it.
         f.initialModel.components[1].model->shape = 1000.0;
       },
       false, qe_ns::kInputValueOutOfRange},
      {"fixed range zero",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) { f.initialModel.components[1].model->range = 0.0; }, false,
       qe_ns::kInputValueOutOfRange},
      {"five free components",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) {
         // The base model has two components, so three more copies of the first, with their free
         // sills, make five.
         for (int k = 0; k < 3; ++k) f.initialModel.components.push_back(f.initialModel.components[0]);
       },
       false, qe_ns::kInputValueOutOfRange},
      {"fixed model that cannot be evaluated",
       [](qe_ns::KrigingVariography2D& f, VariogramSet&) {
         f.initialModel.components[1].model->kind = qe_ns::Stable;
         // The power is the only value left NaN, since range, its reciprocal 1 / 20 = 0.05 and
         // both sills are set here. The call is expected to succeed.
         f.initialModel.components[1].model->power = kNaN;
         f.initialModel.components[1].model->range = 20.0;
         f.initialModel.components[1].model->inverseRange = 0.05;
         f.initialModel.components[0].sill[0][0] = 0.1;
         f.initialModel.components[1].sill[0][0] = 1.0;
         f.minRange = 1.0;
       },
       false, qe_ns::kSuccess},
  };
  for (const Case& c : cases) {
    const qe_ns::CombinedSillModels truth =
        qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(qe_ns::Spherical, 30.0));
    VariogramSet data(1);
    FillAuto(data, truth, qe_test::PolarLags(10, 2, 45.0));
    qe_ns::KrigingVariography2D fit;
    fit.minRange = 1.0;
    fit.maxRange = 100.0;
    fit.initialModel = FreeSillsAndRange(truth, 1);
    // Set before the call so that a failing run can be seen to leave fittedModel untouched; the
    // data and the model built here have one variable, not three.
    fit.fittedModel.nVariables = 3;  // a marker: unchanged on failure
    c.spoil(fit, data);
    const volatile int32_t cancel = c.cancelled ? 1 : 0;
    EXPECT_EQ(fit.BuildVariogram(data.set, cancel), c.expected) << c.name;
    if (c.expected != 0) {
      EXPECT_EQ(fit.fittedModel.nVariables, 3u) << c.name;
    }
  }
}

TEST(KrigingVariographyTest, CopiesAreDeep) {
  qe_ns::KrigingVariography2D a;
  a.leadingList = {1, 2, 3};
  a.minRange = 2.0;
  a.maxRange = 9.0;
  a.initialModel = qe_test::UnivariateModel(0.2, 1.0, new IsotropicComponent(qe_ns::Spherical, 30.0));
  qe_ns::KrigingVariography2D b(a);
  qe_ns::KrigingVariography2D c;
  c = a;
  // Changed only after both copies were made. Components reach their model through a pointer, so a
  // copy that shared it would now read 5 instead of 30. Copy construction and assignment are
  // checked separately because either could go wrong alone.
  a.initialModel.components[1].model->range = 5.0;
  for (const qe_ns::KrigingVariography2D* copy : {&b, &c}) {
    EXPECT_EQ(copy->leadingList, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(copy->minRange, 2.0);
    EXPECT_EQ(copy->maxRange, 9.0);
    EXPECT_EQ(copy->initialModel.components[1].model->range, 30.0);
  }
}

}  // namespace
