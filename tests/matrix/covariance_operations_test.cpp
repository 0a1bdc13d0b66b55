/*
 * Checks covariance models evaluated on vectors and on packed symmetric matrices of lags, plus the
 * squared distances between points. Results are compared with closed forms, often bit for bit,
 * because the order of the floating-point operations is part of what is pinned down. The weighted
 * forms are held against the plain ones, refused sizes must leave no entry attached to the
 * operands, and repeated calls must return the same cached node only when the parameters agree
 * exactly.
 */
#include "matrix/covariance_operations.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/matrix_values.h"

namespace {

using qe_ns::SharedMatrix;
namespace ops = qe_ns::SharedOps;
using qe_test::VectorValues;

using CovarianceTest = qe_test::MatrixSlotTest;

// Packed values are listed by rows of the lower triangle, so for order 2 the list {0, a, 0} puts a
// at (1, 0). Callers here keep j <= i.
template <class T>
T At(const SharedMatrix& m, uint32_t i, uint32_t j) { return m.Packed<T>().At(i, j); }

// Every family is 1 (or its own zero) at lag 0 and meets its level at x = a:
// 0.05 for the practical range, 0.5 for the half-value scale.
TEST_F(CovarianceTest, MaternAtTheRangeTable) {
  struct Case {
    double nu;
    double range_tolerance;  // double practical-range closed forms are exact to 1e-15
  };
  // The half-integers 0.5 to 3.5 get the tight bound of the closed forms. For 1 and 2.2 the
  // general correlation function is used, and its result meets the 0.05 level only to about 1e-6.
  const std::vector<Case> cases = {{0.5, 1e-15}, {1.5, 1e-15}, {2.5, 1e-15}, {3.5, 1e-15}, {1, 1e-6}, {2.2, 1e-6}};
  const double a = 7.25;
  SharedMatrix lag = Vector<double>({0, a});
  SharedMatrix lag_f = Packed<float>(2, {0, static_cast<float>(a), 0});
  for (const Case& c : cases) {
    const std::vector<double> range = VectorValues<double>(ops::MaternRangeModel<double>(lag, a, c.nu));
    const std::vector<double> scale = VectorValues<double>(ops::MaternScaleModel<double>(lag, a, c.nu));
    EXPECT_EQ(range[0], 1.0) << c.nu;
    EXPECT_EQ(scale[0], 1.0) << c.nu;
    EXPECT_NEAR(range[1], 0.05, c.range_tolerance) << c.nu;
    EXPECT_NEAR(scale[1], 0.5, 1e-6) << c.nu;
    const float nu_f = static_cast<float>(c.nu);
    const float a_f = static_cast<float>(a);
    SharedMatrix range_f = ops::MaternRangeModelSymmetric<float>(lag_f, a_f, nu_f);
    SharedMatrix scale_f = ops::MaternScaleModelSymmetric<float>(lag_f, a_f, nu_f);
    EXPECT_EQ(At<float>(range_f, 0, 0), 1.0f) << c.nu;
    EXPECT_NEAR(At<float>(range_f, 1, 0), 0.05f, 1e-6) << c.nu;
    EXPECT_NEAR(At<float>(scale_f, 1, 0), 0.5f, 1e-6) << c.nu;
  }
  // 1.5 takes the closed form, its next float the correlation function.
  const float a_f = 3.0f;
  // A lag of 1.7 lies inside the range of 3, away from both 0 and the range itself, where
  // agreement between the two branches would say less about the curve between them.
  SharedMatrix h = Packed<float>(2, {0, 1.7f, 0});
  const float closed = At<float>(ops::MaternRangeModelSymmetric<float>(h, a_f, 1.5f), 1, 0);
  const float general = At<float>(ops::MaternRangeModelSymmetric<float>(h, a_f, std::nextafter(1.5f, 2.0f)), 1, 0);
  EXPECT_NEAR(closed, general, 1e-6);
}

TEST_F(CovarianceTest, HalfValueFactorsComeFromTheTable) {
  const auto& f = qe_ns::MaternScaleClosedFormFactors::Instance();
  // These are the exponents at which the half-integer forms fall to one half. For 0.5,
  // exp(-0.693148) is about 0.5; for 1.5, (1 + 1.678347) * exp(-1.678347) is about 0.5 as well.
  const double expected[4] = {-0.693148, -1.678347, -2.330256, -2.849568};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(f.c[k], expected[k], 1e-6) << k;
  // The first factor is a float widened to double, about 6e-7 above ln 2. Exact equality means
  // that putting std::log(2.0) in its place would change results and fail here.
  EXPECT_EQ(f.c[0], -double{0.69314778f});
}

TEST_F(CovarianceTest, FamiliesAtTheirEdgesTable) {
  SharedMatrix zero = Vector<double>({0});
  struct Case {
    std::string name;
    SharedMatrix result;
    double expected;
  };
  // The power and thin plate models take a squared distance, so 2.25 stands for a distance of 1.5.
  // Power with p = 1 therefore gives -1.5 and with p = 2 gives -2.25, and the thin plate gives
  // log(2.25) * 1.125, which equals 1.5 * 1.5 * log(1.5).
  SharedMatrix x = Vector<double>({2.25});
  const std::vector<Case> cases = {
      {"linear at 0", ops::LinearModel<double>(zero), -0.0},
      {"power at 0", ops::PowerModel<double>(zero, 1.3), -0.0},
      {"thin plate at 0", ops::ThinPlateModel<double>(zero), 0.0},
      {"exponential at 0", ops::ExponentialModel<double>(zero, 2.0), 1.0},
      {"power p=1", ops::PowerModel<double>(x, 1.0), -1.5},
      {"power p=0.5", ops::PowerModel<double>(x, 0.5), -std::sqrt(1.5)},
      {"power p=1.5", ops::PowerModel<double>(x, 1.5), -(std::sqrt(1.5) * 1.5)},
      {"power p=2", ops::PowerModel<double>(x, 2.0), -2.25},
      {"power p=1.2", ops::PowerModel<double>(x, 1.2), -std::pow(2.25, 0.5 * 1.2)},
      {"thin plate", ops::ThinPlateModel<double>(x), std::log(2.25) * (0.5 * 2.25)},
      {"exponential", ops::ExponentialModel<double>(x, 3.0), std::exp(2.25 * (-3.0 / 3.0))},
      {"linear", ops::LinearModel<double>(x), -2.25},
  };
  for (const Case& c : cases) {
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal, and it also fixes the
    // order of operations written in the expected column.
    EXPECT_EQ(std::bit_cast<uint64_t>(VectorValues<double>(c.result)[0]), std::bit_cast<uint64_t>(c.expected))
        << c.name;
  }
  // Float: -sqrt(sqrt(x)) rounds twice, each root taken in double.
  SharedMatrix xf = Packed<float>(1, {2.0f});
  const float root_root = static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(std::sqrt(2.0)))));
  EXPECT_EQ(At<float>(ops::PowerModelSymmetric<float>(xf, 0.5f), 0, 0), -root_root);
  // A matrix of order 0 is accepted and gives a result of order 0, not an exception.
  EXPECT_EQ(ops::LinearModelSymmetric<float>(Packed<float>(0, {})).Packed<float>().Order(), 0u);
}

