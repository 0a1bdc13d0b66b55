/*
 * Fills a map of requested statistic names from a range of values in up to three stages: a pass
 * for the extremes and mean, a pass for the central moments, and a quantile search. The mean from
 * the first pass is the centre of the second, which fixes their order. The SampleSummaryStatistics
 * overloads check the range, wrap their data in an accessor and share one template.
 * CalculateStatistics and CalculateQuantiles build such a map for an array and copy the results
 * into its fields on success only.
 */
#include "runtime/cancel_flag.h"
#include "runtime/descriptive_statistics.h"

#include <cmath>
#include <limits>

#include "runtime/quantile_search.h"
#include "runtime/result_codes.h"
#include "runtime/value_accessors.h"

namespace qe_ns {
namespace {

namespace names = statistic_names;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool Has(const StatisticsMap& request, const char* name) { return request.find(name) != request.end(); }

// Results go only under names already in the map, so a statistic nobody asked for is not added.
void SetIfPresent(StatisticsMap& request, const char* name, double value) {
  const auto it = request.find(name);
  if (it != request.end()) it->second = value;
}

// The mean kept inside [min, max] against rounding (and a NaN sum).
double ClampMean(double mean, double min, double max) {
  // A NaN mean fails the first comparison and becomes min. Rounding is cut off the same way: a
  // mean of 5.0000001 for values that are all 5 comes back as 5.
  const double t = mean > min ? mean : min;
  return t > max ? max : t;
}

// The callers have checked the bounds against their data; only an empty or reversed range is
// refused here. Each stage writes its results before the next starts, so a later failure leaves
// the earlier ones in the map.
template <class Values>
int NamedStatistics(StatisticsMap& request, const volatile int32_t* cancel, Values values, int64_t first,
                    int64_t last, bool with_quartiles) {
  const int64_t n = last - first;
  if (n <= 0) return kUnusableInput;

  if (Has(request, names::kAll)) {
    // This replaces a mean supplied by the caller with NaN, so under "all" the centre is computed
    // afresh. A stddev entry the caller added is still filled.
    for (const char* name : {names::kMin, names::kMax, names::kMean, names::kVariance, names::kSkewness,
                             names::kKurtosis}) {
      request[name] = kNaN;
    }
    if (with_quartiles) {
      for (const char* name : {names::kQuantile25, names::kMedian, names::kQuantile75}) request[name] = kNaN;
    }
  }

  const bool need_extremes = Has(request, names::kMin) || Has(request, names::kMax);
  const bool need_moments = Has(request, names::kVariance) || Has(request, names::kStddev) ||
                            Has(request, names::kSkewness) || Has(request, names::kKurtosis);
  const auto mean_entry = request.find(names::kMean);
  const bool has_mean = mean_entry != request.end();
  double centre = has_mean ? mean_entry->second : kNaN;
  // A request for the mean alone computes it as well.
  const bool mean_alone = has_mean && !need_extremes && !need_moments;

  // A request of variance with a finite mean of 3 skips this pass. Adding min or max runs it, and
  // the computed mean then replaces the supplied one.
  if (need_extremes || (need_moments && !std::isfinite(centre)) || mean_alone) {
    // The first value seeds the extremes and is read before the flag is
    // first polled.
    double v = values(first);
    double min = v;
    double max = v;
    double sum = v;
    for (int64_t i = first + 1; i < last; ++i) {
      if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
      v = values(i);
      sum += v;
      if (min > v) {
        min = v;
      } else if (v > max) {
        max = v;
      }
    }
    const double mean = ClampMean(sum / static_cast<double>(n), min, max);
    SetIfPresent(request, names::kMean, mean);
    SetIfPresent(request, names::kMin, min);
    SetIfPresent(request, names::kMax, max);
    centre = mean;
  }

  if (need_moments) {
    double s2 = 0.0;
    double s3 = 0.0;
    double s4 = 0.0;
    for (int64_t i = first; i < last; ++i) {
      if (qe_ns::IsFlagRaised(cancel)) return kCancelled;
      const double d = values(i) - centre;
      const double d2 = d * d;
      s2 += d2;
      s3 += d2 * d;
      s4 += d2 * d2;
    }
    // For 1, 2, 3 and 6 the centre is 3 and the deviations are -2, -1, 0 and 3, so s2 = 14, s3 =
    // 18 and s4 = 98. Variance is 14 / 3 = 4.67, skewness sqrt(4 / 2744) * 18 = 0.69 and kurtosis
    // 4 * 98 / 196 = 2.
    const double count = static_cast<double>(n);
    const bool defined = n > 1;
    // The formulas as the statistics are defined: sample variance, and
    // skewness and kurtosis from population moments.
    SetIfPresent(request, names::kVariance, defined ? s2 / (count - 1.0) : kNaN);
    SetIfPresent(request, names::kStddev, defined ? std::sqrt(s2 / (count - 1.0)) : kNaN);
    // When every value equals the centre, s2 is 0 and both results are NaN: infinity times 0 here,
    // 0 / 0 below.
    SetIfPresent(request, names::kSkewness, defined ? std::sqrt(count / (s2 * s2 * s2)) * s3 : kNaN);
    SetIfPresent(request, names::kKurtosis, defined ? count * s4 / (s2 * s2) : kNaN);
  }

  const bool wanted[3] = {Has(request, names::kQuantile25), Has(request, names::kMedian),
                          Has(request, names::kQuantile75)};
  if (!wanted[0] && !wanted[1] && !wanted[2]) return kSuccess;
  if (!with_quartiles) return kUnusableInput;

  QuantileSearch<Values> search(values, first, last);
  if (const int code = search.Init(cancel); code != kSuccess) return code;
  if (!search.Ready()) return kUnusableInput;
  double quartiles[3];
  if (const int code = search.Quartiles(wanted, quartiles, cancel); code != kSuccess) return code;
  // Indexing would insert a missing name, hence the test before each store.
  if (wanted[0]) request[names::kQuantile25] = quartiles[0];
  if (wanted[1]) request[names::kMedian] = quartiles[1];
  if (wanted[2]) request[names::kQuantile75] = quartiles[2];
  return kSuccess;
}

}  // namespace

int SampleSummaryStatistics(StatisticsMap& request, const volatile int32_t* cancel, const ValueSource& source,
                            int64_t first, int64_t last) {
  if (first < 0 || last > source.GetnRecords()) return kUnusableInput;
  return NamedStatistics(request, cancel, SourceValues{&source}, first, last, false);
}

int SampleSummaryStatistics(StatisticsMap& request, const volatile int32_t* cancel, const DataVectArr& array,
                            uint32_t first, uint32_t last) {
  if (last > array.GetCount()) return kUnusableInput;
  // The unsigned bounds widen to int64_t here, so a first above last gives a negative length
  // instead of wrapping.
  return NamedStatistics(request, cancel, DataVectArrValues{&array}, first, last, true);
}

int SampleStatisticsNoStatus(StatisticsMap& request, const ValueSource& source, int64_t first, int64_t last) {
  const int32_t never = 0;
  return SampleSummaryStatistics(request, &never, source, first, last);
}

}  // namespace qe_ns

