// qe_ns::GPI2: global polynomial interpolation. One polynomial surface of a
// chosen total degree (the power p, (p + 1)(p + 2) / 2 terms) is fitted to
// every record of a planar data set by weighted least squares, plainly or
// robustly (outliers dropped), and predicted, or its standard error, at any
// location. The host uses the final class qe_ns::GPI2_2D (gpi2_2d.h).
//
// Calling order: SetData, SetPower, InitGPI2 or InitGPI2Robust, then
// CalculateErrorCache when standard errors are wanted, then predictions,
// CalculateGoodnessOfFit or a cross-validation table. Changing the power or
// the data after a fit needs a new fit; nothing checks it.
//
// Fit: locations are centred on their weighted mean and scaled by the
// inverse of their weighted root-mean-square distance from it, values
// centred on their mean; the normal equations are solved through the
// eigen-decomposition of their unit-diagonal form. A leave-one-out
// prediction takes the record out of a copy of the normal equations (one
// downdate and one solve), never a pass over the data. See
// framework/polynomial_fit.h for the numerics.
//
// Standard errors: sqrt(sigma^2 q), q the leverage r^T A^-1 r of the
// location and sigma^2 the residual variance of CalculateError (unweighted
// residuals over count - terms); NaN until the variance is known.
//
// Memoised: CalculateCVAllCache and CalculateErrorCache keep their results
// in the process-wide status cache under the model's state stream and the
// kind of its last fit (none, plain, robust), so a plain and a robust fit of
// the same settings never share results.
//
// Ownership: the data set, the modificator (which gives each record's
// value) and the cache array are borrowed and must outlive the model and
// every copy. The model owns its fit, its own status and its process
// records; copies are deep.
//
// Threads: predictions and cross-validation rows may run on many threads at
// once, each with its own status (CreateNeighborWeightsStatus); a null
// status means the model's own, for one thread at a time. Setters, fits,
// CalculateError, reading a state stream and copying exclude every other use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/cache_array.h"
#include "qeengine/cross_validation.h"
#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class DataModificator;
class GPI2Status;
class WorkerPool;
// The fit the model holds (hidden; models/deterministic/gpi2_core.h).
template <class Storage>
class GPI2Core;

template <class Storage, int nRec, int nDim>
class QE_EXPORT GPI2 : public InWApproximator, public CrossValidation {
 public:
  // The per-thread working object of predictions and leave-one-out refits.
  using Status = GPI2Status;

  static constexpr const char* kStateTag = "GPI2";
  static constexpr int32_t kStateVersion = 3;
  static constexpr int32_t kLocationDimension = 2;
  // The records CalculateCVAll visits at most.
  static constexpr uint32_t kMaxProcessRecords = 1000;

  // Which fit the model last made successfully; part of the cache inputs.
  enum FitKind : uint8_t { kNotFitted = 0, kPlainFit = 1, kRobustFit = 2 };

  GPI2();
  GPI2(const GPI2& other);
  GPI2& operator=(const GPI2& other);
  ~GPI2() override;

