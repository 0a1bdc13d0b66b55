/*
 * Builds and solves one dense kriging system per call and returns the prediction, its standard
 * error and the factor applied to each neighbour's value. Unknowns are ordered as the n neighbour
 * weights followed by one multiplier per constrained table. Table 0 is the predicted variable and
 * table indices double as model variable indices, so the tables must follow the model's order and
 * table 0 must exist. The result stays unsolved when a constrained table has no neighbour or the
 * solver fails.
 */
#include "support/areal_kriging_oracle.h"

#include <algorithm>
#include <cmath>

#include "support/long_double_solve.h"

namespace qe_test {

namespace {

using DataType = qe_ns::GeostatDataGrid<2>::DataType;

long double NuggetSill(const qe_ns::CombinedSillModels& model, uint32_t v) {
  const int32_t k = model.FindFirstWithoutRange();
  return k >= 0 ? model.components[static_cast<size_t>(k)].sill[v][v] : 0.0L;
}

// The variance of one observed polygon: its average covariance, raised by
// the binomial or overdispersed Poisson noise, plus the nugget once.
long double ObservedVariance(const qe_ns::CombinedSillModels& model, uint32_t v, const OracleTable& table,
                             const OraclePolygon& p) {
  // For a rate with mean 0.2, nt 10 and c = 0.04, scale is 0.9 and shift 0.8 * 0.1 * 0.2 = 0.016,
  // giving 0.052. For an event with mean 2, nt 4, overdispersion 0.1 and c = 1, scale is 1.1 and
  // shift 0.5 + 0.4, giving 2.
  long double c = BruteForceCovariance(model, v, v, p.cells, p.cells);
  long double scale = 1.0L, shift = 0.0L;
  const long double mu = table.mean;
  if (table.type == qe_ns::GeostatDataGrid<2>::kRate) {
    const long double a = 1.0L / p.nt;
    scale = 1.0L - a;
    shift = (1.0L - mu) * a * mu;
  } else if (table.type == qe_ns::GeostatDataGrid<2>::kEvent) {
    scale = 1.0L + table.overdispersion;
    shift = mu / p.nt + mu * table.overdispersion * mu;
  }
  // The noise may only raise the variance. A rate with mean 0.2, nt 10 and c = 0.5 would drop to
  // 0.466, so 0.5 is kept.
  c = std::max(c, c * scale + shift);
  return c + NuggetSill(model, v);
}

}  // namespace

OracleResult ArealKrigingOracle(const qe_ns::CombinedSillModels& model, const std::vector<OracleTable>& tables,
                                const std::vector<OracleNeighbour>& neighbours, const OraclePlace& place) {
  OracleResult out;
  const size_t n = neighbours.size();
  // Local means of the constrained tables, known means of the others.
  std::vector<long double> centre(tables.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    centre[t] = tables[t].mean;
    if (!tables[t].constrained) continue;
    long double sum = 0, lo = INFINITY, hi = -INFINITY;
    size_t count = 0;
    for (const OracleNeighbour& nb : neighbours) {
      if (nb.table != static_cast<int>(t)) continue;
      const long double v = tables[t].polygons[static_cast<size_t>(nb.record)].value;
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      ++count;
    }
    // Without a neighbour the table's constraint row would be all zero and the matrix singular.
    if (count == 0) return out;
    // A mean cannot lie outside its values, but rounding in the sum and division could push it
    // there.
    centre[t] = std::clamp(sum / static_cast<long double>(count), lo, hi);
  }
  std::vector<int> row(tables.size(), -1);
  size_t m = 0;
  // Constraint rows are numbered without gaps: constrained, free, constrained gives 0, -1, 1 and m
  // = 2.
  for (size_t t = 0; t < tables.size(); ++t)
    if (tables[t].constrained) row[t] = static_cast<int>(m++);

  const size_t size = n + m;
  LongDoubleMatrix a(size, std::vector<long double>(size, 0.0L));
  std::vector<long double> b(size, 0.0L), k0(n), diagonal(n);
  const OracleTable& first = tables[0];
  for (size_t i = 0; i < n; ++i) {
    const OracleNeighbour& ni = neighbours[i];
    const OracleTable& ti = tables[static_cast<size_t>(ni.table)];
    const OraclePolygon& pi = ti.polygons[static_cast<size_t>(ni.record)];
    const auto vi = static_cast<uint32_t>(ni.table);
    for (size_t j = 0; j < i; ++j) {
      const OracleNeighbour& nj = neighbours[j];
      const OraclePolygon& pj = tables[static_cast<size_t>(nj.table)].polygons[static_cast<size_t>(nj.record)];
      const long double c = BruteForceCovariance(model, vi, static_cast<uint32_t>(nj.table), pi.cells, pj.cells);
      // Tapering multiplies covariances between different neighbours by both weights, while the
      // diagonal below keeps its full observed variance. The unknown x is therefore the weight
      // before tapering, and the factor of the value is weight * x.
      a[i][j] = a[j][i] = static_cast<long double>(ni.weight) * nj.weight * c;
    }
    a[i][i] = diagonal[i] = ObservedVariance(model, vi, ti, pi);
    long double c;
    if (place.kind == 0) {
      c = BruteForcePointCovariance(model, vi, pi.cells, place.point);
    } else if (place.kind == 1) {
      c = BruteForceCovariance(model, 0, vi, first.polygons[static_cast<size_t>(place.record)].cells, pi.cells);
    } else {
      c = BruteForceCovariance(model, 0, vi, place.cells, pi.cells);
    }
    k0[i] = ni.weight * c;
    b[i] = k0[i];
    if (row[static_cast<size_t>(ni.table)] >= 0) {
      const size_t r = n + static_cast<size_t>(row[static_cast<size_t>(ni.table)]);
      // With the taper weight as coefficient, the row constrains the sum of the applied factors,
      // not of x.
      a[i][r] = a[r][i] = ni.weight;
    }
  }
  // The applied factors of table 0 must sum to 1; those of every other constrained table keep the
  // right-hand side 0 and must sum to 0.
  if (row[0] >= 0) b[n + static_cast<size_t>(row[0])] = 1.0L;
  std::vector<long double> x;
  if (!SolveLongDouble(a, b, &x)) return out;

  long double prediction = centre[0], sigma2;
  out.applied.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const OracleNeighbour& nb = neighbours[k];
    const long double v = tables[static_cast<size_t>(nb.table)].polygons[static_cast<size_t>(nb.record)].value;
    out.applied[k] = nb.weight * x[k];
    // For a constrained table the centre cancels apart from rounding, since its factors sum to 1
    // or 0. For the others this is simple kriging about the known mean.
    prediction += out.applied[k] * (v - centre[static_cast<size_t>(nb.table)]);
  }
  if (first.type == qe_ns::GeostatDataGrid<2>::kRate) prediction = std::clamp(prediction, 0.0L, 1.0L);
  if (first.type == qe_ns::GeostatDataGrid<2>::kEvent) prediction = std::max(prediction, 0.0L);

