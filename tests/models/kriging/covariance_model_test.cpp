// The twelve correlation kinds, the K-Bessel scale table and its refusals,
// the piecewise polynomial forms and the state record.
#include "qeengine/covariance_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "models/kriging/bessel_scale.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"
#include "runtime/matern_tables.h"
#include "support/hex_bytes.h"

namespace {

using qe_ns::CovarianceModel;

// Checks the correlation function, scale factors, polynomial form, saved state and anisotropy
// matrix of the covariance code against closed forms and Boost. Most tests build a model through
// one small helper and evaluate it at a scaled distance h, where h = 1 is the range. For the
// K-Bessel kind, a table supplies the factor that brings the correlation down to 0.05 at h = 1, so
// its tests first check the table, then the factor, then the model value. A NaN parameter stands
// for "not set", and the refusal tests depend on that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments left out stay NaN, so a test names just the parameter its kind reads and the rest
// count as undefined.
CovarianceModel Model(int32_t kind, double shape = kNaN, double power = kNaN) {
  CovarianceModel m;
  m.kind = kind;
  m.shape = shape;
  m.power = power;
  return m;
}

// One row of the table test; the parameter goes to the shape or to the power, depending on the
// kind.
struct KindCase {
  int32_t kind;
  double parameter;
  double h;
  double expected;
  double tolerance;  // 0: exact
};

// Exact rows pin the computed bits, while rows with a tolerance cover rounding near a zero or the
// finite precision of the tabulated factors. Spherical at 0.5 gives 1 - 1.5 * 0.5 + 0.5 * 0.125 =
// 0.3125. The nugget row expects 0 even at distance 0, and the kinds 12 and -1, which match no
// known form, also give 0.
TEST(CovarianceModelTest, KindTable) {
  const double e3 = std::exp(-3.0);
  // The nextafter rows sit just inside the range, where the polynomial or trigonometric branch
  // still runs and has to meet the 0 returned from h = 1 on.
  const KindCase cases[] = {
      {qe_ns::Nugget, kNaN, 0.0, 0.0, 0},
      {qe_ns::Nugget, kNaN, 0.7, 0.0, 0},
      {qe_ns::Circular, kNaN, 0.0, 1.0, 0},
      {qe_ns::Circular, kNaN, 0.5, 1.0 - 0.6366197723675814 * (0.5 * std::sqrt(0.75) + std::asin(0.5)), 0},
      {qe_ns::Circular, kNaN, 1.0, 0.0, 0},
      {qe_ns::Spherical, kNaN, 0.5, 0.3125, 0},
      {qe_ns::Spherical, kNaN, 1.0, 0.0, 0},
      {qe_ns::Spherical, kNaN, 2.0, 0.0, 0},
      {qe_ns::Spherical, kNaN, std::nextafter(1.0, 0.0), 0.0, 1e-15},
      {qe_ns::Tetraspherical, kNaN, 0.0, 1.0, 0},
      {qe_ns::Tetraspherical, kNaN, 1.0, 0.0, 0},
      {qe_ns::Tetraspherical, kNaN, std::nextafter(1.0, 0.0), 0.0, 1e-12},
      {qe_ns::Pentaspherical, kNaN, 0.5, 1.0 - ((0.375 * 0.25 - 1.25) * 0.25 + 1.875) * 0.5, 0},
      {qe_ns::Pentaspherical, kNaN, 1.0, 0.0, 0},
      {qe_ns::Exponential, kNaN, 1.0, e3, 0},
      {qe_ns::Exponential, kNaN, 0.0, 1.0, 0},
      {qe_ns::Gaussian, kNaN, 1.0, e3, 0},
      {qe_ns::RationalQuadratic, kNaN, 1.0, 0.05, 0},
      {qe_ns::HoleEffect, kNaN, 0.0, 1.0, 0},
      {qe_ns::HoleEffect, kNaN, 0.5, 0.0, 1e-15},
      {qe_ns::HoleEffect, kNaN, 0.25, 1.0 / (M_PI / 2.0), 1e-15},
      {qe_ns::KBessel, 1.0, 0.0, 1.0, 0},
      {qe_ns::KBessel, 1.0, 1.0, 0.05, 2e-6},
      {qe_ns::KBessel, 0.5, 0.3, std::exp(-2.99573 * 0.3), 1e-6},
      {qe_ns::JBessel, 0.5, 0.0, 1.0, 0},
      {qe_ns::JBessel, 0.5, 0.3, std::sin(2 * M_PI * 0.3) / (2 * M_PI * 0.3), 1e-6},
      {qe_ns::JBessel, 0.5, 1.0, 0.0, 1e-6},
      {qe_ns::Stable, 1.0, 1.0, e3, 0},
      {qe_ns::Stable, 2.0, 0.5, std::exp(-0.75), 0},
      {qe_ns::Stable, 0.5, 1.0, e3, 0},
      {12, kNaN, 0.5, 0.0, 0},
      {-1, kNaN, 0.5, 0.0, 0},
  };
  for (const KindCase& c : cases) {
    // The stable kind reads its exponent from the power; the other kinds with a parameter read the
    // shape. With exponent 2 and h = 0.5 the value is exp(-3 * 0.25) = exp(-0.75).
    const CovarianceModel m = c.kind == qe_ns::Stable ? Model(c.kind, kNaN, c.parameter) : Model(c.kind, c.parameter);
    const double value = m.CalcCovarianceModel(c.h);
    if (c.tolerance == 0) {
      EXPECT_EQ(value, c.expected) << "kind " << c.kind << " h " << c.h;
    } else {
      EXPECT_NEAR(value, c.expected, c.tolerance) << "kind " << c.kind << " h " << c.h;
    }
  }
}

TEST(CovarianceModelTest, DefaultIsNuggetWithAllParametersDefined) {
  const CovarianceModel m;
  EXPECT_EQ(m.kind, qe_ns::Nugget);
  EXPECT_TRUE(std::isnan(m.shape));
  EXPECT_TRUE(std::isnan(m.power));
  EXPECT_TRUE(m.IsAllParametersDefined());
  for (double h : {0.0, 0.1, 1.0, 10.0}) EXPECT_EQ(m.CalcCovarianceModel(h), 0.0);
}

// The printed entries of the scale table (T[k] at index 160 + k) and the
// factors they give.
TEST(CovarianceModelTest, KBesselTableEntries) {
  // Moving the pointer to the centre entry lets the checks use signed indices from -160 to 161.
  // The entries are logarithms of the factor: exp(1.385925) = 3.99852, the factor for shape 1.
  // Their spacing fits 1/32 in ln(shape): ln(0.5) * 32 = -22.18, and interpolating just below
  // t[-22] gives 1.0972, whose exponential is 2.9957.
  const float* t = qe_ns::MaternPracticalRangeLog + qe_ns::kMaternTableCentre;
  EXPECT_NEAR(t[-24], 1.073305, 1e-6);
  EXPECT_NEAR(t[-22], 1.099557, 1e-6);
  EXPECT_NEAR(t[0], 1.385925, 1e-6);
  EXPECT_NEAR(t[-160], -3.689617, 1e-6);
  EXPECT_NEAR(t[161], 3.758989, 1e-6);
  EXPECT_NEAR(qe_ns::KBesselScaleFactor(1.0), 3.9985223, 5e-7);
  EXPECT_NEAR(qe_ns::KBesselScaleFactor(0.5), 2.99573, 1e-5);
  EXPECT_NEAR(qe_ns::KBesselScaleFactor(0.5), std::log(20.0), 2e-6);
  EXPECT_NEAR(qe_ns::JBesselScaleFactor(0.5), 2 * M_PI, 5e-6);  // an approximation of the zero
  // For order 1 the factor is the second positive zero of J1, just as 2 pi is the second positive
  // zero of the order 0.5 function.
  EXPECT_NEAR(qe_ns::JBesselScaleFactor(1.0), 7.0156, 1e-4);
}

// Across the whole table the interpolated factor puts the 0.05 level at the
// scaled distance 1, checked against the definition evaluated with Boost.
TEST(CovarianceModelTest, KBesselReachesFivePercentAtRangeAcrossTheTable) {
  // The step is no multiple of the table spacing of 1/32, so the samples land at varying places
  // between entries and exercise the interpolation, not just the stored values.
  for (double l = -4.99; l < 4.99; l += 0.0731) {
    const double nu = std::exp(l);
    const double a = qe_ns::KBesselScaleFactor(nu);
    ASSERT_TRUE(std::isfinite(a)) << nu;
    // This is the Matern correlation at argument a. The shape stays below exp(4.99), about 147, so
    // the gamma function does not overflow a double.
    const double rho = std::pow(a, nu) * boost::math::cyl_bessel_k(nu, a) /
                       (std::pow(2.0, nu - 1.0) * boost::math::tgamma(nu));
    EXPECT_NEAR(rho, 0.05, 2e-5) << "nu " << nu;
    // The model is compared with the Boost value rather than with 0.05, so interpolation error
    // cancels and the tolerance can be far tighter than in the check above.
    EXPECT_NEAR(Model(qe_ns::KBessel, nu).CalcCovarianceModel(1.0), rho, 1e-12 + 1e-9 * rho) << "nu " << nu;
  }
}

TEST(CovarianceModelTest, KBesselShapeOutsideTheTableIsRefused) {
  // The upper end is exclusive: exp(5.0) itself is refused, while exp(4.999) passes below. NaN and
  // infinity are listed because they need a refusal before any table index is computed from them.
  const double refused[] = {kNaN, 0.0, -1.0, std::exp(-5.1), std::exp(5.0), std::exp(5.1), 1e300,
                            std::numeric_limits<double>::infinity()};
  for (double shape : refused) {
    const CovarianceModel m = Model(qe_ns::KBessel, shape);
    EXPECT_FALSE(m.IsAllParametersDefined()) << shape;
    EXPECT_TRUE(std::isnan(m.CalcCovarianceModel(0.5))) << shape;
    EXPECT_TRUE(std::isnan(qe_ns::KBesselScaleFactor(shape))) << shape;
  }
  // Shapes just inside both ends must still work, so a range check that is too strict fails here.
  for (double shape : {std::exp(-4.999), std::exp(4.999), 0.05, 100.0}) {
    const CovarianceModel m = Model(qe_ns::KBessel, shape);
    EXPECT_TRUE(m.IsAllParametersDefined()) << shape;
    EXPECT_TRUE(std::isfinite(m.CalcCovarianceModel(0.5))) << shape;
  }
  // A NaN distance never reaches the Bessel functions.
  EXPECT_TRUE(std::isnan(Model(qe_ns::KBessel, 1.0).CalcCovarianceModel(kNaN)));
  EXPECT_TRUE(std::isnan(Model(qe_ns::JBessel, 1.0).CalcCovarianceModel(kNaN)));
}

// A missing or negative J-Bessel order is undefined and evaluates to NaN. Kinds that need no
// parameter, including the unknown kind 40, report themselves as defined.
TEST(CovarianceModelTest, ParametersDefined) {
  EXPECT_FALSE(Model(qe_ns::KBessel).IsAllParametersDefined());
  EXPECT_FALSE(Model(qe_ns::JBessel).IsAllParametersDefined());
  EXPECT_FALSE(Model(qe_ns::JBessel, -0.5).IsAllParametersDefined());
  EXPECT_TRUE(std::isnan(Model(qe_ns::JBessel, -0.5).CalcCovarianceModel(0.5)));
  EXPECT_TRUE(Model(qe_ns::JBessel, 2.0).IsAllParametersDefined());
  EXPECT_FALSE(Model(qe_ns::Stable).IsAllParametersDefined());
  EXPECT_TRUE(Model(qe_ns::Stable, kNaN, 1.5).IsAllParametersDefined());
  EXPECT_TRUE(Model(qe_ns::Spherical).IsAllParametersDefined());
  EXPECT_TRUE(Model(40).IsAllParametersDefined());
}

TEST(CovarianceModelTest, KBesselOverflowReachesTheCaller) {
  // K of a high order at a tiny argument exceeds the largest double.
  const CovarianceModel m = Model(qe_ns::KBessel, std::exp(4.9));
  // With order exp(4.9), about 134, K grows roughly like x to the power -134, far beyond a double
  // at 1e-300. The exception has to pass through the model instead of turning into an infinity or
  // NaN.
  EXPECT_THROW(m.CalcCovarianceModel(1e-300), std::overflow_error);
  // Below the smallest normal argument the value is 1 without evaluation.
  EXPECT_EQ(m.CalcCovarianceModel(1e-310), 1.0);
}

// At order 0.5 both Bessel forms reduce to elementary functions. The factors come from the same
// functions the model uses, so table error cancels and 1e-13 is attainable. Distances start at
// 0.05 because sin(x) / x cannot be evaluated at 0.
TEST(CovarianceModelTest, KBesselHalfIsExponentialAndJBesselHalfIsHoleEffect) {
  const double a = qe_ns::KBesselScaleFactor(0.5);
  const CovarianceModel j = Model(qe_ns::JBessel, 0.5);
  const double aj = qe_ns::JBesselScaleFactor(0.5);
  for (double h = 0.05; h < 3.0; h += 0.1) {
    EXPECT_NEAR(Model(qe_ns::KBessel, 0.5).CalcCovarianceModel(h), std::exp(-a * h), 1e-13) << h;
    EXPECT_NEAR(j.CalcCovarianceModel(h), std::sin(aj * h) / (aj * h), 1e-13) << h;
  }
}

TEST(CovarianceModelTest, PiecewisePolynomials) {
  for (int32_t kind : {qe_ns::Spherical, qe_ns::Pentaspherical}) {
    const CovarianceModel m = Model(kind);
    ASSERT_TRUE(m.IsPieceWisePolynomialRepresentation());
    ASSERT_EQ(m.GetnPieceWisePolynomials(), 1u);
    double breaks[1] = {0};
    unsigned counts[1] = {0};
    // Six slots hold the longer case, the fifth-degree pentaspherical polynomial; the caller has
    // to provide the room.
    double coefficients[6] = {0};
    m.QueryPieceWisePolynomials(breaks, counts, coefficients);
    EXPECT_EQ(breaks[0], 1.0);
    ASSERT_EQ(counts[0], kind == qe_ns::Spherical ? 4u : 6u);
    for (double h = 0.0; h < 1.0; h += 0.125) {
      double value = 0.0;
      // Horner evaluation from the highest power down, as coefficients are stored lowest power
      // first. For the spherical kind at h = 0.5: 0.5, 0.25, 0.125 - 1.5 = -1.375, then -0.6875 +
      // 1 = 0.3125. The decrement inside the condition keeps the unsigned index from wrapping.
      for (unsigned k = counts[0]; k-- > 0;) value = value * h + coefficients[k];
      EXPECT_NEAR(value, m.CalcCovarianceModel(h), 1e-15) << kind << " " << h;
    }
  }
  const CovarianceModel e = Model(qe_ns::Exponential);
  EXPECT_FALSE(e.IsPieceWisePolynomialRepresentation());
  EXPECT_EQ(e.GetnPieceWisePolynomials(), 0u);
  // The odd start values reveal which outputs the query writes for a kind without polynomials: the
  // break becomes 1, the count and coefficients stay untouched.
  double breaks[1] = {-7};
  unsigned counts[1] = {77};
  double coefficients[2] = {-7, -7};
  e.QueryPieceWisePolynomials(breaks, counts, coefficients);
  EXPECT_EQ(breaks[0], 1.0);
  EXPECT_EQ(counts[0], 77u);
  EXPECT_EQ(coefficients[0], -7);
}

// Saves the keeper and returns the bytes after its header. The sizeof of the literal counts the
// terminating zero, so the header is 18 + 4 + 4 = 26 bytes, and the buffer must be at least that
// long.
std::vector<uint8_t> KeeperItems(const qe_ns::StreamSaverKeeper& keeper) {
  qe_ns::HeapArray<uint8_t> buffer;
  EXPECT_EQ(qe_ns::StreamSaverKeeper::SaveLoadToBuffer(buffer, keeper), 0);
  // Skip the keeper's own header: its tag, version and item count.
  const size_t header = sizeof("StreamSaverKeeper") + 4 + 4;
  return std::vector<uint8_t>(buffer.begin() + header, buffer.end());
}

// Pins the byte layout that saved models depend on. Numbers are little-endian, and the unset power
// is written as one fixed NaN pattern that differs from the usual quiet NaN in memory.
TEST(CovarianceModelTest, StateRecordBytes) {
  qe_ns::StreamSaverKeeper keeper;
  Model(qe_ns::KBessel, 1.5).AddState(&keeper);
  EXPECT_EQ(qe_test::ToHex(KeeperItems(keeper)),
            qe_test::ToHex(qe_test::HexBytes("436F76617269616E63654D6F64656C00"  // "CovarianceModel"
                                             "02"                                // version
                                             "09000000"                          // kind
                                             "000000000000F83F"                  // shape 1.5
                                             "010000000000F07F")));              // power: NaN form
}

// The four numbers form a symmetric 2 x 2 matrix whose quadratic form gives the squared scaled
// length of a lag. Azimuth is in degrees, clockwise from north.
TEST(CovarianceModelTest, AnisotropyMetric) {
  double m[4];
  // Azimuth 0: the major axis points north (y).
  qe_ns::ComputeAnisotropyMetric(10.0, 5.0, 0.0, m);
  EXPECT_NEAR(m[0], 1.0 / 25.0, 1e-17);
  EXPECT_NEAR(m[1], 0.0, 1e-17);
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NEAR(m[3], 1.0 / 100.0, 1e-17);
  // Azimuth 45: a lag along the major axis has length 10 at scaled length 1.
  qe_ns::ComputeAnisotropyMetric(10.0, 5.0, 45.0, m);
  const double x = 10.0 / std::sqrt(2.0);
  EXPECT_NEAR(m[0] * x * x + 2 * m[1] * x * x + m[3] * x * x, 1.0, 1e-14);
  // The lag (x, -x) runs along the minor axis: length 10 over range 5 is 2, squared 4. A wrong
  // rotation sense would swap this result with the one above.
  EXPECT_NEAR(m[0] * x * x - 2 * m[1] * x * x + m[3] * x * x, 4.0, 1e-14);
  // One undefined range makes the whole matrix NaN, so no half-valid metric can be used.
  qe_ns::ComputeAnisotropyMetric(10.0, kNaN, 45.0, m);
  for (double v : m) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
