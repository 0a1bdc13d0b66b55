// GPI2Fit: the numerical core of the global polynomial model, a weighted
// least-squares fit of one polynomial in the location coordinates to all
// data values.
//
// Locations are centred on their weighted mean and scaled by the inverse of
// the weighted root-mean-square distance from it; values are centred on
// their (unweighted, clamped) mean. The normal equations are accumulated
// once and solved through the eigen-decomposition of their unit-diagonal
// scaled form (GPI2Status::Solve). The same accumulator is downdated to leave
// one record out (InPointFuncInternal) or to drop outliers (InitGPI2Robust),
// so neither needs another pass over the data.
//
// The template is shared by the planar model and by the one-dimensional
// regression lines of the cross-validation table; they differ in the basis
// (Basis: FillRow, AccumulateRow, Evaluate, VarianceFactor, SquaredDistance,
// kDimensions), the record table (Table: GetnRecords, GetCoordinates(i, xy,
// 0), GetField<2>(i, &w) for the weight) and the value source (Values:
// RecordValue(i)). Table and value source are borrowed and must outlive the
// fit's use.
//
// Threads: InitGPI2 and InitGPI2Robust run on the caller's thread and write
// the fit state and the fit's own status; they must not overlap with
// predictions. InPointFuncInternal only reads the fit state and writes the
// status it is given, so any number of threads may call it at once, each
// with its own status. Storage exceptions pass through to the caller.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/fit_pass_share.h"
#include "framework/polynomial_fit_held_back.h"
#include "framework/polynomial_fit_state.h"
#include "framework/polynomial_fit_status.h"
#include "qeengine/data_table.h"
#include "qeengine/data_table_status.h"
#include "qeengine/data_modificator.h"
#include "qeengine/normal_distribution.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"
#include "storage/data_modificator_data_storage.h"

namespace qe_ns {

#if defined(__SSE2__)
// A straight line's residuals, two records to a register, each lane with
// the scalar residual's operations in their order: u = (x - centre) *
// scale, then e = (base + slope * (1 * u)) - (v - mean).
struct LineResidualLanes {
  LineResidualLanes(double centre, double scale, double base, double slope, double mean)
      : centres(_mm_set1_pd(centre)),
        scales(_mm_set1_pd(scale)),
        ones(_mm_set1_pd(1.0)),
        bases(_mm_set1_pd(base)),
        slopes(_mm_set1_pd(slope)),
        means(_mm_set1_pd(mean)) {}
  __m128d Location(__m128d x) const { return _mm_mul_pd(_mm_sub_pd(x, centres), scales); }
  __m128d Residual(__m128d u, __m128d v) const {
    return _mm_sub_pd(_mm_add_pd(bases, _mm_mul_pd(slopes, _mm_mul_pd(ones, u))), _mm_sub_pd(v, means));
  }
  __m128d centres, scales, ones, bases, slopes, means;
};
#endif

// The spread test of the locations: D^2 times this factor (a hair above
// 2^-84, stored with these bits) not below the weighted mean square distance.
inline constexpr uint64_t kPolynomialSpreadFactorBits = 0x3AB000000006ED12ULL;
inline const double kPolynomialSpreadFactor = std::bit_cast<double>(kPolynomialSpreadFactorBits);
// The default limit of the eigenvalue test of the solve.
inline constexpr double kDefaultConditionRatio = 1e-20;

// The record reads of the fitting passes, which visit the records in order:
// through a record cursor that keeps its storage frame when the table offers
// cursor reads (the record tables), else through the table's plain reads.
// One reader per pass and thread; a storage failure reads as false.
template <class Table>
class PolynomialFitRecordReader {
 public:
  explicit PolynomialFitRecordReader(Table& table) : table_(table) {}

  bool Location(int64_t i, double* location) {
    if constexpr (requires(const Table& t, share_ns::DataTableStatus& c) { t.GetCoordinates(i, location, 0u, c); }) {
      try {
        return static_cast<const Table&>(table_).GetCoordinates(i, location, 0u, cursor_);
      } catch (...) {
        ResetFloatingPointUnit();
        cursor_.ReleaseFrame();
        return false;
      }
    } else {
      return table_.GetCoordinates(i, location, 0);
    }
  }
  // Value 0 of field 17 of record i; NaN when it cannot be read.
  double SecondValue(int64_t i) {
    double v = std::numeric_limits<double>::quiet_NaN();
    try {
      if (!static_cast<const Table&>(table_).GetField(i, share_ns::FieldStorageBase::kSecondValue, &v, 0, cursor_)) {
        return std::numeric_limits<double>::quiet_NaN();
      }
    } catch (...) {
      ResetFloatingPointUnit();
      cursor_.ReleaseFrame();
      return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
  }
  bool Weight(int64_t i, double& w) {
    if constexpr (requires(const Table& t, share_ns::DataTableStatus& c) { t.template GetFieldCached<2>(i, &w, c); }) {
      try {
        return table_.template GetFieldCached<2>(i, &w, cursor_);
      } catch (...) {
        ResetFloatingPointUnit();
        cursor_.ReleaseFrame();
        return false;
      }
    } else {
      return table_.template GetField<2>(i, &w);
    }
  }

 private:
  Table& table_;
  share_ns::DataTableStatus cursor_;
};

// The sums of a fit's first pass over records held in arrays: the weights,
// the weighted locations and the values, each in record order, and the
// value range. A record table can take them ahead, while its records come
// in, and offer them to the fit (LeadingSums()), which then starts with
// its second pass.
struct PolynomialFitLeadingSums {
  // The records summed, and whether with their weights (else weight 1).
  int64_t count = 0;
  bool weighted = false;
  double total = 0.0;
  double located = 0.0;
  double sum = 0.0;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();

  // Adds records first .. end - 1 in their order (ws null: weight 1); the
  // count is the caller's.
  void Add(const double* xs, const double* vs, const double* ws, int64_t first, int64_t end) {
    double t = total;
    double l = located;
    double s = sum;
    double low = lowest;
    double high = highest;
    for (int64_t i = first; i < end; ++i) {
      const double w = ws != nullptr ? ws[i] : 1.0;
      t += w;
      l += w * xs[i];
      const double v = vs[i];
      s += v;
      if (v < low) low = v;
      if (v > high) high = v;
    }
    total = t;
    located = l;
    sum = s;
    lowest = low;
    highest = high;
  }
};

template <class Basis, class Table, class Values>
class GPI2Fit {
 public:
  static constexpr int kDimensions = Basis::kDimensions;
  using Status = GPI2Status;

  GPI2Fit() {
    for (double& c : centre_) c = std::numeric_limits<double>::quiet_NaN();
  }
  GPI2Fit(const GPI2Fit&) = delete;
  GPI2Fit& operator=(const GPI2Fit&) = delete;
  virtual ~GPI2Fit() = default;

  // Borrowed table and value source; weights from field 2 when useWeights.
  void SetData(Table* table, const Values* values, bool useWeights) {
    table_ = table;
    values_ = values;
    use_weights_ = useWeights;
    own_field_values_ = false;
    if constexpr (kLineTable) {
      const auto* view = dynamic_cast<const DataModificatorDataStorage<Table>*>(values);
      own_field_values_ = view != nullptr && view->table() == table;
    }
  }
  // The power p of the status rows and the number n of basis terms.
  void SetPowerAndTerms(int32_t power, int32_t terms) {
    power_ = power;
    terms_ = terms;
  }
  void SetConditionRatio(double ratio) { condition_ratio_ = ratio; }
  // Helpers for the passes over records in arrays (borrowed; none: the
  // passes run on the fit's thread alone).
  void SetPassShare(FitPassShare* share) { share_ = share; }

  // Makes this fit a duplicate of other: the same borrowed table and value
  // source, settings and fitted numbers, and a fit state with buffers of its
  // own. The own status is kept (it is prepared again on use). False when
  // memory is short; the fit is then unfitted.
  bool CopyFrom(const GPI2Fit& other) {
    if (this == &other) return true;
    table_ = other.table_;
    values_ = other.values_;
    own_field_values_ = other.own_field_values_;
    use_weights_ = other.use_weights_;
    power_ = other.power_;
    terms_ = other.terms_;
    mean_ = other.mean_;
    scale_ = other.scale_;
    for (int d = 0; d < kDimensions; ++d) centre_[d] = other.centre_[d];
    condition_ratio_ = other.condition_ratio_;
    try {
      dropped_ = other.dropped_;
    } catch (...) {
      ResetFloatingPointUnit();
      fitted_ = false;
      return false;
    }
    standard_error_ = other.standard_error_;
    residual_variance_ = other.residual_variance_;
    if (!fit_.CopyFrom(other.fit_)) {
      fitted_ = false;
      return false;
    }
    fitted_ = other.fitted_;
    return true;
  }

