// The second-generation regression model: its fit step and bases, the
// local fit against the long-double weighted least-squares reference on
// monomial regressors, the result kinds, neighbour influences, refusals
// before a fit, the state streams and copies.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <vector>

#include "gwr2_test_data.h"
#include "models/deterministic/local_polynomial_basis.h"
#include "qeengine/data_table.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_digest.h"
#include "runtime/result_codes.h"

namespace {

using qe_test::Gwr2Fixture;
using Model = qe_ns::GWR22D;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Flag value for a call that is not to be cancelled; 1 makes InitGWR2 return kCancelled.
const int32_t kDown = 0;

// The tolerance is relative above 1 and absolute below it. With 1e-10 a reference of 40 allows
// 4e-9 and one of 0.001 allows 1e-10. Without the floor of 1, a reference of 0 would demand exact
// equality.
void ExpectRelative(double got, long double want, double tolerance, const char* what) {
  const double w = static_cast<double>(want);
  EXPECT_NEAR(got, w, tolerance * std::max(1.0, std::fabs(w))) << what;
}

// Reads the search settings back through the model's neighbour finder 0. The static_cast is
// unchecked, so it holds only as long as that finder is a ConfigurableNeighbourFinder.
NeighboursSearchParam ParamOf(const Model& model) {
  NeighboursSearchParam p;
  static_cast<const ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->GetParam(&p);
  return p;
}

TEST(Gwr2Model, FitStepEdgeCases) {
  {
    // An empty data set is refused at the fit step, with the same code as weights that are too
    // small, not with a code of its own.
    Gwr2Fixture f({}, false, 0, 3, 0.3, 0.3);
    EXPECT_EQ(f.model.InitGWR2(kDown), qe_ns::kWeightParameterTooSmall);
  }
  {
    auto records = qe_test::SurfaceRecords(30, 1, false);
    for (auto& r : records) r.value = 4.25;
    Gwr2Fixture f(records, false, 0, 3, 0.3, 0.3);
    ASSERT_EQ(f.model.InitGWR2(kDown), 0);
    EXPECT_EQ(f.model.GetMean(), 4.25);
    // With all values equal there is no spread to scale the penalty by. It then rests on
    // 1.4916681462400413e-154, the square root of DBL_MIN, so that it stays above 0.
    EXPECT_EQ(f.model.GetFailurePenalty(), 10.0 * 1.4916681462400413e-154);
  }
  struct BasisCase {
    int power;
    bool limit;
    int count;
    int monomial;
  };
  // The count for power p is (p + 1)(p + 2) / 2, the number of monomials in x and y up to that
  // degree: 1, 6, 10 and 15 for 0, 2, 3 and 4. Of these cases only power 4 without the condition
  // limit works on plain monomials.
  const BasisCase cases[] = {{0, true, 1, 0}, {4, false, 15, 1}, {3, false, 10, 0}, {2, true, 6, 0}};
  for (const BasisCase& c : cases) {
    Gwr2Fixture f(qe_test::SurfaceRecords(60, 2, false), false, c.power, 3, 0.4, 0.4);
    f.model.UseConditionNumberLimit(c.limit);
    ASSERT_EQ(f.model.InitGWR2(kDown), 0);
    EXPECT_EQ(f.model.GetnBasisFunctions(), c.count) << c.power;
    EXPECT_EQ(f.model.GetBasis()->IsMonomial(), c.monomial) << c.power;
    // The fit step never yields sigma²; it stays NaN until CalculateError has run.
    EXPECT_TRUE(std::isnan(f.model.GetSigma2()));
  }
}

// Choosing a kernel has a side effect on the neighbour search: kernels 3, 4, 5 and 8 write search
// mode 768 and the others listed write 0. Setting the search mode first and the kernel afterwards
// would therefore lose it. No data are needed for this.
TEST(Gwr2Model, WeightFunctionWritesTheSearchMode) {
  Model model;
  const int modes[][2] = {{3, 768}, {4, 768}, {5, 768}, {8, 768}, {1, 0}, {2, 0}, {6, 0}, {7, 0}, {9, 0}, {10, 0}};
  for (const auto& m : modes) {
    model.SetWeightFunction(static_cast<eWeightFunctionID>(m[0]), 2.5);
    EXPECT_EQ(ParamOf(model).searchMode, m[1]) << m[0];
    // Kernel 6 takes no parameter: the 2.5 passed in is dropped and 0 is stored.
    EXPECT_EQ(model.GetWeightParameter(), m[0] == 6 ? 0.0 : 2.5);
  }
}

// Before any fit, and after every failed one, nothing answers but 10.
TEST(Gwr2Model, NoFitNoAnswers) {
  Gwr2Fixture f(qe_test::SurfaceRecords(50, 3, false), false, 1, 3, 0.4, 0.4);
  const double xy[2] = {0.5, 0.5};
  // Tries each way of getting an answer and expects the same code from all of them. It works on f
  // itself and leaves result kind 0 set.
  auto expectRefused = [&](const char* when) {
    int err = 0;
    f.model.SetResultType(0, 0, 0);
    EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false))) << when;
    EXPECT_EQ(err, qe_ns::kSourceDatasetsProblem) << when;
    double v = 0.0;
    uint32_t valid = 0;
    EXPECT_EQ(f.model.CalculateCVAll(v, nullptr), qe_ns::kSourceDatasetsProblem) << when;
    EXPECT_EQ(f.model.CalculateCVFixed(v, valid, nullptr), qe_ns::kSourceDatasetsProblem) << when;
    EXPECT_EQ(f.model.CalculateError(false, kDown), qe_ns::kSourceDatasetsProblem) << when;
    EXPECT_EQ(f.model.InPointFuncInternalImpl(nullptr, xy, v, -1), qe_ns::kSourceDatasetsProblem) << when;
    share_ns::DataTable<double, 0, 2> table(true);
    EXPECT_EQ(f.model.DoCrossValidationPrediction(nullptr, CrossValidation::eLeaveOneOut, 0, &table),
              qe_ns::kSourceDatasetsProblem)
        << when;
  };
  expectRefused("never fitted");
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  // The model has just been fitted successfully. A cutting proportion of 1e9 makes the next fit
  // fail, and the earlier basis must not go on answering for settings it was not built with.
  f.model.SetCuttingProportion(1e9);
  EXPECT_EQ(f.model.InitGWR2(kDown), qe_ns::kWeightParameterTooSmall);
  expectRefused("after 7");
  f.model.SetCuttingProportion(0.05);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  const int32_t raised = 1;
  // A cancelled fit invalidates the model just as a failed one does, even though the fit before it
  // succeeded with the same settings.
  EXPECT_EQ(f.model.InitGWR2(raised), qe_ns::kCancelled);
  expectRefused("after 25");
  // A kernel that weighs the whole disc 0 has no orthonormal basis.
  f.model.SetWeightFunction(static_cast<eWeightFunctionID>(7), 1.0);
  EXPECT_EQ(f.model.InitGWR2(kDown), qe_ns::kSourceDatasetsProblem);
  expectRefused("after a failed basis");
}

