/*
 * Checks a sampler that splits an interval into equal cells, asks a caller's integral function for
 * the mass of each cell, and then draws by rejection against a density function. The small
 * densities and integrals at the top play the caller's part, and some are broken on purpose so
 * that Init must refuse them. Init has to succeed before Draw gives a number, since Draw answers
 * NaN without a table. Init also reseeds the generator, which lets the tests predict its later
 * outputs.
 */
#include "runtime/rejection_sampler.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/mersenne_twister.h"
#include "runtime/mersenne_twister_testing.h"

namespace {

using qe_ns::RejectionSampler;

// A triangular density 2x on [0, 1] and its exact integral.
double Triangle(double x, void*) { return 2.0 * x; }
double TriangleMass(double x0, double x1, void*) { return x1 * x1 - x0 * x0; }

// Records every integral call.
std::vector<std::pair<double, double>> calls;
// The context must point to a live double, since it is read without a null check; its value scales
// the cell width into a mass.
double RecordingMass(double x0, double x1, void* context) {
  calls.emplace_back(x0, x1);
  return (x1 - x0) * *static_cast<double*>(context);
}
double Flat(double, void*) { return 1.0; }

double Zero(double, void*) { return 0.0; }
double NanMass(double, double, void*) { return std::numeric_limits<double>::quiet_NaN(); }
// With 16 cells on [0, 1] the cell starting at exactly 0.5 is still finite; the first infinite one
// starts at 9/16, so the bad mass turns up only partway through the table.
double InfiniteMass(double x0, double, void*) { return x0 > 0.5 ? std::numeric_limits<double>::infinity() : 1.0; }
double NoMass(double, double, void*) { return 0.0; }

TEST(RejectionSampler, TabulatesConsecutiveCellsFromAToB) {
  qe_dependency::rnd_MersenneTwister engine;
  RejectionSampler sampler(&engine, 8);
  calls.clear();
  double scale = 3.0;
  ASSERT_TRUE(sampler.Init(Flat, RecordingMass, &scale, -1.0, 3.0));
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls.front().first, -1.0);
  EXPECT_EQ(calls.back().second, 3.0);
  for (size_t i = 0; i < calls.size(); ++i) {
    // Eight cells over a range of 4 are 0.5 wide, so cell 3 starts at -1 + 1.5 = 0.5.
    EXPECT_DOUBLE_EQ(calls[i].first, -1.0 + 0.5 * i);
    if (i > 0) {
      // Neighbours must share the very same edge value, not just a close one, or there would be
      // gaps or overlaps.
      EXPECT_EQ(calls[i].first, calls[i - 1].second);
    }
  }
}

TEST(RejectionSampler, DrawsFollowTheDensityAndRepeatAfterInit) {
  qe_dependency::rnd_MersenneTwister engine(99);
  RejectionSampler sampler(&engine);
  ASSERT_TRUE(sampler.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  // The standard error of the mean over 20000 draws is 0.2357 / sqrt(20000), about 0.0017, so the
  // tolerance of 0.01 is about six of them.
  std::vector<double> first(20000);
  double sum = 0.0;
  for (double& x : first) {
    x = sampler.Draw();
    ASSERT_GE(x, 0.0);
    ASSERT_LE(x, 1.0);
    sum += x;
  }
  // The triangle's mean is 2/3; its standard deviation 0.2357.
  EXPECT_NEAR(sum / first.size(), 2.0 / 3.0, 0.01);

  // Init reseeds the generator: the same sequence again, whatever the
  // generator did in between.
  engine.Random();
  ASSERT_TRUE(sampler.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  for (double x : first) ASSERT_EQ(sampler.Draw(), x);
}

TEST(RejectionSampler, RefusesUnusableTables) {
  qe_dependency::rnd_MersenneTwister engine;
  struct Case {
    const char* name;
    RejectionSampler::Integral integral;
    int32_t cells;
  };
  for (const Case& c : {Case{"no cells", TriangleMass, 0}, Case{"negative cells", TriangleMass, -4},
                        Case{"NaN mass", NanMass, 16}, Case{"infinite mass", InfiniteMass, 16},
                        Case{"zero total", NoMass, 16}}) {
    RejectionSampler sampler(&engine, c.cells);
    EXPECT_FALSE(sampler.Init(Triangle, c.integral, nullptr, 0.0, 1.0)) << c.name;
    EXPECT_FALSE(sampler.Ready()) << c.name;
    EXPECT_TRUE(std::isnan(sampler.Draw())) << c.name;
  }
  // A failed Init also drops the table of an earlier successful one.
  RejectionSampler sampler(&engine, 16);
  ASSERT_TRUE(sampler.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  EXPECT_FALSE(sampler.Init(Triangle, NanMass, nullptr, 0.0, 1.0));
  EXPECT_TRUE(std::isnan(sampler.Draw()));
}

TEST(RejectionSampler, NeverTouchesAMissingGenerator) {
  RejectionSampler without(nullptr);
  EXPECT_FALSE(without.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  EXPECT_TRUE(std::isnan(without.Draw()));

  // The injected failure hits the next generator built, so it must be armed before that
  // constructor runs.
  qe_ns::FailNextMersenneTwisterStateForTesting();
  qe_dependency::rnd_MersenneTwister stateless(5);
  RejectionSampler sampler(&stateless);
  EXPECT_FALSE(sampler.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  EXPECT_TRUE(std::isnan(sampler.Draw()));
}

TEST(RejectionSampler, GivesUpAfterTheAttemptLimit) {
  // Positive masses but a density that is never above the threshold: the
  // uncapped loop would never end.
  qe_dependency::rnd_MersenneTwister engine;
  RejectionSampler sampler(&engine, 4);
  sampler.SetAttemptLimit(1000);
  ASSERT_TRUE(sampler.Init(Zero, TriangleMass, nullptr, 0.0, 1.0));
  EXPECT_TRUE(std::isnan(sampler.Draw()));
  // Each attempt took three outputs.
  qe_dependency::rnd_MersenneTwister reference(RejectionSampler::kSeed);
  // 1000 attempts of three outputs use up 3000; Init had set the engine to kSeed, so both
  // generators now stand at the same place.
  for (int i = 0; i < 3000; ++i) reference.Random();
  EXPECT_EQ(engine.Random(), reference.Random());
}

TEST(RejectionSampler, CopyHasItsOwnTable) {
  qe_dependency::rnd_MersenneTwister engine(1);
  qe_dependency::rnd_MersenneTwister other(1);
  RejectionSampler sampler(&engine, 32);
  ASSERT_TRUE(sampler.Init(Triangle, TriangleMass, nullptr, 0.0, 1.0));
  RejectionSampler copy(sampler);
  copy.SetEngine(&other);
  // The copy inherits a table and runs no Init of its own, so its new generator is seeded by hand.
  other.new_seed(RejectionSampler::kSeed);
  // The failed Init drops the original's table; the copy must stay ready.
  EXPECT_FALSE(sampler.Init(Triangle, NanMass, nullptr, 0.0, 1.0));
  ASSERT_TRUE(copy.Ready());
  const double x = copy.Draw();
  EXPECT_GE(x, 0.0);
  EXPECT_LE(x, 1.0);
}

}  // namespace
