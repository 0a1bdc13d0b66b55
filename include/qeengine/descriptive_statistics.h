// Summary statistics of a host-declared value array.
//
// DataVectArr is the host's value array: the library reads its values
// through the two virtual operations below and fills three groups of result
// fields, each behind a flag. A flag is set once the fields after it (up to
// the next flag) hold computed values; the library never clears a flag. The
// functions only read the values and write the result fields; calls on
// different arrays may run at once.
#pragma once

#include <cstdint>
#include <limits>

#include "qeengine/export.h"

class QE_EXPORT DataVectArr {
 public:
  virtual ~DataVectArr();

  // The number of values.
  virtual uint32_t GetCount() const = 0;
  // The value at index < GetCount().
  virtual double GetValue(uint32_t index) const = 0;

  // One pass over all values: min, max and the mean (clamped into
  // [min, max]); sets minMaxFlag. With no values: min = +infinity,
  // max = -infinity, mean = -infinity. A NaN value is passed over by the
  // comparisons but makes the sum NaN, and the mean becomes the minimum.
  void CalculateMinMaxMean();

  bool minMaxFlag = false;
  double min = std::numeric_limits<double>::quiet_NaN();
  double max = std::numeric_limits<double>::quiet_NaN();
  double mean = std::numeric_limits<double>::quiet_NaN();
  bool quartilesFlag = false;
  double quantile25 = std::numeric_limits<double>::quiet_NaN();
  double median = std::numeric_limits<double>::quiet_NaN();
  double quantile75 = std::numeric_limits<double>::quiet_NaN();
  bool statisticsFlag = false;
  double variance = std::numeric_limits<double>::quiet_NaN();
  double stddev = std::numeric_limits<double>::quiet_NaN();
  double skewness = std::numeric_limits<double>::quiet_NaN();
  double kurtosis = std::numeric_limits<double>::quiet_NaN();

 protected:
  DataVectArr() = default;
  DataVectArr(const DataVectArr&) = default;
  DataVectArr& operator=(const DataVectArr&) = default;
};

// Sample variance (divisor n - 1), standard deviation, skewness
// (S3/n) / (S2/n)^1.5 and kurtosis n S4 / S2^2 (no 3 subtracted) about the
// array's mean; runs CalculateMinMaxMean first when minMaxFlag is not set.
// Returns 0 and sets statisticsFlag, or 1 for no values (or a null array),
// leaving the statistics fields unchanged (the min/max group is still filled
// when its flag was not set). With one value the four are NaN.
QE_EXPORT int CalculateStatistics(DataVectArr* a);

// The exact quartiles (midpoint rule with linear interpolation) without
// sorting or copying the values. Returns 0 and sets quartilesFlag; 1 for no
// values, a null array or a value that is not finite; 2 when memory runs
// out. The quartile fields are written only on success.
QE_EXPORT int CalculateQuantiles(DataVectArr* a);
