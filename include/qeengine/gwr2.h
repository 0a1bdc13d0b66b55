// qe_ns::GWR2: second-generation geographically weighted regression of a
// planar point data set. The host uses the final class qe_ns::GWR22D
// (gwr2_2d.h).
//
// At a location the model fits, by weighted least squares over the
// location's neighbours, a polynomial of degree `power` in the coordinates
// to the modificator's values minus their weighted mean. A neighbour weighs
// the kernel of its distance (SetWeightFunction: id and bandwidth in units
// of the search's first semi-axis), times the finder's taper, times the
// record's data weight (field 2, when declared). With the condition-number
// limit in use the local system is written in a basis orthonormal for the
// kernel over the search disc, so its condition number measures how unevenly
// the neighbours fill the neighbourhood, and a fit above the limit is refused
// with 46 (a soft failure: NaN, code 0). Without the limit the coordinates
// are centred and scaled and the basis is orthonormal for a constant weight
// (degree below 4) or the plain monomials.
//
// Road: SetData; the search through GetNeighborFinder; the setters;
// InitGWR2 (weighted mean, failure penalty, basis); optionally
// CalculateError (sigma², effective number of parameters); then InPointFunc,
// cross-validation rows and the measures. Until an InitGWR2 succeeds (and
// after one fails) every prediction, row and measure answers 10.
//
// Result kinds (SetResultType): 0 prediction, 3 its standard error, 5
// coefficient variable0, 6 its standard error, 7 the covariance and 8 the
// correlation of variable0 and variable1, 9 the local condition number, 10
// the local R². A variable index not below GetnBasisFunctions is refused with
// 8. Standard errors are NaN until CalculateError.
//
// Ownership: the data set, modificator and cache array are borrowed and
// must outlive the model and its copies; the model owns its finder, basis
// and default status, and copies are deep.
//
// Threads: InitGWR2, SetData, the setters and GetProcessRecords change the
// model and exclude every other use. Predictions, rows and the measures only
// read it: many threads at once, each with its own status. The default
// status (a null status) serves one thread at a time.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/cache_array.h"
#include "qeengine/cross_validation.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/export.h"
#include "qeengine/gwr2_status.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/state_stream.h"
#include "qeengine/weight_function_id.h"

namespace qe_ns {

class DataModificator;
class LocalPolynomialBasis2D;
class WorkerPool;

template <class Data, int nRec, int nDim>
class QE_EXPORT GWR2 : public InWApproximator, public CrossValidation {
 public:
  using Status = GWR2Status;

  static constexpr const char* kStateTag = "GWR2";
  static constexpr int32_t kStateVersion = 9;
  static constexpr const char* kParametersTag = "GWR2::Parameters";
  static constexpr int32_t kParametersVersion = 4;
  static constexpr uint32_t kMaxProcessRecords = 1000;
  // Condition-number classes of CalculateCV between 1 and the limit.
  static constexpr uint32_t kConditionClasses = 262144;

  // Request bits of InPointFuncInternal.
  static constexpr int32_t kRequestCoefficients = 1;
  static constexpr int32_t kRequestLocalR2 = 2;
  static constexpr int32_t kRequestLocalValue = 4;
  static constexpr int32_t kRequestCovariance = 8;
  static constexpr int32_t kRequestLeverage = 16;
  static constexpr int32_t kRequestPredictionVariance = 32;
  // A fit whose prediction-variance factor exceeds the squared error limit.
  static constexpr int32_t kErrorNumberExceeded = 52;

  GWR2();
  GWR2(const GWR2& other);
  GWR2& operator=(const GWR2& other);
  ~GWR2() override;