// One setting to compare: the polynomial's power, the kernel number, a for the neighbour search
// and h for the kernel's parameter, whether records carry weights, and whether the condition limit
// is on.
struct ReferenceCase {
  int power;
  int kernel;
  double a, h;
  bool weighted;
  bool limit;
};

// Predictions, leverage, prediction-variance factor and local R² equal the
// reference's on the monomial regressors: the same polynomial space in
// another basis.
TEST(Gwr2Model, LocalFitMatchesTheLongDoubleReference) {
  const ReferenceCase cases[] = {
      {1, 3, 0.35, 0.35, false, false}, {2, 3, 0.4, 0.4, true, false}, {2, 2, 0.45, 0.2, false, true},
      {1, 9, 0.3, 0.25, true, true},    {0, 4, 0.3, 0.3, true, true},  {4, 8, 0.6, 1.0, false, false},
      {3, 10, 0.5, 0.4, true, false},
  };
  for (const ReferenceCase& c : cases) {
    Gwr2Fixture f(qe_test::SurfaceRecords(300, 17 + c.power, c.weighted), c.weighted, c.power, c.kernel, c.a, c.h);
    ASSERT_TRUE(f.loaded);
    f.model.UseConditionNumberLimit(c.limit);
    f.model.SetConditionNumberLimit(1e8);
    ASSERT_EQ(f.model.InitGWR2(kDown), 0);
    qe_ns::GWR2Status status;
    int checked = 0;
    for (int64_t record = 0; record < 40; ++record) {
      const auto& r = f.records[static_cast<size_t>(record)];
      // The location is moved off the record, so the fit is checked between data points while the
      // record index still says whose leverage is wanted.
      const double xy[2] = {r.x + 0.01, r.y - 0.02};
      // The request is a set of bits, joined here so that one call fills all four quantities
      // compared below.
      const int32_t request = 2 | 4 | 16 | 32;
      const int code = f.model.InPointFuncInternal(status, request, xy, -1, record);
      const auto ref = qe_test::GwrReferenceAt(f.records, f.Reference(), xy[0], xy[1], -1, record,
                                               qe_test::MonomialRow(xy[0], xy[1], c.power));
      // Some locations may have too few neighbours or too little weight. These two refusals are
      // accepted and skipped; any other code is a failure.
      if (code != 0) {
        EXPECT_TRUE(code == qe_ns::kNotEnoughNeighbours || code == qe_ns::kWeightParameterTooSmall) << code;
        continue;
      }
      ASSERT_TRUE(ref.ok) << record;
      // The local fit works on values with the model's mean taken off, so the mean has to be added
      // back. With a mean of 3 and a local value of -0.4 the prediction is 2.6.
      ExpectRelative(f.model.GetMean() + status.localValue, ref.prediction, 1e-10, "prediction");
      ExpectRelative(status.leverage, ref.leverage, 1e-10, "leverage");
      ExpectRelative(status.predictionVarianceFactor, ref.q, 1e-10, "variance factor");
      ExpectRelative(status.localR2, ref.localR2, 1e-10, "local R2");
      ++checked;
    }
    // At least 31 of the 40 locations must have been compared; otherwise a model that refused
    // everything would pass.
    EXPECT_GT(checked, 30) << c.power << " " << c.kernel;
  }
}

