// Sill models and their combination: evaluation rules (shifts, micro-scale
// weight, options), the nugget floor, the configuration check, deep copies
// and the state records.
#include "qeengine/combined_sill_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"
#include "support/hex_bytes.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::CombinedSillModels;
using qe_ns::SillModel;
using qe_test::AnisotropicComponent;
using qe_test::IsotropicComponent;
using qe_test::NuggetComponent;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A component whose clone fails.
class UncloneableComponent final : public qe_ns::CovarianceModelComponent {
 public:
  int32_t GetRangeKind() const override { return 1; }
  // A null result is how a component reports a failed clone; copying a SillModel turns it into a
  // thrown int.
  CovarianceModelComponent* Clone() const override { return nullptr; }
  double CorrelationAtDistance(double, qe_ns::NuggetOptionEnum, double) const override { return 1.0; }
  double Correlation(const double*, qe_ns::NuggetOptionEnum, double) const override { return 1.0; }
  double CorrelationAtZero(qe_ns::NuggetOptionEnum, double) const override { return 1.0; }
  bool IsIsotropic(int32_t) const override { return true; }
};

// Two variables in two groups: nugget [[1, .2], [.2, 2]], spherical of range
// 10 with sills [[3, 1], [1, 4]].
CombinedSillModels TwoVariables() {
  // Both matrices are 2 x 2 row by row and symmetric. The nugget becomes component 0 and the
  // spherical part component 1, an order the tests below rely on. The last argument, 40, is the
  // measurement error percentage.
  const double nugget[4] = {1.0, 0.2, 0.2, 2.0};
  const double sills[4] = {3.0, 1.0, 1.0, 4.0};
  return qe_test::MultivariateModel(2, nugget, sills, new IsotropicComponent(qe_ns::Spherical, 10.0), 40.0);
}

TEST(CombinedSillModelsTest, DefaultsAndClear) {
  CombinedSillModels m;
  EXPECT_FALSE(m.singleShift);
  EXPECT_EQ(m.nVariables, 0u);
  EXPECT_EQ(m.nGroups, 0u);
  // Four is the fixed capacity for variables and groups; Check refuses a count of five.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(m.groupOfVariable[k], -1);
    EXPECT_EQ(m.measurementErrorPercent[k], 100.0);
  }
  // No component: every variance is 0, and unassigned groups are safe.
  EXPECT_EQ(m.Variance(0, 0, qe_ns::NuggetOptionFull), 0.0);
  EXPECT_EQ(m.PairMicroScaleWeight(0, 0), 0.0);
  m = TwoVariables();
  // These fields are moved off their defaults first, so the checks after Clear show a real reset.
  m.shift[1][0] = 3.0;
  m.singleShift = true;
  m.Clear();
  EXPECT_TRUE(m.components.empty());
  EXPECT_EQ(m.shift[1][0], 0.0);
  EXPECT_FALSE(m.singleShift);
  EXPECT_EQ(m.measurementErrorPercent[0], 100.0);
}

TEST(CombinedSillModelsTest, MicroScaleWeightWithDefaultPercentagesIsZero) {
  CombinedSillModels m = qe_test::UnivariateModel(2.0, 5.0, new IsotropicComponent(qe_ns::Exponential, 4.0));
  m.measurementErrorPercent[0] = 100.0;
  // The weight is 1 - percentage / 100: at 100 percent the whole nugget is measurement error and
  // nothing is left for the micro scale.
  EXPECT_EQ(m.PairMicroScaleWeight(0, 0), 0.0);
  const double zero[2] = {0.0, 0.0};
  // Two distinct data at the same place share only the structured part.
  EXPECT_EQ(m.CovarianceBetween(0, 0, zero, qe_ns::NuggetOptionMicroScale), 5.0);
  // The full option takes the whole nugget whatever the percentage: 2 + 5 = 7.
  EXPECT_EQ(m.Variance(0, 0, qe_ns::NuggetOptionFull), 7.0);
  m.measurementErrorPercent[0] = 25.0;
  EXPECT_EQ(m.PairMicroScaleWeight(0, 0), 0.75);
  // At 25 percent the weight is 0.75, so 0.75 * 2 = 1.5 of the nugget joins the structured 5.
  // These numbers are exact in binary, which allows the exact comparison.
  EXPECT_EQ(m.CovarianceBetween(0, 0, zero, qe_ns::NuggetOptionMicroScale), 5.0 + 1.5);
  EXPECT_EQ(m.Variance(0, 0, qe_ns::NuggetOptionNone), 5.0);
}

