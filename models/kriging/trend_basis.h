// The polynomial trend bases of the kriging systems, in coordinates relative
// to the prediction location: order 0 has no terms; order 1 is (1); 2 is
// (1, x, y); 3 adds x^2, x y, y^2; 4 adds x^3, x^2 y, x y^2, y^3.
//
// Each order has two forms, reached through two tables indexed by the order:
// one writes the row, the other adds the row to a running sum. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>

namespace qe_ns {

inline constexpr int32_t kMaxTrendOrder = 4;

using PolynomialBasisRow = void (*)(double x, double y, double* row);

// The number of terms of an order: 0, 1, 3, 6, 10; -1 outside 0..4.
int32_t TrendTermCount(int32_t order);

// Indexed by order 0..4.
extern const PolynomialBasisRow kWriteTrendRow[5];
extern const PolynomialBasisRow kAddTrendRow[5];

}  // namespace qe_ns
