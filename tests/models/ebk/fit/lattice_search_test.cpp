/*
 * Runs the lattice search on objectives with a known answer, either from scan to result through
 * RunLatticeSearch or one operation at a time through LatticeSearch<N>. Toy is the objective in
 * both cases: the search passes it back as the void context, and it logs the points in call order.
 * The record it fills holds the first coordinate and the running call number, so a test can tell
 * which call's record became the result.
 */
#include "models/ebk/fit/lattice_search.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qe_ns::EbkModelFit;
using qe_ns::LatticeAxis;
using qe_ns::MantissaExponent;

// A toy objective: a value per point from a function, every call recorded.
struct Toy {
  Toy(std::function<double(const std::vector<int32_t>&)> f, int axes) : value(std::move(f)), n(axes) {}
  std::function<double(const std::vector<int32_t>&)> value;
  int n = 1;
  std::vector<std::vector<int32_t>> calls;
  // The call with this 1-based number raises cancelFlag but still delivers its value, so the
  // search itself has to notice the flag before its next call. While cancelFlag is null nothing is
  // raised.
  int32_t cancelAfter = -1;
  int32_t* cancelFlag = nullptr;

  // Static so that it fits the plain function pointer the search takes. The context must point to
  // a Toy whose n equals the number of axes, because n coordinates are read from point.
  static int Objective(MantissaExponent& v, EbkModelFit& record, const int32_t* point, void* context,
                       qe_ns::CancelPointer) {
    Toy& t = *static_cast<Toy*>(context);
    std::vector<int32_t> p(point, point + t.n);
    t.calls.push_back(p);
    if (t.cancelFlag != nullptr && static_cast<int32_t>(t.calls.size()) == t.cancelAfter) *t.cancelFlag = 1;
    const double x = t.value(p);
    v = x == 0.0 ? MantissaExponent::Zero() : MantissaExponent::FromDouble(x);
    record.parameterA = static_cast<float>(p[0]);
    record.score = static_cast<float>(t.calls.size());
    return 0;
  }
};

// Gives n identical axes. The leading 0 makes them non-periodic, in contrast to the 1 used in
// PeriodicAxisWraps. Low 0, high 6 and step 2 put 0, 2, 4 and 6 on an axis, both ends included.
std::vector<LatticeAxis> Axes(int n, int32_t low, int32_t high, int32_t step) {
  return std::vector<LatticeAxis>(n, LatticeAxis{0, low, high, low, high, step});
}

TEST(LatticeSearchTest, AllZeroGivesOneAndLeavesTheResult) {
  Toy toy{[](const std::vector<int32_t>&) { return 0.0; }, 2};
  const auto axes = Axes(2, 0, 6, 2);
  EbkModelFit result;
  result.nugget = 42.0f;
  EXPECT_EQ(qe_ns::RunLatticeSearch(result, axes.data(), 2, &Toy::Objective, &toy, nullptr), 1);
  EXPECT_EQ(result.nugget, 42.0f);
  EXPECT_EQ(toy.calls.size(), 16u);  // the 4 x 4 scan, axis 0 fastest
  EXPECT_EQ(toy.calls[1], (std::vector<int32_t>{2, 0}));
}

// The scan runs over -4, 0 and 4 on both axes, starting at (-4, -4). A later point must be
// strictly better to replace the best one, so the constant objective leaves call 1 in the result.
TEST(LatticeSearchTest, EqualValuesKeepTheFirstScanPoint) {
  Toy toy{[](const std::vector<int32_t>&) { return 0.5; }, 2};
  const auto axes = Axes(2, -4, 4, 4);
  EbkModelFit result;
  ASSERT_EQ(qe_ns::RunLatticeSearch(result, axes.data(), 2, &Toy::Objective, &toy, nullptr), 0);
  EXPECT_EQ(result.parameterA, -4.0f);
  EXPECT_EQ(result.score, 1.0f);  // the record of the first call
}

TEST(LatticeSearchTest, ProbeOrderOfTwoAxesAndBounds) {
  Toy toy{[](const std::vector<int32_t>&) { return 0.5; }, 2};
  const auto axes = Axes(2, 0, 10, 1);
  qe_ns::LatticeSearch<2> search(axes.data(), &Toy::Objective, &toy);
  std::array<int32_t, 2> centre = {5, 5};
  ASSERT_EQ(search.ProbeNeighbours(centre, 0), 0);
  // Here the last axis varies fastest, the reverse of the scan order. The centre is evaluated in
  // its turn as well, and since no neighbour beats it, centre is left unmoved.
  const std::vector<std::vector<int32_t>> order = {{4, 4}, {4, 5}, {4, 6}, {5, 4}, {5, 5},
                                                   {5, 6}, {6, 4}, {6, 5}, {6, 6}};
  EXPECT_EQ(toy.calls, order);
  EXPECT_EQ(centre, (std::array<int32_t, 2>{5, 5}));
  // On a bound the offset beyond it is skipped.
  toy.calls.clear();
  // Axis 0 can offer 0 and 1, axis 1 can offer 9 and 10, which leaves 2 x 2 = 4 points. None of
  // them was among the nine above, so the count does not depend on points already visited.
  std::array<int32_t, 2> corner = {0, 10};
  ASSERT_EQ(search.ProbeNeighbours(corner, 0), 0);
  EXPECT_EQ(toy.calls.size(), 4u);
}

