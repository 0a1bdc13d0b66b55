#include "support/disjunctive_kriging_oracle.h"

#include <cmath>
#include <utility>

#include "support/long_double_solve.h"

namespace qe_test {

namespace {

using Matrix = LongDoubleMatrix;

long double LogFactorial(int32_t n) { return std::lgamma(static_cast<long double>(n) + 1.0L); }

}  // namespace

long double NormalisedHermite(int32_t n, long double y) {
  long double previous = 1.0L;  // He_0
  long double current = y;      // He_1
  if (n == 0) return 1.0L;
  for (int32_t k = 1; k < n; ++k) {
    const long double next = y * current - static_cast<long double>(k) * previous;
    previous = current;
    current = next;
  }
  const long double sign = n % 2 == 0 ? 1.0L : -1.0L;
  return sign * current / std::exp(0.5L * LogFactorial(n));
}

std::vector<double> IndicatorCoefficients(int32_t count, double y) {
  std::vector<double> c(static_cast<size_t>(count));
  const long double ly = y;
  c[0] = static_cast<double>(0.5L * std::erfc(-ly / std::sqrt(2.0L)));
  const long double g = std::exp(-ly * ly / 2.0L) / std::sqrt(2.0L * 3.14159265358979323846264338327950288L);
  for (int32_t n = 1; n < count; ++n) {
    c[static_cast<size_t>(n)] = static_cast<double>(g * NormalisedHermite(n - 1, ly) / std::sqrt(static_cast<long double>(n)));
  }
  return c;
}

std::vector<double> LognormalCoefficients(int32_t count, double mu, double sigma) {
  std::vector<double> c(static_cast<size_t>(count));
  const long double mean = std::exp(static_cast<long double>(mu) + static_cast<long double>(sigma) * sigma / 2.0L);
  for (int32_t n = 0; n < count; ++n) {
    const long double power = std::pow(-static_cast<long double>(sigma), n);
    c[static_cast<size_t>(n)] = static_cast<double>(mean * power / std::exp(0.5L * LogFactorial(n)));
  }
  return c;
}

DisjunctiveOracleResult DisjunctiveKriging(const qe_ns::CombinedSillModels& model,
                                           const std::vector<OracleDatum>& data, const OracleRequest& r,
                                           double stdDev, const std::vector<double>& c, double residual) {
  DisjunctiveOracleResult result;
  const size_t n = data.size();
  const long double s2 = static_cast<long double>(stdDev) * stdDev;
  const auto points = BlockPoints(r);
  const qe_ns::NuggetOptionEnum targetOption =
      r.excludeNuggetAtTarget ? qe_ns::NuggetOptionNone : qe_ns::NuggetOptionMicroScale;
  const qe_ns::NuggetOptionEnum blockOption =
      r.nuggetInBlockVariance ? qe_ns::NuggetOptionFull : qe_ns::NuggetOptionMicroScale;
  long double prediction = c[0];
  long double variance = residual;
  std::vector<double> sumP(c.size(), 0.0), sumV(c.size(), 0.0);  // over orders 1 .. index
  for (size_t order = 1; order < c.size(); ++order) {
    const int32_t p = static_cast<int32_t>(order);
    Matrix a(n, std::vector<long double>(n, 0.0L));
    std::vector<long double> b(n, 0.0L);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i == j) {
          a[i][j] = 1.0L;
          continue;
        }
        const double lag[2] = {data[j].x - data[i].x, data[j].y - data[i].y};
        a[i][j] = std::pow(model.CovarianceBetween(0, 0, lag, qe_ns::NuggetOptionMicroScale) / s2, p);
      }
      for (const auto& q : points) {
        const double lag[2] = {data[i].x - q.first, data[i].y - q.second};
        b[i] += std::pow(model.CovarianceBetween(0, 0, lag, targetOption) / s2, p);
      }
      b[i] /= static_cast<long double>(points.size());
    }
    long double cbb = 0.0L;
    for (const auto& q1 : points) {
      for (const auto& q2 : points) {
        const double lag[2] = {q2.first - q1.first, q2.second - q1.second};
        cbb += std::pow(model.CovarianceBetween(0, 0, lag, blockOption) / s2, p);
      }
    }
    cbb /= static_cast<long double>(points.size() * points.size());
    std::vector<long double> w;
    if (!SolveLongDouble(a, b, &w)) return result;
    long double kriged = 0.0L;
    long double explained = 0.0L;
    for (size_t i = 0; i < n; ++i) {
      kriged += w[i] * NormalisedHermite(p, static_cast<long double>(data[i].value) / stdDev);
      explained += w[i] * b[i];
    }
    const long double cn = c[order];
    prediction += cn * kriged;
    variance += (cbb - explained - 1.0L) * cn * cn;
    sumP[order] = static_cast<double>(prediction);
    sumV[order] = static_cast<double>(variance);
  }
  // Entry k holds the sums over the orders below k; order 1 always counts.
  for (size_t k = 0; k <= c.size(); ++k) {
    const size_t last = k < 2 ? 1 : k - 1;
    result.prediction.push_back(sumP[last]);
    result.variance.push_back(sumV[last]);
  }
  result.solved = true;
  return result;
}

}  // namespace qe_test