  // The fit. 0; 2 (memory or a record that cannot be read), 3 (no
  // convergence), 7 (weight total <= 0.1), 10 (no data, no spread of the
  // locations, a degenerate or non-finite system), 23 (no terms or a
  // negative power), 25 (cancelled), 39 (fewer records than terms), 46
  // (large condition number). A failed fit leaves what its steps
  // wrote; treat the model as unfitted.
  int InitGPI2(const volatile int32_t& cancel) {
    fitted_ = false;
    dropped_.clear();
    const int code = Fit(cancel);
    fitted_ = code == kSuccess;
    return code;
  }

  // The fit, then repeated exclusion of the records whose squared residual
  // exceeds z^2 times the residual mean square (z = Laplace_1(0.975)), each
  // taken out of the accumulator by a downdate. Stops with 0 when no record
  // exceeds the threshold, or, keeping the fit of the iteration before, when
  // more than a tenth of the records would be gone; 10 when no more records
  // than terms are left. Centre, scale and value mean stay those of the
  // plain fit. Codes of InitGPI2 otherwise; 2 when the work arrays cannot be
  // allocated.
  int InitGPI2Robust(const volatile int32_t& cancel) {
    fitted_ = false;
    dropped_.clear();
    int code = Fit(cancel);
    if (code == kSuccess) code = ExcludeOutliers(cancel);
    fitted_ = code == kSuccess;
    return code;
  }

  // The centred value and the variance factor at a location, from the fit
  // or, when excludedRecord >= 0, from the fit without that record (a copy
  // of the accumulator, one downdate and one solve in the status; for a
  // record the robust fit dropped, the fit itself). Outputs
  // are NaN unless the code is 0: 2 (memory, a record that cannot be read),
  // 10 (no successful fit), 39 (no more records than terms, or a record
  // outside the table), or a code of the solve.
  int InPointFuncInternal(Status& status, bool wantValue, double& value, bool wantVariance, double& varianceFactor,
                          const double* location, int64_t excludedRecord) const {
    value = std::numeric_limits<double>::quiet_NaN();
    varianceFactor = std::numeric_limits<double>::quiet_NaN();
    if (!status.Prepare(power_, terms_)) return kNotEnoughMemory;
    if (!fitted_) return kSourceDatasetsProblem;
    const PolynomialFitState* source = &fit_;
    if (excludedRecord >= 0) {
      const int64_t count = table_->GetnRecords();
      if (count <= terms_) return kNotEnoughData;
      if (excludedRecord >= count) return kNotEnoughData;
      // A record the robust fit dropped is already out of the fit: taking
      // it out once more would subtract it twice.
      if (IsDroppedOutlier(excludedRecord)) {
        if (wantValue) value = Basis::Evaluate(status, fit_, location, centre_, scale_);
        if (wantVariance) varianceFactor = Basis::VarianceFactor(status, fit_, location, centre_, scale_);
        return kSuccess;
      }
      double own[kDimensions];
      double w = 1.0;
      if (!ReadLocationAndWeight(excludedRecord, own, w)) return kNotEnoughMemory;
      status.work.Assign(fit_);
      Basis::AccumulateRow(status, status.work, own, centre_, -w, values_->RecordValue(excludedRecord) - mean_,
                           scale_);
      const int code = status.Solve(status.work, condition_ratio_);
      if (code != kSuccess) return code;
      source = &status.work;
    }
    if (wantValue) value = Basis::Evaluate(status, *source, location, centre_, scale_);
    if (wantVariance) varianceFactor = Basis::VarianceFactor(status, *source, location, centre_, scale_);
    return kSuccess;
  }

  // Results of the last fit (meaningful when IsFitted()).
  bool IsFitted() const { return fitted_; }
  double GetValueMean() const { return mean_; }
  double GetRadiusMult() const { return scale_; }
  const double* QueryCenter() const { return centre_; }
  const PolynomialFitState& GetFitState() const { return fit_; }
  const double* QueryCoefficients() const { return fit_.c; }
  int32_t GetPower() const { return power_; }
  int32_t GetTermCount() const { return terms_; }
  bool GetStandardErrorFlag() const { return standard_error_; }
  double GetResidualVariance() const { return residual_variance_; }
  // Written by the residual-variance step of the model; a successful fit
  // clears both (false, NaN).
  void SetStandardErrorFlag(bool flag) { standard_error_ = flag; }
  void SetResidualVariance(double variance) { residual_variance_ = variance; }
  // The status the fit works with, for callers on the fitting thread that
  // pass no status of their own.
  Status& OwnStatus() { return status_; }

  // Location of record i and its weight (1 without weights); false when the
  // table cannot give them.
  bool ReadLocationAndWeight(int64_t i, double* location, double& w) const {
    if (!table_->GetCoordinates(i, location, 0)) return false;
    w = 1.0;
    if (use_weights_ && !table_->template GetField<2>(i, &w)) return false;
    return true;
  }

 private:
  // The scale from the weighted spread about the centre; false when the
  // spread is too small against the farthest record (the records on one
  // spot).
  bool ScaleFromSpread(double spread, double largest, double total) {
    const double variance = spread / total;
    const double sigma = std::sqrt(variance);
    if (largest * kPolynomialSpreadFactor >= variance && sigma * std::numeric_limits<double>::max() <= 0.1) {
      return false;
    }
    scale_ = 1.0 / sigma;
    return true;
  }

  // Solves the accumulated sums; the fit has no standard error yet.
  int SolveAccumulated() {
    if (fit_.w <= 0.1) return kWeightParameterTooSmall;
    const int code = status_.Solve(fit_, condition_ratio_);
    if (code != kSuccess) return code;
    standard_error_ = false;
    residual_variance_ = std::numeric_limits<double>::quiet_NaN();
    return kSuccess;
  }

  // The value mean, clamped to the value range.
  void SetClampedMean(double sum, int64_t count, double lowest, double highest) {
    double mean = sum / static_cast<double>(count);
    if (mean < lowest) mean = lowest;
    if (mean > highest) mean = highest;
    mean_ = mean;
  }

 protected:
  int Fit(const volatile int32_t& cancel) {
    if (table_ == nullptr || values_ == nullptr) return kSourceDatasetsProblem;
    if (terms_ < 1 || power_ < 0) return kIncorrectParameters;
    const int64_t count = table_->GetnRecords();
    if (count < terms_) return kNotEnoughData;
    if constexpr (kArrayPasses) return FitInArrays(cancel, count);
    double location[kDimensions];
    double w = 1.0;
    double v = 0.0;

    for (double& c : centre_) c = 0.0;
    if (terms_ < 2) {
      scale_ = 1.0;
    } else {
      double total = 0.0;
      double sums[kDimensions] = {};
      PolynomialFitRecordReader<Table> reader(*table_);
      for (int64_t i = 0; i < count; ++i) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        if (!ReadLocationAndWeight(reader, i, location, w)) return kNotEnoughMemory;
        total += w;
        for (int d = 0; d < kDimensions; ++d) sums[d] += w * location[d];
      }
      if (total <= 0.1) return kWeightParameterTooSmall;
      for (int d = 0; d < kDimensions; ++d) centre_[d] = sums[d] / total;

      double spread = 0.0;
      double largest = 0.0;
      for (int64_t i = 0; i < count; ++i) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        if (!ReadLocationAndWeight(reader, i, location, w)) return kNotEnoughMemory;
        const double d2 = Basis::SquaredDistance(location, centre_);
        spread += w * d2;
        if (d2 > largest) largest = d2;
      }
      if (!ScaleFromSpread(spread, largest, total)) return kSourceDatasetsProblem;
    }

    // The value mean: plain, unweighted, clamped to the value range so that
    // a constant field gives that constant whatever the sum's rounding.
    double sum = 0.0;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -std::numeric_limits<double>::infinity();
    PolynomialFitRecordReader<Table> value_reader(*table_);
    for (int64_t i = 0; i < count; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      v = PassValue(value_reader, i);
      sum += v;
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
    SetClampedMean(sum, count, lowest, highest);

    if (!status_.Prepare(power_, terms_) || !fit_.Prepare(terms_)) return kNotEnoughMemory;
    fit_.Clear();
    PolynomialFitRecordReader<Table> reader(*table_);
    for (int64_t i = 0; i < count; ++i) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      if (!ReadLocationAndWeight(reader, i, location, w)) return kNotEnoughMemory;
      v = PassValue(reader, i);
      Basis::AccumulateRow(status_, fit_, location, centre_, w, v - mean_, scale_);
    }
    return SolveAccumulated();
  }

