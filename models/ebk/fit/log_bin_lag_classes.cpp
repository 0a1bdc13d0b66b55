// Readings and rescaling of a stored bin table: the 95 % lag, the twelve
// plain and combined lag classes, and the scale of the semivariance sums.
#include <cmath>
#include <limits>

#include "models/ebk/fit/log_bin_table.h"
#include "runtime/load_constants.h"

namespace qe_ns {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first bin whose lower lag is not below h, within [0, binCount]: NaN,
// zero and negative lags give 0, lags past the table binCount.
uint32_t FirstBinFrom(double h, const LogBinRange& range) {
  if (h == 0.0) return 0;
  const double k = std::ceil(std::log(h) * range.inverseLogBase) - range.lowIndex;
  // The negated test also catches NaN, as from a negative h, whose conversion to an integer would
  // be undefined. The upper bound below is tested as a double too, before an infinite k could
  // reach the cast.
  if (!(k > 0.0)) return 0;
  if (k >= static_cast<double>(range.binCount)) return range.binCount;
  return static_cast<uint32_t>(k);
}

void SetMidpoints(LagClass (&classes)[kLagClassCount], double maxLag) {
  for (int j = 0; j < kLagClassCount; ++j) classes[j] = {0.0, 0.0, (j + 0.5) / kLagClassCount * maxLag};
}

}  // namespace

double LogBinTable::UpperLag95() const {
  if (bins == nullptr) return kNaN;
  const LogBinRange& range = LogBinRange::Instance();
  double total = 0.0;
  for (uint32_t k = 0; k < range.binCount; ++k) total += bins[k].weight;
  if (!(total > 3.0)) return kNaN;
  double rest = 0.05 * total;
  // Walks down from the longest lags: with total 100 the rest starts at 5, and top weights 2 and 4
  // take it to 3 and then -1, so the second bin from the top gives the answer.
  for (uint32_t k = range.binCount; k-- > 0;) {
    rest -= bins[k].weight;
    if (rest <= 0.0) return std::exp((static_cast<double>(k) + 1.0 + range.lowIndex) * range.logBase);
  }
  return kNaN;
}

void LogBinTable::ToLagClasses(LagClass (&classes)[kLagClassCount], double maxLag) const {
  SetMidpoints(classes, maxLag);
  if (bins == nullptr) return;
  const LogBinRange& range = LogBinRange::Instance();
  for (uint32_t k = 0; k < range.binCount; ++k) {
    if (bins[k].weight == 0.0) continue;
    const double lag = std::exp((static_cast<double>(k) + range.lowIndex) * range.logBase);
    // Lower lags grow with k, so the first filled bin at or beyond maxLag ends the scan; a NaN
    // maxLag ends it at the first filled bin.
    if (!(lag < maxLag)) return;
    const double j = std::floor(lag / maxLag * kLagClassCount);
    if (!(j < kLagClassCount)) return;
    LagClass& c = classes[static_cast<int>(j)];
    c.sum += bins[k].sum;
    c.weight += bins[k].weight;
  }
}

void LogBinTable::ToCombinedLagClasses(LagClass (&classes)[kLagClassCount], double maxLag) const {
  SetMidpoints(classes, maxLag);
  if (bins == nullptr) return;
  const LogBinRange& range = LogBinRange::Instance();
  uint32_t previous1 = 0, previous2 = 0;
  for (int j = 0; j < kLagClassCount; ++j) {
    const double h = (j + 1.0) / kLagClassCount * maxLag;
    const uint32_t i1 = FirstBinFrom(h, range), i2 = FirstBinFrom(2.0 * h, range);
    double s1 = 0.0, c1 = 0.0, s2 = 0.0, c2 = 0.0;
    for (uint32_t k = previous1; k < i1; ++k) {
      s1 += bins[k].sum;
      c1 += bins[k].weight;
    }
    // For maxLag 12, class 0 takes doubled lags from 1 to 2, class 1 from 2 to 4, class 2 from 4
    // to 6; starting at previous2 keeps a bin from entering two classes.
    for (uint32_t k = i1 > previous2 ? i1 : previous2; k < i2; ++k) {
      s2 += bins[k].sum;
      c2 += bins[k].weight;
    }
    if (i1 > previous1) previous1 = i1;
    if (i2 > previous2) previous2 = i2;
    const double c = c1 < c2 ? c1 : c2;
    // Zero when either range has no weight, which also keeps the two divisions below defined.
    if (c == 0.0) continue;
    double v = (4.0 / 3.0) * s1 / c1 - (1.0 / 3.0) * s2 / c2;
    if (v < 0.0) v = 0.0;
    // Stored as a product so that sum / weight gives v back; means of 3 at h and 6 at 2h give v =
    // 4 - 2 = 2.
    classes[j].sum = v * c;
    classes[j].weight = c;
  }
}

void LogBinTable::Scale(double factor) {
  if (bins == nullptr) return;
  const uint32_t n = LogBinRange::Instance().binCount;
  for (uint32_t k = 0; k < n; ++k) bins[k].sum *= factor;
}

}  // namespace qe_ns
