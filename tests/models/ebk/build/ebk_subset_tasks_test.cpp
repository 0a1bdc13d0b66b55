// The pieces of the subset tasks: the normalisation of a subset (Prepare)
// and the way back to data units of the fitted models, curves and trend
// states.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_model_units.h"
#include "models/ebk/build/ebk_subregion_data.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "runtime/result_codes.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::SubregionData;
// Stands for a parameter that a model kind does not have, and for the spherical arguments that
// planar points leave unset.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three NaN arguments are the radius, the axis ratio and the extent limit. With centring and
// projection both off, a planar subset has to be prepared without them.
int PreparePlanar(SubregionData& d, const std::vector<SubregionPoint>& points, bool multiplicative = false) {
  return d.Prepare(points.data(), points.data() + points.size(), multiplicative, false, false, kNaN, kNaN, kNaN);
}

TEST(EbkPrepare, CoordinateScaleIsThePowerOfTwoAboveTheRms) {
  // The power of two lies strictly above the rms: 3 gives 4, but 4 gives 8. For 1e-3 the result is
  // 2^-9, because 2^-10 (about 0.00098) is already too small.
  EXPECT_EQ(qe_ns::CoordinateScaleOf(3.0), 4.0);
  EXPECT_EQ(qe_ns::CoordinateScaleOf(4.0), 8.0);
  EXPECT_EQ(qe_ns::CoordinateScaleOf(0.3), 0.5);
  EXPECT_EQ(qe_ns::CoordinateScaleOf(1e-3), 0.001953125);

  // Declared before the data that use its slot, so that it is destroyed after them.
  qe_ns::ContextSlotHolder holder;
  // Deviations of 3 in both coordinates: rms 3, L 4; then rms 4, L 8.
  for (const auto& [r, L] : {std::pair{3.0, 4.0}, std::pair{4.0, 8.0}}) {
    SubregionData d(holder.Slot());
    const std::vector<SubregionPoint> points = {{10.0 - r, 20.0 - r, 1.0, 1.0}, {10.0 + r, 20.0 + r, 2.0, 1.0}};
    ASSERT_EQ(PreparePlanar(d, points), 0);
    EXPECT_EQ(d.coordinateScale, L);
    EXPECT_EQ(qe_test::VectorValues<double>(d.centre), (std::vector<double>{10.0, 20.0}));
    // Dividing by a power of two is exact, which allows exact comparison: 3/4 gives ±0.75 and 4/8
    // gives ±0.5.
    EXPECT_EQ(qe_test::MatrixValues<float>(d.coordinates),
              (std::vector<float>{float(-r / L), float(-r / L), float(r / L), float(r / L)}));
    EXPECT_EQ(d.recordCount, 2);
  }
}

TEST(EbkPrepare, CoincidentMembersAre73) {
  qe_ns::ContextSlotHolder holder;
  // The same object is prepared again and again here, so the result of a call must not depend on
  // the call before it.
  SubregionData d(holder.Slot());
  EXPECT_EQ(PreparePlanar(d, {{5, 5, 1, 1}, {5, 5, 2, 1}, {5, 5, 3, 1}}), qe_ns::kSubsetSemivariogramFailed);
  // Relative to the size of the coordinates.
  EXPECT_EQ(PreparePlanar(d, {{1e6, 1e6, 1, 1}, {1e6 + 1e-9, 1e6, 2, 1}}), qe_ns::kSubsetSemivariogramFailed);
  // At 1e6 a step of 1e-9 is about 1e-15 of the coordinate and counts as coincident, although
  // doubles still tell the two points apart. A step of 1e-7, about 1e-13 of it, is accepted.
  EXPECT_EQ(PreparePlanar(d, {{1e6, 1e6, 1, 1}, {1e6 + 1e-7, 1e6, 2, 1}}), 0);
  // One member coincides with itself.
  EXPECT_EQ(PreparePlanar(d, {{0, 0, 1, 1}}), qe_ns::kSubsetSemivariogramFailed);
}

TEST(EbkPrepare, ValuesThatDoNotVaryAreNotUsable) {
  qe_ns::ContextSlotHolder holder;
  SubregionData d(holder.Slot());
  // Constant values are no error: the call returns 0 and only the usable flag reports them, so a
  // caller has to test both.
  EXPECT_EQ(PreparePlanar(d, {{0, 0, 7, 1}, {1, 0, 7, 1}, {0, 1, 7, 1}}), 0);
  EXPECT_FALSE(d.usable);
  // A spread below the float resolution of the values.
  EXPECT_EQ(PreparePlanar(d, {{0, 0, 1000.0, 1}, {1, 0, 1000.0 * (1 + 1e-9), 1}}), 0);
  // The values differ by 1e-6, while neighbouring floats near 1000 are about 6e-5 apart, so both
  // would be stored as the same float.
  EXPECT_FALSE(d.usable);
  // Tiny values that do vary, with a spread below DBL_MIN^(1/3).
  EXPECT_EQ(PreparePlanar(d, {{0, 0, 0.0, 1}, {1, 0, 1e-110, 1}}), 0);
  EXPECT_FALSE(d.usable);
  // The spread is 5e-101 and its cube, about 1e-301, is still a normal double. With 1e-110 above,
  // the cube would underflow to zero.
  EXPECT_EQ(PreparePlanar(d, {{0, 0, 0.0, 1}, {1, 0, 1e-100, 1}}), 0);
  EXPECT_TRUE(d.usable);
}