// A local fit is linear in the data, so the prediction must equal the neighbours' values weighted
// by their influences. The influences add up to 1 because the constant belongs to the polynomial
// space.
TEST(Gwr2Model, InfluencesSumToOneAndReproduceThePrediction) {
  for (bool limit : {false, true}) {
    Gwr2Fixture f(qe_test::SurfaceRecords(200, 5, true), true, 2, 3, 0.4, 0.4);
    f.model.UseConditionNumberLimit(limit);
    f.model.SetConditionNumberLimit(1e8);
    ASSERT_EQ(f.model.InitGWR2(kDown), 0);
    qe_ns::GWR2Status status;
    // Asking for the neighbour weights comes before the prediction, since the loop below walks
    // through what that prediction leaves in the same status.
    f.model.CalculateNeighboursWeights(&status, true);
    f.model.SetResultType(0, 0, 0);
    const double xy[2] = {0.52, 0.47};
    int err = -1;
    const double prediction = f.model.InPointFunc(&status, xy, err, false);
    ASSERT_EQ(err, 0);
    const int32_t n = f.model.SetNeighboursAtStart(&status, 0);
    // Power 2 has six basis functions. With only six neighbours the fit would pass through every
    // value, so more are needed for a meaningful check.
    ASSERT_GT(n, 6);
    double sum = 0.0, weighted = 0.0, shares = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      double influence = 0.0;
      int64_t record = -1;
      int32_t id = 0;
      // The return value is the neighbour's share, a different quantity from the influence written
      // through the pointer. Each of the two has to add up to 1 by itself.
      shares += f.model.NextNeighbourWeight(&status, &influence, &record, &id);
      sum += influence;
      weighted += influence * f.records[static_cast<size_t>(record)].value;
      EXPECT_EQ(id, -1);  // the storage has no source ids
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_NEAR(weighted, prediction, 1e-11);
    EXPECT_NEAR(shares, 1.0, 1e-12);
    double influence = 0.0;
    int64_t record = 0;
    // One step past the last neighbour gives NaN and record -1 instead of repeating the last one.
    // The id pointer may be null.
    EXPECT_TRUE(std::isnan(f.model.NextNeighbourWeight(&status, &influence, &record, nullptr)));
    EXPECT_TRUE(std::isnan(influence));
    EXPECT_EQ(record, -1);
  }
}