  int ExcludeOutliers(const volatile int32_t& cancel) {
    if constexpr (kArrayPasses) return ExcludeOutliersInArrays(cancel);
    const double z = Laplace_1(0.975);
    const double z2 = z * z;
    // The record count is kept at 64 bits: a 32-bit count would quietly skip
    // records of very large tables.
    const int64_t count = table_->GetnRecords();
    std::vector<bool>& excluded = dropped_;
    std::vector<double> squared;
    try {
      excluded.assign(static_cast<size_t>(count), false);
      squared.assign(static_cast<size_t>(count), 0.0);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
    // The passes repeat until no outlier is left, often a dozen times: the
    // records are read from the table once into memory when they fit the
    // limit, else read again in every pass (the same values either way).
    std::vector<CachedRecord> cache;
    if (!kRecordsInArrays && terms_ < count && count <= kCachedRecordsLimit) {
      try {
        cache.resize(static_cast<size_t>(count));
      } catch (const std::bad_alloc&) {
        cache = std::vector<CachedRecord>();
      }
    }
    if (!cache.empty()) {
      PolynomialFitRecordReader<Table> reader(*table_);
      for (int64_t i = 0; i < count; ++i) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        CachedRecord& c = cache[static_cast<size_t>(i)];
        if (!ReadLocationAndWeight(reader, i, c.location, c.w)) return kNotEnoughMemory;
        c.v = PassValue(reader, i);
      }
    }
    double location[kDimensions];
    double w = 1.0;
    // Location, weight and value of record i for a pass.
    const auto record = [&](PolynomialFitRecordReader<Table>& reader, int64_t i, const double*& at, double& weight,
                            double& value) {
      if (!cache.empty()) {
        const CachedRecord& c = cache[static_cast<size_t>(i)];
        at = c.location;
        weight = c.w;
        value = c.v;
        return true;
      }
      if (!ReadLocationAndWeight(reader, i, location, w)) return false;
      at = location;
      weight = w;
      value = PassValue(reader, i);
      return true;
    };
    int64_t remaining = count;
    while (terms_ < remaining) {
      PolynomialFitRecordReader<Table> reader(*table_);
      double rss = 0.0;
      for (int64_t i = 0; i < count; ++i) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        const auto at = static_cast<size_t>(i);
        if (excluded[at]) {
          squared[at] = 0.0;
          continue;
        }
        const double* point = nullptr;
        double weight = 1.0;
        double value = 0.0;
        if (!record(reader, i, point, weight, value)) return kNotEnoughMemory;
        const double e = Basis::Evaluate(status_, fit_, point, centre_, scale_) - (value - mean_);
        squared[at] = e * e;
        rss += squared[at];
      }
      const double threshold = rss * z2 / static_cast<double>(remaining - terms_);
      // The outliers are counted and taken out of a copy of the accumulator
      // in one pass, in record order; the copy becomes the fit only when
      // few enough are gone (else the marks are taken back).
      PolynomialFitState& next = status_.work;
      next.Assign(fit_);
      int64_t outliers = 0;
      for (int64_t i = 0; i < count; ++i) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        const auto at = static_cast<size_t>(i);
        if (!(squared[at] > threshold)) continue;
        ++outliers;
        const double* point = nullptr;
        double weight = 1.0;
        double value = 0.0;
        if (!record(reader, i, point, weight, value)) return kNotEnoughMemory;
        Basis::AccumulateRow(status_, next, point, centre_, -weight, value - mean_, scale_);
        excluded[at] = true;
      }
      if (outliers == 0) return kSuccess;
      remaining -= outliers;
      if (static_cast<double>(remaining) < 0.9 * static_cast<double>(count)) {
        for (int64_t i = 0; i < count; ++i) {
          const auto at = static_cast<size_t>(i);
          if (squared[at] > threshold) excluded[at] = false;
        }
        return kSuccess;
      }
      fit_.Assign(next);
      const int solved = status_.Solve(fit_, condition_ratio_);
      if (solved != kSuccess) return solved;
    }
    return kSourceDatasetsProblem;
  }

  // Fit over records held in arrays: the same sums in the same order, the
  // value sums taken with the location sums in one pass.
  int FitInArrays(const volatile int32_t& cancel, int64_t count) {
    constexpr int64_t kBlock = int64_t{1} << 16;
    const double* xs = table_->LocationArray();
    const double* vs = values_->ValueArray();
    const double* ws = use_weights_ ? table_->WeightArray() : nullptr;
    const auto weight = [ws](int64_t i) { return ws != nullptr ? ws[i] : 1.0; };
    const bool centred = terms_ >= 2;
    // The location sums and the value sum are separate chains, each in
    // record order (the location sums unused without centring): taken
    // ahead by the table when it offers them for these very records.
    PolynomialFitLeadingSums sums;
    const PolynomialFitLeadingSums* ahead = nullptr;
    if constexpr (requires(const Table& t) {
                    { t.LeadingSums() } -> std::same_as<const PolynomialFitLeadingSums*>;
                  }) {
      if (static_cast<const void*>(values_) == static_cast<const void*>(table_)) ahead = table_->LeadingSums();
      if (ahead != nullptr && (ahead->count != count || ahead->weighted != use_weights_)) ahead = nullptr;
    }
    if (ahead != nullptr) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      sums = *ahead;
    } else {
      for (int64_t first = 0; first < count; first += kBlock) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        sums.Add(xs, vs, ws, first, first + kBlock < count ? first + kBlock : count);
      }
    }
    const double total = sums.total;
    const double located = sums.located;
    const double sum = sums.sum;
    const double lowest = sums.lowest;
    const double highest = sums.highest;
    centre_[0] = 0.0;
    if (!centred) {
      scale_ = 1.0;
    } else {
      if (total <= 0.1) return kWeightParameterTooSmall;
      centre_[0] = located / total;
      double spread = 0.0;
      double largest = 0.0;
      for (int64_t first = 0; first < count; first += kBlock) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        const int64_t end = first + kBlock < count ? first + kBlock : count;
        for (int64_t i = first; i < end; ++i) {
          const double d2 = Basis::SquaredDistance(&xs[i], centre_);
          spread += weight(i) * d2;
          if (d2 > largest) largest = d2;
        }
      }
      if (!ScaleFromSpread(spread, largest, total)) return kSourceDatasetsProblem;
    }
    SetClampedMean(sum, count, lowest, highest);

    if (!status_.Prepare(power_, terms_) || !fit_.Prepare(terms_)) return kNotEnoughMemory;
    fit_.Clear();
    for (int64_t first = 0; first < count; first += kBlock) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const int64_t end = first + kBlock < count ? first + kBlock : count;
      if (fit_.n == 2) {
        AccumulateLine(first, end, xs, vs, ws);
      } else {
        for (int64_t i = first; i < end; ++i) {
          Basis::AccumulateRow(status_, fit_, &xs[i], centre_, weight(i), vs[i] - mean_, scale_);
        }
      }
    }
    return SolveAccumulated();
  }

  // AccumulateRow of records first .. end - 1 for a straight line, its
  // products and sums in its order, held in locals.
  void AccumulateLine(int64_t first, int64_t end, const double* xs, const double* vs, const double* ws) {
    const auto span = [first, end](const auto& take) {
      for (int64_t i = first; i < end; ++i) take(i);
    };
    AddLineRecords<1>(span, xs, vs, ws, fit_);
  }

  // AccumulateRow taking the records at the given places (in their order)
  // out of fit for a straight line: its products and sums with the weight
  // negated, held in locals.
  void DowndateLine(const std::vector<int64_t>& places, const double* xs, const double* vs, const double* ws,
                    PolynomialFitState& fit) const {
    const auto each = [&places](const auto& take) {
      for (const int64_t i : places) take(i);
    };
    AddLineRecords<-1>(each, xs, vs, ws, fit);
  }

  // The straight line's AccumulateRow over the records `records` hands to
  // its argument, in that order, each weight times kSign: the products and
  // sums in locals.
  template <int kSign, class Records>
  void AddLineRecords(const Records& records, const double* xs, const double* vs, const double* ws,
                      PolynomialFitState& fit) const {
    double w_total = fit.w;
    double a00 = fit.a[0][0];
    double a10 = fit.a[1][0];
    double a11 = fit.a[1][1];
    double b0 = fit.b[0];
    double b1 = fit.b[1];
    const double centre = centre_[0];
    const double scale = scale_;
    const double mean = mean_;
    records([&](int64_t i) {
      const double given = ws != nullptr ? ws[i] : 1.0;
      const double w = kSign < 0 ? -given : given;
      const double v = vs[i] - mean;
      const double u = (xs[i] - centre) * scale;
      const double r0 = 1.0;
      const double r1 = r0 * u;
      w_total += w;
      const double t0 = r0 * w;
      a00 += r0 * t0;
      b0 += t0 * v;
      const double t1 = r1 * w;
      a10 += r0 * t1;
      a11 += r1 * t1;
      b1 += t1 * v;
    });
    fit.w = w_total;
    fit.a[0][0] = a00;
    fit.a[1][0] = a10;
    fit.a[1][1] = a11;
    fit.b[0] = b0;
    fit.b[1] = b1;
  }

  // ExcludeOutliers over records held in arrays, with the same exclusions.
  // The residual sum of squares only decides which records lie above the
  // threshold, a function of it that never decreases; it is taken in lanes
  // (no chain of additions in record order), with a bound on how far the
  // record-order sum can lie from it. Every record clear of the thresholds
  // at both ends of that bound lies on the same side as under the
  // record-order sum; only when one falls between them is that sum taken.
  // The squared residuals are not kept: a pass keeps the largest of each
  // run of records, and only the runs above the low threshold are computed
  // again (the same operations, so the same values), which leaves the
  // passes the records' arrays alone to read.
  int ExcludeOutliersInArrays(const volatile int32_t& cancel) {
    const double z = Laplace_1(0.975);
    const double z2 = z * z;
    const int64_t count = table_->GetnRecords();
    const auto n = static_cast<size_t>(count);
    const double* xs = table_->LocationArray();
    const double* vs = values_->ValueArray();
    const double* ws = use_weights_ ? table_->WeightArray() : nullptr;
    // Each pass runs by blocks of records, on helpers too when the fit has
    // them: a block writes only its own records and its own results.
    constexpr int64_t kBlock = int64_t{1} << 14;
    static_assert(kBlock % kResidualRun == 0, "a block holds whole runs");
    const int64_t blocks = (count + kBlock - 1) / kBlock;
    const auto nb = static_cast<size_t>(blocks);
    const auto runs = static_cast<size_t>((count + kResidualRun - 1) / kResidualRun);
    std::vector<bool>& excluded = dropped_;
    std::vector<uint8_t> gone;
    std::vector<double> run_tops;
    std::vector<double> block_sums;
    std::vector<std::vector<int64_t>> block_above;
    std::vector<uint8_t> block_flags;
    std::vector<int64_t> above;
    try {
      excluded.assign(n, false);
      gone.assign(n, 0);
      run_tops.assign(runs, 0.0);
      block_sums.assign(nb, 0.0);
      block_above.resize(nb);
      block_flags.assign(nb, 0);
    } catch (...) {
      ResetFloatingPointUnit();
      return kNotEnoughMemory;
    }
    const auto run = [this, blocks](const std::function<void(int64_t)>& body) {
      if (share_ != nullptr) {
        share_->Run(blocks, body);
      } else {
        for (int64_t k = 0; k < blocks; ++k) body(k);
      }
    };
    const auto block_end = [count](int64_t k) { return (k + 1) * kBlock < count ? (k + 1) * kBlock : count; };
    // The squared residual of record at as the passes compute it (0 once
    // it is gone).
    const auto squared = [&](size_t at) {
      if (fit_.n == 2) return SquaredResidualOfLine(at, xs, vs, gone.data());
      const double e = Basis::EvaluateAt(fit_, xs[at], centre_, scale_) - (vs[at] - mean_);
      return gone[at] != 0 ? 0.0 : e * e;
    };
    const std::function<void(int64_t)> residuals = [&](int64_t k) {
      const int64_t first = k * kBlock;
      const int64_t end = block_end(k);
      double lanes[8] = {};
      double* tops = run_tops.data() + first / kResidualRun;
      if (fit_.n == 2) {
        SquaredResidualsOfLine(first, end, xs, vs, gone.data(), lanes, tops);
      } else {
        for (int64_t i = first; i < end; ++i) {
          const double q = squared(static_cast<size_t>(i));
          lanes[0] += q;
          double& top = tops[(i - first) / kResidualRun];
          if (i % kResidualRun == 0) top = 0.0;
          top = q > top ? q : top;
        }
      }
      double sum = 0.0;
      for (int l = 0; l < 8; ++l) sum += lanes[l];
      block_sums[static_cast<size_t>(k)] = sum;
    };
    // Bounds of the threshold, then the records above the low one by
    // block (flag 1: one of them not above the high one, 2: no memory).
    double low = 0.0;
    double high = 0.0;
    const std::function<void(int64_t)> scan = [&](int64_t k) {
      const auto b = static_cast<size_t>(k);
      const int64_t end = block_end(k);
      block_above[b].clear();
      block_flags[b] = 0;
      bool between = false;
      // In locals: the appends would have them read again for every record.
      const bool line = fit_.n == 2;
      const double low_bound = low;
      const double high_bound = high;
      const double* const tops = run_tops.data();
      const uint8_t* const gone_flags = gone.data();
      // The block's list is filled on this thread's stack: the lists of
      // neighbouring blocks share cache lines.
      std::vector<int64_t> found;
      found.swap(block_above[b]);
      struct Back {
        std::vector<int64_t>& list;
        std::vector<int64_t>& found;
        ~Back() { list.swap(found); }
      } back{block_above[b], found};
      try {
        // A run with no value above low is passed over (a NaN anywhere
        // makes the sum NaN, and then no block is scanned).
        for (int64_t first = k * kBlock; first < end; first += kResidualRun) {
          if (!(tops[static_cast<size_t>(first / kResidualRun)] > low_bound)) continue;
          const int64_t last = first + kResidualRun < end ? first + kResidualRun : end;
          double run_values[kResidualRun];
          if (line) {
            SquaredResidualsOfLineRun(first, last, xs, vs, gone_flags, run_values);
          } else {
            for (int64_t i = first; i < last; ++i) run_values[i - first] = squared(static_cast<size_t>(i));
          }
          // The records above low in order, without a branch on each (they
          // lie among the others on no pattern).
          int64_t taken[kResidualRun];
          size_t kept = 0;
          int64_t i = first;
#if defined(__SSE2__)
          const __m128d lows = _mm_set1_pd(low_bound);
          const __m128d highs = _mm_set1_pd(high_bound);
          int near = 0;
          for (; i + 2 <= last; i += 2) {
            const __m128d q = _mm_loadu_pd(run_values + (i - first));
            const int over = _mm_movemask_pd(_mm_cmpgt_pd(q, lows));
            near |= over & ~_mm_movemask_pd(_mm_cmpgt_pd(q, highs));
            taken[kept] = i;
            kept += static_cast<size_t>(over & 1);
            taken[kept] = i + 1;
            kept += static_cast<size_t>(over >> 1);
          }
          between |= near != 0;
#endif
          for (; i < last; ++i) {
            const double q = run_values[i - first];
            if (!(q > low_bound)) continue;
            taken[kept++] = i;
            between |= !(q > high_bound);
          }
          found.insert(found.end(), taken, taken + kept);
        }
      } catch (...) {
        ResetFloatingPointUnit();
        block_flags[b] = 2;
        return;
      }
      block_flags[b] = between ? 1 : 0;
    };
    const double tiny = 1e-280;
    // A line fit of many records computes its later rounds over the
    // candidates alone: a round of all records picks, besides the records
    // above its low threshold, every record above a share of it (the
    // candidates, kept with their location and value in record order by
    // block); the others are held back, their sums bounding their squared
    // residuals under any later line (LineHeldBackSums). A later round
    // whose bounds leave a held-back record possibly above its low
    // threshold, or whose bounds are not finite, takes all records again.
    const bool hold_back = fit_.n == 2 && count >= kHeldBackRecords;
    // A block's candidates in record order, whether each is gone since (its
    // square then 0, as in the passes of all records) and room for their
    // squares; the sums of its records held back.
    struct BlockCandidates {
      std::vector<int64_t> at;
      std::vector<double> x;
      std::vector<double> v;
      std::vector<uint8_t> gone;
      std::vector<double> squares;
      LineHeldBackSums held;
    };
    std::vector<BlockCandidates> block_candidates;
    LineHeldBackSums held;
    bool candidates = false;
    double reference_base = 0.0;
    double reference_slope = 0.0;
    double cut = 0.0;
    const auto line_base = [this] {
      double base = 0.0;
      base += fit_.c[0] * 1.0;
      return base;
    };
    // A pass of all records with a cut: each block's candidates (squares
    // above the cut) with their squares, the sums of its other records
    // still in, and the block's sum and run tops as the residual pass gives
    // them.
    const std::function<void(int64_t)> pick = [&](int64_t k) {
      const auto b = static_cast<size_t>(k);
      const int64_t first = k * kBlock;
      const int64_t end = block_end(k);
      BlockCandidates picked;
      std::swap(picked, block_candidates[b]);
      picked.at.clear();
      picked.x.clear();
      picked.v.clear();
      picked.squares.clear();
      picked.held = LineHeldBackSums();
      bool failed = false;
      double lanes[2] = {0.0, 0.0};
      try {
        // By chunks whose candidates are written to the stack without a
        // branch on each record.
        constexpr int64_t kChunk = 16 * kResidualRun;
        int64_t chunk_at[kChunk];
        double chunk_squares[kChunk];
        for (int64_t from = first; from < end; from += kChunk) {
          const int64_t to = from + kChunk < end ? from + kChunk : end;
          const size_t kept = HoldBackLineBlock(from, to, xs, vs, gone.data(), cut, chunk_at, chunk_squares,
                                                picked.held, lanes, run_tops.data() + from / kResidualRun);
          for (size_t j = 0; j < kept; ++j) {
            const auto i = static_cast<size_t>(chunk_at[j]);
            picked.at.push_back(chunk_at[j]);
            picked.x.push_back(xs[i]);
            picked.v.push_back(vs[i]);
            picked.squares.push_back(chunk_squares[j]);
          }
        }
        picked.gone.assign(picked.at.size(), 0);
      } catch (...) {
        ResetFloatingPointUnit();
        failed = true;
      }
      std::swap(picked, block_candidates[b]);
      block_sums[b] = lanes[0] + lanes[1];
      block_flags[b] = failed ? 2 : 0;
    };
    // The candidates of block b above bound appended to list, with their
    // places (block, index) to places; whether one is at most high.
    const auto append_above = [&](size_t b, double bound, double at_most, std::vector<int64_t>& list,
                                  std::vector<int64_t>& places) {
      bool between = false;
      const BlockCandidates& c = block_candidates[b];
      const double* const q = c.squares.data();
      const size_t length = c.squares.size();
      const auto take = [&](size_t j) {
        if (!(q[j] > bound)) return;
        list.push_back(c.at[j]);
        places.push_back(static_cast<int64_t>(b << 32 | j));
        between |= !(q[j] > at_most);
      };
      size_t j = 0;
#if defined(__SSE2__)
      // Most candidates lie below the bound: two at a time, on the compare
      // mask.
      const __m128d bounds = _mm_set1_pd(bound);
      for (; j + 2 <= length; j += 2) {
        if (_mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(q + j), bounds)) == 0) continue;
        take(j);
        take(j + 1);
      }