TEST(EbkPrepare, ValuesAreCentredAndScaledOrTakenMultiplicatively) {
  qe_ns::ContextSlotHolder holder;
  const std::vector<SubregionPoint> points = {{0, 0, 1.0, 1}, {1, 0, 2.0, 1}, {0, 1, 3.0, 1}, {1, 1, 6.0, 1}};
  SubregionData d(holder.Slot());
  ASSERT_EQ(PreparePlanar(d, points), 0);
  ASSERT_TRUE(d.usable);
  // The shift is the mean, (1 + 2 + 3 + 6) / 4 = 3.
  EXPECT_EQ(d.valueShift, 3.0);
  // Deviations -2, -1, 0 and 3 give sqrt(14 / 4), about 1.871. The divisor is the number of
  // members, not one less.
  const double spread = std::sqrt((4.0 + 1.0 + 0.0 + 9.0) / 4.0);
  EXPECT_DOUBLE_EQ(d.valueScale, spread);
  EXPECT_DOUBLE_EQ(d.valueSpread, spread);
  const std::vector<float> z = qe_test::VectorValues<float>(d.values);
  ASSERT_EQ(z.size(), 4u);
  EXPECT_FLOAT_EQ(z[0], float(-2.0 / spread));
  EXPECT_FLOAT_EQ(z[3], float(3.0 / spread));

  SubregionData m(holder.Slot());
  ASSERT_EQ(PreparePlanar(m, points, true), 0);
  ASSERT_TRUE(m.usable);
  // The multiplicative case divides by the rms of the raw values, sqrt(50 / 4) or about 3.536, and
  // subtracts no mean. The shift is kept as the logarithm of that divisor, so that taking the
  // logarithm of a stored value equals log(value) minus the shift, with scale 1.
  const double raw = std::sqrt((1.0 + 4.0 + 9.0 + 36.0) / 4.0);
  EXPECT_DOUBLE_EQ(m.valueShift, std::log(raw));
  EXPECT_EQ(m.valueScale, 1.0);
  EXPECT_FLOAT_EQ(qe_test::VectorValues<float>(m.values)[3], float(6.0 / raw));
}

// Points on a sphere of radius 10 (axis ratio 1) around the x axis.
std::vector<GeodesicSubregionPoint> Cap(double halfAngle) {
  std::vector<GeodesicSubregionPoint> p;
  for (int i = 0; i < 8; ++i) {
    // Even members lie on the outer ring and odd ones on a ring of half the angle. Each ring has
    // four members a quarter turn apart, so their y and z parts cancel and the centroid falls on
    // the x axis.
    const double t = halfAngle * (i % 2 == 0 ? 1.0 : 0.5);
    const double phi = 0.785398 * i;
    p.push_back({10 * std::cos(t), 10 * std::sin(t) * std::cos(phi), 10 * std::sin(t) * std::sin(phi), 1.0 + i, 1});
  }
  return p;
}

