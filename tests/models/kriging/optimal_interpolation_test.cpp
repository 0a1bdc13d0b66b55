// Optimal interpolation: predictions against a direct evaluation of the
// weighted-mean formula, the unweighted case (a rate from the record count,
// not the global mean everywhere), refusals and the state digest.
#include "qeengine/optimal_interpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/value_point_array_2d.h"

namespace {

using qe_test::ValuePoint;
using qe_test::ValuePointArray2d;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The prediction written straight from its definition, over the array's
// bounding box.
double Oracle(const std::vector<ValuePoint>& points, const double (&extent)[4], bool useWeights, double x,
              double y) {
  // S is the sum of the record weights, or the record count when weights are off. It sets the
  // decay rate c, so record weights act twice: on the rate and on each datum's share in the mean.
  double s = 0;
  for (const ValuePoint& p : points) s += useWeights ? p.weight : 1.0;
  const double area = (extent[2] - extent[0]) * (extent[3] - extent[1]);
  const double c = std::sqrt(8 * std::numbers::pi * std::sqrt(s) / area);
  // The distance at which exp(-c * d) has fallen to 1/1000. For c = 0.709 it is 6.908 / 0.709 =
  // 9.74.
  const double reach = std::log(1000.0) / c;
  // The nearest distance needs a pass of its own, because both the cut-off and the decay below are
  // measured from it.
  double dmin = std::numeric_limits<double>::infinity();
  for (const ValuePoint& p : points) dmin = std::min(dmin, std::hypot(p.x - x, p.y - y));
  double sw = 0;
  double swz = 0;
  for (const ValuePoint& p : points) {
    const double d = std::hypot(p.x - x, p.y - y);
    // The nearest datum has d - dmin = 0 and is never skipped, so the sum of weights stays
    // positive for positive record weights, however far the location is from the data.
    if (d - dmin >= reach) continue;
    const double w = std::exp(-c * (d - dmin)) * (useWeights ? p.weight : 1.0);
    sw += w;
    swz += w * p.value;
  }
  return swz / sw;
}

// The fixed seed repeats the same points on each run with the same library. The braced list
// evaluates its draws left to right, so x, y, value and weight take their random numbers in a
// fixed order.
std::vector<ValuePoint> RandomPoints(int n, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> x(0.0, 10.0);
  std::uniform_real_distribution<double> y(0.0, 6.0);
  std::uniform_real_distribution<double> weight(0.5, 2.0);
  std::normal_distribution<double> value(10.0, 3.0);
  std::vector<ValuePoint> points;
  for (int i = 0; i < n; ++i) points.push_back({x(random), y(random), value(random), weight(random)});
  return points;
}

TEST(OptimalInterpolation, PredictionsMatchTheFormula) {
  const std::vector<ValuePoint> points = RandomPoints(40, 11);
  ValuePointArray2d array(points);
  double extent[4];
  array.QueryExtent(&extent[0], &extent[1], &extent[2], &extent[3]);
  std::mt19937 random(12);
  // Locations reach 2 units beyond the range of the data on each side, so extrapolation is
  // compared too.
  std::uniform_real_distribution<double> x(-2.0, 12.0);
  std::uniform_real_distribution<double> y(-2.0, 8.0);
  for (bool useWeights : {false, true}) {
    SCOPED_TRACE(useWeights ? "weights" : "no weights");
    OptimalInterpolation model;
    model.SetDataVectArr(&array, useWeights);
    ASSERT_EQ(model.Init(), 0);
    std::unique_ptr<sb_ns::BaseClassStatus> status(model.CreateNeighborWeightsStatus());
    ASSERT_NE(status, nullptr);
    std::vector<std::array<double, 2>> locations;
    for (int i = 0; i < 60; ++i) locations.push_back({x(random), y(random)});
    // Five locations fall exactly on data points, where the nearest distance is 0.
    for (int i = 0; i < 5; ++i) locations.push_back({points[static_cast<size_t>(i)].x, points[static_cast<size_t>(i)].y});
    for (const auto& at : locations) {
      // Starts at a value that is not a success code, so the check for 0 shows that the call wrote
      // it.
      int err = -1;
      const double value = model.InPointFunc(status.get(), at.data(), err, false);
      EXPECT_EQ(err, 0);
      const double expected = Oracle(points, extent, useWeights, at[0], at[1]);
      // The tolerance is relative. The values are drawn around 10, so the expected mean stays well
      // away from 0.
      EXPECT_NEAR(value, expected, 1e-10 * std::fabs(expected)) << at[0] << ", " << at[1];
      // The default status gives the same.
      EXPECT_EQ(model.InPointFunc(nullptr, at.data(), err, true), value);
    }
  }
}

// Four corners of a 10 x 10 square, unit weights: S = 4, the rate is
// sqrt(16 pi / 100) = 0.709 and the cut-off 9.74, less than the side, so at a
// corner only that corner counts. Without weights the record count gives the
// same S, so the same rate and the same (local, not global-mean) values.
TEST(OptimalInterpolation, FourCornersWithAndWithoutWeights) {
  ValuePointArray2d array({{0, 0, 1}, {10, 0, 2}, {0, 10, 3}, {10, 10, 6}});
  for (bool useWeights : {true, false}) {
    SCOPED_TRACE(useWeights ? "weights" : "no weights");
    OptimalInterpolation model;
    model.SetDataVectArr(&array, useWeights);
    ASSERT_EQ(model.Init(), 0);
    EXPECT_NEAR(model.GetDecayRate(), std::sqrt(16 * std::numbers::pi / 100), 1e-15);
    EXPECT_NEAR(model.GetDecayRate(), 0.709, 5e-4);
    EXPECT_NEAR(model.GetCutoff(), 9.74, 5e-3);
    struct Case {
      double x, y, expected;
    };
    // At the centre all four corners are equally far, so each has decay factor 1 and the result is
    // the plain mean (1 + 2 + 3 + 6) / 4 = 3. At a corner the next ones are 10 away, beyond 9.74,
    // and drop out.
    const Case cases[] = {{0, 0, 1}, {10, 0, 2}, {0, 10, 3}, {10, 10, 6}, {5, 5, 3}};
    for (const Case& c : cases) {
      const double at[2] = {c.x, c.y};
      int err = -1;
      EXPECT_DOUBLE_EQ(model.InPointFunc(nullptr, at, err, false), c.expected) << c.x << ", " << c.y;
      EXPECT_EQ(err, 0);
    }
    // Between two corners both count, the nearer one more.
    const double near0[2] = {4, 0};
    int err = -1;
    // The corners at distances 4 and 6 get factors 1 and exp(-0.709 * 2) = 0.242. The far pair is
    // about 6.8 and 7.7 beyond the nearest, still within the cut-off, and adds less than 0.01
    // each. The result is about 1.22.
    const double between = model.InPointFunc(nullptr, near0, err, false);
    EXPECT_GT(between, 1.0);
    EXPECT_LT(between, 1.5);
  }
}

TEST(OptimalInterpolation, RecordWeightsShiftThePrediction) {
  std::vector<ValuePoint> points = {{0, 0, 0, 1}, {4, 0, 10, 1}, {0, 4, 0, 1}, {4, 4, 0, 1}};
  // Midway between the first two points, both 2 away, so their record weights decide between the
  // values 0 and 10.
  const double at[2] = {2, 0};
  // Below every possible prediction, as the data values are not negative; the first comparison
  // therefore passes for weight 1.
  double previous = -1;
  for (double weight : {1.0, 3.0, 9.0}) {
    points[1].weight = weight;
    ValuePointArray2d array(points);
    OptimalInterpolation model;
    model.SetDataVectArr(&array, true);
    ASSERT_EQ(model.Init(), 0);
    int err = -1;
    // The predictions are about 4.9, 7.5 and 9.0 for weights 1, 3 and 9. The two points at y = 4
    // have value 0 and pull the result down only slightly.
    const double value = model.InPointFunc(nullptr, at, err, false);
    EXPECT_GT(value, previous) << weight;
    previous = value;
  }
}

TEST(OptimalInterpolation, RefusalsAndCodes) {
  struct Case {
    const char* name;
    std::vector<ValuePoint> points;
    int code;
  };
  // The first three data sets have a bounding box with no width or no height. Its area is the
  // divisor in the decay rate, so Init refuses them with code 10.
  const Case cases[] = {
      {"one datum", {{1, 1, 5}}, 10},
      {"data on a horizontal line", {{0, 2, 1}, {1, 2, 2}, {5, 2, 3}}, 10},
      {"data on a vertical line", {{3, 0, 1}, {3, 1, 2}}, 10},
      {"an area", {{0, 0, 1}, {1, 1, 2}, {2, 0, 3}}, 0},
  };
  for (const Case& c : cases) {
    ValuePointArray2d array(c.points);
    OptimalInterpolation model;
    model.SetDataVectArr(&array, false);
    EXPECT_EQ(model.Init(), c.code) << c.name;
    EXPECT_EQ(model.IsInitialised(), c.code == 0) << c.name;
  }
  // Without a data array Init gives the same code 10 as for an unusable extent.
  OptimalInterpolation empty;
  EXPECT_EQ(empty.Init(), 10);
  // The order is xmin, ymin, xmax, ymax, so xmax is undefined. The points themselves do span an
  // area; the array's given extent alone causes the refusal.
  const double extentNaN[4] = {0, 0, kNaN, 1};
  ValuePointArray2d nanExtent({{0, 0, 1}, {1, 1, 2}}, extentNaN);
  empty.SetDataVectArr(&nanExtent, false);
  EXPECT_EQ(empty.Init(), 10);
}

// Takes one model through its states in order: no data, data without Init, ready, a failed Init,
// and ready again. Outside the ready states a prediction must give NaN with code 10.
TEST(OptimalInterpolation, PredictionNeedsASuccessfulInit) {
  ValuePointArray2d square({{0, 0, 1}, {10, 0, 2}, {0, 10, 3}, {10, 10, 6}});
  ValuePointArray2d line({{0, 1, 1}, {4, 1, 2}});
  const double at[2] = {1, 1};
  int err = -1;

  OptimalInterpolation model;
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 10);
  model.SetDataVectArr(&square, true);
  // Setting the array is not enough: the rate and cut-off come from Init.
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 10);
  ASSERT_EQ(model.Init(), 0);
  const double rate = model.GetDecayRate();
  const double value = model.InPointFunc(nullptr, at, err, false);
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(std::isnan(value));

  // A failed Init keeps the rate and cut-off, and SetDataVectArr alone stops
  // predictions until an Init succeeds.
  model.SetDataVectArr(&line, false);
  EXPECT_EQ(model.Init(), 10);
  // A readable rate is therefore no sign that the model can predict; it may stem from the previous
  // data.
  EXPECT_EQ(model.GetDecayRate(), rate);
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 10);
  model.SetDataVectArr(&square, true);
  ASSERT_EQ(model.Init(), 0);
  // Exact equality: after the failed attempt a new Init on the same data must restore the very
  // same result, with nothing left over from the line.
  EXPECT_EQ(model.InPointFunc(nullptr, at, err, false), value);

  // Copies predict alike.
  OptimalInterpolation copy(model);
  // Both copy construction and assignment carry the initialised state over, so a copy predicts
  // without an Init of its own.
  EXPECT_EQ(copy.InPointFunc(nullptr, at, err, false), value);
  copy = model;
  EXPECT_EQ(copy.InPointFunc(nullptr, at, err, false), value);

  // No records over a given extent: no value, code 0.
  const double extent[4] = {0, 0, 1, 1};
  // The explicit extent has area 1, so Init succeeds although there are no records.
  ValuePointArray2d none(std::vector<ValuePoint>{}, extent);
  OptimalInterpolation nothing;
  nothing.SetDataVectArr(&none, false);
  ASSERT_EQ(nothing.Init(), 0);
  // A code of 0 does not promise a number: callers have to test the value for NaN as well.
  EXPECT_TRUE(std::isnan(nothing.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 0);
}

