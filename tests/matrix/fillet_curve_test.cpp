/*
 * Exercises a monotone curve of six pieces between seven knots, continued by a straight line on
 * each side, from building it out of knot slopes to evaluating and inverting it. Further tests
 * cover the running product of slopes, the choice of knots from a sample, and the cached
 * transforms of whole vectors. A transform evaluates the curve at each element, subtracts a shift
 * and optionally a second vector, and multiplies the slopes into a mantissa and exponent pair. The
 * last tests separate the curve's hash, which reads 14 words, from its equality, which also sees
 * the rest.
 */
#include "matrix/fillet_curve.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/crc32c.h"
#include "support/matrix_values.h"

namespace {

using qe_ns::FilletCurve;
using qe_ns::MantissaExponent;
using qe_ns::SharedMatrix;
namespace cache = qe_ns::MatrixOperationCache;
namespace ops = qe_ns::SharedOps;
using qe_test::VectorValues;

using CurveF = FilletCurve<float>;
using CurveD = FilletCurve<double>;
using FilletTest = qe_test::MatrixSlotTest;

// Unit spacing, so that a test using these knots varies only the slopes.
constexpr float kKnots[7] = {0, 1, 2, 3, 4, 5, 6};

// Convex (1 -> 2), straight (2 -> 2), concave (2 -> 1.5) and more pieces.
CurveF MixedCurve() {
  // The knots are unevenly spaced, with widths of 1.5 and 0.5, so a lookup that assumed equal
  // steps would pick wrong pieces.
  const float knots[7] = {-1.0f, 0.5f, 1.0f, 2.5f, 3.0f, 4.5f, 6.0f};
  // One slope per knot: piece i runs from slopes[i] to slopes[i + 1], and the end values 1.0 and
  // 0.8 carry on along the outer lines.
  const float slopes[7] = {1.0f, 2.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.8f};
  return CurveF::FromKnotSlopes(knots, slopes);
}

// Taking a reference to an array of seven makes the compiler reject a list of any other length.
CurveF SlopeCurve(const float (&slopes)[7]) { return CurveF::FromKnotSlopes(kKnots, slopes); }

TEST(FilletCurve, DefaultRecordIsAllNanAndWideningKeepsTheOrder) {
  const CurveF nan;
  const float* v = nan.knotX;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(std::isnan(v[i])) << i;
  const CurveF c = MixedCurve();
  const CurveD d = CurveD::FromFloat(c);
  for (int i = 0; i < 7; ++i) {
    // Every float is exactly representable as a double, so plain equality is the right test for
    // widening.
    EXPECT_EQ(d.knotX[i], double{c.knotX[i]});
    EXPECT_EQ(d.knotY[i], double{c.knotY[i]});
  }
  EXPECT_EQ(d.slopeRight, 0.8f);
  for (int i = 0; i < 6; ++i) {
    // Bits are needed here because the straight piece 1 has NaN in both fields, and NaN never
    // equals itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(d.arcRadius[i]), std::bit_cast<uint64_t>(double{c.arcRadius[i]}));
    EXPECT_EQ(std::bit_cast<uint64_t>(d.centreOffset[i]), std::bit_cast<uint64_t>(double{c.centreOffset[i]}));
  }
}

TEST(FilletCurve, PieceShapesFollowTheSlopes) {
  const CurveF c = MixedCurve();
  // The curve is anchored at height 0 on its first knot. The other heights follow from the pieces
  // and, with all slopes positive, increase strictly.
  EXPECT_EQ(c.knotY[0], 0.0f);
  EXPECT_LT(c.arcRadius[0], 0.0f) << "slopes growing: convex";
  EXPECT_TRUE(std::isnan(c.arcRadius[1]) && std::isnan(c.centreOffset[1])) << "equal slopes: straight";
  EXPECT_GT(c.arcRadius[2], 0.0f) << "slopes falling: concave";
  EXPECT_LT(c.arcRadius[5], 0.0f);
  for (int i = 0; i < 6; ++i) EXPECT_GT(c.knotY[i + 1], c.knotY[i]);
  float value = 0, slope = 0;
  // 0.75 lies between the knots 0.5 and 1.0, which is piece 1 with slope 2 at both ends. The
  // result is compared with the stored chord ratio, not with 2 itself, as the stored sine and
  // cosine are rounded.
  CurveF::Evaluate(c, 0.75f, &value, &slope);
  EXPECT_EQ(slope, c.chordSin[1] / c.chordCos[1]) << "a straight piece's slope is its chord's";
}

// Value and slope at the edges, for both forms.
template <class T>
void ExpectEdges(const FilletCurve<T>& c) {
  struct Case {
    T x;
    T value;
    T slope;
  };
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const Case cases[] = {
      {c.knotX[0], c.knotY[0], c.slopeLeft},                          // on the left line
      {c.knotX[0] - 2, c.knotY[0] - 2 * c.slopeLeft, c.slopeLeft},    // beyond it
      {c.knotX[6] + 1, c.knotY[6] + c.slopeRight, c.slopeRight},      // right line
      {nan, nan, c.slopeLeft},                                        // NaN takes the left line
  };
  for (const Case& k : cases) {
    T value = 0, slope = 0;
    FilletCurve<T>::Evaluate(c, k.x, &value, &slope);
    // NaN fails any equality, so an expected NaN value gets its own check. The slope is still
    // compared, because a NaN argument returns the left line's finite slope.
    if (std::isnan(k.value)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_EQ(value, k.value) << k.x;
    }
    EXPECT_EQ(slope, k.slope) << k.x;
  }
  // knotX[6] is on the last piece, at its right end.
  T value = 0, slope = 0, pieceValue = 0, pieceSlope = 0;
  // The comparison with piece 5 is exact, which shows that the last knot is not handed to the
  // right line. The knot's stored height is only near, since the arc's end is computed by another
  // route.
  FilletCurve<T>::Evaluate(c, c.knotX[6], &value, &slope);
  FilletCurve<T>::EvaluatePiece(c, 5, c.knotX[6], &pieceValue, &pieceSlope);
  EXPECT_EQ(value, pieceValue);
  EXPECT_EQ(slope, pieceSlope);
  EXPECT_NEAR(value, c.knotY[6], 1e-5);
  // Only the outputs given are written.
  T untouched = 42;
  // Either output pointer may be null. 0.7 lies in piece 1, where value and slope are both far
  // from 42.
  FilletCurve<T>::Evaluate(c, T(0.7), nullptr, &untouched);
  EXPECT_NE(untouched, 42);
  untouched = 42;
  FilletCurve<T>::Evaluate(c, T(0.7), &untouched, nullptr);
  EXPECT_NE(untouched, 42);
}

TEST(FilletCurve, EdgesOfBothForms) {
  ExpectEdges(MixedCurve());
  ExpectEdges(CurveD::FromFloat(MixedCurve()));
}

TEST(FilletCurve, ValueAndSlopeAreContinuousAtTheKnots) {
  const CurveF f = MixedCurve();
  const CurveD d = CurveD::FromFloat(f);
  const float slopes[7] = {1.0f, 2.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.8f};
  // At each inner knot the right end of piece k - 1 and the left end of piece k must meet in value
  // and slope. The evaluation is in double, but the record was built in float, so the tolerances
  // allow for float rounding.
  for (int k = 1; k < 6; ++k) {
    double leftValue = 0, leftSlope = 0, rightValue = 0, rightSlope = 0;
    CurveD::EvaluatePiece(d, k - 1, d.knotX[k], &leftValue, &leftSlope);
    CurveD::EvaluatePiece(d, k, d.knotX[k], &rightValue, &rightSlope);
    EXPECT_NEAR(leftValue, d.knotY[k], 1e-5) << k;
    EXPECT_NEAR(rightValue, d.knotY[k], 1e-5) << k;
    EXPECT_NEAR(leftSlope, slopes[k], 1e-4) << k;
    EXPECT_NEAR(rightSlope, slopes[k], 1e-4) << k;
  }
  double value = 0, slope = 0;
  // At the outer knots there is no second piece, so pieces 0 and 5 are matched against the slopes
  // of the two lines.
  CurveD::EvaluatePiece(d, 0, d.knotX[0], &value, &slope);
  EXPECT_NEAR(value, 0.0, 1e-5);
  EXPECT_NEAR(slope, d.slopeLeft, 1e-4);
  CurveD::EvaluatePiece(d, 5, d.knotX[6], &value, &slope);
  EXPECT_NEAR(slope, d.slopeRight, 1e-4);
}

// Inside every piece and on both lines. At a knot itself the float record's
// knotY and the arc's end differ by a rounding, so inversion may take the
// neighbouring piece there: knots are left out.
void ExpectInverts(const CurveD& d, double from, double to) {
  for (int i = 0; i <= 1000; ++i) {
    const double x = from + (to - from) * i / 1000.0;
    bool atKnot = false;
    // The first knot is not excluded: it belongs to the left line, which gives exactly knotY[0]
    // there. From -1 to 7 the step is 0.008, so i = 125 lands on knot 0 and is tested, while i =
    // 250 lands on knot 1 and is skipped.
    for (int k = 1; k < 7; ++k) atKnot = atKnot || std::fabs(x - d.knotX[k]) < 1e-9;
    if (atKnot) continue;
    double y = 0;
    CurveD::Evaluate(d, x, &y, nullptr);
    EXPECT_NEAR(CurveD::Invert(d, y), x, 1e-12) << x;
  }
}

TEST(FilletCurve, InvertUndoesEvaluateOnEveryPieceAndBothLines) {
  // The knots span -1 to 6, so this range reaches two units into each outer line. The ranges below
  // reach one unit beyond knots 0 and 6.
  ExpectInverts(CurveD::FromFloat(MixedCurve()), -3.0, 8.0);
  // A curve with a steep middle and flat ends.
  const float slopes[7] = {0.1f, 0.3f, 1.0f, 3.0f, 10.0f, 3.0f, 0.2f};
  ExpectInverts(CurveD::FromFloat(SlopeCurve(slopes)), -1.0, 7.0);
  // Straight pieces invert through their chord.
  const float straight[7] = {1, 1, 2, 2, 2, 1, 1};
  ExpectInverts(CurveD::FromFloat(SlopeCurve(straight)), -1.0, 7.0);
}

TEST(FilletCurve, ProductOfSlopesFollowsTheLongDoubleSumOfLogarithms) {
  // 1000 factors over twelve decades: a float product overflows, this one not.
  std::vector<float> factors;
  // A fixed seed makes the factors the same on every run, and unsigned overflow simply wraps
  // modulo 2^64.
  uint64_t s = 12345;
  for (int i = 0; i < 1000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 53 bits and the divisor is 2^53, so u lies in [0, 1) and the factors
    // range from 10^-5.5 to 10^6.5.
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
    factors.push_back(static_cast<float>(std::pow(10.0, 12.0 * u - 5.5)));
  }
  MantissaExponent p;
  long double logSum = 0;
  for (float f : factors) {
    qe_ns::MultiplyByFactor(p, f);
    logSum += std::log2(static_cast<long double>(f));
    // The invariant holds after every factor, not just at the end: a nonzero product is kept as
    // mantissa * 2^exponent with the mantissa in [0.5, 1).
    ASSERT_GE(p.mantissa, 0.5f);
    ASSERT_LT(p.mantissa, 1.0f);
  }
  const long double logProduct = std::log2(static_cast<long double>(p.mantissa)) + p.exponent;
  // A thousand float roundings of at most 2^-24 relative each add up to about 8.6e-5 in log2,
  // which stays inside 1e-4.
  EXPECT_NEAR(static_cast<double>(logProduct), static_cast<double>(logSum), 1e-4);
  EXPECT_GT(logSum, 200.0L) << "beyond the float range";

  // The default is the empty product: 0.5 * 2^1 = 1.
  MantissaExponent one;
  EXPECT_EQ(one.exponent, 1);
  EXPECT_EQ(one.mantissa, 0.5f);
  qe_ns::MultiplyByFactor(one, 0.0f);
  EXPECT_EQ(one.exponent, 0);
  EXPECT_EQ(one.mantissa, 0.0f);
  // 8 is 0.5 * 2^4, but its exponent must not be added to a zero product, so zero keeps the single
  // form (0, 0).
  qe_ns::MultiplyByFactor(one, 8.0f);
  EXPECT_EQ(one.exponent, 0) << "zero stays zero";
  EXPECT_EQ(one.mantissa, 0.0f);
}

TEST(FilletCurve, QuantileKnotsOfSmallAndFlatSamples) {
  struct Case {
    std::vector<float> x;
    std::vector<float> knots;
  };
  std::vector<float> ramp;
  // The ramp is descending, so the function has to order the values itself, while x must come back
  // as it was given.
  for (int i = 100; i >= 0; --i) ramp.push_back(static_cast<float>(i));
  // The inner knots are three quarters raw quantile and one quarter evenly spaced point. For {5,
  // 1} the raw knots 1, 5, 5 and the even ones 2, 3, 4 give 1.25, 4.5 and 4.75. For the nine
  // values the raw inner knots are 0 and the even ones 2.5, 5, 7.5, which gives 0.625, 1.25 and
  // 1.875.
  const Case cases[] = {
      {{5, 1}, {1, 1.25f, 4.5f, 4.75f, 5}},  // two values: raw min, min, max, max, max
      {{2, 2, 2, 2}, {2, 2, 2, 2, 2}},       // no range, no blend
      {ramp, {0, 25, 50, 75, 100}},          // evenly spread: untouched
      {{0, 0, 0, 0, 0, 0, 0, 0, 10}, {0, 0.625f, 1.25f, 1.875f, 10}},
  };
  for (const Case& k : cases) {
    qe_ns::AlignedVector<float> x, out;
    x.Assign(static_cast<uint32_t>(k.x.size()), k.x.data());
    qe_ns::QuantileKnots(out, x);
    // ASSERT, because the next line reads five elements from the output.
    ASSERT_EQ(out.Size(), 5u);
    EXPECT_EQ(std::vector<float>(out.Data(), out.Data() + 5), k.knots);
    EXPECT_EQ(std::vector<float>(x.Data(), x.Data() + x.Size()), k.x) << "x is not reordered";
  }
  // At least two values are needed: a single one is refused with the same "empty array" message as
  // none.
  for (uint32_t n : {0u, 1u}) {
    qe_ns::AlignedVector<float> x, out;
    x.Resize(n);
    if (n == 1) x[0] = 3;
    try {
      qe_ns::QuantileKnots(out, x);
      ADD_FAILURE() << "no throw for " << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "empty array");
    }
  }
}