TEST(CombinedSillModelsTest, ShiftsAndWeightsOfPairs) {
  CombinedSillModels m = TwoVariables();
  m.shift[0][0] = 1.0;
  m.shift[0][1] = 2.0;
  m.shift[1][0] = 4.0;
  m.shift[1][1] = -2.0;
  double s[2];
  // The pair's shift is that of the second variable's group minus that of the first: (4 - 1, -2 -
  // 2) = (3, -4). Swapping the variables flips the sign.
  m.PairShift(0, 1, s);
  EXPECT_EQ(s[0], 3.0);
  EXPECT_EQ(s[1], -4.0);
  m.PairShift(1, 0, s);
  EXPECT_EQ(s[0], -3.0);
  // Different groups share no micro-scale nugget.
  EXPECT_EQ(m.PairMicroScaleWeight(0, 1), 0.0);
  // The percentage is 40, so 1 - 0.4 = 0.6 of the nugget is micro scale.
  EXPECT_EQ(m.PairMicroScaleWeight(1, 1), 0.6);
  // Variable 1 at p + lag with lag equal to the shift sees lag zero.
  const double lag[2] = {3.0, -4.0};
  // The structured cross sill 1 remains. The cross nugget 0.2 drops out because the pair's
  // micro-scale weight is 0.
  EXPECT_EQ(m.CovarianceBetween(0, 1, lag, qe_ns::NuggetOptionMicroScale), 1.0);
  // A shift between two groups makes the covariance depend on the lag's direction, even with an
  // isotropic component. Within one group the shifts cancel.
  EXPECT_FALSE(m.IsIsotropicPair(0, 1, 1));
  EXPECT_TRUE(m.IsIsotropicPair(1, 1, 1));
  // Now the shift of group 0 applies to every pair tested here, even variable 1 with itself, and
  // that pair's micro-scale weight falls from 0.6 to 0.
  m.singleShift = true;
  m.PairShift(1, 1, s);
  EXPECT_EQ(s[0], 1.0);
  EXPECT_EQ(s[1], 2.0);
  EXPECT_EQ(m.PairMicroScaleWeight(1, 1), 0.0);
}

TEST(CombinedSillModelsTest, CovarianceAndSemivariogram) {
  const CombinedSillModels m = TwoVariables();
  const double lag[2] = {3.0, 4.0};  // length 5, half the range
  // The spherical correlation at half the range is 1 - 1.5 * 0.5 + 0.5 * 0.125 = 0.3125, times the
  // cross sill 1.
  EXPECT_DOUBLE_EQ(m.Covariance(0, 1, lag, qe_ns::NuggetOptionMicroScale, 0.0), 1.0 * 0.3125);
  // The nugget counts in full at a lag other than zero: 1 + 3 * 0.6875 = 3.0625.
  EXPECT_DOUBLE_EQ(m.Semivariogram(0, 0, lag, 0.0), 1.0 + 3.0 * (1.0 - 0.3125));
  const double zero[2] = {0.0, 0.0};
  // The semivariogram is the full variance minus the covariance: 2 + 4 = 6 less the structured 4
  // leaves the nugget 2, even at lag zero.
  EXPECT_EQ(m.Semivariogram(1, 1, zero, 0.0), 2.0);  // option 0 carries no nugget
  EXPECT_EQ(m.Covariance(1, 1, zero, qe_ns::NuggetOptionFull, 0.0), 6.0);
  EXPECT_EQ(m.Variance(0, 1, qe_ns::NuggetOptionFull), 1.2);
}

TEST(CombinedSillModelsTest, NuggetFloor) {
  CombinedSillModels m = TwoVariables();
  // Variable 0 loses its nugget and should be raised; variable 1 keeps one well above its floor.
  m.components[0].sill[0][0] = 0.0;
  m.components[0].sill[1][1] = 1.0;
  ASSERT_EQ(m.FindFirstWithoutRange(), 0);
  m.ApplyNuggetFloor();
  // The floor is a thousandth of the variable's sill: 0.001 * 3 = 0.003. A nugget already above it
  // stays as it is.
  EXPECT_DOUBLE_EQ(m.components[0].sill[0][0], 0.003);
  EXPECT_EQ(m.components[0].sill[1][1], 1.0);
  // With no component without range nothing changes (and nothing breaks).
  CombinedSillModels ranged = qe_test::UnivariateModel(0.0, 5.0, new IsotropicComponent(qe_ns::Gaussian, 4.0));
  // -1 means that no component lacks a range. The floor must then be skipped, since -1 is not a
  // valid index into components.
  EXPECT_EQ(ranged.FindFirstWithoutRange(), -1);
  ranged.ApplyNuggetFloor();
  ASSERT_EQ(ranged.components.size(), 1u);
  EXPECT_EQ(ranged.components[0].sill[0][0], 5.0);
}

