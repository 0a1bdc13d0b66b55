// qe_ns::LPI2: local polynomial interpolation. Each neighbour of a location
// gets a kernel weight of its distance; a weighted mean (order 0) or a
// stabilised local plane (order 1) is fitted to the neighbours and
// evaluated at the location. With barriers the neighbours are found by
// shortest paths around them, otherwise by a straight-line search; both
// search up to hi = (1 + t) d and taper the weights from lo = (1 - t) d.
// In density mode the same weights estimate the density of the data
// points instead of a value.
//
// The host uses the final class qe_ns::LI (li.h):
//   qe_ns::LI model;
//   model.SetWeightFunction(eWeightFunction2, h);   // the kernel
//   model.SetOrder(1);
//   model.Init2(&points, barriersOrNull, d, t, cancel, progress);
//   model.CalculateErrorCache(nullptr);            // for standard errors
//   double v = model.InPointFunc(status, xy, err, false);
//
// The local plane is solved in the principal axes of the neighbours'
// weighted scatter; an axis whose second moment is small against
// (sqrt(stability) * largest weight * d)^2 has it raised smoothly, so the
// plane stays bounded where the neighbours lie nearly on a line. The fit
// is expressed as equivalent neighbour weights, from which the prediction,
// the record's own weight and the variance factor follow.
//
// Codes of a prediction (InPointFuncInternal): 0; the soft 6 (no neighbour)
// and 7 (the neighbours' total weight does not exceed the cutting
// proportion); 2 (memory, a negative neighbour count); 8 (a bias or
// variance request with order 0 or in density mode, refused before any
// search); 10 (no successful Init2 yet); the finder's own codes. In density
// mode no neighbour is a density of 0.
//
// Ownership: the data set and the barrier set are borrowed and must outlive
// the model and its copies; the inner finder is shared by copies and lives
// as long as one of them. The model owns its default status and process
// records.
//
// Threads: Init2, the setters, reading a state stream, copying and
// destruction exclude every other use. Predictions, cross-validation rows
// and the error and cross-validation sums may run at once on one model,
// each prediction with its own status from CreateNeighborWeightsStatus; a
// null status means the model's default status (one thread at a time). The
// first GetProcessRecords (or sum) must not race another.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/cache_array.h"
#include "qeengine/cross_validation.h"
#include "qeengine/export.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/lpi2_status.h"
#include "qeengine/neighbors_shortest_path_find_neighbors.h"
#include "qeengine/progress_bar.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class WorkerPool;