TEST_F(FilletTest, CachedKnotsAndTransformsShareTheirEntry) {
  SharedMatrix x = Vector<float>({-2, 0.25f, 1, 3.5f, 7});
  SharedMatrix k1 = ops::QuantileKnots<float>(x);
  EXPECT_EQ(ops::QuantileKnots<float>(x).Node(), k1.Node());
  EXPECT_THROW(ops::QuantileKnots<float>(Vector<float>({1})), std::invalid_argument);

  const CurveF c = MixedCurve();
  MantissaExponent p1, p2;
  SharedMatrix t1 = ops::FilletCurveTransformJacobianCached<float>(p1, x, 0.5f, c);
  // 99 is a marker. A hit skips the computation, so the stored product has to be copied out for p2
  // to match p1.
  p2.exponent = 99;
  SharedMatrix t2 = ops::FilletCurveTransformJacobianCached<float>(p2, x, 0.5f, c);
  EXPECT_EQ(t1.Node(), t2.Node());
  EXPECT_EQ(p2.exponent, p1.exponent) << "a hit copies the product";
  EXPECT_EQ(p2.mantissa, p1.mantissa);
  // The shift is part of the key, so -0.5 must not find the entry made with 0.5.
  EXPECT_NE(ops::FilletCurveTransformJacobianCached<float>(p2, x, -0.5f, c).Node(), t1.Node());

  // The cached forms equal the direct ones bit for bit.
  MantissaExponent direct;
  EXPECT_EQ(VectorValues<float>(ops::FilletCurveTransformJacobian<float>(direct, x, 0.5f, c)),
            VectorValues<float>(t1));
  EXPECT_EQ(direct.exponent, p1.exponent);
  EXPECT_EQ(direct.mantissa, p1.mantissa);
  SharedMatrix second = Vector<float>({1, 2, 3, 4, 5});
  SharedMatrix w1 = ops::FilletCurveTransformJacobianCachedWithInput<float>(p1, x, second, 0.5f, c);
  EXPECT_EQ(ops::FilletCurveTransformJacobianCachedWithInput<float>(p2, x, second, 0.5f, c).Node(), w1.Node());
  EXPECT_EQ(VectorValues<float>(ops::FilletCurveTransformJacobianWithInput<float>(direct, x, second, 0.5f, c)),
            VectorValues<float>(w1));
  // The form that returns no product must give the same values as the one that does.
  EXPECT_EQ(VectorValues<float>(ops::FilletCurveTransformWithInput<float>(x, second, 0.5f, c)),
            VectorValues<float>(w1));

  // The entry leaves with either operand.
  const qe_ns::SharedNode* old = w1.Node();
  // Equal contents in a new vector do not keep the entry: the old second operand is gone, so w1
  // holds the only reference. That also keeps the old address in use, which makes the comparison
  // below meaningful.
  second = Vector<float>({1, 2, 3, 4, 5});
  EXPECT_EQ(w1.Node()->RefCount(), 1u);
  EXPECT_NE(ops::FilletCurveTransformJacobianCachedWithInput<float>(p2, x, second, 0.5f, c).Node(), old);
}