TEST(CombinedSillModelsTest, CheckRefusesWhatCannotBeEvaluated) {
  EXPECT_EQ(TwoVariables().Check(), 0);
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing. Each one spoils a
    // single field of a fresh, valid model, so a result of 8 can be traced to that field.
    void (*spoil)(CombinedSillModels&);
  };
  const Case cases[] = {
      {"five variables", [](CombinedSillModels& m) { m.nVariables = 5; }},
      {"five groups", [](CombinedSillModels& m) { m.nGroups = 5; }},
      {"group outside", [](CombinedSillModels& m) { m.groupOfVariable[1] = 2; }},
      {"negative group", [](CombinedSillModels& m) { m.groupOfVariable[0] = -1; }},
      {"NaN percentage", [](CombinedSillModels& m) { m.measurementErrorPercent[1] = kNaN; }},
      {"percentage above 100", [](CombinedSillModels& m) { m.measurementErrorPercent[0] = 100.5; }},
      {"NaN shift", [](CombinedSillModels& m) { m.shift[1][1] = kNaN; }},
      {"NaN sill", [](CombinedSillModels& m) { m.components[1].sill[1][0] = kNaN; }},
      {"no model", [](CombinedSillModels& m) {
         // The sill model owns its component, so it is deleted before the pointer is cleared; a
         // null pointer is then harmless to the destructor.
         delete m.components[0].model;
         m.components[0].model = nullptr;
       }},
      {"NaN Bessel order", [](CombinedSillModels& m) {
         m.components[1].model->kind = qe_ns::KBessel;
         m.components[1].model->shape = kNaN;
       }},
      {"Bessel order beyond the table", [](CombinedSillModels& m) {
         m.components[1].model->kind = qe_ns::KBessel;
         m.components[1].model->shape = 200.0;
       }},
  };
  for (const Case& c : cases) {
    CombinedSillModels m = TwoVariables();
    c.spoil(m);
    EXPECT_EQ(m.Check(), 8) << c.what;
  }
}

TEST(CombinedSillModelsTest, CopiesAreDeepAndAFailedCloneThrows) {
  CombinedSillModels a = TwoVariables();
  CombinedSillModels b = a;
  ASSERT_EQ(b.components.size(), 2u);
  // Each copy owns its own component. A shared pointer value would be deleted twice, and the
  // change of range below would show in b.
  EXPECT_NE(a.components[1].model, b.components[1].model);
  a.components[1].model->range = 1.0;
  a.components[1].sill[0][0] = 99.0;
  EXPECT_EQ(b.components[1].model->range, 10.0);
  EXPECT_EQ(b.components[1].sill[0][0], 3.0);
  CombinedSillModels c;
  c = b;
  EXPECT_EQ(c.measurementErrorPercent[1], 40.0);
  EXPECT_EQ(c.groupOfVariable[1], 1);

  SillModel bad(new UncloneableComponent());
  EXPECT_THROW({ SillModel copy(bad); }, int);
  CombinedSillModels withBad;
  // Moving hands the component over without calling Clone; a copying push_back would throw here,
  // before the test reaches its point.
  withBad.components.push_back(std::move(bad));
  EXPECT_THROW({ CombinedSillModels copy(withBad); }, int);
  // A failed assignment leaves the target as it was.
  CombinedSillModels target = TwoVariables();
  // The new components have to be cloned before the target gives up its own, so that a throw
  // halfway costs nothing.
  EXPECT_THROW(target = withBad, int);
  EXPECT_EQ(target.components.size(), 2u);
  EXPECT_EQ(target.Check(), 0);
}

TEST(CombinedSillModelsTest, PiecewisePolynomialsCarryTheSill) {
  CombinedSillModels m = qe_test::UnivariateModel(0.0, 2.5, new IsotropicComponent(qe_ns::Spherical, 10.0));
  ASSERT_TRUE(m.IsPieceWisePolynomialRepresentation());
  // The helper adds no nugget component for a nugget of 0, so one spherical component remains and
  // gives one polynomial piece.
  ASSERT_EQ(m.GetnPieceWisePolynomials(), 1u);
  double breaks[1];
  unsigned counts[1];
  double coefficients[4];
  m.QueryPieceWisePolynomials(0, 0, breaks, counts, coefficients);
  ASSERT_EQ(counts[0], 4u);
  // The coefficients belong to powers of lag / range, already times the sill: 2.5 * (1 - 1.5 t +
  // 0.5 t^3) gives 2.5, -3.75, 0 and 1.25. In powers of the plain lag the second would be -0.375.
  EXPECT_EQ(coefficients[0], 2.5);
  EXPECT_EQ(coefficients[1], -3.75);
  EXPECT_EQ(coefficients[3], 1.25);
  // Two components: no single polynomial form.
  EXPECT_FALSE(TwoVariables().IsPieceWisePolynomialRepresentation());
}

