/*
 * Fits a weighted least-squares regression at one location by solving the normal equations
 * directly, then builds whole-data diagnostics by repeating that fit at each record. A fit runs
 * from the neighbour search through the kernel weights into the matrices A and B and the vector b,
 * and from there to coefficients, prediction terms and condition number. The whole-data pass fits
 * twice per record, once with the record left out and once with it kept. Calls share no state, and
 * a fit that stops early leaves ok false, so callers test ok before they use the numbers.
 */
#include "support/gwr_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "support/long_double_solve.h"

namespace qe_test {
namespace {

using LD = long double;

struct Neighbour {
  int64_t record;
  LD distance;
};

// Sorts by distance with a stable sort, so tied records stay in index order and the cut-offs below
// choose the same ones on each run. An exclude of -1 matches no index.
std::vector<Neighbour> FindNeighbours(const std::vector<GwrRecord>& records, const GwrReferenceSettings& settings,
                                      double px, double py, int64_t exclude) {
  std::vector<Neighbour> all;
  for (size_t i = 0; i < records.size(); ++i) {
    if (static_cast<int64_t>(i) == exclude) continue;
    const LD dx = static_cast<LD>(records[i].x) - px;
    const LD dy = static_cast<LD>(records[i].y) - py;
    all.push_back({static_cast<int64_t>(i), std::sqrt(dx * dx + dy * dy)});
  }
  std::stable_sort(all.begin(), all.end(), [](const Neighbour& a, const Neighbour& b) { return a.distance < b.distance; });
  // The radius test is inclusive and separate from the bandwidth, so a record at or beyond h can
  // still count as a neighbour while kernels 3 to 5 give it weight zero.
  if (std::isfinite(settings.bandwidth)) {
    std::vector<Neighbour> inside;
    for (const Neighbour& n : all) {
      if (n.distance <= settings.radius && inside.size() < 1000) inside.push_back(n);
    }
    return inside;
  }
  if (all.size() > static_cast<size_t>(settings.neighbours)) all.resize(static_cast<size_t>(settings.neighbours));
  return all;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations.
std::vector<LD> SymmetricEigenvalues(std::vector<std::vector<LD>> a) {
  const size_t n = a.size();
  for (int sweep = 0; sweep < 200; ++sweep) {
    LD off = 0;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
    }
    // The test is on the sum of squares, so rotations stop once the off-diagonal entries are below
    // about 1e-18. That absolute limit suits the unit-diagonal matrix passed in.
    if (off < 1e-36L) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (a[p][q] == 0) continue;
        // t is the smaller root of t² + 2·theta·t - 1 = 0, which zeroes a[p][q] with a rotation of
        // at most 45 degrees. For 1 on the diagonal and 0.5 off it, theta is 0 and t is 1, giving
        // eigenvalues 0.5 and 1.5.
        const LD theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const LD t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const LD c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const LD akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const LD apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<LD> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = a[i][i];
  return d;
}

// Solves a x = b for one right-hand side. The solver runs before *ok is consulted, and the &&
// keeps an earlier failure, so the caller sets *ok to true once and checks it after several
// solves.
std::vector<LD> Inverse(const LongDoubleMatrix& a, const std::vector<LD>& b, bool* ok) {
  std::vector<LD> x;
  *ok = SolveLongDouble(a, b, &x) && *ok;
  return x;
}

}  // namespace

// Kernels 1 and 9 measure from the nearest distance A, so the nearest neighbour weighs exactly 1.
// With d = 1 and h = 2, kernel 3 gives 0.75² = 0.5625 and kernel 4 gives 0.75.
LD GwrReferenceKernel(int kernel, LD A, LD d, LD h) {
  const LD t = d / h;
  switch (kernel) {
    case 1:
      return h == 0 ? 1 : std::exp((A - d) / h);
    case 2:
      return h == 0 ? 1 : std::exp(-t * t);
    case 3:
      return d < h ? (1 - t * t) * (1 - t * t) : 0;
    case 4:
      return d < h ? 1 - t * t : 0;
    case 5: {
      if (!(d < h)) return 0;
      const LD y = 1 - (10 * t * t * t - 15 * t * t * t * t + 6 * t * t * t * t * t);
      return std::clamp<LD>(y, 0, 1);
    }
    case 6:
      // The equality test also covers a nearest record at distance zero, where A / d would be 0 /
      // 0.
      return A == d ? 1 : (A / d) * (A / d);
    case 7:
      return A == d ? 1 : std::pow(A / d, h);
    case 9:
      return h == 0 ? 1 : std::exp(3 * (A - d) / h);
    case 10:
      return h == 0 ? 1 : std::exp(-3 * t * t);
    default:
      return 1;
  }
}

std::vector<double> GwrDesignRow(const GwrRecord& record, int nTrend) {
  std::vector<double> x = record.explanatory;
  for (int j = 0; j < nTrend; ++j) x.push_back(1.0);
  return x;
}

GwrReferenceFit GwrReferenceAt(const std::vector<GwrRecord>& records, const GwrReferenceSettings& settings, double px,
                               double py, int64_t exclude, int64_t target, const std::vector<double>& x0) {
  GwrReferenceFit fit;
  const std::vector<Neighbour> neighbours = FindNeighbours(records, settings, px, py, exclude);
  fit.count = static_cast<int>(neighbours.size());
  if (neighbours.empty() || records.empty()) return fit;
  const size_t m = records[0].explanatory.size() + static_cast<size_t>(settings.nTrend);
  // Fewer neighbours than coefficients cannot determine a solution: two explanatory values and one
  // constant need at least three.
  if (neighbours.size() < m) return fit;
  const LD A_ref = neighbours.front().distance;
  // Without a fixed bandwidth, h is the farthest kept distance, so under kernels 3 to 5 that
  // neighbour gets weight zero.
  const LD h = std::isfinite(settings.bandwidth) ? static_cast<LD>(settings.bandwidth) : neighbours.back().distance;

  LongDoubleMatrix A(m, std::vector<LD>(m, 0)), B = A;
  std::vector<LD> b(m, 0), e(m, 0);
  LD sw = 0, swy = 0;
  std::vector<LD> w(neighbours.size());
  for (size_t i = 0; i < neighbours.size(); ++i) {
    const GwrRecord& r = records[static_cast<size_t>(neighbours[i].record)];
    const LD wp = GwrReferenceKernel(settings.kernel, A_ref, neighbours[i].distance, h);
    const LD omega = settings.useRecordWeights ? r.weight : 1.0;
    w[i] = wp * omega;
    sw += w[i];
    swy += w[i] * r.value;
    const std::vector<double> x = GwrDesignRow(r, settings.nTrend);
    for (size_t c = 0; c < m; ++c) {
      for (size_t k = 0; k < m; ++k) {
        A[c][k] += w[i] * x[c] * x[k];
        // The extra factor wp makes each term omega·wp², so C is the coefficient covariance, up to
        // sigma², when a record's error variance is proportional to 1/omega.
        B[c][k] += w[i] * wp * x[c] * x[k];
      }
      b[c] += w[i] * x[c] * r.value;
      // e is the target's own column of X'W, which turns x0' A^-1 e into its diagonal entry of the
      // hat matrix. It stays zero when the target is not a neighbour.
      if (neighbours[i].record == target) e[c] += w[i] * x[c];
    }
  }
  // Written as a negation so that a NaN weight sum is rejected too.
  if (!(sw > 0.05L)) return fit;

  bool ok = true;
  fit.beta = Inverse(A, b, &ok);
  // A^-1 column by column, then C = A^-1 B A^-1.
  LongDoubleMatrix inverse(m, std::vector<LD>(m, 0));
  for (size_t j = 0; j < m; ++j) {
    std::vector<LD> unit(m, 0);
    unit[j] = 1;
    const std::vector<LD> column = Inverse(A, unit, &ok);
    for (size_t i = 0; i < m; ++i) inverse[i][j] = column[i];
  }
  if (!ok) return fit;
  fit.C.assign(m, std::vector<LD>(m, 0));
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < m; ++j) {
      LD sum = 0;
      for (size_t k = 0; k < m; ++k) {
        for (size_t l = 0; l < m; ++l) sum += inverse[i][k] * B[k][l] * inverse[l][j];
      }
      fit.C[i][j] = sum;
    }
  }
  // A row of another length, including an empty one, leaves prediction, leverage and q at zero,
  // yet the fit can still succeed.
  if (x0.size() == m) {
    LD prediction = 0, leverage = 0, q = 0;
    for (size_t i = 0; i < m; ++i) {
      prediction += x0[i] * fit.beta[i];
      for (size_t j = 0; j < m; ++j) {
        leverage += x0[i] * inverse[i][j] * e[j];
        q += x0[i] * fit.C[i][j] * x0[j];
      }
    }
    fit.prediction = prediction;
    fit.leverage = leverage;
    fit.q = q;
  }
  const LD mean = swy / sw;
  LD sse = 0, sst = 0;
  for (size_t i = 0; i < neighbours.size(); ++i) {
    const GwrRecord& r = records[static_cast<size_t>(neighbours[i].record)];
    const std::vector<double> x = GwrDesignRow(r, settings.nTrend);
    LD fitted = 0;
    for (size_t j = 0; j < m; ++j) fitted += x[j] * fit.beta[j];
    sse += w[i] * (r.value - fitted) * (r.value - fitted);
    sst += w[i] * (r.value - mean) * (r.value - mean);
  }
  fit.localR2 = sst > sse ? 1 - sse / sst : 0;
  LongDoubleMatrix scaled(m, std::vector<LD>(m, 0));
  for (size_t i = 0; i < m; ++i) {
    // Scaling to a unit diagonal makes the condition number independent of the units of the
    // explanatory values. Two columns with scaled product 0.5 give sqrt(1.5 / 0.5), about 1.73.
    for (size_t j = 0; j < m; ++j) scaled[i][j] = A[i][j] / std::sqrt(A[i][i] * A[j][j]);
  }
  const std::vector<LD> eigen = SymmetricEigenvalues(scaled);
  fit.condition = std::sqrt(*std::max_element(eigen.begin(), eigen.end()) / *std::min_element(eigen.begin(), eigen.end()));
  fit.ok = true;
  return fit;
}