  // ---- InWApproximator ---------------------------------------------------------
  // The digest of the state stream; its code unchanged on failure.
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The value of the result kind; soft failures (6, 7, 46 except for kind
  // 9) give NaN with err 0; 10 without a fitted basis, 8 for a variable
  // index outside the basis.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // Turns the influences of later fits with that status on or off; true.
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus* status, bool on) override;
  // Rewinds the entries of the last fit; their number.
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  // The next entry's influence, record and source id, and its share of the
  // absolute influences; past the entries NaN, -1 and -1.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  int GetResultType() override { return resultType; }
  int GetResultTypeOrder() const override { return power; }
  // The range of the result kind (kind 0: the data's, kind 3: 0 .. their
  // standard deviation; other kinds constants); the statistics' code.
  int GetMinMax(double* min, double* max) override;
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  NeighbourFinderParam* GetNeighborFinder(int) override { return &neighborFinder; }
  const NeighbourFinderParam* GetNeighborFinder(int) const override { return &neighborFinder; }
  // Kind 0: a thinned sample of the values; other kinds: the surface over
  // the data box (1024 points).
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  virtual int GetnPower() const { return power; }
  // The basis's function count; 0 without a basis.
  virtual int GetnBasisFunctions() const;
  // mean + the local value at xy (excluded: a record left out, -1 none); 3
  // when it is not finite; the fit's codes.
  virtual int InPointFuncInternalImpl(sb_ns::BaseClassStatus* status, const double* xy, double& value,
                                      int64_t excluded);
  // The root mean square leave-one-out error over the process records.
  virtual int CalculateGoodnessOfFit(double& fit, const volatile int32_t* cancel);
  // CalculateCVAll memoised under "GWR2 | CalculateCVAll".
  virtual int CalculateCVAllCache(double& result, const volatile int32_t* cancel);

  // ---- CrossValidation ---------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  bool IsExplanatoryVariableVariablesSupported() override { return false; }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  // One row; soft failures leave their code in "Included" and return 0; 10
  // without a basis; 2 when the query basis cannot be allocated.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                  share_ns::DataTable<double, 0, 2>* table) override;

  // ---- data and settings -------------------------------------------------------
  // Borrows both and hands the storage to the finder; nothing else resets.
  void SetData(Data* data, const DataModificator* modificator);
  Data* GetData() const { return data; }
  void SetCacheArray(gs_ns::CacheArray* cache) { cacheArray = cache; }
  void SetPower(int p) { power = p; }
  // weightParameter = 0 for id 6; search mode 768 for ids 3, 4, 5 and 8,
  // else 0, written into the finder's parameters.
  void SetWeightFunction(eWeightFunctionID id, double parameter);
  eWeightFunctionID GetWeightFunction() const { return weightFunction; }
  double GetWeightParameter() const { return weightParameter; }
  void UseConditionNumberLimit(bool use) { useConditionNumberLimit = use; }
  bool IsUseConditionNumberLimit() const { return useConditionNumberLimit; }
  void SetConditionNumberLimit(double v);
  double GetConditionNumberLimit() const { return conditionNumberLimit; }
  // The limit in use becomes the maximal one (1e10).
  void SetMaxConditionNumberLimit();
  void UseErrorNumberLimit(bool use) { useErrorNumberLimit = use; }
  void SetErrorNumberLimit(double v) { errorNumberLimit = v; }
  void SetCuttingProportion(double v) { cuttingProportion = v; }
  void SetResultType(int type, int v0, int v1) {
    resultType = type;
    variable0 = v0;
    variable1 = v1;
  }
  int GetVariable0() const { return variable0; }
  int GetVariable1() const { return variable1; }
  int GetnExplanatoryVariables() const { return 0; }
  double GetMean() const { return mean; }
  double GetFailurePenalty() const { return failurePenalty; }
  double GetSigma2() const { return sigma2; }
  double GetEffectiveNumber() const { return effectiveNumber; }
  double GetBandwidth() const { return bandwidth; }
  const LocalPolynomialBasis2D* GetBasis() const { return basis.get(); }

  // Weighted mean and failure penalty of the values, the bandwidth and the
  // basis. 0; 7 when the weights sum to at most the cutting proportion; 25;
  // 2 when the basis cannot be allocated; 10 when its build fails. On any
  // failure the model has no basis and answers 10 until the next success.
  int InitGWR2(const volatile int32_t& cancel);

  // min(1000, records) records, rebuilt when the record count changes; null
  // when they cannot be built.
  int64_t* GetProcessRecords();
  uint32_t GetnProcessRecords();