TEST(EbkPrepare, OnTheSphereTheCentroidIsPushedOutAndTheExtentLimited) {
  qe_ns::ContextSlotHolder holder;
  const std::vector<GeodesicSubregionPoint> cap = Cap(0.2);
  // The last argument is a squared distance. The farthest member of the cap is about 1.997 away,
  // or 3.99 squared, so a limit of 3.0 refuses the subset and 4.5 admits it.
  auto prepare = [&](SubregionData& d, const std::vector<GeodesicSubregionPoint>& p, bool centre, bool project,
                     double extent2) {
    return d.Prepare(p.data(), p.data() + p.size(), false, centre, project, 10.0, 1.0, extent2);
  };
  {
    SubregionData d(holder.Slot());
    ASSERT_EQ(prepare(d, cap, true, false, 100.0), 0);
    const std::vector<float> direction = qe_test::VectorValues<float>(d.referenceDirection);
    ASSERT_EQ(direction.size(), 3u);
    // The reference direction has unit length although the sphere has radius 10.
    EXPECT_NEAR(direction[0], 1.0f, 1e-6);
    EXPECT_NEAR(direction[1], 0.0f, 1e-6);
    EXPECT_EQ(d.coordinates.Matrix<float>().Cols(), 3u);
  }
  {
    // The farthest member is 2 · 10 · sin(0.1) ≈ 2.0 from the surface point.
    SubregionData d(holder.Slot());
    EXPECT_EQ(prepare(d, cap, true, false, 3.0), qe_ns::kSubsetTooFar);
    EXPECT_EQ(prepare(d, cap, true, false, 4.5), 0);
    // Without the centring there is no limit.
    EXPECT_EQ(prepare(d, cap, false, false, 3.0), 0);
  }
  {
    // The projection is made whether or not the subset is centred.
    for (const bool centre : {true, false}) {
      SubregionData d(holder.Slot());
      ASSERT_EQ(prepare(d, cap, centre, true, 100.0), 0) << centre;
      // Projected members have two coordinates, and so does the centre; without projection the
      // matrix keeps three columns.
      EXPECT_EQ(d.coordinates.Matrix<float>().Cols(), 2u) << centre;
      EXPECT_EQ(d.centre.Vector<double>().Size(), 2u);
    }
  }
  {
    // Two antipodal members: the centroid lies at the centre of the sphere.
    SubregionData d(holder.Slot());
    // No two points of this sphere are more than 400 apart in squared distance, so a limit of 1e9
    // cannot cause the refusal. It comes from the centroid, which has no direction to be pushed
    // along.
    const std::vector<GeodesicSubregionPoint> antipodes = {{10, 0, 0, 1, 1}, {-10, 0, 0, 2, 1}};
    EXPECT_EQ(prepare(d, antipodes, true, false, 1e9), qe_ns::kSubsetTooFar);
    // Without a radius the centroid cannot be placed.
    EXPECT_EQ(d.Prepare(cap.data(), cap.data() + cap.size(), false, true, false, kNaN, 1.0, 1e9),
              qe_ns::kSubsetTooFar);
  }
}

