// The lattice search: the order in which it scores points, the memo and the
// canonical classes, wrapping axes, cancellation and the run that finds no
// usable point.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "models/kriging/variogram_lattice_search.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::LatticeAxis;
using qe_ns::VariogramLatticeSearch;

// Context of the test callbacks: a misfit function, the scored points in
// order, a canonicalisation, and an optional cancel trigger.
struct Probe {
  std::function<double(const std::vector<int32_t>&)> misfit;
  std::function<void(int32_t*)> canonical;
  size_t dimensions = 1;
  std::vector<std::vector<int32_t>> scored;
  volatile int32_t* raiseAfter = nullptr;  // raised once this many points are scored
  size_t raiseCount = 0;
  int32_t failAt = -1;  // evaluate returns 23 at this call number
};

int32_t EvaluateProbe(double* misfit, qe_ns::CombinedSillModels* model, const int32_t* point, void* context,
                      qe_ns::CancelPointer) {
  Probe& probe = *static_cast<Probe*>(context);
  std::vector<int32_t> p(point, point + probe.dimensions);
  if (probe.failAt == static_cast<int32_t>(probe.scored.size())) return qe_ns::kIncorrectParameters;
  probe.scored.push_back(p);
  *misfit = probe.misfit(p);
  // The model carries the point so that the test sees which model was kept.
  model->nVariables = static_cast<uint32_t>(p[0] + 1);
  if (probe.raiseAfter != nullptr && probe.scored.size() == probe.raiseCount) *probe.raiseAfter = 1;
  return 0;
}

void CanonicaliseProbe(int32_t* point, void* context) {
  Probe& probe = *static_cast<Probe*>(context);
  if (probe.canonical) probe.canonical(point);
}

LatticeAxis Axis(int32_t low, int32_t high, int32_t step, bool wrap = false) {
  LatticeAxis axis;
  axis.wrap = wrap;
  axis.lowIndex = low;
  axis.highIndex = high;
  axis.scanStart = low;
  axis.scanEnd = high;
  axis.scanStep = step;
  return axis;
}

std::vector<int32_t> FirstCoordinates(const Probe& probe) {
  std::vector<int32_t> out;
  for (const auto& p : probe.scored) out.push_back(p[0]);
  return out;
}

TEST(VariogramLatticeSearchTest, ToyAxisIsScoredInTheDocumentedOrder) {
  Probe probe;
  probe.misfit = [](const std::vector<int32_t>& p) { return (p[0] - 5.0) * (p[0] - 5.0); };
  VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
  search.AddAxis(Axis(0, 8, 4));
  qe_ns::CombinedSillModels out;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(search.Run(out, cancel), 0);
  EXPECT_EQ(FirstCoordinates(probe), (std::vector<int32_t>{0, 4, 8, 2, 6, 3, 5, 7}));
  EXPECT_EQ(search.bestPoint(), (std::vector<int32_t>{5}));
  EXPECT_EQ(search.bestMisfit(), 0.0);
  EXPECT_EQ(out.nVariables, 6u);  // the model of point 5
  EXPECT_EQ(search.evaluations(), 8u);
}

// A bowl in three dimensions, one axis wrapping: the search ends at the
// minimum and never scores a point twice. (The search is local: a point
// whose neighbours at the current step rise by exactly 0 on both sides ends
// it, so a minimum one index away from an edge of a step-2 grid can be
// missed; the cases avoid that.)
TEST(VariogramLatticeSearchTest, FindsTheMinimumOfABowlScoringEveryPointOnce) {
  struct Case {
    const char* name;
    std::vector<int32_t> minimum;
  };
  const Case cases[] = {{"inside", {11, 3, 6}}, {"at the edges", {0, 16, 15}}, {"across the wrap", {20, 9, 15}}};
  for (const Case& c : cases) {
    Probe probe;
    probe.dimensions = 3;
    probe.misfit = [&c](const std::vector<int32_t>& p) {
      // Axis 2 wraps with period 16: distance on the circle.
      const int32_t around = std::abs(p[2] - c.minimum[2]) % 16;
      const double d2 = std::min(around, 16 - around);
      return std::pow(p[0] - c.minimum[0], 2) + 2.0 * std::pow(p[1] - c.minimum[1], 2) + 0.5 * d2 * d2 + 1.0;
    };
    VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
    search.AddAxis(Axis(0, 32, 8));
    search.AddAxis(Axis(0, 16, 4));
    LatticeAxis wrapping = Axis(0, 15, 4, true);
    wrapping.scanEnd = 12;
    search.AddAxis(wrapping);
    qe_ns::CombinedSillModels out;
    const volatile int32_t cancel = 0;
    ASSERT_EQ(search.Run(out, cancel), 0) << c.name;
    std::vector<int32_t> expected = c.minimum;
    EXPECT_EQ(search.bestPoint(), expected) << c.name;
    EXPECT_EQ(search.bestMisfit(), 1.0) << c.name;
    std::vector<std::vector<int32_t>> sorted = probe.scored;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.name;
    for (const auto& p : probe.scored) {
      EXPECT_TRUE(p[2] >= 0 && p[2] <= 15) << c.name;
      EXPECT_TRUE(p[0] >= 0 && p[0] <= 32 && p[1] >= 0 && p[1] <= 16) << c.name;
    }
  }
}