  // ---- InWApproximator -----------------------------------------------------
  // The digest of the state stream; its code unchanged on failure.
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  bool IsNeighborWeightsStatusFaster() const override { return false; }
  // A new Status, or null when memory is short; the caller owns it.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // Result type 0: the fitted surface at xy; any other: its standard error
  // (NaN with err 0 while the residual variance is unknown). err: 0; 2 when
  // the status cannot be prepared; 10 before a successful fit.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  int GetResultType() override { return resultType; }
  // The range of the data values (not of the surface), by the summary
  // statistics over the modificator's values; 0 at once when both are null;
  // 10 without a modificator; the statistics' code (nothing stored).
  int GetMinMax(double* min, double* max) override;
  // The data set's box; 1 (box untouched) when it has none.
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  // Result type 0: a thinned sample of the data values (minimum and maximum
  // first when strided); other types: the standard-error surface on a grid
  // of at most 1024 cells a side over the data box. 0, the statistics' or
  // the sampling's code, or 2.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  virtual int GetnPower() const { return power; }
  // 0 when the power has no basis (negative, or more terms than an int32
  // counts); such a power is refused by the fit with 23.
  virtual int GetnBasisFunctions() const { return terms; }
  // The fitted value at xy (excludedRecord >= 0: without that record), in
  // value: 0; 3 when it is not finite; 2, 10, 39, 46 from the fit.
  virtual int InPointFuncInternalImpl(sb_ns::BaseClassStatus* status, const double* xy, double& value,
                                      int64_t excludedRecord);
  // sqrt(CalculateCVAllCache / process records), NaN on failure with its
  // code.
  virtual int CalculateGoodnessOfFit(double& value, const volatile int32_t* cancel);
  // The state stream: the tag "GPI2" with its zero, int32 3 (version), 2
  // (location dimension), -1 and 2 (template parameters), the data digest,
  // the modificator's state keeper, the data digest again, the first
  // parameter, the power and the term count. Reading checks tag, version,
  // dimension and parameters (29), skips the digests and the keeper (read,
  // never compared: the data are the host's) and restores the first
  // parameter, power and term count (29 when the term count is not the
  // power's). Writing: the data set's digest code, or 2 when the
  // modificator's state cannot be collected.
  virtual int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);

  // ---- CrossValidation ------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  int64_t GetnCrossValidationPoints() override;
  // Source_ID, Included, X, Y, Measured, Predicted; Weight with data
  // weights; StdError once CalculateErrorCache ran. flag = 1.
  bool IsCrossValidationColumn(ValidationType type, int column, int& flag) override;
  // One row. Types 2 and 3 copy the record (source id, location, measured
  // value, weight) and predict there, type 3 without the record; other types
  // predict at the row's (X, Y) (10 when the table lacks them). A prediction
  // refused with 10, 39 or 46 leaves its code in Included and no Predicted
  // value (returns 0). StdError: sqrt(sigma^2 (1/w + q)) for types 1 and 3
  // (w the record's weight for type 3, else 1), none for type 2 (a prediction
  // at a record with all data has no error of a new observation), sqrt(sigma^2
  // q) otherwise. 8 for a record outside the data or a null table; other
  // codes of the prediction are returned.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                  share_ns::DataTable<double, 0, 2>* table) override;

  // ---- the model ---------------------------------------------------------------
  // Borrows both; weights are used when the data set declares field 2.
  void SetData(Storage* data, const DataModificator* modificator);
  Storage* GetData() const { return dataSet; }
  void SetCacheArray(gs_ns::CacheArray* cache) { cacheArray = cache; }
  // power := p; term count := (p + 1)(p + 2) / 2, or 0 when p is negative or
  // the count does not fit an int32.
  void SetPower(int p);
  void SetResultType(int type) { resultType = type; }
  // The coordinate scale of the fit (NaN before one).
  double GetRadiusMult() const;
  // The fit's centre (x, y) (NaN before one).
  void QueryCenter(double centre[2]) const;
  // The GetnBasisFunctions coefficients, in the order 1, x, y, x^2, xy,
  // y^2, ... of the centred and scaled coordinates, the value mean added to
  // the constant: value = sum c_k term_k((x - cx) s, (y - cy) s).
  void QueryCoefficients(double* out) const;
  // The residual variance sigma^2 (NaN before CalculateError).
  double GetResidualVariance() const;

  // The fit over all records. 0; 2 (memory, a record that cannot be read);
  // 7 (weight total <= 0.1); 10 (no data or modificator, no spread of the
  // locations, a degenerate system); 23 (a power without a basis); 25; 39
  // (fewer records than terms); 46 (large condition number). A successful
  // fit forgets the residual variance and the standard-error flag.
  int InitGPI2(const volatile int32_t& cancel);
  // The fit, then outliers taken out in rounds (see polynomial_fit.h); the
  // codes of InitGPI2, and 10 when no more records than terms would be left.
  int InitGPI2Robust(const volatile int32_t& cancel);

  // The process records: at most 1000 record indices, all of them in order
  // for small data sets, else a fixed draw; null when they cannot be built.
  const int64_t* GetProcessRecords();
  uint32_t GetnProcessRecords();

  // The weighted sum of squared leave-one-out residuals over the process
  // records, added in record order (the same bits for any worker count).
  // 0; 2; 25 when cancelled; the first leave-one-out code (10, 39, 46). A
  // null cancel is a flag never raised.
  int CalculateCVAll(double& sum, const volatile int32_t* cancel);
  // The same on a given pool (tests, benchmarks).
  int CalculateCVAll(double& sum, const volatile int32_t* cancel, WorkerPool& pool);
  // CalculateCVAll memoised under "GPI2 | CalculateCVAll"; a stored failure
  // comes back with a NaN sum. 2 and 25 are never stored.
  int CalculateCVAllCache(double& sum, const volatile int32_t* cancel);
  // sigma^2 := the sum of squared residuals of every record over count -
  // terms, unweighted. 0; 10 before a fit; 39 with no more records than
  // terms; 25; 2.
  int CalculateError(const volatile int32_t& cancel);
  // Sets the standard-error flag (the table gains StdError), then
  // CalculateError memoised under "GPI2 | CalculateError" (a hit restores
  // sigma^2).
  int CalculateErrorCache(const volatile int32_t& cancel);

  // Carried in the state stream and copies only.
  double firstParameter = 1e10;

 protected:
  struct CvEntry;
  struct CvPayload;
  struct CvSlot;

  Status& StatusOf(sb_ns::BaseClassStatus* status);
  int32_t TaskCVAll(CvSlot& slot, const volatile int32_t* volatile& cancel);
  int RunCalculateCVAll(double& sum, const volatile int32_t* cancel, WorkerPool* pool);
  // The memoised form of compute (CalculateCVAll or CalculateError) under
  // operation, with result as its double output.
  template <class Compute>
  int Memoised(bool errorOperation, double& result, Compute&& compute);
  int Fitted(int code, FitKind kind);

  int64_t processRecordsFor = -1;
  uint32_t nProcessRecords = 0;
  std::vector<int64_t> processRecords;
  gs_ns::CacheArray* cacheArray = nullptr;
  Storage* dataSet = nullptr;
  const DataModificator* modificator = nullptr;
  bool useWeights = false;
  int32_t power = 0;
  int32_t terms = 1;
  int32_t resultType = 0;
  FitKind fitKind = kNotFitted;
  std::unique_ptr<GPI2Core<Storage>> core;
};

}  // namespace qe_ns