TEST_F(FilletTest, TransformValuesShiftAndSecondInput) {
  const CurveF c = MixedCurve();
  const CurveD d = CurveD::FromFloat(c);
  // The points cover the left line, the first knot, the inside of pieces, an inner knot, the last
  // knot and the right line.
  const std::vector<float> xs = {-3, -1, 0.2f, 0.5f, 2.7f, 6, 9};
  SharedMatrix x = Vector<float>(xs);
  const std::vector<float> plain = VectorValues<float>(ops::FilletCurveTransform<float>(x, 0.0f, c));
  MantissaExponent expected;
  for (size_t i = 0; i < xs.size(); ++i) {
    float value = 0, slope = 0;
    CurveF::Evaluate(c, xs[i], &value, &slope);
    EXPECT_EQ(plain[i], value) << "a shift of 0 leaves the values as evaluated";
    // The expected product is built in element order from the slopes alone. The same order gives
    // the same roundings, so it can be compared exactly.
    qe_ns::MultiplyByFactor(expected, slope);
  }
  MantissaExponent p;
  const std::vector<float> shifted = VectorValues<float>(ops::FilletCurveTransformJacobian<float>(p, x, 0.25f, c));
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(shifted[i], plain[i] - 0.25f);
  // The product was taken with a shift of 0.25 yet equals the unshifted one: a constant shift does
  // not change the slopes.
  EXPECT_EQ(p.exponent, expected.exponent);
  EXPECT_EQ(p.mantissa, expected.mantissa);

  std::vector<double> xd(xs.begin(), xs.end());
  SharedMatrix xdm = Vector<double>(xd);
  SharedMatrix secondD = Vector<double>(std::vector<double>(xd.size(), 0.5));
  const std::vector<double> both = VectorValues<double>(ops::FilletCurveTransformWithInput<double>(xdm, secondD, 1.0, d));
  const std::vector<double> none = VectorValues<double>(ops::FilletCurveTransform<double>(xdm, 0.0, d));
  for (size_t i = 0; i < xd.size(); ++i) {
    double value = 0;
    CurveD::Evaluate(d, xd[i], &value, nullptr);
    EXPECT_EQ(none[i], value);
    // The order of subtraction matters for exact equality: first the shift, then the second input.
    EXPECT_EQ(both[i], (value - 1.0) - 0.5);
  }

  // A second input of another length throws and writes no product.
  MantissaExponent untouched;
  // 77 marks the product as unwritten. The sizes must be checked before the output is touched, in
  // the direct and in the cached form alike.
  untouched.exponent = 77;
  SharedMatrix shortSecond = Vector<float>({1, 2});
  for (int cached = 0; cached < 2; ++cached) {
    try {
      if (cached == 0) {
        ops::FilletCurveTransformJacobianWithInput<float>(untouched, x, shortSecond, 0.0f, c);
      } else {
        ops::FilletCurveTransformJacobianCachedWithInput<float>(untouched, x, shortSecond, 0.0f, c);
      }
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "wrong sizes");
    }
    EXPECT_EQ(untouched.exponent, 77);
  }
  EXPECT_THROW(ops::FilletCurveTransformWithInput<double>(xdm, Vector<double>({1}), 0.0, d), std::invalid_argument);

  // A zero slope on the left line zeroes the product.
  const float flat[7] = {1e-30f, 1, 1, 1, 1, 1, 1};
  CurveF zero = SlopeCurve(flat);
  // Only the left line's slope is replaced after construction, so the pieces keep the shape built
  // from 1e-30.
  zero.slopeLeft = 0.0f;
  // -1 lies on the left line and contributes the slope 0. The element 3 that follows has a nonzero
  // slope and must not revive the product.
  ops::FilletCurveTransformJacobian<float>(p, Vector<float>({-1, 3}), 0.0f, zero);
  EXPECT_EQ(p.exponent, 0);
  EXPECT_EQ(p.mantissa, 0.0f);
}