TEST(Gwr2Model, ResultKindsAndVariableChecks) {
  Gwr2Fixture f(qe_test::SurfaceRecords(200, 6, false), false, 1, 3, 0.4, 0.4);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  const double xy[2] = {0.5, 0.5};
  int err = -1;
  f.model.SetResultType(5, 3, 0);  // three basis functions: 0..2
  EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false)));
  EXPECT_EQ(err, qe_ns::kInputValueOutOfRange);
  // Here the second argument is valid and only the third is out of range, so both indices are
  // shown to be checked.
  f.model.SetResultType(7, 0, 3);
  f.model.InPointFunc(nullptr, xy, err, false);
  EXPECT_EQ(err, qe_ns::kInputValueOutOfRange);
  f.model.SetResultType(8, 1, 1);
  // An index paired with itself gives exactly 1.0, and this kind answers before sigma² is known.
  EXPECT_EQ(f.model.InPointFunc(nullptr, xy, err, false), 1.0);
  EXPECT_EQ(err, 0);
  // Kinds 3, 6 and 7 are scaled by sigma² and give NaN until CalculateError has supplied it.
  for (int kind : {3, 6, 7}) {
    f.model.SetResultType(kind, 0, 1);
    EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false))) << "sigma2 unknown, kind " << kind;
  }
  ASSERT_EQ(f.model.CalculateError(false, kDown), 0);
  EXPECT_GT(f.model.GetSigma2(), 0.0);
  f.model.SetResultType(3, 0, 0);
  EXPECT_GT(f.model.InPointFunc(nullptr, xy, err, false), 0.0);
  f.model.SetResultType(9, 0, 0);
  const double condition = f.model.InPointFunc(nullptr, xy, err, false);
  EXPECT_GE(condition, 1.0);
  // Above the limit: kind 9 still answers, kind 0 gives NaN, both code 0.
  f.model.SetConditionNumberLimit(condition * 0.999);
  EXPECT_EQ(f.model.InPointFunc(nullptr, xy, err, false), condition);
  EXPECT_EQ(err, 0);
  f.model.SetResultType(0, 0, 0);
  EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, xy, err, false)));
  EXPECT_EQ(err, 0);
  double lo = 0.0, hi = 0.0;
  f.model.SetResultType(9, 0, 0);
  ASSERT_EQ(f.model.GetMinMax(&lo, &hi), 0);
  // The range for condition numbers is fixed and not taken from the data: 1 is the smallest value
  // a condition number can have and 1e10 the top of the range.
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 1e10);
}

// For predictions the range is that of the input values, found here by a plain scan; for kind 3 it
// runs from 0 to the standard deviation of the values.
TEST(Gwr2Model, RangesAndSamplesOfTheValues) {
  Gwr2Fixture f(qe_test::SurfaceRecords(500, 12, false), false, 1, 3, 0.4, 0.4);
  double lo = 0.0, hi = 0.0, want_lo = 1e300, want_hi = -1e300, sum = 0.0, sum2 = 0.0;
  for (const auto& r : f.records) {
    want_lo = std::min(want_lo, r.value);
    want_hi = std::max(want_hi, r.value);
    sum += r.value;
    sum2 += r.value * r.value;
  }
  f.model.SetResultType(0, 0, 0);
  ASSERT_EQ(f.model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, want_lo);
  EXPECT_EQ(hi, want_hi);
  f.model.SetResultType(3, 0, 0);
  ASSERT_EQ(f.model.GetMinMax(&lo, &hi), 0);
  EXPECT_EQ(lo, 0.0);
  // Sample variance by the sum-of-squares shortcut. Values 1, 2 and 3 have sums 6 and 14, so it is
  // (14 - 36 / 3) / 2 = 1.
  const double n = 500.0, variance = (sum2 - sum * sum / n) / (n - 1.0);
  EXPECT_NEAR(hi, std::sqrt(variance), 1e-3 * std::sqrt(variance));
  f.model.SetResultType(0, 0, 0);
  std::vector<double> samples;
  ASSERT_EQ(f.model.FillSamples(samples, 100, kDown), 0);
  // The 100 asked for is not an upper bound: all 500 values come back, in record order.
  EXPECT_EQ(samples.size(), 500u);
  EXPECT_EQ(samples[7], f.records[7].value);
}