DataVectArr::~DataVectArr() = default;

void DataVectArr::CalculateMinMaxMean() {
  const uint32_t count = GetCount();
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    const double v = GetValue(i);
    if (lowest > v) lowest = v;
    if (v > highest) highest = v;
    sum += v;
  }
  minMaxFlag = true;
  min = lowest;
  max = highest;
  mean = qe_ns::ClampMean(sum / static_cast<double>(count), lowest, highest);
}

int CalculateStatistics(DataVectArr* a) {
  namespace names = qe_ns::statistic_names;
  if (a == nullptr) return qe_ns::kUnusableInput;
  // The stored mean becomes the centre of the moments; when it is finite, NamedStatistics goes
  // straight to the second pass.
  if (!a->minMaxFlag) a->CalculateMinMaxMean();
  qe_ns::StatisticsMap request{{names::kMean, a->mean},
                               {names::kVariance, qe_ns::kNaN},
                               {names::kStddev, qe_ns::kNaN},
                               {names::kSkewness, qe_ns::kNaN},
                               {names::kKurtosis, qe_ns::kNaN}};
  const int32_t never = 0;
  const int code = qe_ns::SampleSummaryStatistics(request, &never, *a, 0, a->GetCount());
  // On failure the moment fields and statisticsFlag keep their former values.
  if (code != qe_ns::kSuccess) return code;
  a->variance = request[names::kVariance];
  a->stddev = request[names::kStddev];
  a->skewness = request[names::kSkewness];
  a->kurtosis = request[names::kKurtosis];
  a->statisticsFlag = true;
  return code;
}

int CalculateQuantiles(DataVectArr* a) {
  namespace names = qe_ns::statistic_names;
  if (a == nullptr) return qe_ns::kUnusableInput;
  // With only quartile names in the map, both passes over the values are skipped.
  qe_ns::StatisticsMap request{
      {names::kQuantile25, qe_ns::kNaN}, {names::kMedian, qe_ns::kNaN}, {names::kQuantile75, qe_ns::kNaN}};
  const int32_t never = 0;
  const int code = qe_ns::SampleSummaryStatistics(request, &never, *a, 0, a->GetCount());
  if (code != qe_ns::kSuccess) return code;
  a->quartilesFlag = true;
  a->quantile25 = request[names::kQuantile25];
  a->median = request[names::kMedian];
  a->quantile75 = request[names::kQuantile75];
  return code;
}