  // ---- measures (one task per process record, added in record order) ---------
  // sum of w r²; 6 when a record cannot be predicted.
  int CalculateCVAll(double& result, const volatile int32_t* cancel);
  // the same with the failure penalty for a record without a prediction.
  int CalculateCVFixed(double& result, uint32_t& nValid, const volatile int32_t* cancel);
  int CalculateCVFixedCache(double& result, uint32_t& nValid, const volatile int32_t* cancel);
  // The penalised sum minimised over condition-number limits (classes
  // between 1 and the model's limit), the best limit and its record count.
  int CalculateCV(double& cv, double& limit, uint32_t& nValid, const volatile int32_t* cancel);
  // sigma² and the effective number of parameters; 6 when fewer than 3
  // effective degrees of freedom remain (both stay NaN).
  int CalculateError(bool strict, const volatile int32_t& cancel);
  int CalculateErrorCache(bool strict, const volatile int32_t& cancel);
  double ConditionNumberClass(double conditionNumber) const;
  // The same measures on a given pool (tests, benchmarks).
  int CalculateCVAll(double& result, const volatile int32_t* cancel, WorkerPool& pool);
  int CalculateCVFixed(double& result, uint32_t& nValid, const volatile int32_t* cancel, WorkerPool& pool);
  int CalculateCV(double& cv, double& limit, uint32_t& nValid, const volatile int32_t* cancel, WorkerPool& pool);
  int CalculateError(bool strict, const volatile int32_t& cancel, WorkerPool& pool);

  // ---- state -------------------------------------------------------------------------
  // "GWR2" version 9: digest, modificator state, digest, the settings, the
  // finder, the result kind, then the error-number limit's flag and value.
  // Reading restores the settings (29 for another tag or version) and the
  // logarithm of the condition-number limit.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);
  // "GWR2::Parameters" version 4: every input of a fit, no result kind.
  int Parameters(StreamCursor* cursor, uint32_t* size, int mode);

  // The local fit (see gwr2_local_fit.cpp): request bits above; excluded
  // left out of the search, tracked followed for the leverage (-1 none).
  int InPointFuncInternal(Status& status, int32_t request, const double* location, int64_t excluded,
                          int64_t tracked);

  Status& StatusOf(sb_ns::BaseClassStatus* status) {
    return status != nullptr ? *static_cast<Status*>(status) : defaultStatus;
  }

 protected:
  struct Slot;
  int32_t RunSlot(Slot& slot, const volatile int32_t* volatile& cancel);
  int RunMeasure(int kind, bool strict, double* out, uint32_t* count, const volatile int32_t* cancel,
                 WorkerPool* pool);
  int ModifierState(StreamCursor* cursor, uint32_t* size, int mode, const uint8_t* digest);
  double RecordWeight(int64_t record) const;

  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  Data* data = nullptr;
  const DataModificator* modificator = nullptr;
  bool hasWeightField = false;
  int64_t processRecordsFor = -1;
  uint32_t nProcessRecords = 0;
  std::vector<int64_t> processRecords;
  gs_ns::CacheArray* cacheArray = nullptr;
  bool reportMeasured = true;
  bool adaptiveBandwidth = false;
  double maxConditionNumberLimit = 1e10;
  double singularityRatio = 1e-20;
  bool useConditionNumberLimit = true;
  double conditionNumberLimit = 30.0;
  double logConditionNumberLimit;
  bool useErrorNumberLimit = false;
  double errorNumberLimit = 1.0;
  double cuttingProportion = 0.05;
  int32_t power = 0;
  DataStorageNeighborFinder<Data, nDim> neighborFinder{true};
  eWeightFunctionID weightFunction = static_cast<eWeightFunctionID>(9);
  double weightParameter = 1.0;
  double bandwidth = 1.0;
  std::unique_ptr<LocalPolynomialBasis2D> basis;
  double mean = kNaN;
  double failurePenalty = kNaN;
  double sigma2 = kNaN;
  double effectiveNumber = kNaN;
  int32_t resultType = 5;
  int32_t variable0 = 0;
  int32_t variable1 = 0;
  Status defaultStatus;
};

extern template class GWR2<DataStorage2D, -1, 2>;

}  // namespace qe_ns