TEST(Gwr2Model, DegreeZeroIsTheWeightedLocalMean) {
  Gwr2Fixture f(qe_test::SurfaceRecords(200, 8, true), true, 0, 4, 0.3, 0.3);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  qe_ns::GWR2Status status;
  const double xy[2] = {0.4, 0.6};
  ASSERT_EQ(f.model.InPointFuncInternal(status, 2 | 4, xy, -1, -1), 0);
  // With the constant as the only regressor the local system is a single number, whose condition
  // number is 1. A local mean explains none of the spread around itself, hence a local R² of 0.
  EXPECT_NEAR(status.conditionNumber, 1.0, 1e-15);
  EXPECT_NEAR(status.localR2, 0.0, 1e-12);
  const auto ref = qe_test::GwrReferenceAt(f.records, f.Reference(), xy[0], xy[1], -1, -1, {1.0});
  ExpectRelative(f.model.GetMean() + status.localValue, ref.prediction, 1e-12, "mean");
}

TEST(Gwr2Model, StraightLineIsSingularAndBoundedKernelsBeyondReachWeighNothing) {
  std::vector<qe_test::GwrRecord> line;
  // All points lie on y = 0.4 x, so the slope across that line is undetermined and a plane has no
  // unique fit.
  for (int i = 0; i < 20; ++i) line.push_back({0.05 * i, 0.02 * i, static_cast<double>(i % 3), 1.0, {}});
  Gwr2Fixture f(line, false, 1, 8, 2.0, 2.0);
  f.model.UseConditionNumberLimit(false);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  qe_ns::GWR2Status status;
  const double xy[2] = {0.3, 0.3};
  // The condition limit is off, so it is the singular system itself that is refused.
  EXPECT_EQ(f.model.InPointFuncInternal(status, 4, xy, -1, -1), qe_ns::kLargeConditionNumber);
  // Kernel 3 with every neighbour at or beyond the bandwidth: weight 0.
  f.model.SetWeightFunction(static_cast<eWeightFunctionID>(3), 0.01);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  const double far[2] = {5.0, 5.0};
  // From (5, 5) the records are about 6.1 to 7.1 away. A radius of 10 finds them all, so the
  // refusal comes from their zero weights at bandwidth 0.01 and not from an empty search.
  f.Search(10.0, 0, 1000);
  EXPECT_EQ(f.model.InPointFuncInternal(status, 4, far, -1, -1), qe_ns::kWeightParameterTooSmall);
  EXPECT_TRUE(status.neighbours.empty());
}

// Weights that overflow make a monomial system the eigen-decomposition refuses: a
// location without a usable fit (46), not a memory failure.
TEST(Gwr2Model, NonFiniteLocalSystemIsLargeConditionNumber) {
  // Power 4 without the condition limit uses monomials, so no orthonormal basis has to be built
  // and the fit step succeeds with these extreme weights. The failure then arises in the local
  // fit.
  Gwr2Fixture f(qe_test::SurfaceRecords(100, 13, false), false, 4, 7, 0.5, -1000.0);
  f.model.UseConditionNumberLimit(false);
  ASSERT_EQ(f.model.InitGWR2(kDown), 0);
  qe_ns::GWR2Status status;
  const double xy[2] = {0.5, 0.5};
  EXPECT_EQ(f.model.InPointFuncInternal(status, 4, xy, -1, -1), qe_ns::kLargeConditionNumber);
  int err = -1;
  f.model.SetResultType(0, 0, 0);
  EXPECT_TRUE(std::isnan(f.model.InPointFunc(&status, xy, err, false)));
  // The internal call reports the code, but InPointFunc turns an unusable location into a missing
  // value: NaN with error 0.
  EXPECT_EQ(err, 0);
}