// diag(w) C diag(w): each stored R_ij times (w_j w_i), the weights' product
// formed first.
TEST_F(CovarianceTest, WeightedFormsEqualTheWeightedPlainForms) {
  const uint32_t n = 5;
  std::vector<double> lags;
  for (uint32_t i = 0; i < n; ++i) {
    // Fills the lower triangle row by row with zeros on the diagonal. At i = 2, j = 1 the lag is
    // 0.37 * 4 + 0.11 = 1.59.
    for (uint32_t j = 0; j <= i; ++j) lags.push_back(i == j ? 0.0 : 0.37 * (i + 2 * j) + 0.11);
  }
  SharedMatrix lag = Packed<double>(n, lags);
  SharedMatrix w = Vector<double>({0.3, 1.7, 0.9, 2.1, 0.55});
  const std::vector<std::pair<SharedMatrix, SharedMatrix>> pairs = {
      {ops::LinearModelSymmetric<double>(lag), ops::LinearModelSymmetricWeighted<double>(lag, w)},
      {ops::PowerModelSymmetric<double>(lag, 1.3), ops::PowerModelSymmetricWeighted<double>(lag, 1.3, w)},
      {ops::ThinPlateModelSymmetric<double>(lag), ops::ThinPlateModelSymmetricWeighted<double>(lag, w)},
      {ops::ExponentialModelSymmetric<double>(lag, 2.0), ops::ExponentialModelSymmetricWeighted<double>(lag, 2.0, w)},
      {ops::MaternRangeModelSymmetric<double>(lag, 2.0, 2.5),
       ops::MaternRangeModelSymmetricWeighted<double>(lag, 2.0, 2.5, w)},
      {ops::MaternScaleModelSymmetric<double>(lag, 2.0, 1.0),
       ops::MaternScaleModelSymmetricWeighted<double>(lag, 2.0, 1.0, w)},
  };
  const std::vector<double> wv = VectorValues<double>(w);
  for (size_t f = 0; f < pairs.size(); ++f) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j <= i; ++j) {
        const double expected = (wv[j] * wv[i]) * At<double>(pairs[f].first, i, j);
        ASSERT_EQ(std::bit_cast<uint64_t>(At<double>(pairs[f].second, i, j)), std::bit_cast<uint64_t>(expected))
            << "family " << f << " at " << i << ", " << j;
      }
    }
  }
  // In the vector form an element is multiplied by its own weight once, not by a product of two
  // weights as in the symmetric form.
  SharedMatrix v = Vector<double>({0.5, 1.5});
  SharedMatrix wv2 = Vector<double>({2, 3});
  const std::vector<double> plain = VectorValues<double>(ops::ExponentialModel<double>(v, 1.0));
  const std::vector<double> weighted = VectorValues<double>(ops::ExponentialModelWeighted<double>(v, 1.0, wv2));
  EXPECT_EQ(weighted[0], plain[0] * 2);
  EXPECT_EQ(weighted[1], plain[1] * 3);
  SharedMatrix wf = Vector<float>({2, 3});
  SharedMatrix lf = Packed<float>(2, {0, 1, 0});
  // The diagonal has lag 0 and a plain value of 1, so the weight 3 enters twice: 3 * 3 * 1 = 9.
  EXPECT_EQ(At<float>(ops::ExponentialModelSymmetricWeighted<float>(lf, 1.0f, wf), 1, 1), 9.0f);
}

