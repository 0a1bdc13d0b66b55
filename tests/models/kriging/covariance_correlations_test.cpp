// A component's correlations of a set of lags are, bit for bit, its
// correlations of one lag at a time: for every kind, the nugget's options,
// the default of a component that evaluates one lag only, every count from 0
// to 33 (so every remainder of the four lanes) and lags at zero, tiny, huge,
// not finite, and where the exp of the kinds leaves its main range; with the
// vector paths on and off. A lane that took another operation, order or
// fallback, or a lane mixed up with its neighbour, changes some value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/kriging/covariance_exp.h"
#include "qeengine/covariance_model.h"
#include "support/double_bits.h"
#include "support/reference_covariance_components.h"

namespace {

using qe_ns::CovarianceModelComponent;
using qe_ns::NuggetOptionEnum;

using qe_test::Bits;
using qe_test::FromBits;

// The reference isotropic component through the interface's default: one
// Correlation per lag.
class OneAtATimeComponent final : public qe_ns::CovarianceModelComponent {
 public:
  explicit OneAtATimeComponent(int32_t kindValue) : inner_(kindValue, 7.0) { kind = kindValue; }
  int32_t GetRangeKind() const override { return 1; }
  CovarianceModelComponent* Clone() const override { return new OneAtATimeComponent(*this); }
  double CorrelationAtDistance(double d, NuggetOptionEnum o, double w) const override {
    return inner_.CorrelationAtDistance(d, o, w);
  }
  double Correlation(const double* lag, NuggetOptionEnum o, double w) const override {
    return inner_.Correlation(lag, o, w);
  }
  double CorrelationAtZero(NuggetOptionEnum o, double w) const override { return inner_.CorrelationAtZero(o, w); }
  bool IsIsotropic(int32_t) const override { return true; }

 private:
  qe_test::IsotropicComponent inner_;
};

// Scaled lengths at which the kinds' exp arguments, -3 h and -3 h^2, sit at
// the edges of the fused body's main range (2^-54 and 512) or give a
// subnormal or zero value.
std::vector<double> EdgeLengths() {
  std::vector<double> h;
  const double edges[] = {0x1p-54 / 3.0, 512.0 / 3.0, 708.4 / 3.0, 745.2 / 3.0};
  for (double e : edges) {
    for (double v : {e, std::sqrt(e)}) {
      for (int64_t step = -2; step <= 2; ++step) h.push_back(FromBits(Bits(v) + static_cast<uint64_t>(step)));
    }
  }
  return h;
}

// Lags of every sort, in an order that puts each sort in every lane.
// Without the huge ones (and infinities) for the Bessel kinds, whose series
// give up there.
std::vector<double> Lags(double range, bool huge) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double big = huge ? 1e300 : 1e3;
  const double infinite = huge ? inf : 2e3;
  std::vector<double> lags = {0.0,  0.0,   -0.0,  0.0,      5e-324, 0.0,      1e-300, -1e-300, 1e-160,
                              0.0,  big,   big,   -big,     3.0,    infinite, 0.0,    2.0,     -infinite,
                              nan,  1.0,   1.0,   nan,      0.5,    -0.25,    1e-8,   1e-8,    range,
                              0.0,  0.0,   -range, 0.7 * range, 0.7 * range};
  for (double h : EdgeLengths()) {
    lags.push_back(h * range);
    lags.push_back(0.0);
    lags.push_back(0.0);
    lags.push_back(-h * range);
  }
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-4.0 * range, 4.0 * range);
  for (int k = 0; k < 64; ++k) lags.push_back(u(rng));
  return lags;
}

struct Kind {
  int32_t kind;
  double parameter;
};

const Kind kKinds[] = {{qe_ns::Nugget, qe_test::kNoParameter},
                       {qe_ns::Circular, qe_test::kNoParameter},
                       {qe_ns::Spherical, qe_test::kNoParameter},
                       {qe_ns::Tetraspherical, qe_test::kNoParameter},
                       {qe_ns::Pentaspherical, qe_test::kNoParameter},
                       {qe_ns::Exponential, qe_test::kNoParameter},
                       {qe_ns::Gaussian, qe_test::kNoParameter},
                       {qe_ns::RationalQuadratic, qe_test::kNoParameter},
                       {qe_ns::HoleEffect, qe_test::kNoParameter},
                       {qe_ns::KBessel, 1.5},
                       {qe_ns::JBessel, 2.0},
                       {qe_ns::Stable, 1.3},
                       {qe_ns::Stable, 2.0},
                       {99, qe_test::kNoParameter}};