// Curves that agree in the 14 hashed words yet differ elsewhere: the hash
// collides, the key does not, and each curve gets its own result.
TEST_F(FilletTest, CurvesAgreeingInTheHashedWordsAreDistinctKeys) {
  struct Case {
    CurveF a;
    CurveF b;
    float x;
    float valueA;
    float valueB;
  };
  // The last chord is so steep that its sine rounds to the same float for both slopes, so only
  // unhashed fields differ. At 12, six units past the last knot, the values are about 6 * 1e8 and
  // 6 * 1.0001e8.
  const float steep[7] = {1, 1, 1, 1, 1, 1, 1e8f};
  const float steeper[7] = {1, 1, 1, 1, 1, 1, 1.0001e8f};
  // The middle slopes are neighbouring floats, so the two results at 3.5 are only about 5e-7
  // apart.
  const float bump[7] = {1, 1, 1, 1.2f, 1, 1, 1};
  const float bumpNext[7] = {1, 1, 1, std::nextafter(1.2f, 2.0f), 1, 1, 1};
  CurveF slopeRightOnly = MixedCurve();
  slopeRightOnly.slopeRight = 0.9f;
  // A valueA of 0 means that no reference value is given. In that row 7.0 is one unit past the
  // last knot, so the results differ by the change in slope, about 0.1.
  const Case cases[] = {
      {SlopeCurve(steep), SlopeCurve(steeper), 12.0f, 6e8f, 6.0006e8f},
      {SlopeCurve(bump), SlopeCurve(bumpNext), 3.5f, 3.66745901f, 3.66745949f},
      {MixedCurve(), slopeRightOnly, 7.0f, 0, 0},
  };
  for (const Case& k : cases) {
    // The collision is the premise of the test: with different hashes the lookups could succeed
    // without ever using KeyEquals.
    EXPECT_EQ(CurveF::KeyHash(k.a), CurveF::KeyHash(k.b));
    EXPECT_FALSE(CurveF::KeyEquals(k.a, k.b));
    EXPECT_TRUE(CurveF::KeyEquals(k.a, k.a));
    SharedMatrix x = Vector<float>({k.x});
    MantissaExponent pa, pb;
    SharedMatrix ra = ops::FilletCurveTransformJacobianCached<float>(pa, x, 0.0f, k.a);
    SharedMatrix rb = ops::FilletCurveTransformJacobianCached<float>(pb, x, 0.0f, k.b);
    EXPECT_NE(ra.Node(), rb.Node()) << "a curve differing only beyond the hashed words recomputes";
    // This exact check is what separates the bump curves. EXPECT_FLOAT_EQ below accepts up to 4
    // units in the last place, more than the gap between their two values.
    EXPECT_NE(VectorValues<float>(ra)[0], VectorValues<float>(rb)[0]);
    if (k.valueA != 0) {
      EXPECT_FLOAT_EQ(VectorValues<float>(ra)[0], k.valueA);
      EXPECT_FLOAT_EQ(VectorValues<float>(rb)[0], k.valueB);
    }
    // Asking for the first curve again, after the second was stored under the same hash, must
    // still find the first entry.
    EXPECT_EQ(ops::FilletCurveTransformJacobianCached<float>(pa, x, 0.0f, k.a).Node(), ra.Node());
  }
}

TEST(FilletCurve, KeyHashChainsTheFourteenWords) {
  const CurveF c = MixedCurve();
  // The order is slopeLeft, the seven knots, then the six chord sines, which makes 14 words. A CRC
  // depends on order, so reordering the fields would change the hash, and no final inversion is
  // applied.
  uint32_t h = qe_ns::Crc32cAppendWord(0xFFFFFFFFu, std::bit_cast<uint32_t>(c.slopeLeft));
  for (float v : c.knotX) h = qe_ns::Crc32cAppendWord(h, std::bit_cast<uint32_t>(v));
  for (float v : c.chordSin) h = qe_ns::Crc32cAppendWord(h, std::bit_cast<uint32_t>(v));
  EXPECT_EQ(CurveF::KeyHash(c), h);
  CurveF other = c;
  // The last hashed word moves by a single step. A CRC maps different last words to different
  // results, so this also proves that the chain reaches the end of chordSin.
  other.chordSin[5] = std::nextafter(other.chordSin[5], 2.0f);
  EXPECT_NE(CurveF::KeyHash(other), h);
}

}  // namespace
