/*
 * Computes kriging results straight from the definitions, with dense matrices and long double
 * sums, to serve as a reference. TextbookKriging uses all the data at once: it fills the
 * covariance system bordered by trend monomials, solves it, and derives weights, multipliers,
 * prediction and variance. BruteForceErrorVariance evaluates the error variance of given weights
 * without solving anything, so for weights that solve the system both variances agree up to
 * rounding. The two share the covariance helpers and therefore the same nugget choices.
 */
#include "support/kriging_oracle.h"

#include <cmath>
#include <utility>

#include "support/long_double_solve.h"

namespace qe_test {

namespace {

using Matrix = LongDoubleMatrix;

// Monomials x^a y^b with a + b < order, by total degree.
std::vector<long double> Monomials(int32_t order, double x, double y) {
  // Order is one more than the degree: 0 gives no terms, 1 the constant, 2 gives 1, x, y. The
  // constant is 1 even at the origin, since pow(0, 0) is 1.
  std::vector<long double> row;
  for (int32_t degree = 0; degree < order; ++degree) {
    for (int32_t b = 0; b <= degree; ++b) {
      row.push_back(std::pow(static_cast<long double>(x), degree - b) * std::pow(static_cast<long double>(y), b));
    }
  }
  return row;
}

// Averages the covariance over the block points, with variable 0 as the target. The flag changes
// only this side; covariances among the data keep their own option.
long double TargetCovariance(const qe_ns::CombinedSillModels& model, const OracleDatum& d, const OracleRequest& r) {
  const auto points = BlockPoints(r);
  const qe_ns::NuggetOptionEnum option =
      r.excludeNuggetAtTarget ? qe_ns::NuggetOptionNone : qe_ns::NuggetOptionMicroScale;
  long double sum = 0.0L;
  for (const auto& p : points) {
    const double lag[2] = {d.x - p.first, d.y - p.second};
    sum += model.CovarianceBetween(0, static_cast<uint32_t>(d.variable), lag, option);
  }
  return sum / static_cast<long double>(points.size());
}

// `same` means the same record, not the same place: two records at one location take the lag-zero
// path below.
long double DataCovariance(const qe_ns::CombinedSillModels& model, const OracleDatum& a, const OracleDatum& b,
                           bool same) {
  if (same) {
    return model.Variance(static_cast<uint32_t>(a.variable), static_cast<uint32_t>(a.variable),
                          qe_ns::NuggetOptionFull);
  }
  const double lag[2] = {b.x - a.x, b.y - a.y};
  return model.CovarianceBetween(static_cast<uint32_t>(a.variable), static_cast<uint32_t>(b.variable), lag,
                                 qe_ns::NuggetOptionMicroScale);
}

}  // namespace

OracleRequest PointRequest(double x, double y, int32_t trendOrder0) {
  OracleRequest r;
  r.x = x;
  r.y = y;
  r.origin[0] = x;
  r.origin[1] = y;
  r.trendOrder[0] = trendOrder0;
  return r;
}

double BruteForceBlockVariance(const qe_ns::CombinedSillModels& model, const OracleRequest& r) {
  const auto points = BlockPoints(r);
  const qe_ns::NuggetOptionEnum option =
      r.nuggetInBlockVariance ? qe_ns::NuggetOptionFull : qe_ns::NuggetOptionMicroScale;
  long double sum = 0.0L;
  // Takes all ordered pairs, each point with itself included, so 4 points give 16 terms.
  for (const auto& a : points) {
    for (const auto& b : points) {
      const double lag[2] = {b.first - a.first, b.second - a.second};
      sum += model.CovarianceBetween(0, 0, lag, option);
    }
  }
  return static_cast<double>(sum / static_cast<long double>(points.size() * points.size()));
}

OracleResult TextbookKriging(const qe_ns::CombinedSillModels& model, const std::vector<OracleDatum>& data,
                             const OracleRequest& r) {
  OracleResult result;
  const size_t n = data.size();
  // Trend columns: each variable's monomials, non-zero only on its own rows.
  std::vector<size_t> columnStart(r.nVariables + 1, 0);
  // Trend orders 2 and 1 give 3 and 1 monomials, hence column starts 0, 3, 4 and m = 4.
  for (uint32_t v = 0; v < r.nVariables; ++v) {
    columnStart[v + 1] = columnStart[v] + Monomials(r.trendOrder[v], 0.0, 0.0).size();
  }
  const size_t m = columnStart[r.nVariables];
  Matrix a(n + m, std::vector<long double>(n + m, 0.0L));
  std::vector<long double> b(n + m, 0.0L);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) a[i][j] = DataCovariance(model, data[i], data[j], i == j);
    const uint32_t v = static_cast<uint32_t>(data[i].variable);
    // Coordinates are relative to the target, so the multipliers refer to that origin too. The
    // right-hand side below must use the same shift.
    const auto row = Monomials(r.trendOrder[v], data[i].x - r.x, data[i].y - r.y);
    for (size_t t = 0; t < row.size(); ++t) {
      a[i][n + columnStart[v] + t] = row[t];
      a[n + columnStart[v] + t][i] = row[t];
    }
    b[i] = TargetCovariance(model, data[i], r);
  }
  const auto points = BlockPoints(r);
  for (const auto& p : points) {
    // Only variable 0 gets non-zero trend conditions. The others keep 0, which makes a secondary
    // variable's weights sum to zero when its order is at least 1.
    const auto row = Monomials(r.trendOrder[0], p.first - r.x, p.second - r.y);
    for (size_t t = 0; t < row.size(); ++t) b[n + t] += row[t] / static_cast<long double>(points.size());
  }
  std::vector<long double> x;
  if (!SolveLongDouble(a, b, &x)) return result;
  result.solved = true;
  long double prediction = 0.0L;
  long double wc = 0.0L;
  long double mf = 0.0L;
  for (size_t i = 0; i < n; ++i) {
    result.weights.push_back(static_cast<double>(x[i]));
    prediction += x[i] * data[i].value;
    wc += x[i] * b[i];
  }
  for (size_t t = 0; t < m; ++t) {
    result.multipliers.push_back(static_cast<double>(x[n + t]));
    mf += x[n + t] * b[n + t];
  }
  result.blockVariance = BruteForceBlockVariance(model, r);
  result.prediction = static_cast<double>(prediction);
  // Substituting the solved equations into the error variance leaves this short form. It is not
  // clamped, so rounding may show as a small negative value.
  result.variance = static_cast<double>(result.blockVariance - wc - mf);
  return result;
}

// `w` needs one weight per datum. For one datum with weight 1, block and data variances 1 and
// target covariance 0.6, the result is 1 - 1.2 + 1 = 0.8.
double BruteForceErrorVariance(const qe_ns::CombinedSillModels& model, const std::vector<OracleDatum>& data,
                               const OracleRequest& r, const std::vector<double>& w) {
  long double variance = BruteForceBlockVariance(model, r);
  for (size_t i = 0; i < data.size(); ++i) {
    variance -= 2.0L * w[i] * TargetCovariance(model, data[i], r);
    for (size_t j = 0; j < data.size(); ++j) {
      variance += static_cast<long double>(w[i]) * w[j] * DataCovariance(model, data[i], data[j], i == j);
    }
  }
  return static_cast<double>(variance);
}

}  // namespace qe_test