std::vector<uint8_t> KeeperItems(const qe_ns::StreamSaverKeeper& keeper) {
  qe_ns::HeapArray<uint8_t> buffer;
  // EXPECT is used because a gtest ASSERT only compiles in a function returning void.
  EXPECT_EQ(qe_ns::StreamSaverKeeper::SaveLoadToBuffer(buffer, keeper), 0);
  // sizeof counts the closing zero byte of the name, so the header skipped is 18 + 4 + 4 = 26
  // bytes. The buffer must be at least that long.
  const size_t header = sizeof("StreamSaverKeeper") + 4 + 4;
  return std::vector<uint8_t>(buffer.begin() + header, buffer.end());
}

TEST(CombinedSillModelsTest, StateRecordBytes) {
  CombinedSillModels m;
  m.nVariables = 1;
  m.nGroups = 1;
  m.groupOfVariable[0] = 0;
  m.measurementErrorPercent[0] = 50.0;
  m.shift[0][0] = 2.0;
  SillModel nugget(new NuggetComponent());
  nugget.sill[0][0] = 1.0;
  // This entry lies off the diagonal and differs from sill[0][0], so a wrong order of rows and
  // columns would change the record.
  nugget.sill[1][0] = 0.5;
  m.components.push_back(std::move(nugget));
  qe_ns::StreamSaverKeeper keeper;
  m.AddState(&keeper);
  const std::string model =
      "436F76617269616E63654D6F64656C00"
      "02"
      "00000000"
      "010000000000F07F"
      "010000000000F07F";
  // The sills are saved as a lower triangle over all four possible variables, 1 + 2 + 3 + 4 = 10
  // doubles, even though one variable is in use. Group, percentage and shift appear once each, for
  // the one variable and the one group.
  const std::string expected =
      "436F6D62696E656453696C6C4D6F64656C7300"  // "CombinedSillModels"
      "01"                                      // version
      "00"                                      // singleShift
      "01000000"                                // nVariables
      "01000000"                                // nGroups
      "00000000"                                // group of variable 0
      "53696C6C4D6F64656C00"                    // "SillModel"
      "01" +
      model +
      "000000000000F03F"                                  // sill[0][0]
      "000000000000E03F" "0000000000000000"               // sill[1][0..1]
      "0000000000000000" "0000000000000000" "0000000000000000"
      "0000000000000000" "0000000000000000" "0000000000000000" "0000000000000000"
      "0000000000004940"                                  // percentage 50
      "0000000000000040" "0000000000000000";              // shift of group 0
  EXPECT_EQ(qe_test::ToHex(KeeperItems(keeper)), qe_test::ToHex(qe_test::HexBytes(expected)));
}

TEST(ReferenceComponentsTest, NuggetOptionsAndAnisotropy) {
  const NuggetComponent nugget;
  const double zero[2] = {0.0, 0.0};
  // The square of 1e-300 underflows to 0, so a test on the squared length would take this lag for
  // zero. The nugget must vanish at any lag that is not exactly zero.
  const double near[2] = {1e-300, 0.0};
  EXPECT_EQ(nugget.Correlation(zero, qe_ns::NuggetOptionFull, 0.3), 1.0);
  EXPECT_EQ(nugget.Correlation(zero, qe_ns::NuggetOptionMicroScale, 0.3), 0.3);
  EXPECT_EQ(nugget.Correlation(zero, qe_ns::NuggetOptionNone, 0.3), 0.0);
  EXPECT_EQ(nugget.Correlation(near, qe_ns::NuggetOptionFull, 0.3), 0.0);
  EXPECT_EQ(nugget.GetRangeKind(), 0);

  const AnisotropicComponent a(qe_ns::Spherical, 20.0, 5.0, 30.0);
  // The angle 30 is measured clockwise from the y axis, so the usual angle from the x axis is 90 -
  // 30 = 60 degrees.
  const double rad = (90.0 - 30.0) * M_PI / 180.0;
  const double major[2] = {10.0 * std::cos(rad), 10.0 * std::sin(rad)};
  // This lag is perpendicular to the major one. Its length 2.5 is half the minor range 5, as 10 is
  // half the major range 20, so both have the reduced distance 0.5 and the correlation 0.3125.
  const double minor[2] = {2.5 * std::sin(rad), -2.5 * std::cos(rad)};
  EXPECT_NEAR(a.Correlation(major, qe_ns::NuggetOptionMicroScale, 0.0), 0.3125, 1e-14);
  EXPECT_NEAR(a.Correlation(minor, qe_ns::NuggetOptionMicroScale, 0.0), 0.3125, 1e-14);
  EXPECT_FALSE(a.IsIsotropic(1));
  // Clone returns a new object that the caller must delete.
  std::unique_ptr<qe_ns::CovarianceModelComponent> clone(a.Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Correlation(major, qe_ns::NuggetOptionMicroScale, 0.0),
            a.Correlation(major, qe_ns::NuggetOptionMicroScale, 0.0));
}

}  // namespace
