// The first-minimum search: exact answers and evaluation counts on functions
// whose walk can be followed by hand, the edge cases of each stage, and the
// cancel and sample-limit paths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "qeengine/fmin.h"

namespace {

class Function final : public FMin {
 public:
  explicit Function(std::function<double(double)> f) : f_(std::move(f)) {}
  double fminF(double x, const volatile int32_t&) override {
    ++calls;
    xs.push_back(x);
    if (cancelAfter > 0 && calls >= cancelAfter) cancelFlag = 1;
    return f_(x);
  }
  int calls = 0;
  int cancelAfter = 0;
  volatile int32_t cancelFlag = 0;
  std::vector<double> xs;

 private:
  std::function<double(double)> f_;
};

struct Case {
  const char* name;
  std::function<double(double)> f;
  double xmin;
  double tolerance;  // 0: exact
  int calls;         // 0: not checked
};

TEST(FMin, FirstMinimumOnZeroToTen) {
  const Case cases[] = {
      // The parabola fits at once; the walk stops one sample past 3 and the
      // vertex is exact.
      {"parabola", [](double x) { return (x - 3) * (x - 3) + 1; }, 3.0, 0.0, 13},
      // Rising from a: thirds of the first step, then a itself.
      {"rising", [](double x) { return x + 1; }, 0.0, 0.0, 4},
      // Falling all the way: the walk reaches b exactly.
      {"falling", [](double x) { return 20 - x; }, 10.0, 0.0, 0},
      // Two minima: the one nearer to a (the other lies near 9.42).
      {"two minima", [](double x) { return std::cos(x) + 2.5 - 0.01 * x; }, 3.15182, 5e-6, 0},
      // Constant: the flat parabola has no vertex, the best sample is kept.
      {"constant", [](double) { return 7.0; }, 10.0 / 90.0, 0.0, 4},
      // Negative values: the fit test is relative to |v|.
      {"negative parabola", [](double x) { return (x - 3) * (x - 3) - 10; }, 3.0, 1e-12, 0},
  };
  for (const Case& c : cases) {
    Function f(c.f);
    double xmin = -1, fmin = -1;
    const volatile int32_t cancel = 0;
    ASSERT_EQ(f.getFirstMinF(xmin, fmin, 0.0, 10.0, 90, 800, cancel), 0) << c.name;
    if (c.tolerance == 0.0) {
      EXPECT_EQ(xmin, c.xmin) << c.name;
    } else {
      EXPECT_NEAR(xmin, c.xmin, c.tolerance) << c.name;
    }
    EXPECT_EQ(fmin, c.f(xmin)) << c.name;
    if (c.calls > 0) {
      EXPECT_EQ(f.calls, c.calls) << c.name;
    }
    EXPECT_LE(f.calls, 801) << c.name;
  }
}

TEST(FMin, SampleLimitGivesFirstLocalMinimumOfTheSamples) {
  // Never fits: the first bracket is halved until the limit of 4 samples;
  // the answer is the first local minimum in sample order.
  Function f([](double x) { return std::fabs(std::sin(1000.0 * x)) + x; });
  double xmin, fmin;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(f.getFirstMinF(xmin, fmin, 0.0, 10.0, 90, 4, cancel), 0);
  EXPECT_EQ(f.calls, 4);
  EXPECT_EQ(fmin, std::fabs(std::sin(1000.0 * xmin)) + xmin);
  EXPECT_EQ(xmin, f.xs[0]) << "the first sample is already a local minimum (the function rises from it)";
}

TEST(FMin, CancelReturnsTwoWithTheBestKnownPoint) {
  Function f([](double x) { return 20 - x; });
  f.cancelAfter = 6;
  double xmin = -1, fmin = -1;
  ASSERT_EQ(f.getFirstMinF(xmin, fmin, 0.0, 10.0, 90, 800, f.cancelFlag), 2);
  EXPECT_EQ(f.calls, 6);
  EXPECT_GT(xmin, 0.0);
  EXPECT_EQ(fmin, 20 - xmin);
}

TEST(FMin, CopiesShareNoSamples) {
  Function f([](double x) { return (x - 3) * (x - 3); });
  Function g(f);
  double xmin, fmin;
  const volatile int32_t cancel = 0;
  ASSERT_EQ(g.getFirstMinF(xmin, fmin, 0.0, 10.0, 90, 800, cancel), 0);
  EXPECT_EQ(xmin, 3.0);
  g = f;
  ASSERT_EQ(f.getFirstMinF(xmin, fmin, 0.0, 10.0, 90, 800, cancel), 0);
}

}  // namespace