GwrReferenceSums GwrReferenceWholeData(const std::vector<GwrRecord>& records, const GwrReferenceSettings& settings) {
  GwrReferenceSums sums;
  const LD n = static_cast<LD>(records.size());
  LD sw = 0, swy = 0;
  for (const GwrRecord& r : records) {
    const LD omega = settings.useRecordWeights ? r.weight : 1.0;
    sw += omega;
    swy += omega * r.value;
  }
  const LD mean = swy / sw;
  LD cv = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const GwrRecord& r = records[i];
    const LD omega = settings.useRecordWeights ? r.weight : 1.0;
    const std::vector<double> x0 = GwrDesignRow(r, settings.nTrend);
    const GwrReferenceFit out = GwrReferenceAt(records, settings, r.x, r.y, static_cast<int64_t>(i), -1, x0);
    // One failed fit ends the pass: ok stays false and the sums hold only the records handled so
    // far.
    if (!out.ok) return sums;
    cv += omega * (r.value - out.prediction) * (r.value - out.prediction);
    const GwrReferenceFit in = GwrReferenceAt(records, settings, r.x, r.y, -1, static_cast<int64_t>(i), x0);
    if (!in.ok) return sums;
    sums.rss += omega * (r.value - in.prediction) * (r.value - in.prediction);
    sums.tss += omega * (r.value - mean) * (r.value - mean);
    sums.traceS += in.leverage;
    // This is the record's diagonal term of 2S - SS', with q times omega standing for the squared
    // row of S, capped at 1. Leverage 0.3, q 0.2 and omega 1 add 0.4.
    sums.enp += std::min<LD>(1, 2 * in.leverage - in.q * omega);
  }
  sums.cv = cv / n;
  const LD dof = n - sums.enp;
  sums.sigma2 = sums.rss / dof;
  sums.r2 = 1 - sums.rss / sums.tss;
  sums.r2Adjusted = 1 - (n - 1) * sums.rss / (dof * sums.tss);
  // Uses rss / n rather than sigma2, and tr S rather than enp; the last term is positive only
  // while n exceeds tr S + 2.
  sums.aicc = n * std::log(sums.rss / n) + n * std::log(2 * std::numbers::pi_v<LD>) +
              n * (n + sums.traceS) / (n - 2 - sums.traceS);
  sums.ok = true;
  return sums;
}

}  // namespace qe_test