template <class Data, int nRec, int nDim, class Barriers, int kVariant, int kGrid>
class QE_EXPORT LPI2 : public InWApproximator,
                       public CrossValidation,
                       public NeighborsShortestPathFindNeighbors<Data, Barriers> {
 public:
  using Status = LPI2Status;
  using FinderBase = NeighborsShortestPathFindNeighbors<Data, Barriers>;

  static constexpr int32_t kStateVersion = 15;
  static constexpr const char* kStateTag = "LPI2";
  static constexpr uint32_t kMaxProcessRecords = 1000;
  // Result types.
  static constexpr int32_t kPrediction = 0;
  static constexpr int32_t kDensity = 2;  // what GetResultType reports in density mode
  static constexpr int32_t kStandardError = 3;
  static constexpr int32_t kSmoothingBias = 11;
  // The summary number GetValue computes in density mode.
  static constexpr int kIntegralSquaredDensity = 10;
  // The values one InPointFunc may predict (field 1's count).
  static constexpr uint32_t kPointValues = 16;
  // The fields fitted and weighed: the data's value and weight, or, on the
  // diffusion kernel's lattice grid (kGrid 1), the spread weight (kVariant
  // 1, every record weighing 1) or the spread value weighted by the spread
  // weight (kVariant 2).
  static constexpr share_ns::FieldStorageBase::eFieldID kValueField =
      kVariant == 1 ? share_ns::FieldStorageBase::kFirstValue
                    : (kVariant == 2 ? share_ns::FieldStorageBase::kSecondValue : share_ns::FieldStorageBase::kValue);
  static constexpr share_ns::FieldStorageBase::eFieldID kWeightField =
      kVariant == 2 ? share_ns::FieldStorageBase::kFirstValue : share_ns::FieldStorageBase::kRecordWeight;

  LPI2() = default;
  LPI2(const LPI2& other);
  LPI2& operator=(const LPI2& other);
  ~LPI2() override;

  // ---- parameters (each takes effect at the next Init2 or prediction) --------------
  void SetFindDensity(bool value) { findDensity = value; }
  void SetCuttingProportion(double value) { cuttingProportion = value; }
  void SetStabilityProportion(double value) { stabilityProportion = value; }
  void SetOrder(int32_t value) { order = value; }
  void SetResultType(int32_t value) { resultType = value; }
  void SetCacheArray(gs_ns::CacheArray* value) { cacheArray = value; }
  bool GetFindDensity() const { return findDensity; }
  int32_t GetOrder() const { return order; }
  double GetSlopeErrorTerm() const { return slopeErrorTerm; }
  double GetResidualErrorTerm() const { return residualErrorTerm; }
  double GetTotalWeight() const { return totalWeight; }
  double GetDataMean() const { return dataMean; }
  double GetFailurePenalty() const { return failurePenalty; }
  double GetDensityNormalization() const { return densityNormalization; }

  // Builds the inner finder (shortest paths around barriers when barriers
  // is not null, else the straight-line storage search) and the data
  // summaries. 0; 2 when the finder cannot be built; 10 without a value
  // field outside density mode; 25 when cancelled; 7 when the total record
  // weight does not exceed the cutting proportion. The model cannot
  // predict until an Init2 succeeds.
  int Init2(Data* data, Barriers* barriers, double d, double t, const volatile int32_t& cancel,
            share_ns::ProgressBar* progress);

  // ---- InWApproximator ---------------------------------------------------------
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // A new status owning a new finder status; null when memory runs out.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // By the result type: the prediction (0), its standard error (3) or the
  // smoothing-bias part of it (11); the soft codes give NaN with err = 0.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus*, bool) override { return true; }
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  // The next neighbour's weight (in density mode times the inverse
  // normalisation), record and source id (field 0, else -1); returns its
  // share of the absolute weights. Past the last one NaN, -1 and -1.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  int GetResultType() override { return findDensity ? kDensity : resultType; }
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  NeighbourFinderParam* GetNeighborFinder(int) override { return FinderBase::NeighborFinder(); }
  const NeighbourFinderParam* GetNeighborFinder(int) const override { return FinderBase::NeighborFinder(); }
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;
  // CalculateCV memoised in the status cache under the model's state.
  virtual int CalculateCVCache(double& cv, const volatile int32_t* cancel);

  // ---- CrossValidation ---------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  // Key 10 in density mode: the integral of the squared density estimate,
  // by Monte Carlo from a fixed seed. Any other key: NaN and 0.
  int GetValue(int key, double& value) override;

  // ---- the local fit ---------------------------------------------------------------
  // The fit at point. result (null: not wanted) receives one value per
  // value of field 1, in density mode the density. gradient, bias and
  // variance ask for slope^2, bias^2 and the variance factor in the status;
  // excluded is left out of the neighbourhood, target's final weight goes
  // to the status's own weight (-1: none).
  int InPointFuncInternal(sb_ns::BaseClassStatus* status, double* result, bool gradient, bool bias, bool variance,
                          const double* point, int64_t excluded, int64_t target);
  // Turns the status's normalised weights into the stabilised local
  // plane's; false when memory runs out.
  bool StableLPI1(Status* status, bool gradient, bool bias) const;
  // sqrt(slope term * bias^2 + variance factor * residual term) of the
  // status's last prediction; NaN before a successful CalculateError.
  double StandardErrorOf(const Status& status) const;

  // The kernel's integral over the plane (the density normalisation).
  static double CalculateNormalization(eWeightFunctionID id, double lo, double hi, double h);
  // The kernel with reference distance 0, cut at hi, tapered over [lo, hi].
  double CalculateModifiedWeightFunction(double r) const;
  // r times the tapered kernel of the model passed as context, and an upper
  // bound of it on [r0, r1] for kernels that do not grow with distance.
  static double DensityDistribution(double r, void* model);
  static double DensityDistributionMaximum(double r0, double r1, void* model);
  // m when m >= h2, else ((m / h + h) / 2)^2: a second moment raised
  // smoothly towards h^2 / 4.
  static double SmoothMoment(double m, double h, double h2);

  // ---- error and cross-validation sums ---------------------------------------------
  // The slope and residual error terms of the standard error; 0, 6 (fewer
  // than 3 effective degrees of freedom left; the slope term is written),
  // 8 (order 0 or density mode), 2, 25 or a record's prediction code.
  int CalculateError(const volatile int32_t* cancel);
  int CalculateErrorCache(const volatile int32_t* cancel);
  // The weighted sum of squared leave-one-out errors over the process
  // records; a record without a prediction (6, 7) adds the failure penalty.
  int CalculateCV(double& cv, const volatile int32_t* cancel);
  // The same on a given pool (tests, benchmarks).
  int CalculateError(const volatile int32_t* cancel, WorkerPool& pool);
  int CalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool& pool);

  // min(1000, records) record positions, ascending, rebuilt when the record
  // count changes; null when they cannot be built.
  int64_t* GetProcessRecords();
  unsigned GetnProcessRecords();

  // The state stream: tag, version 15, the data digest, the finder base's
  // settings, the parameters (see the source), then the inner finder's
  // own settings. 29 for another tag or version; 10 without data or finder.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);

 protected:
  struct RingEntry;
  struct Payload {
    int64_t record = -1;
    RingEntry* entry = nullptr;
  };
  struct Slot {
    using Payload = LPI2::Payload;
    Payload payload{};
    std::unique_ptr<Status> state;
  };
  using Task = int32_t (LPI2::*)(Slot& slot, const volatile int32_t* volatile& cancel);

  Status& StatusOf(sb_ns::BaseClassStatus* status) {
    return status != nullptr ? *static_cast<Status*>(status) : defaultStatus;
  }
  int LocalFit(Status& status, double* result, bool gradient, bool bias, bool variance, const double* point,
               int64_t excluded, int64_t target);
  int32_t TaskError(Slot& slot, const volatile int32_t* volatile& cancel);
  int32_t TaskCV(Slot& slot, const volatile int32_t* volatile& cancel);
  // Runs task for every process record and adds the finished slots in
  // record order into sums[0..3].
  int RunRecords(Task task, double (&sums)[4], const volatile int32_t* cancel, WorkerPool* pool);
  int RunCalculateError(const volatile int32_t* cancel, WorkerPool* pool);
  int RunCalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool* pool);
  double RecordWeight(int64_t record) const;
  // A record's location as doubles (a grid record's integer node widened).
  bool ReadPoint(int64_t record, double (&xy)[2], share_ns::DataTableStatus& reader) const;

  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  // Set by a successful Init2; searching before it is refused with 10.
  bool initialised = false;
  Data* data = nullptr;
  bool hasWeightField = false;
  int32_t valueCount = 0;
  bool findDensity = false;
  double cuttingProportion = 0.05;
  int32_t order = 0;
  double stabilityProportion = 0.5;
  double totalWeight = kNaN;
  double dataMean = kNaN;
  double failurePenalty = kNaN;
  double densityNormalization = kNaN;
  double inverseDensityNormalization = kNaN;
  int32_t resultType = kPrediction;
  int64_t processRecordsFor = -1;
  uint32_t nProcessRecords = 0;
  std::vector<int64_t> processRecords;
  gs_ns::CacheArray* cacheArray = nullptr;
  double slopeErrorTerm = kNaN;
  double residualErrorTerm = kNaN;
  Status defaultStatus;
};

}  // namespace qe_ns
