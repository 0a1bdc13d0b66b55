#include "runtime/matern_order_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "support/matern_reference.h"

namespace {

using qe_ns::MaternCorrelationAt;
using qe_ns::MaternCorrelationDefinition;
using qe_ns::MaternOrderTable;

// Orders across exp(-5)..exp(5), integers and half-integers among them.
std::vector<double> Orders() {
  std::vector<double> orders = {0.5, 0.999, 1.0, 1.5, 2.0, 2.5, 3.0};
  for (double l = -4.99; l < 4.99; l += 0.53) orders.push_back(std::exp(l));
  return orders;
}

// Over its whole range a table follows the definition evaluated in long
// double as closely as the definition in double does (whose exp of a large
// argument is the limit): 1e-13 up to nu = 20, a few times that above.
TEST(MaternOrderTable, FollowsTheDefinitionOverItsRange) {
  for (double nu : Orders()) {
    const MaternOrderTable table(nu);
    ASSERT_FALSE(table.Empty()) << nu;
    const double tolerance = nu <= 20.0 ? 1e-13 : 5e-13;
    double worst = 0.0;
    double worstDefinition = 0.0;
    const double lower = table.Lower();
    for (int i = 0; i <= 600; ++i) {
      const double y = lower * std::pow(table.Upper() / lower, i / 600.0);
      const long double reference = std::exp(qe_test::MaternLogCorrelation(nu, std::log(static_cast<long double>(y))));
      const double want = static_cast<double>(reference < 1.0L ? reference : 1.0L);
      worst = std::max(worst, std::fabs(table.At(y) - want) / want);
      worstDefinition = std::max(worstDefinition, std::fabs(MaternCorrelationDefinition(y, nu) - want) / want);
    }
    EXPECT_LT(worst, tolerance) << "nu " << nu << " (the definition in double: " << worstDefinition << ")";
  }
}

// High orders start where K_nu is still far from overflowing; at the low end
// of the orders the table reaches down to 2^-10.
TEST(MaternOrderTable, RangeKeepsBesselKFinite) {
  EXPECT_EQ(MaternOrderTable(0.5).Lower(), 0x1p-10);
  EXPECT_EQ(MaternOrderTable(std::exp(-5.0)).Lower(), 0x1p-10);
  const MaternOrderTable high(std::exp(4.99));
  EXPECT_GT(high.Lower(), 0x1p-10);
  EXPECT_FALSE(high.Empty());
  EXPECT_NO_THROW((void)MaternCorrelationAt(high.Lower(), high.Order()));
  // Below the table the definition answers, and raises where K overflows.
  EXPECT_THROW((void)MaternCorrelationAt(1e-300, high.Order()), std::overflow_error);
  EXPECT_TRUE(MaternOrderTable(1e6).Empty());
}

// Inside the range the table answers, outside it the definition.
TEST(MaternOrderTable, CorrelationAtUsesTheTableInsideItsRange) {
  for (double nu : {0.3, 1.5, 7.0}) {
    const MaternOrderTable table(nu);
    for (double y : {table.Lower(), 0.01, 0.7, 3.0, 40.0, table.Upper()}) {
      const double got = MaternCorrelationAt(y, nu);
      const double want = table.At(y);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << nu << " " << y;
    }
    for (double y : {1e-30, 1e-6, table.Lower() * 0.999, 64.5, 700.0, 1e4}) {
      const double got = MaternCorrelationAt(y, nu);
      const double want = MaternCorrelationDefinition(y, nu);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << nu << " " << y;
    }
    EXPECT_EQ(MaternCorrelationAt(1e4, nu), 0.0);
  }
}

// A table is the same whichever thread builds it, and after many other
// orders have pushed it out of the caches.
TEST(MaternOrderTable, ValuesDoNotDependOnTheThreadOrTheCaches) {
  const double nu = 1.2345;
  const std::vector<double> ys = {0.002, 0.05, 0.5, 1.5, 4.0, 12.0, 60.0};
  auto values = [&](std::vector<double>* out) {
    for (double y : ys) out->push_back(MaternCorrelationAt(y, nu));
  };
  std::vector<std::vector<double>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back(values, &r);
  for (auto& t : threads) t.join();
  // Many other orders, then the first again on this thread.
  for (int k = 0; k < 40; ++k) (void)MaternCorrelationAt(0.5, 2.0 + 0.01 * k);
  std::vector<double> again;
  values(&again);
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), again.size());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(std::memcmp(&r[i], &again[i], sizeof(double)), 0) << i;
  }
}

}  // namespace