// The array's record count drops under a weighted model.
class ShrinkingArray final : public ValuePointArray2d {
 public:
  using ValuePointArray2d::ValuePointArray2d;
  // Reports two records once the flag is set, while the array still holds all its points.
  int GetnRecords() const override { return shrunk ? 2 : ValuePointArray2d::GetnRecords(); }
  bool shrunk = false;
};

TEST(OptimalInterpolation, WeightsOfAnotherRecordCountAreRefused) {
  ShrinkingArray array({{0, 0, 1}, {10, 0, 2}, {0, 10, 3}});
  OptimalInterpolation model;
  model.SetDataVectArr(&array, true);
  // Init runs while the array still reports three records, so the model is ready with weights for
  // three.
  ASSERT_EQ(model.Init(), 0);
  array.shrunk = true;
  const double at[2] = {1, 1};
  int err = -1;
  // The count is looked at again on each such prediction, not only in Init, so the change is
  // noticed and refused with code 10 instead of pairing weights with the wrong number of records.
  EXPECT_TRUE(std::isnan(model.InPointFunc(nullptr, at, err, false)));
  EXPECT_EQ(err, 10);
}

TEST(OptimalInterpolation, RangeBoxAndSamples) {
  OptimalInterpolation model;
  double min = 0;
  double max = 0;
  double box[2][2] = {};
  // Both queries return 1 while no array is set.
  EXPECT_EQ(model.GetMinMax(&min, &max), 1);
  EXPECT_EQ(model.QueryOriginalDataBox(box), 1);
  ValuePointArray2d array({{1, 2, 5}, {3, -4, -1}, {-2, 7, 2}});
  model.SetDataVectArr(&array, false);
  // Either output may be null when only one end of the range is wanted. No Init is needed, as the
  // range comes straight from the data values.
  EXPECT_EQ(model.GetMinMax(&min, nullptr), 0);
  EXPECT_EQ(model.GetMinMax(nullptr, &max), 0);
  EXPECT_EQ(min, -1);
  EXPECT_EQ(max, 5);
  ASSERT_EQ(model.QueryOriginalDataBox(box), 0);
  // The first row holds the smallest x and y, the second the largest. The corners mix records: -2
  // comes from the third point and -4 from the second.
  EXPECT_EQ(box[0][0], -2);
  EXPECT_EQ(box[0][1], -4);
  EXPECT_EQ(box[1][0], 3);
  EXPECT_EQ(box[1][1], 7);
  std::vector<double> samples;
  const volatile int32_t cancel = 0;
  EXPECT_EQ(model.FillSamples(samples, 10, cancel), 1);
  EXPECT_EQ(model.GetMaxThreads(), 0xFFFFFFFFu);
  EXPECT_EQ(model.GetResultType(), 0);
  // Exchange stores the new value and returns the one before, so the order of these two calls
  // matters: 0 comes out first, then the 3 just stored.
  EXPECT_EQ(model.Exchange(3), 0);
  EXPECT_EQ(model.Exchange(0), 3);
}

