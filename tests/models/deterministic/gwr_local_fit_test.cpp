// The local fit of the geographically weighted regression against the
// long-double weighted least-squares reference, and its edge cases.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gwr_probe.h"
#include "gwr_test_data.h"
#include "runtime/result_codes.h"
#include "support/gwr_reference.h"

namespace {

using qe_test::GwrProbe;
using qe_test::GwrRecord;
using qe_test::kNaN;
using qe_test::kNoCancel;

// All six bits together make 63. The tests that ask for 4, 16 or 32 fill st.x0 first, because
// those outputs are evaluated for a target row; 1, 2 and 8 do without it.
constexpr int32_t kAllOutputs = 1 | 2 | 4 | 8 | 16 | 32;

// One parameter set of the kernel suite; all three fields go into the test name, so two equal
// cases would clash there.
struct KernelCase {
  int kernel;
  bool adaptive;
  bool weighted;
};

// Every kernel, fixed and adaptive, with and without record weights.
std::vector<KernelCase> KernelCases() {
  std::vector<KernelCase> cases;
  // Gives 36 cases: eight kernels in four combinations make 32, and kernels 6 and 7, fixed only,
  // add two each.
  for (int kernel = 1; kernel <= 10; ++kernel) {
    for (bool adaptive : {false, true}) {
      // Kernel 6 keeps no parameter (0: a fixed bandwidth), and kernel 7
      // with the farthest distance as its power weighs all but the nearest
      // neighbour to nothing.
      if (adaptive && (kernel == 6 || kernel == 7)) continue;
      for (bool weighted : {false, true}) cases.push_back({kernel, adaptive, weighted});
    }
  }
  return cases;
}

// The model and the reference set up alike: a fixed bandwidth of 30 within
// a radius of 2.628 x 30 (kernel 7: power 2 within 60), or the 25 nearest.
struct KernelSetup {
  // Both sides are filled by MakeSetup from the same numbers: reference goes to GwrReferenceAt,
  // the other fields to SetWeightFunction and InitGWR. A value changed on one side only makes
  // every comparison fail for the wrong reason.
  qe_test::GwrReferenceSettings reference;
  double d = 0.0;
  // The defaults belong to the fixed case, where the radius alone chooses the neighbours: no
  // minimum, and a maximum of 1000 that 200 records cannot reach.
  int nMin = 0, nMax = 1000;
  double parameter = 0.0;
};

// Turns a case into matching settings. Adaptive cases are told by a NaN parameter and equal
// counts, fixed ones by a finite parameter and a radius.
KernelSetup MakeSetup(const KernelCase& c) {
  KernelSetup s;
  s.reference.kernel = c.kernel;
  s.reference.useRecordWeights = c.weighted;
  if (c.adaptive) {
    // The bandwidth is NaN on both sides since it follows from the 25 neighbours at each location;
    // d stays 0, so no radius cuts the search short.
    s.reference.bandwidth = kNaN;
    s.reference.neighbours = 25;
    s.nMin = s.nMax = 25;
    s.parameter = kNaN;
  } else {
    // For kernel 7 the parameter is a power and not a length, so its radius cannot be derived from
    // it and is given as 60. The others search to 30 x 2.628, about 78.8.
    s.parameter = c.kernel == 7 ? 2.0 : 30.0;
    s.d = c.kernel == 7 ? 60.0 : 30.0 * 2.628260884878466;
    s.reference.bandwidth = s.parameter;
    s.reference.radius = s.d;
  }
  return s;
}

// Compares one fit with its reference, output by output, to a relative 1e-10. The status must come
// from a fit with all output bits, as an output that was not asked for may be NaN or left from
// before.
void ExpectFitMatches(const qe_ns::GWRStatus& st, const qe_test::GwrReferenceFit& ref, size_t m, const char* where) {
  long double beta_scale = 0, c_scale = 0;
  for (size_t i = 0; i < m; ++i) {
    // The largest coefficient sets the scale for all of them, so one that is nearly zero through
    // cancellation is not held to a relative error of its own tiny size.
    beta_scale = std::fmax(beta_scale, std::fabs(ref.beta[i]));
    // The diagonal is enough for the scale: in a covariance matrix no off-diagonal element exceeds
    // the largest diagonal one in size.
    c_scale = std::fmax(c_scale, std::fabs(ref.C[i][i]));
  }
  // Adds the kind of fit to every failure message up to the end of this function, since the same
  // checks run for several fits of one test.
  SCOPED_TRACE(where);
  for (size_t i = 0; i < m; ++i) {
    qe_test::ExpectRelative(st.beta[i], ref.beta[i], 1e-10, beta_scale, "beta");
    // Runs over the full square and not one triangle, so both halves of C have to be filled.
    for (size_t j = 0; j < m; ++j) qe_test::ExpectRelative(st.C[i][j], ref.C[i][j], 1e-10, c_scale, "C");
  }
  // The scalars get fixed scales. Leverage and q can be much smaller than 1, hence 1e-3 for them
  // and 1 for the rest.
  qe_test::ExpectRelative(st.prediction, ref.prediction, 1e-10, 1.0L, "prediction");
  qe_test::ExpectRelative(st.leverage, ref.leverage, 1e-10, 1e-3L, "leverage");
  qe_test::ExpectRelative(st.q, ref.q, 1e-10, 1e-3L, "q");
  qe_test::ExpectRelative(st.localR2, ref.localR2, 1e-10, 1.0L, "local R2");
  qe_test::ExpectRelative(st.conditionNumber, ref.condition, 1e-10, 1.0L, "condition number");
}

// Holds no state; it exists to carry the KernelCase parameter into TEST_P.
class GwrLocalFitKernels : public ::testing::TestWithParam<KernelCase> {};

// Each case fits at nine records and at nine points beside them, reusing one status throughout, so
// anything a fit leaves behind in the status would show up in the next comparison.
TEST_P(GwrLocalFitKernels, EveryOutputMatchesTheLongDoubleReference) {
  const KernelCase c = GetParam();
  const KernelSetup s = MakeSetup(c);
  std::vector<GwrRecord> records = qe_test::DriftingRecords(200, 2, 100.0, 17, c.weighted);
  qe_ns::DataStorage2D storage(true);
  ASSERT_TRUE(qe_test::LoadGwrRecords(storage, records, c.weighted));
  GwrProbe model;
  model.SetWeightFunction(static_cast<eWeightFunctionID>(c.kernel), s.parameter);
  // With the limit off, a poorly conditioned neighbourhood is still solved and compared instead of
  // being turned down.
  model.UseConditionNumberLimit(false);
  ASSERT_EQ(model.InitGWR(&storage, nullptr, s.d, 0.0, s.nMin, s.nMax, kNoCancel), 0);
  qe_ns::GWRStatus st;
  // Three values: two explanatory variables and the constant. The space has to be there before x0
  // is written below.
  ASSERT_TRUE(st.ReserveTarget(3));

  // At records (left out, and in as the target) and between them.
  for (int64_t r = 0; r < 200; r += 23) {
    // The step of 23 visits records 0, 23, 46 and so on up to 184.
    const GwrRecord& at = records[static_cast<size_t>(r)];
    const std::vector<double> x0 = qe_test::GwrDesignRow(at, 1);
    // The target row is set once per record and stays in force for the left-out, target and
    // in-between fits; the reference receives the same x0 each time.
    std::memcpy(st.x0, x0.data(), 3 * sizeof(double));
    for (const bool leave_out : {true, false}) {
      // Kernels 6 and 7 weigh every neighbour 0 when the nearest one sits
      // at the location itself.
      if (!leave_out && (c.kernel == 6 || c.kernel == 7)) continue;
      // At most one of the two is a record index, and -1 stands for none. Left out, the record
      // gives no equation to the fit; as the target it stays in and gets a leverage.
      const int64_t exclude = leave_out ? r : -1, target = leave_out ? -1 : r;
      const double point[2] = {at.x, at.y};
      ASSERT_EQ(model.InPointFuncInternal(st, kAllOutputs, point, exclude, target), 0) << r;
      const qe_test::GwrReferenceFit ref = qe_test::GwrReferenceAt(records, s.reference, at.x, at.y, exclude, target, x0);
      ASSERT_TRUE(ref.ok);
      // The neighbourhoods are compared by size before any number is, so a search that differs is
      // told apart from arithmetic that differs.
      ASSERT_EQ(st.weights.size(), static_cast<size_t>(ref.count));
      ExpectFitMatches(st, ref, 3, leave_out ? "left out" : "target");
    }
    // The shift puts the point about 2.86 from the record, so kernels 6 and 7, skipped above at
    // the record itself, are also tested without an exclusion.
    const double between[2] = {at.x + 1.7, at.y - 2.3};
    ASSERT_EQ(model.InPointFuncInternal(st, kAllOutputs, between, -1, -1), 0);
    const qe_test::GwrReferenceFit ref = qe_test::GwrReferenceAt(records, s.reference, between[0], between[1], -1, -1, x0);
    ASSERT_TRUE(ref.ok);
    ExpectFitMatches(st, ref, 3, "between");
    EXPECT_EQ(st.leverage, 0.0);  // no target record: e = 0
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GwrLocalFitKernels, ::testing::ValuesIn(KernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                           // Names such as Kernel3AdaptiveWeighted: GoogleTest wants them unique
                           // and free of punctuation.
                           return "Kernel" + std::to_string(info.param.kernel) +
                                  (info.param.adaptive ? "Adaptive" : "Fixed") +
                                  (info.param.weighted ? "Weighted" : "");
                         });

// A small data set for the edge cases: records given explicitly.
struct SmallFixture {
  // Loads the records without weights and leaves the search to Init. EXPECT is used because ASSERT
  // returns from the function, which a constructor does not allow. With nTrend 1 the design has a
  // constant column, with 0 it has none.
  explicit SmallFixture(std::vector<GwrRecord> given, int nTrend = 1) : records(std::move(given)) {
    EXPECT_TRUE(qe_test::LoadGwrRecords(storage, records, false));
    model.SetnTrend(nTrend);
    model.UseConditionNumberLimit(false);
  }
  // The n nearest, uniform weights.
  int Init(int n) {
    // The parameter is NaN because the count alone defines the neighbourhood; a radius of 0 with
    // equal counts selects by number. Init may be called again with another n on the same data.
    model.SetWeightFunction(eWeightFunction8, kNaN);
    return model.InitGWR(&storage, nullptr, 0.0, 0.0, n, n, kNoCancel);
  }
  // Fits with no record excluded and none as the target, and leaves the outputs in st. The return
  // value is the code of the fit, so a refused fit is seen here and not in st.
  int Fit(int32_t mode, double x = 0.0, double y = 0.0) {
    const double point[2] = {x, y};
    return model.InPointFuncInternal(st, mode, point, -1, -1);
  }
  // The order matters: InitGWR is handed the address of storage, and members are destroyed in
  // reverse, so the model goes before the storage it was prepared on.
  std::vector<GwrRecord> records;
  qe_ns::DataStorage2D storage{true};
  GwrProbe model;
  qe_ns::GWRStatus st;
};

// Leaves the weight at its default, which is enough because SmallFixture loads without weights.
GwrRecord Rec(double x, double y, double value, std::vector<double> expl) {
  GwrRecord r;
  r.x = x;
  r.y = y;
  r.value = value;
  r.explanatory = std::move(expl);
  return r;
}

// The boundary between solvable and not: a slope and a constant need two records. The third record
// at (5, 5) is the farthest from the origin and stays out of both fits.
TEST(GwrLocalFit, NeighbourCountAgainstCoefficients) {
  SmallFixture f({Rec(0, 0, 1, {1}), Rec(1, 0, 3, {2}), Rec(5, 5, 2, {7})});
  ASSERT_EQ(f.Init(2), 0);
  EXPECT_EQ(f.Fit(1), 0);  // two neighbours, two coefficients
  // One neighbour for two coefficients has to be refused by count, on the same fixture prepared
  // anew.
  ASSERT_EQ(f.Init(1), 0);
  EXPECT_EQ(f.Fit(1), qe_ns::kNotEnoughNeighbours);
}

TEST(GwrLocalFit, DegenerateSystemsAreSoftFailures) {
  // A constant explanatory value, a column of zeros, a multiple of another
  // variable, and values the decomposition cannot take.
  const std::vector<std::vector<GwrRecord>> sets = {
      {Rec(0, 0, 1, {4}), Rec(1, 0, 2, {4}), Rec(0, 1, 3, {4}), Rec(1, 1, 5, {4})},
      {Rec(0, 0, 1, {0}), Rec(1, 0, 2, {0}), Rec(0, 1, 3, {0}), Rec(1, 1, 5, {0})},
      {Rec(0, 0, 1, {1, 2}), Rec(1, 0, 2, {2, 4}), Rec(0, 1, 3, {3, 6}), Rec(1, 1, 5, {5, 10})},
      {Rec(0, 0, 1, {1}), Rec(1, 0, 2, {kNaN}), Rec(0, 1, 3, {3}), Rec(1, 1, 5, {2})},
      {Rec(0, 0, 1, {1e300}), Rec(1, 0, 2, {2}), Rec(0, 1, 3, {3}), Rec(1, 1, 5, {2})},
  };
  // The fifth set fails through size: 1e300 squared is past the largest double, so the sums of
  // squares become infinite.
  for (size_t k = 0; k < sets.size(); ++k) {
    // Four neighbours face two or three coefficients, so the refusal comes from the values and not
    // from too few records.
    SmallFixture f(sets[k]);
    ASSERT_EQ(f.Init(4), 0);
    EXPECT_EQ(f.Fit(1), qe_ns::kNotEnoughNeighbours) << k;
    // Through InPointFunc: no value, no error.
    int err = -1;
    // The error starts at -1, so the 0 below shows that the call wrote it. The temporary vector
    // lives until the end of the full expression, which covers the call.
    EXPECT_TRUE(std::isnan(f.model.InPointFunc(nullptr, std::vector<double>{0.0, 0.0}.data(), err, false)));
    EXPECT_EQ(err, 0) << k;
  }
}

// The refusal lies between ratios of 0.99999e6 and 1.00001e6, and it holds although SmallFixture
// turns the condition number limit off: the two limits are separate.
TEST(GwrLocalFit, EigenvalueRatioLimit) {
  // No trend, two variables: the unit-diagonal system is [[1, r], [r, 1]]
  // with r = c / sqrt(1 + c^2), eigenvalue ratio (1 + r) / (1 - r).
  for (const auto& [ratio, expected] : {std::pair{0.99999e6, 0}, std::pair{1.00001e6, 6}, std::pair{1e5, 0}}) {
    // Inverts the ratio formula: for 1e5, r = 99999 / 100001, about 0.99998.
    const double r = (ratio - 1.0) / (ratio + 1.0);
    // Inverts r = c / sqrt(1 + c^2); for a ratio of 1e5 this gives c of about 158.1.
    const double c = r / std::sqrt(1.0 - r * r);
    // The rows (1, 0) and (c, 1) give the normal matrix [[1 + c^2, c], [c, 1]], which becomes the
    // system above once scaled to a unit diagonal. A constant column would add a third eigenvalue,
    // hence no trend.
    SmallFixture f({Rec(0, 0, 1, {1, 0}), Rec(1, 0, 2, {c, 1})}, 0);
    ASSERT_EQ(f.Init(2), 0);
    EXPECT_EQ(f.Fit(1), expected) << ratio;
    if (expected == 0) {
      // The reported number is the root of the eigenvalue ratio, so 1e5 shows as about 316.2. The
      // tolerance is wide because 1 - r loses digits when r is close to 1.
      EXPECT_NEAR(f.st.conditionNumber, std::sqrt(ratio), 1e-4 * std::sqrt(ratio));
    }
  }
}

// The values follow 2 x + 1 exactly, so nothing is left over and the local R2 is 1 up to rounding.
TEST(GwrLocalFit, LocalR2OfAPerfectRelation) {
  SmallFixture varying({Rec(0, 0, 3, {1}), Rec(1, 0, 5, {2}), Rec(0, 1, 7, {3}), Rec(1, 1, 9, {4})});
  ASSERT_EQ(varying.Init(4), 0);
  ASSERT_EQ(varying.Fit(2), 0);
  EXPECT_NEAR(varying.st.localR2, 1.0, 1e-14);
  // With all values equal there is no variation to explain and the quotient would be 0 / 0; the
  // rule is an exact 0 instead of NaN.
  SmallFixture equal({Rec(0, 0, 3, {1}), Rec(1, 0, 3, {2}), Rec(0, 1, 3, {3}), Rec(1, 1, 3, {4})});
  ASSERT_EQ(equal.Init(4), 0);
  ASSERT_EQ(equal.Fit(2), 0);
  EXPECT_EQ(equal.st.localR2, 0.0);
  // Without bit 2 the local R2 is not computed.
  ASSERT_EQ(equal.Fit(1), 0);
  // The status still held 0.0 from the fit before, so this also shows that a fit resets an output
  // it was not asked for.
  EXPECT_TRUE(std::isnan(equal.st.localR2));
}

// Each output bit stands alone: C can be asked for without the coefficients and comes out the same
// to the last bit.
TEST(GwrLocalFit, CovarianceWithoutCoefficients) {
  SmallFixture f({Rec(0, 0, 3, {1}), Rec(1, 0, 5, {2.5}), Rec(0, 1, 7, {3}), Rec(1, 1, 8, {4})});
  ASSERT_EQ(f.Init(4), 0);
  ASSERT_EQ(f.Fit(1 | 8), 0);
  const double c01 = f.st.C[0][1];
  // Marks that no fit of this data would produce, so a write to beta by the next fit would be
  // seen.
  f.st.beta[0] = f.st.beta[1] = -7.0;
  ASSERT_EQ(f.Fit(8), 0);
  EXPECT_EQ(f.st.beta[0], -7.0);
  EXPECT_EQ(f.st.beta[1], -7.0);
  EXPECT_EQ(f.st.C[0][1], c01);
  EXPECT_TRUE(std::isnan(f.st.leverage));
  EXPECT_TRUE(std::isnan(f.st.q));
}

TEST(GwrLocalFit, ExcludedAndTargetRecords) {
  // Five records for a count of four, so that four are still there when record 0 is left out.
  SmallFixture f({Rec(0, 0, 3, {1}), Rec(1, 0, 5, {2.5}), Rec(0, 1, 7, {3}), Rec(1, 1, 8, {4}), Rec(2, 2, 1, {0})});
  ASSERT_EQ(f.Init(4), 0);
  ASSERT_TRUE(f.st.ReserveTarget(2));
  const GwrRecord& own = f.records[0];
  f.st.x0[0] = own.explanatory[0];
  // The constant comes after the explanatory values in the design row.
  f.st.x0[1] = 1.0;
  const double point[2] = {own.x, own.y};
  qe_test::GwrReferenceSettings s;
  s.bandwidth = kNaN;
  s.neighbours = 4;
  // The pair with the target has to come last: the leverage checks after the loop read what that
  // fit left in the status.
  for (const auto& [exclude, target] : {std::pair<int64_t, int64_t>{0, -1}, std::pair<int64_t, int64_t>{-1, 0}}) {
    ASSERT_EQ(f.model.InPointFuncInternal(f.st, kAllOutputs, point, exclude, target), 0);
    const auto ref = qe_test::GwrReferenceAt(f.records, s, own.x, own.y, exclude, target, {f.st.x0[0], 1.0});
    ASSERT_TRUE(ref.ok);
    ExpectFitMatches(f.st, ref, 2, exclude == 0 ? "excluded" : "target");
  }
  // With the record as its own target the leverage is its hat value.
  EXPECT_GT(f.st.leverage, 0.0);
  // With equal weights it works out by hand: the neighbours have x = 1, 2.5, 3 and 4 with mean
  // 2.625, so the hat value of the first is 1/4 + 1.625^2 / 4.6875, about 0.813.
  EXPECT_LT(f.st.leverage, 1.0);
}

TEST(GwrLocalFit, StatusCopiesOwnTheirBuffers) {
  SmallFixture f({Rec(0, 0, 3, {1}), Rec(1, 0, 5, {2.5}), Rec(0, 1, 7, {3}), Rec(1, 1, 8, {4})});
  ASSERT_EQ(f.Init(4), 0);
  // The mode is 1 + 2 + 8 = 11. The bits taken out need a target row, and none is reserved in this
  // test.
  ASSERT_EQ(f.Fit(kAllOutputs & ~(4 | 16 | 32)), 0);
  // Results are copied into new buffers, while the search state and the workspace start out null.
  // Were they shared, a fit with one status would overwrite the other.
  qe_ns::GWRStatus copy(f.st);
  EXPECT_NE(copy.beta, f.st.beta);
  EXPECT_EQ(copy.beta[0], f.st.beta[0]);
  EXPECT_EQ(copy.finderStatus, nullptr);
  EXPECT_EQ(copy.workspace, nullptr);
  EXPECT_EQ(copy.weights, f.st.weights);
  // Assignment is tested on a copy of a copy, into a status that has never been fitted.
  qe_ns::GWRStatus assigned;
  assigned = copy;
  EXPECT_EQ(assigned.C[0][1], f.st.C[0][1]);
  // A copy fits on its own.
  const double point[2] = {0.3, 0.2};
  EXPECT_EQ(f.model.InPointFuncInternal(assigned, 1, point, -1, -1), 0);
  // The search state that the copy did not bring along is created by the first fit that needs it.
  EXPECT_NE(assigned.finderStatus, nullptr);
}

}  // namespace