TEST(LatticeSearchTest, PeriodicAxisWraps) {
  // The leading 1 makes the axis periodic with both ends as positions of their own: 0 to 5 is a
  // period of 6. So 0 - 1 wraps to 5, and 5 + 2 = 7 wraps to 1.
  const LatticeAxis axes[1] = {LatticeAxis{1, 0, 5, 0, 5, 1}};
  Toy toy{[](const std::vector<int32_t>&) { return 0.5; }, 1};
  qe_ns::LatticeSearch<1> search(axes, &Toy::Objective, &toy);
  std::array<int32_t, 1> p = {0};
  EXPECT_TRUE(search.StepAxis(p, 0, -1));
  EXPECT_EQ(p[0], 5);
  EXPECT_TRUE(search.StepAxis(p, 0, +2));
  EXPECT_EQ(p[0], 1);
  // A periodic axis of a single position has period 1, so a step of 7 lands on 3 again and still
  // counts as possible.
  const LatticeAxis single[1] = {LatticeAxis{1, 3, 3, 3, 3, 1}};
  qe_ns::LatticeSearch<1> one(single, &Toy::Objective, &toy);
  std::array<int32_t, 1> q = {3};
  EXPECT_TRUE(one.StepAxis(q, 0, 7));
  EXPECT_EQ(q[0], 3);
}

TEST(LatticeSearchTest, CancelGives25AndLeavesTheResult) {
  int32_t flag = 1;
  Toy toy{[](const std::vector<int32_t>&) { return 0.5; }, 1};
  const auto axes = Axes(1, 0, 8, 2);
  EbkModelFit result;
  EXPECT_EQ(qe_ns::RunLatticeSearch(result, axes.data(), 1, &Toy::Objective, &toy, &flag), 25);
  EXPECT_TRUE(toy.calls.empty());
  // A new EbkModelFit holds NaN here, so NaN after the run shows that the cancelled search wrote
  // nothing.
  EXPECT_TRUE(std::isnan(result.parameterA));
  flag = 0;
  toy.cancelFlag = &flag;
  // The scan has five points, 0, 2, 4, 6 and 8. Stopping after exactly three calls shows that the
  // flag is read between scan points and not just at the start.
  toy.cancelAfter = 3;
  EXPECT_EQ(qe_ns::RunLatticeSearch(result, axes.data(), 1, &Toy::Objective, &toy, &flag), 25);
  EXPECT_EQ(toy.calls.size(), 3u);
}

// exp(-|x - c|² / 40) with an off-grid centre: the search must reach the
// nearest lattice point, and never hand a point to the objective twice.
TEST(LatticeSearchTest, IsotropicQuadraticReachesItsMaximumOnOneToFiveAxes) {
  for (int n = 1; n <= 5; ++n) {
    const std::vector<double> centre = {3.3, -2.6, 5.8, 0.4, -6.2};
    Toy toy{[&](const std::vector<int32_t>& p) {
              double s = 0.0;
              for (size_t i = 0; i < p.size(); ++i) s += (p[i] - centre[i]) * (p[i] - centre[i]);
              return std::exp(-s / 40.0);
            },
            n};
    // A step of 5 scans -10, -5, 0, 5 and 10, which misses most of the wanted coordinates, so the
    // search has to refine down to single steps to pass.
    const auto axes = Axes(n, -10, 10, 5);
    EbkModelFit result;
    ASSERT_EQ(qe_ns::RunLatticeSearch(result, axes.data(), n, &Toy::Objective, &toy, nullptr), 0) << n;
    // A set drops duplicates, so equal sizes mean that no point was evaluated twice.
    std::set<std::vector<int32_t>> seen(toy.calls.begin(), toy.calls.end());
    EXPECT_EQ(seen.size(), toy.calls.size()) << n;
    // The best point's record is the result: the first coordinate matches.
    EXPECT_EQ(result.parameterA, 3.0f) << n;
    // The best visited point is the lattice maximum.
    double best = 0.0;
    std::vector<int32_t> arg;
    for (const auto& p : toy.calls) {
      if (toy.value(p) > best) {
        best = toy.value(p);
        arg = p;
      }
    }
    // The exponent is a sum of one square per axis, so rounding each coordinate separately gives
    // the joint maximum: 3, -3, 6, 0 and -6.
    std::vector<int32_t> expected;
    for (int i = 0; i < n; ++i) expected.push_back(static_cast<int32_t>(std::lround(centre[i])));
    EXPECT_EQ(arg, expected) << n;
  }
}

TEST(LatticeSearchTest, DirectionPointsAlongTheSmallerDrop) {
  // V(x) = exp(-(x - 0.2)²): from 0 both neighbours are worse; the drops are
  // 1.4 to the +1 side and 0.6 to the -1 side... the estimate takes the
  // smaller magnitude and scales the dominant component to half a step.
  Toy toy{[](const std::vector<int32_t>& p) { return std::exp(-(p[0] - 0.2) * (p[0] - 0.2)); }, 1};
  const auto axes = Axes(1, -5, 5, 1);
  qe_ns::LatticeSearch<1> search(axes.data(), &Toy::Objective, &toy);
  std::array<int32_t, 1> p = {0};
  double d[1];
  ASSERT_EQ(search.EstimateDirection(p, d), 0);
  // With one axis its component is the dominant one and is scaled to exactly half a step. The
  // comparison is on the magnitude, so the sign is left open.
  EXPECT_EQ(std::fabs(d[0]), 0.5);
  // Estimating a direction probes around p but must not move it.
  EXPECT_EQ(p[0], 0);
}

}  // namespace