TEST_F(CovarianceTest, SizeRefusalsStoreNothing) {
  SharedMatrix lag = Packed<double>(2, {0, 1, 0});
  SharedMatrix w = Vector<double>({1, 2, 3});
  // Three weights are offered to lags of size 2 and of size 4, so both too many and too few
  // weights must be refused.
  const std::vector<std::function<void()>> weighted = {
      [&] { ops::LinearModelSymmetricWeighted<double>(lag, w); },
      [&] { ops::MaternRangeModelSymmetricWeighted<double>(lag, 1.0, 0.5, w); },
      [&] { ops::PowerModelWeighted<double>(Vector<double>({1, 2}), 2.0, w); },
      [&] { ops::PowerModelWeighted<double>(Vector<double>({1, 2, 3, 4}), 2.0, w); },
  };
  for (const auto& call : weighted) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MultiplyMatrix wrong sizes");
    }
  }
  // No dependants means that the refusal came before any cache entry was tied to the operands.
  EXPECT_EQ(lag.Node()->DependantCount(), 0u);
  EXPECT_EQ(w.Node()->DependantCount(), 0u);

  // There are no rows to visit, yet a point with 2 coordinates must still be refused against 3
  // columns, so the check cannot rely on the loop over rows.
  SharedMatrix coords = Matrix<double>(0, 3, {});
  try {
    ops::SquaredDistances(coords, Vector<double>({1, 2}));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Wrong sizes");
  }
  EXPECT_EQ(coords.Node()->DependantCount(), 0u);
}

TEST_F(CovarianceTest, Distances) {
  // The rows are the points (0, 0), (3, 4) and (1, 1). From (0, 1) the second is 9 + 9 = 18 away,
  // squared; between the second and third it is 4 + 9 = 13.
  SharedMatrix coords = Matrix<double>(3, 2, {0, 0, 3, 4, 1, 1});
  EXPECT_EQ(VectorValues<double>(ops::SquaredDistances(coords, Vector<double>({0, 1}))),
            (std::vector<double>{1, 18, 1}));
  SharedMatrix d = ops::PairwiseSquaredDistances<double>(coords);
  EXPECT_EQ(d.Packed<double>().Order(), 3u);
  EXPECT_EQ(At<double>(d, 1, 0), 25.0);
  EXPECT_EQ(At<double>(d, 2, 1), 13.0);
  EXPECT_EQ(At<double>(d, 2, 2), 0.0);
  SharedMatrix one = ops::PairwiseSquaredDistances<float>(Matrix<float>(1, 2, {5, 6}));
  EXPECT_EQ(one.Packed<float>().Order(), 1u);
  // The bits must be those of +0, so a diagonal of -0 would fail.
  EXPECT_EQ(std::bit_cast<uint32_t>(At<float>(one, 0, 0)), 0u);
  // Points without coordinates have an empty sum as their distance, hence one 0 per row.
  EXPECT_EQ(VectorValues<double>(ops::SquaredDistances(Matrix<double>(2, 0, {}), Vector<double>({}))),
            (std::vector<double>{0, 0}));
}

TEST_F(CovarianceTest, ParametersAreKeyedByTheirBits) {
  SharedMatrix lag = Packed<float>(2, {0, 1, 0});
  SharedMatrix first = ops::ExponentialModelSymmetric<float>(lag, 2.0f);
  EXPECT_EQ(ops::ExponentialModelSymmetric<float>(lag, 2.0f).Node(), first.Node());
  // The neighbouring float of 2 must get its own entry, so the lookup may not use a tolerance.
  EXPECT_NE(ops::ExponentialModelSymmetric<float>(lag, std::nextafter(2.0f, 3.0f)).Node(), first.Node());
  // Both models have the same operand and the same parameters here, so the kind of operation must
  // keep their entries apart.
  EXPECT_NE(ops::MaternRangeModelSymmetric<float>(lag, 2.0f, 0.5f).Node(),
            ops::MaternScaleModelSymmetric<float>(lag, 2.0f, 0.5f).Node());
}

}  // namespace