// The digest names what the predictions depend on: models that predict alike
// share it, models with other data or settings do not.
TEST(OptimalInterpolation, StateDigestFollowsDataAndSettings) {
  ValuePointArray2d a({{0, 0, 1, 1}, {10, 0, 2, 1}, {0, 10, 3, 1}});
  // A separate array with equal contents, to show that the digest follows the data and not the
  // object's address.
  ValuePointArray2d sameAsA({{0, 0, 1, 1}, {10, 0, 2, 1}, {0, 10, 3, 1}});
  ValuePointArray2d otherValue({{0, 0, 1, 1}, {10, 0, 2, 1}, {0, 10, 4, 1}});
  ValuePointArray2d otherWeight({{0, 0, 1, 1}, {10, 0, 2, 2}, {0, 10, 3, 1}});
  // Digests a fresh model each time, so no state passes between comparisons. The raw bytes are
  // copied into a std::array because that compares by content, where plain arrays would compare as
  // pointers.
  auto digest = [](ValuePointArray2d* array, bool useWeights, bool init) {
    OptimalInterpolation model;
    model.SetDataVectArr(array, useWeights);
    if (init) {
      EXPECT_EQ(model.Init(), 0);
    }
    std::array<unsigned char, 16> bytes{};
    unsigned char raw[16];
    EXPECT_EQ(model.getCurState(raw), 0);
    std::copy(raw, raw + 16, bytes.begin());
    return bytes;
  };
  const auto base = digest(&a, true, true);
  EXPECT_EQ(digest(&sameAsA, true, true), base);
  EXPECT_NE(digest(&otherValue, true, true), base);
  EXPECT_NE(digest(&otherWeight, true, true), base);
  // All weights of this array are 1, so the use-weights setting itself must enter the digest, not
  // just the weight values.
  EXPECT_NE(digest(&a, false, true), base);
  // The same data and setting without Init differ too, so a digest taken before Init cannot stand
  // for a model that is ready.
  EXPECT_NE(digest(&a, true, false), base);
  // Without weights the record weights do not matter.
  EXPECT_EQ(digest(&otherWeight, false, true), digest(&a, false, true));

  // The stream opens with the two tags; reading compares them.
  OptimalInterpolation model;
  uint32_t size = 0;
  // The first call, without a cursor, only measures; the second fills the buffer.
  ASSERT_EQ(model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  ASSERT_EQ(model.StreamSaverCheckVersionFunction(&cursor, nullptr, qe_ns::kStreamWrite), 0);
  // The zeros are appended by hand because a std::string built from a literal drops the
  // terminator, while the stream keeps one after each tag.
  const std::string tags = std::string("OptimalInterpolation") + '\0' + "ESDA semivariogram/covariance tool" + '\0';
  // Guards the iterator range below, which would run past the end of a shorter stream.
  ASSERT_GE(bytes.size(), tags.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(tags.size())), tags);
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&reader, nullptr, qe_ns::kStreamRead), 0);
  // Index 3 is the letter i in the first tag, so the comparison fails there and the read returns
  // 29.
  bytes[3] = 'X';
  qe_ns::StreamCursor bad = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&bad, nullptr, qe_ns::kStreamRead), 29);
}

}  // namespace