// Every component of the table: the nugget, each kind isotropic, anisotropic
// and through the default.
std::vector<std::unique_ptr<CovarianceModelComponent>> Components() {
  std::vector<std::unique_ptr<CovarianceModelComponent>> all;
  all.emplace_back(new qe_test::NuggetComponent());
  for (const Kind& k : kKinds) {
    all.emplace_back(new qe_test::IsotropicComponent(k.kind, 7.0, k.parameter));
    all.emplace_back(new qe_test::AnisotropicComponent(k.kind, 9.0, 4.0, 30.0, k.parameter));
    all.emplace_back(new qe_test::AnisotropicComponent(k.kind, 5.0, 5.0, 0.0, k.parameter));
  }
  all.emplace_back(new OneAtATimeComponent(qe_ns::Exponential));
  all.emplace_back(new OneAtATimeComponent(qe_ns::Spherical));
  return all;
}

// The number of values of a set that differ from the one-lag evaluation in
// any bit, over every count and start of the lags; the first in *where.
int64_t Differences(const CovarianceModelComponent& c, const std::vector<double>& lags, std::string* where) {
  const uint32_t pairs = static_cast<uint32_t>(lags.size() / 2);
  std::vector<double> w(pairs);
  for (uint32_t p = 0; p < pairs; ++p) w[p] = 0.125 * (p % 9);
  int64_t differ = 0;
  for (NuggetOptionEnum option : {qe_ns::NuggetOptionNone, qe_ns::NuggetOptionMicroScale, qe_ns::NuggetOptionFull}) {
    for (uint32_t count = 0; count <= 33; ++count) {
      for (uint32_t start = 0; start + count <= pairs; start += 5) {
        // Guards around the set catch a write past its end.
        std::vector<double> out(count + 2, -7.0);
        c.Correlations(lags.data() + 2 * start, w.data() + start, count, option, out.data() + 1);
        for (uint32_t p = 0; p < count; ++p) {
          const double one = c.Correlation(lags.data() + 2 * (start + p), option, w[start + p]);
          if (Bits(out[p + 1]) != Bits(one)) {
            if (differ == 0) {
              *where = "kind " + std::to_string(c.kind) + " option " + std::to_string(option) + " count " +
                       std::to_string(count) + " lag " + std::to_string(start + p);
            }
            ++differ;
          }
        }
        if (Bits(out[0]) != Bits(-7.0) || Bits(out[count + 1]) != Bits(-7.0)) {
          if (differ == 0) *where = "a write outside the set, count " + std::to_string(count);
          ++differ;
        }
      }
    }
  }
  return differ;
}

TEST(CovarianceCorrelationsTest, SetsAreTheOneLagValuesBitForBit) {
  for (bool lanes : {true, false}) {
    qe_ns::SetCovarianceLanesForTesting(lanes);
    for (const auto& c : Components()) {
      const bool bessel = c->kind == qe_ns::KBessel || c->kind == qe_ns::JBessel;
      const std::vector<double> lags = Lags(c->GetRangeKind() == 2 ? c->range : 7.0, !bessel);
      std::string where;
      EXPECT_EQ(Differences(*c, lags, &where), 0) << (lanes ? "lanes, " : "portable, ") << where;
    }
  }
  qe_ns::SetCovarianceLanesForTesting(true);
}

// The models' set evaluation keeps the single one's bits for any argument,
// negative ones and random bit patterns too (the correlations above reach
// it through lag lengths only); the Bessel kinds within their domain.
TEST(CovarianceCorrelationsTest, ModelSetsAreTheSingleValuesBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> arguments = {0.0, -0.0, 5e-324, 1e-300, 0.5, 1.0, 1e300, inf, -inf,
                                   std::numeric_limits<double>::quiet_NaN(), -1.0, -0x1p-54 / 3.0, -512.0 / 3.0};
  for (double e : EdgeLengths()) arguments.push_back(e);
  std::mt19937_64 rng(3);
  for (int k = 0; k < 40; ++k) arguments.push_back(FromBits(rng()));
  for (bool lanes : {true, false}) {
    qe_ns::SetCovarianceLanesForTesting(lanes);
    for (const Kind& k : kKinds) {
      qe_test::IsotropicComponent model(k.kind, 1.0, k.parameter);
      std::vector<double> h = arguments;
      if (k.kind == qe_ns::KBessel || k.kind == qe_ns::JBessel) {
        // Their functions overflow near zero and give up far out.
        for (double& v : h) v = std::fabs(v) > 1e3 || (v != 0.0 && std::fabs(v) < 1e-3) ? 0.5 : v;
      }
      for (uint32_t count = 0; count <= 33; ++count) {
        for (size_t start = 0; start + count <= h.size(); start += 7) {
          std::vector<double> out(h.begin() + static_cast<std::ptrdiff_t>(start),
                                  h.begin() + static_cast<std::ptrdiff_t>(start + count));
          // In place, as the reference components call it.
          model.CalcCovarianceModels(out.data(), count, out.data());
          for (uint32_t p = 0; p < count; ++p) {
            EXPECT_EQ(Bits(out[p]), Bits(model.CalcCovarianceModel(h[start + p])))
                << (lanes ? "lanes" : "portable") << " kind " << k.kind << " h " << std::hexfloat << h[start + p];
          }
        }
      }
    }
  }
  qe_ns::SetCovarianceLanesForTesting(true);
}

}  // namespace