TEST(Gwr2Model, StateStreamsAndDigests) {
  Gwr2Fixture f(qe_test::SurfaceRecords(40, 9, false), false, 1, 3, 0.4, 0.4);
  uint8_t d0[16], d1[16];
  ASSERT_EQ(f.model.getCurState(d0), 0);
  // The error-number limit changes predictions, so it changes the state.
  f.model.UseErrorNumberLimit(true);
  ASSERT_EQ(f.model.getCurState(d1), 0);
  EXPECT_NE(std::memcmp(d0, d1, 16), 0);
  // Only the result kind differs: other state, same parameter block.
  Model other(f.model);
  other.SetResultType(9, 0, 0);
  uint8_t p0[16], p1[16];
  ASSERT_EQ(other.getCurState(d0), 0);
  EXPECT_NE(std::memcmp(d0, d1, 16), 0);
  // MakeMD5 over Parameters covers just the settings that determine the fit. Leaving the result
  // kind out is what lets two models that differ only in what they report share one digest.
  ASSERT_EQ(qe_ns::MakeMD5(p0, f.model, &Model::Parameters), 0);
  ASSERT_EQ(qe_ns::MakeMD5(p1, other, &Model::Parameters), 0);
  EXPECT_EQ(std::memcmp(p0, p1, 16), 0);

  // A stream read back restores the settings and the limit's logarithm.
  f.model.SetConditionNumberLimit(1000.0);
  f.model.SetErrorNumberLimit(2.5);
  f.model.SetWeightFunction(static_cast<eWeightFunctionID>(6), 2.5);
  uint32_t size = 0;
  // Writing takes two passes: with a null cursor the call only adds up the size, then the same
  // call fills a buffer of that size. Both passes must see the same settings.
  ASSERT_EQ(f.model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor writer(bytes.data(), size);
  ASSERT_EQ(f.model.StreamSaverCheckVersionFunction(&writer, nullptr, qe_ns::kStreamWrite), 0);
  Model restored;
  // The restored model is given the same storage and values, so the digests compared below can
  // differ only through settings the stream failed to carry.
  restored.SetData(&f.storage, &f.values);
  qe_ns::StreamCursor reader = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  ASSERT_EQ(restored.StreamSaverCheckVersionFunction(&reader, nullptr, qe_ns::kStreamRead), 0);
  EXPECT_EQ(restored.GetConditionNumberLimit(), 1000.0);
  // The class is measured against the logarithm of the limit, so the limit itself falls at 1.0. A
  // read that restored the limit but not its logarithm would fail here.
  EXPECT_EQ(restored.ConditionNumberClass(1000.0), 1.0);
  EXPECT_EQ(restored.GetWeightParameter(), 0.0);
  ASSERT_EQ(f.model.getCurState(d0), 0);
  ASSERT_EQ(restored.getCurState(d1), 0);
  EXPECT_EQ(std::memcmp(d0, d1, 16), 0);
  // Damaging the first byte must make the read fail with a mismatch instead of taking over the
  // rest of the stream.
  bytes[0] = 'X';
  qe_ns::StreamCursor bad = qe_ns::StreamCursor::ForReading(bytes.data(), size);
  EXPECT_EQ(restored.StreamSaverCheckVersionFunction(&bad, nullptr, qe_ns::kStreamRead), qe_ns::kStreamMismatch);
}

TEST(Gwr2Model, CopiesAreDeep) {
  auto f = std::make_unique<Gwr2Fixture>(qe_test::SurfaceRecords(150, 10, false), false, 2, 3, 0.4, 0.4);
  ASSERT_EQ(f->model.InitGWR2(kDown), 0);
  const double xy[2] = {0.3, 0.6};
  int err = 0;
  f->model.SetResultType(0, 0, 0);
  const double want = f->model.InPointFunc(nullptr, xy, err, false);
  Model copy(f->model);
  Model assigned;
  assigned = f->model;
  EXPECT_NE(copy.GetBasis(), f->model.GetBasis());
  // Refitting the original with power 0 replaces its six-function basis by a single function. If
  // the copies shared that basis, their answers would change or refer to a destroyed object.
  f->model.SetPower(0);
  ASSERT_EQ(f->model.InitGWR2(kDown), 0);
  EXPECT_EQ(copy.InPointFunc(nullptr, xy, err, false), want);
  EXPECT_EQ(assigned.InPointFunc(nullptr, xy, err, false), want);
  EXPECT_EQ(copy.GetnBasisFunctions(), 6);
}

}  // namespace