// Points 2k and 2k + 1 are one class: each class is scored once (at its
// representative), the best point is the first one met in its own form and
// is canonicalised at the end.
TEST(VariogramLatticeSearchTest, CanonicalDuplicatesAreScoredOnce) {
  Probe probe;
  probe.misfit = [](const std::vector<int32_t>& p) { return std::fabs(p[0] - 9.0); };
  probe.canonical = [](int32_t* p) { p[0] &= ~1; };
  VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
  search.AddAxis(Axis(0, 16, 1));
  qe_ns::CombinedSillModels out;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(search.Run(out, cancel), 0);
  std::vector<int32_t> scored = FirstCoordinates(probe);
  std::sort(scored.begin(), scored.end());
  EXPECT_EQ(scored, (std::vector<int32_t>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
  EXPECT_EQ(search.bestPoint(), (std::vector<int32_t>{8}));
  EXPECT_EQ(search.bestMisfit(), 1.0);
}

TEST(VariogramLatticeSearchTest, EqualMisfitsKeepTheFirstPoint) {
  Probe probe;
  probe.misfit = [](const std::vector<int32_t>& p) { return p[0] >= 4 ? 1.0 : 2.0; };
  VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
  search.AddAxis(Axis(0, 8, 4));
  qe_ns::CombinedSillModels out;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(search.Run(out, cancel), 0);
  EXPECT_EQ(search.bestPoint(), (std::vector<int32_t>{4}));
  EXPECT_EQ(out.nVariables, 5u);
}

TEST(VariogramLatticeSearchTest, WrappingAxisMovesAcrossItsEnds) {
  // The minimum sits at index 7, reached from 0 only by stepping below it.
  Probe probe;
  probe.misfit = [](const std::vector<int32_t>& p) { return p[0] == 7 ? 0.0 : (p[0] == 0 ? 1.0 : 5.0); };
  VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
  LatticeAxis axis = Axis(0, 7, 4, true);
  axis.scanEnd = 0;  // the coarse scan scores 0 only
  search.AddAxis(axis);
  qe_ns::CombinedSillModels out;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(search.Run(out, cancel), 0);
  EXPECT_EQ(search.bestPoint(), (std::vector<int32_t>{7}));
  for (const auto& p : probe.scored) EXPECT_TRUE(p[0] >= 0 && p[0] <= 7);
}

// Cancellation during the coarse scan returns 25 before any refinement and
// leaves the output alone; an error of evaluate ends the run with it; a
// scan without a single finite misfit is an error, not a refinement from
// nothing.
TEST(VariogramLatticeSearchTest, CancelErrorsAndUnusableScans) {
  struct Case {
    const char* name;
    double misfit;
    size_t raiseCount;  // 0: never
    int32_t failAt;
    int32_t expected;
    size_t expectedScored;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"cancel in the coarse scan", 1.0, 2, -1, qe_ns::kCancelled, 2},
      {"evaluate fails", 1.0, 0, 3, qe_ns::kIncorrectParameters, 3},
      {"no finite point", inf, 0, -1, qe_ns::kNoValidSemivariogram, 5},
      {"only NaN", std::numeric_limits<double>::quiet_NaN(), 0, -1, qe_ns::kNoValidSemivariogram, 5},
  };
  for (const Case& c : cases) {
    Probe probe;
    probe.misfit = [&c](const std::vector<int32_t>&) { return c.misfit; };
    volatile int32_t cancel = 0;
    if (c.raiseCount > 0) {
      probe.raiseAfter = &cancel;
      probe.raiseCount = c.raiseCount;
    }
    probe.failAt = c.failAt;
    VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
    search.AddAxis(Axis(0, 16, 4));
    qe_ns::CombinedSillModels out;
    out.nVariables = 3;
    EXPECT_EQ(search.Run(out, cancel), c.expected) << c.name;
    EXPECT_EQ(probe.scored.size(), c.expectedScored) << c.name;
    EXPECT_EQ(out.nVariables, 3u) << c.name;
  }
}

TEST(VariogramLatticeSearchTest, RaisedFlagStopsEvenMemoisedPoints) {
  // A second run on the same object starts over (memo emptied) and a flag
  // raised beforehand stops it at its first point.
  Probe probe;
  probe.misfit = [](const std::vector<int32_t>& p) { return std::fabs(p[0] - 3.0); };
  VariogramLatticeSearch search(EvaluateProbe, CanonicaliseProbe, &probe);
  search.AddAxis(Axis(0, 8, 2));
  qe_ns::CombinedSillModels out;
  volatile int32_t cancel = 0;
  ASSERT_EQ(search.Run(out, cancel), 0);
  const size_t first = probe.scored.size();
  cancel = 1;
  EXPECT_EQ(search.Run(out, cancel), qe_ns::kCancelled);
  EXPECT_EQ(probe.scored.size(), first);
}

}  // namespace