TEST(EbkModelUnits, EveryKindBackToDataUnits) {
  // L = 2, s = 3: S = c s^2 = 1.8.
  const qe_ns::EbkModelSummary<float> in{0.5f, 0.125f, 0.2f, 1.5f, 0.25f};
  // The inputs are floats, so 0.2f is widened before the multiplication; the double 0.2 would miss
  // the tolerance of 1e-12.
  const double S = double(0.2f) * 9.0, a = 1.5, b = 0.25, c0 = 0.125 * 9.0;
  struct Case {
    int32_t kind;
    double sill, range, shape;
  };
  // The two parts of kinds 4 and 5 scale with different powers of L, so their shares change. For
  // kind 4 they are 0.3375 and 0.225, which sum to 0.5625, and the shape moves from 0.25 to 0.4.
  const double p4 = (1 - b) * S / 4 + b * S / 2, p5 = (1 - b) * S / 4 + b * S / std::pow(2.0, a);
  // Kinds 1 to 5 have their sill divided by powers of L, and an exponent a stays as it is. Kinds 6
  // to 11 keep the sill S and multiply the range by L, here 1.5 to 3.
  const Case cases[] = {
      {0, kNaN, kNaN, kNaN},
      {1, S / 2, kNaN, kNaN},
      {2, S / std::pow(2.0, a), a, kNaN},
      {3, S / 4, kNaN, kNaN},
      {4, p4, kNaN, b * S / 2 / p4},
      {5, p5, a, b * S / std::pow(2.0, a) / p5},
      {6, S, a * 2, kNaN},
      {7, S, a * 2, kNaN},
      {8, S, a * 2, b},
      {9, S, a * 2, kNaN},
      {10, S, a * 2, kNaN},
      {11, S, a * 2, b},
  };
  // NaN compares unequal to itself, so a pair of NaNs is matched first. A single NaN fails the
  // second test too, which catches a parameter that is wrongly set or wrongly absent.
  auto same = [](double x, double y) { return (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= 1e-12 * std::fabs(y); };
  for (const Case& c : cases) {
    qe_ns::EbkModelSummary<double> out{};
    ASSERT_EQ(qe_ns::ModelToDataUnits(out, in, c.kind, 2.0, 3.0), 0) << c.kind;
    EXPECT_EQ(out.weight, 0.5) << c.kind;
    EXPECT_EQ(out.nugget, c0) << c.kind;
    EXPECT_TRUE(same(out.partialSill, c.sill)) << c.kind << " " << out.partialSill;
    EXPECT_TRUE(same(out.parameterA, c.range)) << c.kind << " " << out.parameterA;
    EXPECT_TRUE(same(out.parameterB, c.shape)) << c.kind << " " << out.parameterB;
  }
  // Kinds 4 and 5: no power part left gives the shape 1.
  qe_ns::EbkModelSummary<double> out{};
  // With b = 1 the part divided by L squared vanishes: the sill is 1/2 and the shape (1/2) / (1/2)
  // = 1.
  ASSERT_EQ(qe_ns::ModelToDataUnits(out, {1.0f, 0.0f, 1.0f, 1.0f, 1.0f}, 4, 2.0, 1.0), 0);
  EXPECT_EQ(out.parameterB, 1.0);
  const qe_ns::EbkModelSummary<double> untouched{9, 9, 9, 9, 9};
  out = untouched;
  // Kinds end at 11. A refused kind must leave the output as it was, hence the nines.
  EXPECT_EQ(qe_ns::ModelToDataUnits(out, in, 12, 2.0, 3.0), qe_ns::kUnspecifiedError);
  EXPECT_EQ(out.weight, 9.0);
}

TEST(EbkModelUnits, CurvesScaleBothSidesAndShiftTheInputKnots) {
  qe_ns::FilletCurve<float> curve;
  for (int i = 0; i < 7; ++i) {
    curve.knotX[i] = -1.5f + 0.5f * i;
    curve.knotY[i] = -3.0f + i;
  }
  curve.slopeLeft = 0.5f;
  curve.slopeRight = 2.0f;
  for (int i = 0; i < 6; ++i) {
    curve.chordSin[i] = 0.25f;
    curve.chordCos[i] = 0.75f;
    curve.arcRadius[i] = -1.0f;
    curve.centreOffset[i] = 0.5f;
  }
  // The scale 4 applies to both axes, the shift 10 to the input axis alone: knotX runs from 4 to
  // 16, while knotY starts at -12.
  const qe_ns::FilletCurve<double> c = qe_ns::CurveToDataUnits(curve, 4.0, 10.0);
  EXPECT_EQ(c.knotX[0], -1.5 * 4.0 + 10.0);
  EXPECT_EQ(c.knotX[6], 1.5 * 4.0 + 10.0);
  EXPECT_EQ(c.knotY[0], -12.0);
  // Slopes, sines and cosines are ratios and survive an equal scaling of both axes. Radii and
  // offsets are lengths, so they grow by 4 and keep their sign.
  EXPECT_EQ(c.slopeLeft, 0.5);
  EXPECT_EQ(c.slopeRight, 2.0);
  EXPECT_EQ(c.chordSin[5], 0.25);
  EXPECT_EQ(c.chordCos[0], 0.75);
  EXPECT_EQ(c.arcRadius[2], -4.0);
  EXPECT_EQ(c.centreOffset[3], 2.0);
}

TEST(EbkModelUnits, TrendStatesMoveToTheSubsetAndItsScale) {
  qe_ns::ContextSlotHolder holder;
  qe_ns::ContextSlot& slot = holder.Slot();
  qe_ns::WhiteningState<float> fitted(slot, qe_ns::DataGridAdapterFor<float>(3, 2));
  fitted.empty = 0;
  fitted.rank = 3;
  fitted.terms = 3;
  fitted.centre = qe_test::MakeVector<float>(slot, {0.0f, 0.5f});
  fitted.scale = 1.0f;
  fitted.W = qe_test::MakeMatrix<float>(slot, 1, 3, {1.0f, 2.0f, 0.5f});
  const qe_ns::SharedMatrix centre = qe_test::MakeVector<double>(slot, {100.0, 200.0});
  qe_ns::WhiteningState<double> stored(slot, qe_ns::DataGridAdapterFor<double>(3, 2));
  EXPECT_TRUE(qe_ns::TrendStateToDataUnits(stored, fitted, centre, 8.0));
  // The fitted centre is in scaled coordinates, so it is multiplied by 8 before the subset centre
  // is added: 0.5 · 8 + 200 = 204.
  EXPECT_EQ(qe_test::VectorValues<double>(stored.centre), (std::vector<double>{100.0, 204.0}));
  // The scale goes the other way, 1 / 8, to undo the larger coordinates. That is why W needs no
  // change beyond widening to double.
  EXPECT_EQ(stored.scale, 0.125);
  EXPECT_EQ(stored.rank, 3u);
  EXPECT_EQ(stored.terms, 3u);
  EXPECT_EQ(qe_test::MatrixValues<double>(stored.W), (std::vector<double>{1.0, 2.0, 0.5}));
  // A NaN scale stays NaN and is reported; an absent centre stays absent.
  fitted.scale = std::numeric_limits<float>::quiet_NaN();
  // The stored state still holds the centre of the first call, so the conversion has to clear it
  // and not merely skip the copy.
  fitted.centre.Reset();
  EXPECT_FALSE(qe_ns::TrendStateToDataUnits(stored, fitted, centre, 8.0));
  EXPECT_TRUE(std::isnan(stored.scale));
  EXPECT_TRUE(stored.centre.Empty());
}

}  // namespace