#endif
      for (; j < length; ++j) take(j);
      return between;
    };
    // The candidates above low, by block in record order, with their places
    // (block, index) in block_places; the rest of the round takes them by
    // block too. The locations, values and weights of each block's
    // candidates going, in order.
    std::vector<std::vector<int64_t>> block_places;
    struct BlockTaken {
      std::vector<double> x;
      std::vector<double> v;
      std::vector<double> w;
    };
    std::vector<BlockTaken> block_taken;
    // Block k's candidates going: read from its lists for the downdate and
    // marked gone, in the records and in the lists.
    const std::function<void(int64_t)> take = [&](int64_t k) {
      const auto b = static_cast<size_t>(k);
      BlockCandidates& c = block_candidates[b];
      const std::vector<int64_t>& list = block_above[b];
      const std::vector<int64_t>& places = block_places[b];
      BlockTaken& t = block_taken[b];
      try {
        t.x.resize(list.size());
        t.v.resize(list.size());
        if (ws != nullptr) t.w.resize(list.size());
      } catch (...) {
        ResetFloatingPointUnit();
        block_flags[b] = 2;
        return;
      }
      for (size_t i = 0; i < list.size(); ++i) {
        const auto at = static_cast<size_t>(list[i]);
        const auto j = static_cast<size_t>(places[i] & 0xffffffff);
        t.x[i] = c.x[j];
        t.v[i] = c.v[j];
        if (ws != nullptr) t.w[i] = ws[at];
        gone[at] = 1;
        c.gone[j] = 1;
      }
      block_flags[b] = 0;
    };
    const std::function<void(int64_t)> select = [&](int64_t k) {
      const auto b = static_cast<size_t>(k);
      std::vector<int64_t> list;
      std::vector<int64_t> places;
      list.swap(block_above[b]);
      places.swap(block_places[b]);
      list.clear();
      places.clear();
      bool between = false;
      bool failed = false;
      try {
        between = append_above(b, low, high, list, places);
      } catch (...) {
        ResetFloatingPointUnit();
        failed = true;
      }
      list.swap(block_above[b]);
      places.swap(block_places[b]);
      block_flags[b] = failed ? 2 : between ? 1 : 0;
    };
    // Whether the last selection is in the blocks' lists (block_above,
    // block_places) rather than in above.
    bool by_block = false;
    // The candidates above low into the blocks' lists; whether one is at
    // most high. Many candidates are selected on the helpers.
    const auto select_candidates = [&](bool shared) {
      bool between = false;
      by_block = true;
      if (shared) {
        run(select);
      } else {
        for (int64_t k = 0; k < blocks; ++k) select(k);
      }
      for (size_t b = 0; b < nb; ++b) {
        if (block_flags[b] == 2) throw std::bad_alloc();
        between = between || block_flags[b] == 1;
      }
      return between;
    };
    // The lowest low threshold the next round is expected to have (0 for
    // none), and the low threshold of the round before. A round over many
    // candidates keeps those above the expected one in its pass of the
    // squares; when its low threshold is no lower, it selects from those
    // alone, without a pass of its own.
    double expected_low = 0.0;
    double last_low = 0.0;
    // The squares of block k's candidates under the current line, and
    // their sum by block (in block order, whatever thread takes a block);
    // those above expected_low, when one is set, into the block's lists.
    std::vector<double> candidate_sums;
    const std::function<void(int64_t)> candidate_squares = [&](int64_t k) {
      const auto b = static_cast<size_t>(k);
      BlockCandidates& c = block_candidates[b];
      double lanes[2] = {0.0, 0.0};
      SquaredResidualsOfLinePlaces(c.x.data(), c.v.data(), c.gone.data(), c.x.size(), c.squares.data(), lanes);
      candidate_sums[b] = lanes[0] + lanes[1];
      block_flags[b] = 0;
      if (!(expected_low > 0.0)) return;
      std::vector<int64_t>& list = block_above[b];
      std::vector<int64_t>& places = block_places[b];
      list.clear();
      places.clear();
      try {
        append_above(b, expected_low, -std::numeric_limits<double>::infinity(), list, places);
      } catch (...) {
        ResetFloatingPointUnit();
        block_flags[b] = 2;
      }
    };
    // A round over the candidates: true when it decided the records above
    // the low threshold (select_candidates); false when the bounds cannot.
    // Many candidates are squared and selected by block on the helpers.
    const auto candidate_round = [&](double denominator, bool& between) {
      const double base = line_base();
      const double slope = fit_.c[1];
      double held_lowest = 0.0;
      double held_highest = 0.0;
      double held_largest = 0.0;
      if (!BoundHeldBackSquares(held, count + blocks, reference_base, reference_slope, base, slope, held_lowest,
                                held_highest, held_largest)) {
        return false;
      }
      size_t places = 0;
      for (const BlockCandidates& c : block_candidates) places += c.x.size();
      const bool shared = places >= kSharedCandidates;
      if (shared) {
        run(candidate_squares);
      } else {
        expected_low = 0.0;
        for (int64_t k = 0; k < blocks; ++k) candidate_squares(k);
      }
      double squares = 0.0;
      for (const double part : candidate_sums) squares += part;
      // The candidates' sum (in any order of its additions) lies within
      // gamma(places + 2) of their exact sum, and so the record-order sum
      // of all records' squares within gamma(count) of the exact sum of
      // both parts (all terms >= 0).
      const auto gamma = [](double terms) { return terms * 0x1p-53 / (1.0 - terms * 0x1p-53); };
      const double candidate_gamma = gamma(static_cast<double>(places) + 2.0);
      const double all_gamma = gamma(static_cast<double>(count));
      const double slack = 1.0 + 0x1p-48;
      const double lowest = (held_lowest + squares * (1.0 - candidate_gamma)) * (1.0 - all_gamma) / slack;
      const double highest = (held_highest + squares * (1.0 + candidate_gamma)) * (1.0 + all_gamma) * slack;
      if (!(std::isfinite(highest) && std::isfinite(squares) && lowest > tiny)) return false;
      low = lowest * z2 / denominator;
      high = highest * z2 / denominator;
      if (!(held_largest <= low)) return false;
      if (!(shared && expected_low > 0.0 && expected_low <= low)) {
        between = select_candidates(shared);
        return true;
      }
      // Every candidate above low is in the blocks' lists already.
      by_block = true;
      between = false;
      for (size_t b = 0; b < nb; ++b) {
        if (block_flags[b] == 2) throw std::bad_alloc();
        const double* const q = block_candidates[b].squares.data();
        std::vector<int64_t>& list = block_above[b];
        std::vector<int64_t>& places_of = block_places[b];
        size_t kept = 0;
        for (size_t t = 0; t < list.size(); ++t) {
          const double square = q[static_cast<size_t>(places_of[t] & 0xffffffff)];
          if (!(square > low)) continue;
          between = between || !(square > high);
          places_of[kept] = places_of[t];
          list[kept++] = list[t];
        }
        list.resize(kept);
        places_of.resize(kept);
      }
      return true;
    };
    if (hold_back) {
      try {
        block_candidates.resize(nb);
        block_places.resize(nb);
        block_taken.resize(nb);
        candidate_sums.assign(nb, 0.0);
        // The first round picks at a share of the threshold that a sample's
        // mean square gives; a cut above the round's low threshold only
        // costs the round a second pass.
        const int64_t step = count / 4096 > 0 ? count / 4096 : 1;
        double sampled = 0.0;
        int64_t samples = 0;
        for (int64_t i = 0; i < count; i += step, ++samples) sampled += squared(static_cast<size_t>(i));
        cut = kHeldBackShare * (sampled / static_cast<double>(samples)) * z2 * static_cast<double>(count) /
              static_cast<double>(count - terms_);
      } catch (...) {
        ResetFloatingPointUnit();
        return kNotEnoughMemory;
      }
    }
    int64_t remaining = count;
    while (terms_ < remaining) {
      if (IsFlagRaised(&cancel)) return kCancelled;
      const double denominator = static_cast<double>(remaining - terms_);
      bool bounded = true;
      double threshold = 0.0;
      bool exact = false;
      try {
        above.clear();
        by_block = false;
        const bool decided = candidates && candidate_round(denominator, exact);
        if (!decided) {
          above.clear();
          by_block = false;
          candidates = false;
          // A round of all records with a usable cut picks the candidates
          // in its pass of the residuals.
          const bool picked = hold_back && cut > 0.0 && std::isfinite(cut);
          run(picked ? pick : residuals);
          double sum = 0.0;
          for (const double part : block_sums) sum += part;
          // The record-order sum of count non-negative terms and this one
          // both lie within (count - 1) * 2^-53 of their exact sum,
          // relatively.
          bounded = std::isfinite(sum) && sum > tiny;
          exact = !bounded;
          if (bounded) {
            const double margin = sum * (4.0 * static_cast<double>(count) * 0x1p-53);
            low = (sum - margin) * z2 / denominator;
            high = (sum + margin) * z2 / denominator;
            threshold = high;
            if (IsFlagRaised(&cancel)) return kCancelled;
            if (hold_back) {
              // Every record not picked lies at most at the cut, so at
              // most at low.
              if (!picked || !(cut <= low)) {
                cut = low * kHeldBackShare;
                run(pick);
              }
              for (size_t b = 0; b < nb; ++b) {
                if (block_flags[b] == 2) return kNotEnoughMemory;
              }
              held = LineHeldBackSums();
              for (const BlockCandidates& c : block_candidates) held.Merge(c.held);
              reference_base = line_base();
              reference_slope = fit_.c[1];
              candidates = true;
              exact = select_candidates(true);
            } else {
              // Few runs above low (the later rounds): scanned here,
              // without handing out the blocks.
              size_t hot = 0;
              for (const double top : run_tops) hot += top > low ? 1 : 0;
              if (hot <= kSerialScanRuns) {
                for (int64_t k = 0; k < blocks; ++k) scan(k);
              } else {
                run(scan);
              }
              for (size_t b = 0; b < nb; ++b) {
                if (block_flags[b] == 2) return kNotEnoughMemory;
                exact = exact || block_flags[b] == 1;
                above.insert(above.end(), block_above[b].begin(), block_above[b].end());
              }
            }
          }
        }
        if (exact) {
          double rss = 0.0;
          for (size_t at = 0; at < n; ++at) {
            if (gone[at] == 0) rss += squared(at);
          }
          threshold = rss * z2 / denominator;
          if (bounded && by_block) {
            for (size_t b = 0; b < nb; ++b) {
              std::vector<int64_t>& list = block_above[b];
              std::vector<int64_t>& places = block_places[b];
              size_t kept = 0;
              for (size_t t = 0; t < list.size(); ++t) {
                if (!(squared(static_cast<size_t>(list[t])) > threshold)) continue;
                places[kept] = places[t];
                list[kept++] = list[t];
              }
              list.resize(kept);
              places.resize(kept);
            }
          } else if (bounded) {
            // The records above the exact threshold are among those above
            // the low one.
            size_t kept = 0;
            for (size_t t = 0; t < above.size(); ++t) {
              if (!(squared(static_cast<size_t>(above[t])) > threshold)) continue;
              above[kept++] = above[t];
            }
            above.resize(kept);
          } else {
            for (int64_t i = 0; i < count; ++i) {
              if (squared(static_cast<size_t>(i)) > threshold) above.push_back(i);
            }
          }
        }
      } catch (...) {
        ResetFloatingPointUnit();
        return kNotEnoughMemory;
      }
      // A later round of all records picks at a share of this round's low
      // threshold. A round expects its low threshold to fall by as much as
      // the last one's did, twice over (only where that is little).
      if (hold_back && bounded) {
        cut = low * kHeldBackShare;
        const double fall = last_low > 0.0 && low < last_low ? low / last_low : 1.0;
        expected_low = fall * fall >= kLeastExpectedFall ? low * fall * fall * kExpectedLowMargin : 0.0;
        last_low = low;
      } else {
        expected_low = 0.0;
        last_low = 0.0;
      }
      if (by_block) {
        // The same steps as below, by block: nothing is marked before the
        // round is known to keep its outliers.
        int64_t outliers = 0;
        for (const std::vector<int64_t>& list : block_above) outliers += static_cast<int64_t>(list.size());
        if (outliers == 0) return kSuccess;
        if (static_cast<double>(remaining - outliers) < 0.9 * static_cast<double>(count)) return kSuccess;
        if (outliers >= kSharedOutliers) {
          run(take);
        } else {
          for (int64_t k = 0; k < blocks; ++k) take(k);
        }
        for (size_t b = 0; b < nb; ++b) {
          if (block_flags[b] == 2) return kNotEnoughMemory;
        }
        remaining -= outliers;
        // Taken out in record order: block by block, each in its order.
        PolynomialFitState& next = status_.work;
        next.Assign(fit_);
        for (size_t b = 0; b < nb; ++b) {
          const BlockTaken& t = block_taken[b];
          const auto each = [taken = t.x.size()](const auto& take_one) {
            for (size_t i = 0; i < taken; ++i) take_one(static_cast<int64_t>(i));
          };
          AddLineRecords<-1>(each, t.x.data(), t.v.data(), ws != nullptr ? t.w.data() : nullptr, next);
          for (const int64_t i : block_above[b]) excluded[static_cast<size_t>(i)] = true;
        }
        fit_.Assign(next);
        const int solved = status_.Solve(fit_, condition_ratio_);
        if (solved != kSuccess) return solved;
        continue;
      }
      // The outliers are taken out of a copy of the accumulator in record
      // order; the copy becomes the fit only when few enough are gone (else
      // the marks are taken back).
      PolynomialFitState& next = status_.work;
      next.Assign(fit_);
      if (fit_.n == 2) {
        DowndateLine(above, xs, vs, ws, next);
      } else {
        for (const int64_t i : above) {
          const auto at = static_cast<size_t>(i);
          const double weight = ws != nullptr ? ws[at] : 1.0;
          Basis::AccumulateRow(status_, next, &xs[at], centre_, -weight, vs[at] - mean_, scale_);
        }
      }
      for (const int64_t i : above) {
        const auto at = static_cast<size_t>(i);
        excluded[at] = true;
        gone[at] = 1;
      }
      const auto outliers = static_cast<int64_t>(above.size());
      if (outliers == 0) return kSuccess;
      remaining -= outliers;
      if (static_cast<double>(remaining) < 0.9 * static_cast<double>(count)) {
        for (const int64_t i : above) excluded[static_cast<size_t>(i)] = false;
        return kSuccess;
      }
      fit_.Assign(next);
      const int solved = status_.Solve(fit_, condition_ratio_);
      if (solved != kSuccess) return solved;
    }
    return kSourceDatasetsProblem;
  }

  // The fewest records of a line fit whose later outlier rounds hold back
  // the records clear of the threshold, and the share of a round's low
  // threshold above which a record stays a candidate.
  static constexpr int64_t kHeldBackRecords = int64_t{1} << 12;
  static constexpr double kHeldBackShare = 0.75;

  // The records of one largest value of the residual passes.
  static constexpr int64_t kResidualRun = 64;
  // The most runs above the low threshold that the fit scans alone.
  static constexpr size_t kSerialScanRuns = 512;
  // The fewest candidates whose rounds run by block on the helpers, and
  // the fewest outliers of a round that they read and mark (their places
  // scattered over the records: some 25 ns each on one thread).
  static constexpr size_t kSharedCandidates = 16384;
  static constexpr int64_t kSharedOutliers = 1024;
  // The least expected fall of the low threshold (as a factor) for which a
  // round keeps the candidates above the expected one, and the margin
  // below it.
  static constexpr double kLeastExpectedFall = 0.98;
  static constexpr double kExpectedLowMargin = 0.999;

  // The squared residual of record at of a straight line (0 once it is
  // gone): the products and sums of Evaluate in its order.
  double SquaredResidualOfLine(size_t at, const double* xs, const double* vs, const uint8_t* gone) const {
    double base = 0.0;
    base += fit_.c[0] * 1.0;
    const double u = (xs[at] - centre_[0]) * scale_;
    const double r = 1.0 * u;
    const double e = (base + fit_.c[1] * r) - (vs[at] - mean_);
    return gone[at] != 0 ? 0.0 : e * e;
  }

  // The squared residuals of records first .. last - 1 of a straight line
  // (at most a run) into out: the values of SquaredResidualOfLine, two
  // records to a register.
  void SquaredResidualsOfLineRun(int64_t first, int64_t last, const double* xs, const double* vs,
                                 const uint8_t* gone, double* out) const {
    int64_t i = first;
#if defined(__SSE2__)
    double base = 0.0;
    base += fit_.c[0] * 1.0;
    const LineResidualLanes line(centre_[0], scale_, base, fit_.c[1], mean_);
    for (; i + 2 <= last; i += 2) {
      const __m128i in = _mm_set_epi64x(gone[i + 1] != 0 ? 0 : -1, gone[i] != 0 ? 0 : -1);
      const __m128d u = line.Location(_mm_loadu_pd(xs + i));
      const __m128d e = line.Residual(u, _mm_loadu_pd(vs + i));
      _mm_storeu_pd(out + (i - first), _mm_and_pd(_mm_mul_pd(e, e), _mm_castsi128_pd(in)));
    }
#endif
    for (; i < last; ++i) out[i - first] = SquaredResidualOfLine(static_cast<size_t>(i), xs, vs, gone);
  }

  // The records first .. end - 1 of a straight line (first a multiple of
  // kResidualRun) as the residual pass takes them: their squares (as
  // SquaredResidualOfLine gives them, 0 once gone) added to the lanes and
  // the largest of each run into tops; those above cut into at, in order,
  // with their squares (room for end - first), the others still in added
  // to held with their location and residual. Returns how many are above
  // cut.
  size_t HoldBackLineBlock(int64_t first, int64_t end, const double* xs, const double* vs, const uint8_t* gone,
                           double cut, int64_t* at, double* squares_out, LineHeldBackSums& held,
                           double (&lanes)[2], double* tops) const {
    double base = 0.0;
    base += fit_.c[0] * 1.0;
    const double slope = fit_.c[1];
    size_t kept = 0;
    const auto one = [&](int64_t i, double& top) {
      const double u = (xs[i] - centre_[0]) * scale_;
      const double r = 1.0 * u;
      const double e = (base + slope * r) - (vs[i] - mean_);
      const double q = gone[i] != 0 ? 0.0 : e * e;
      lanes[0] += q;
      top = q > top ? q : top;
      if (gone[i] != 0) return;
      if (q > cut) {
        at[kept] = i;
        squares_out[kept] = q;
        ++kept;
      } else {
        held.Add(u, e);
      }
    };
#if defined(__SSE2__)
    const LineResidualLanes line(centre_[0], scale_, base, slope, mean_);
    const __m128d cuts = _mm_set1_pd(cut);
    const __m128d signs = _mm_set1_pd(-0.0);
    const __m128d zero = _mm_setzero_pd();
    // The lanes go on in sum; the scalar tail adds to lanes[0] from zero.
    __m128d sum = _mm_loadu_pd(lanes);
    lanes[0] = 0.0;
    lanes[1] = 0.0;
    __m128d squares = zero;
    __m128d residuals = zero;
    __m128d products = zero;
    __m128d locations = zero;
    __m128d location_squares = zero;
    __m128d largest_residual = zero;
    __m128d largest_location = zero;
    int64_t count = 0;
#endif
    for (int64_t g = first; g < end; g += kResidualRun) {
      const int64_t last = g + kResidualRun < end ? g + kResidualRun : end;
      int64_t i = g;
      double top = 0.0;
#if defined(__SSE2__)
      __m128d largest = zero;
      for (; i + 2 <= last; i += 2) {
        const __m128d in =
            _mm_castsi128_pd(_mm_set_epi64x(gone[i + 1] != 0 ? 0 : -1, gone[i] != 0 ? 0 : -1));
        const __m128d u = line.Location(_mm_loadu_pd(xs + i));
        const __m128d e = line.Residual(u, _mm_loadu_pd(vs + i));
        const __m128d q = _mm_and_pd(_mm_mul_pd(e, e), in);
        sum = _mm_add_pd(sum, q);
        largest = _mm_max_pd(q, largest);  // q > largest ? q : largest
        const __m128d over = _mm_cmpgt_pd(q, cuts);
        const int mask = _mm_movemask_pd(over);
        at[kept] = i;
        _mm_storel_pd(squares_out + kept, q);
        kept += static_cast<size_t>(mask & 1);
        at[kept] = i + 1;
        _mm_storeh_pd(squares_out + kept, q);
        kept += static_cast<size_t>(mask >> 1);
        const __m128d keep = _mm_andnot_pd(over, in);
        const int kept_mask = _mm_movemask_pd(keep);
        count += (kept_mask & 1) + (kept_mask >> 1);
        const __m128d ek = _mm_and_pd(e, keep);
        const __m128d uk = _mm_and_pd(u, keep);
        squares = _mm_add_pd(squares, _mm_and_pd(q, keep));
        residuals = _mm_add_pd(residuals, ek);
        products = _mm_add_pd(products, _mm_mul_pd(uk, ek));
        locations = _mm_add_pd(locations, uk);
        location_squares = _mm_add_pd(location_squares, _mm_mul_pd(uk, uk));
        largest_residual = _mm_max_pd(_mm_andnot_pd(signs, ek), largest_residual);
        largest_location = _mm_max_pd(_mm_andnot_pd(signs, uk), largest_location);
      }
      double pair[2];
      _mm_storeu_pd(pair, largest);
      top = pair[0] > pair[1] ? pair[0] : pair[1];
#endif
      for (; i < last; ++i) one(i, top);
      tops[(g - first) / kResidualRun] = top;
    }
#if defined(__SSE2__)
    double sums[7][2];
    _mm_storeu_pd(sums[0], squares);
    _mm_storeu_pd(sums[1], residuals);
    _mm_storeu_pd(sums[2], products);
    _mm_storeu_pd(sums[3], locations);
    _mm_storeu_pd(sums[4], location_squares);
    _mm_storeu_pd(sums[5], largest_residual);
    _mm_storeu_pd(sums[6], largest_location);
    double total[2];
    _mm_storeu_pd(total, sum);
    lanes[0] = total[0] + lanes[0];
    lanes[1] = total[1] + lanes[1];
    LineHeldBackSums part;
    part.count = count;
    part.squares = sums[0][0] + sums[0][1];
    part.residuals = sums[1][0] + sums[1][1];
    part.products = sums[2][0] + sums[2][1];
    part.locations = sums[3][0] + sums[3][1];
    part.location_squares = sums[4][0] + sums[4][1];
    part.largest_residual = sums[5][0] > sums[5][1] ? sums[5][0] : sums[5][1];
    part.largest_location = sums[6][0] > sums[6][1] ? sums[6][0] : sums[6][1];
    held.Merge(part);
#endif
    return kept;
  }

  // The squared residuals of a straight line at n records given by their
  // locations and values into out (0 once gone), added to the two lanes:
  // the values of SquaredResidualOfLine, two records to a register.
  void SquaredResidualsOfLinePlaces(const double* xs, const double* vs, const uint8_t* gone, size_t n, double* out,
                                    double (&lanes)[2]) const {
    double base = 0.0;
    base += fit_.c[0] * 1.0;
    const double slope = fit_.c[1];
    size_t i = 0;
#if defined(__SSE2__)
    const LineResidualLanes line(centre_[0], scale_, base, slope, mean_);
    __m128d sum = _mm_loadu_pd(lanes);
    for (; i + 2 <= n; i += 2) {
      const __m128i in = _mm_set_epi64x(gone[i + 1] != 0 ? 0 : -1, gone[i] != 0 ? 0 : -1);
      const __m128d u = line.Location(_mm_loadu_pd(xs + i));
      const __m128d e = line.Residual(u, _mm_loadu_pd(vs + i));
      const __m128d q = _mm_and_pd(_mm_mul_pd(e, e), _mm_castsi128_pd(in));
      _mm_storeu_pd(out + i, q);
      sum = _mm_add_pd(sum, q);
    }
    _mm_storeu_pd(lanes, sum);
#endif
    for (; i < n; ++i) {
      const double u = (xs[i] - centre_[0]) * scale_;
      const double r = 1.0 * u;
      const double e = (base + slope * r) - (vs[i] - mean_);
      out[i] = gone[i] != 0 ? 0.0 : e * e;
      lanes[0] += out[i];
    }
  }

  // The squared residuals of records first .. end - 1 of a straight line
  // (first a multiple of kResidualRun), added to the lanes by record
  // number, and the largest of each run (NaN aside) into tops: the values
  // of SquaredResidualOfLine, in a loop of plain lanes.
  void SquaredResidualsOfLine(int64_t first, int64_t end, const double* xs, const double* vs, const uint8_t* gone,
                              double (&lanes)[8], double* tops) const {
    constexpr int kLanes = 8;
    static_assert(kResidualRun % kLanes == 0, "a run holds whole groups of lanes");
    double sums[kLanes];
    for (int l = 0; l < kLanes; ++l) sums[l] = lanes[l];
    double base = 0.0;
    base += fit_.c[0] * 1.0;
    const double slope = fit_.c[1];
    const double centre = centre_[0];
    const double scale = scale_;
    const double mean = mean_;
    const auto squared = [=](size_t at) {
      const double u = (xs[at] - centre) * scale;
      const double r = 1.0 * u;
      const double e = (base + slope * r) - (vs[at] - mean);
      return gone[at] != 0 ? 0.0 : e * e;
    };
    int64_t i = first;
#if defined(__SSE2__)
    // Two lanes to a register, each lane with the operations of squared in
    // its order (a gone record's value masked to +0): the same lane sums
    // and tops as the loop below, without its scalar chains.
    {
      const LineResidualLanes line(centre, scale, base, slope, mean);
      const __m128i zero = _mm_setzero_si128();
      __m128d sum[kLanes / 2];
      for (int l = 0; l < kLanes / 2; ++l) sum[l] = _mm_loadu_pd(sums + 2 * l);
      for (; i + kResidualRun <= end; i += kResidualRun) {
        __m128d largest[kLanes / 2];
        for (int l = 0; l < kLanes / 2; ++l) largest[l] = _mm_setzero_pd();
        for (int64_t g = i; g < i + kResidualRun; g += kLanes) {
          // All ones for each record still in, by 64-bit lane.
          int64_t bytes = 0;
          std::memcpy(&bytes, gone + g, sizeof(bytes));
          const __m128i in8 = _mm_cmpeq_epi8(_mm_cvtsi64_si128(bytes), zero);
          const __m128i in16 = _mm_unpacklo_epi8(in8, in8);
          const __m128i in32[2] = {_mm_unpacklo_epi16(in16, in16), _mm_unpackhi_epi16(in16, in16)};
          for (int l = 0; l < kLanes / 2; ++l) {
            const __m128i& half = in32[l / 2];
            const __m128i in64 = l % 2 == 0 ? _mm_unpacklo_epi32(half, half) : _mm_unpackhi_epi32(half, half);
            const __m128d x = _mm_loadu_pd(xs + g + 2 * l);
            const __m128d v = _mm_loadu_pd(vs + g + 2 * l);
            const __m128d u = line.Location(x);
            const __m128d e = line.Residual(u, v);
            const __m128d q = _mm_and_pd(_mm_mul_pd(e, e), _mm_castsi128_pd(in64));
            sum[l] = _mm_add_pd(sum[l], q);
            largest[l] = _mm_max_pd(q, largest[l]);  // q > largest ? q : largest
          }
        }
        double lane_tops[kLanes];
        for (int l = 0; l < kLanes / 2; ++l) _mm_storeu_pd(lane_tops + 2 * l, largest[l]);
        double top = 0.0;
        for (int l = 0; l < kLanes; ++l) top = lane_tops[l] > top ? lane_tops[l] : top;
        tops[(i - first) / kResidualRun] = top;
      }
      for (int l = 0; l < kLanes / 2; ++l) _mm_storeu_pd(sums + 2 * l, sum[l]);
    }
#endif
    for (; i + kResidualRun <= end; i += kResidualRun) {
      double largest[kLanes] = {};
      for (int64_t g = i; g < i + kResidualRun; g += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
          const double q = squared(static_cast<size_t>(g + l));
          sums[l] += q;
          largest[l] = q > largest[l] ? q : largest[l];
        }
      }
      double top = 0.0;
      for (int l = 0; l < kLanes; ++l) top = largest[l] > top ? largest[l] : top;
      tops[(i - first) / kResidualRun] = top;
    }
    if (i < end) {
      double top = 0.0;
      for (; i + kLanes <= end; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
          const double q = squared(static_cast<size_t>(i + l));
          sums[l] += q;
          top = q > top ? q : top;
        }
      }
      for (; i < end; ++i) {
        const double q = squared(static_cast<size_t>(i));
        sums[0] += q;
        top = q > top ? q : top;
      }
      tops[(end - 1 - first) / kResidualRun] = top;
    }
    for (int l = 0; l < kLanes; ++l) lanes[l] = sums[l];
  }
  // Whether the last robust fit dropped record i.
  bool IsDroppedOutlier(int64_t i) const {
    return i >= 0 && static_cast<uint64_t>(i) < dropped_.size() && dropped_[static_cast<size_t>(i)];
  }
  // The value of record i in a pass: read through the pass's cursor when the
  // value source is the view of field 17 of the fit's own table (the same
  // value, without a frame lock per read).
  double PassValue(PolynomialFitRecordReader<Table>& reader, int64_t i) const {
    if constexpr (kLineTable) {
      if (own_field_values_) return reader.SecondValue(i);
    }
    return values_->RecordValue(i);
  }
  bool ReadLocationAndWeight(PolynomialFitRecordReader<Table>& reader, int64_t i, double* location, double& w) const {
    if (!reader.Location(i, location)) return false;
    w = 1.0;
    if (use_weights_ && !reader.Weight(i, w)) return false;
    return true;
  }

  Table* table_ = nullptr;
  // A record as the outlier passes use it.
  struct CachedRecord {
    double location[kDimensions];
    double w;
    double v;
  };
  // The most records the outlier passes hold in memory (a few hundred MB).
  static constexpr int64_t kCachedRecordsLimit = int64_t{1} << 24;
  // A record table that keeps its records in memory arrays already (it says
  // so with kRecordsInArrays) is read by the outlier passes directly.
  static constexpr bool kRecordsInArrays = requires { requires Table::kRecordsInArrays; };
  // Such a table and value source of one coordinate are read by the fit's
  // own passes over their arrays.
  static constexpr bool kArrayPasses =
      kRecordsInArrays && kDimensions == 1 && requires(const Table& t, const Values& v, const PolynomialFitState& f) {
        t.LocationArray();
        t.WeightArray();
        v.ValueArray();
        Basis::EvaluateAt(f, 0.0, nullptr, 1.0);
      };
  // The regression lines' record table with a modificator as value source.
  static constexpr bool kLineTable =
      std::is_same_v<Table, share_ns::DataTable<double, 1, 1>> && std::is_same_v<Values, DataModificator>;
  const Values* values_ = nullptr;
  bool own_field_values_ = false;
  bool use_weights_ = false;
  int32_t power_ = 0;
  int32_t terms_ = 1;
  double mean_ = std::numeric_limits<double>::quiet_NaN();
  double scale_ = std::numeric_limits<double>::quiet_NaN();
  double centre_[kDimensions];
  double condition_ratio_ = kDefaultConditionRatio;
  PolynomialFitState fit_;
  // The records the last robust fit took out (empty after a plain fit).
  std::vector<bool> dropped_;
  Status status_;
  bool standard_error_ = false;
  double residual_variance_ = std::numeric_limits<double>::quiet_NaN();
  bool fitted_ = false;
  FitPassShare* share_ = nullptr;
};

}  // namespace qe_ns