  // The point variance is taken without nugget, whereas both polygon kinds include it once.
  if (place.kind == 0) {
    sigma2 = model.Variance(0, 0, qe_ns::NuggetOptionNone);
  } else if (place.kind == 1) {
    sigma2 = ObservedVariance(model, 0, first, first.polygons[static_cast<size_t>(place.record)]);
  } else {
    sigma2 = BruteForceCovariance(model, 0, 0, place.cells, place.cells) + NuggetSill(model, 0);
  }
  // This is sigma2 - 2 f'k + f'Kf for the applied factors f, with K the untapered-diagonal
  // covariance of the system. The solved equations turn f'Kf into x'k0 minus the multiplier of
  // table 0 minus the diagonal excess, so k0 * x is subtracted once, not twice. With weight 0.5
  // the excess is 0.75 * x * x * diagonal.
  for (size_t k = 0; k < n; ++k) {
    sigma2 -= k0[k] * x[k];
    // The taper's share of the error, in the weights of the unit-diagonal system.
    const long double w = neighbours[k].weight;
    sigma2 -= (1.0L - w * w) * x[k] * x[k] * diagonal[k];
  }
  if (row[0] >= 0) sigma2 -= x[n + static_cast<size_t>(row[0])];
  long double error = sigma2 > 0 ? std::sqrt(sigma2) : 0.0L;

  // Events are kriged as rates per unit area, so polygon results are scaled to the whole area
  // after the clamp at zero. A point result stays a rate, and the applied factors are never
  // scaled.
  if (first.type == qe_ns::GeostatDataGrid<2>::kEvent && place.kind != 0) {
    const long double f = place.kind == 1 ? first.polygons[static_cast<size_t>(place.record)].area : place.area;
    prediction *= f;
    error *= f;
  }
  out.prediction = prediction;
  out.stdError = error;
  out.solved = true;
  return out;
}

}  // namespace qe_test
