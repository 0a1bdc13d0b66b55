// Named summary statistics of a range of values: the routine behind the
// exported CalculateStatistics and CalculateQuantiles and behind the models'
// GetMinMax and FillSamples.
//
// The request map is both question and answer: the caller inserts the names
// it wants (values ignored, except a finite "mean", which is then used as
// the centre of the moments and saves the extremes pass) and reads the
// results under the same names. "all" asks for every statistic but
// "stddev" (and, in the value-source form, but the quartiles).
//
// Extremes and the mean take one pass, the moments a second. Variance and
// stddev use the divisor n - 1; skewness is (S3/n) / (S2/n)^1.5 and kurtosis
// n S4 / S2^2, both from the population moments about the centre, with no 3
// subtracted; all four are NaN for n <= 1.
//
// Results: 0 success; 1 for an empty or invalid range, for a quartile
// requested from a value source (after every other statistic is filled), or
// for a value that is not finite met by the quartile search; 2 when memory
// runs out in the quartile search; 25 when the cancel flag is seen raised
// (statistics written before the stop keep their values). The cancel flag
// is read, never written; null means not cancellable. No shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qeengine/descriptive_statistics.h"
#include "runtime/value_source.h"

namespace qe_ns {

using StatisticsMap = std::map<std::string, double>;

// The names of the statistics.
namespace statistic_names {
inline constexpr const char* kAll = "all";
inline constexpr const char* kMin = "min";
inline constexpr const char* kMax = "max";
inline constexpr const char* kMean = "mean";
inline constexpr const char* kVariance = "variance";
inline constexpr const char* kStddev = "stddev";
inline constexpr const char* kSkewness = "skewness";
inline constexpr const char* kKurtosis = "kurtosis";
inline constexpr const char* kQuantile25 = "quantile25";
inline constexpr const char* kMedian = "median";
inline constexpr const char* kQuantile75 = "quantile75";
}  // namespace statistic_names

// The values at positions [first, last) of a source (0 <= first <= last <=
// its count); no quartiles.
int SampleSummaryStatistics(StatisticsMap& request, const volatile int32_t* cancel, const ValueSource& source,
                            int64_t first, int64_t last);

// The values at indices [first, last) of a host array (last <= its count);
// quartiles included.
int SampleSummaryStatistics(StatisticsMap& request, const volatile int32_t* cancel, const DataVectArr& array,
                            uint32_t first, uint32_t last);

// SampleSummaryStatistics over a source without cancellation.
int SampleStatisticsNoStatus(StatisticsMap& request, const ValueSource& source, int64_t first, int64_t last);

}  // namespace qe_ns
