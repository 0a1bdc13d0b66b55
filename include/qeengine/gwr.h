// qe_ns::GWR: geographically weighted regression of a planar point data set.
// The host uses the final class qe_ns::GWR2D (gwr_2d.h).
//
// Each record carries a measured value (field 1), optionally a record weight
// (field 2) and nExpl explanatory values (field 3). At a location the model
// fits the weighted least-squares regression of the value on the
// explanatory values and nTrend constant columns (m = nExpl + nTrend
// coefficients); every neighbour weighs the kernel of its distance (the
// kernel id and parameter set through SetWeightFunction of the
// neighbour-search base: a finite parameter is a fixed bandwidth, NaN an
// adaptive one, the farthest neighbour's distance) times its record weight.
// Internally coefficient j < nExpl belongs to explanatory variable j and
// j >= nExpl to trend column j - nExpl; the cross-validation columns "Coef"
// and "StdErrC" list the trend columns first.
//
// Road: SetWeightFunction, the setters, InitGWR (search built, weighted mean
// taken, sigma² NaN, information table restarted), optionally
// CalcualateErrorAndAICc (sigma² and six information entries), then
// InPointFunc and cross-validation rows. Before a successful InitGWR every
// fit, row and whole-data sum answers 10.
//
// InPointFunc returns local statistics by ResultType: 5 coefficient
// Variable0, 6 its standard error, 7 the covariance of Variable0 and
// Variable1, 8 their correlation, 9 the local condition number, 10 the local
// R². Standard errors and covariances are NaN until sigma² is computed. A
// variable index outside 0..m-1 is refused with 8. Codes 6 (too few
// neighbours, a degenerate or ill-conditioned system) and 7 (local weight
// sum at most CuttingProportion) give NaN with code 0.
//
// The state stream always reports 29, so no result of this model is
// memoised under a state key.
//
// Ownership: the data set is borrowed and must outlive the model and its
// copies. The model owns its default status and information table; copies
// share the inner finder of the neighbour-search base (read-only while
// fitting) and nothing else.
//
// Threads: InitGWR, the setters and CalcualateErrorAndAICc change the model
// and exclude every other use. InPointFunc and DoCrossValidationPrediction
// only read it: many threads at once, each with its own status. The default
// status (a null status) serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/cross_validation.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/export.h"
#include "qeengine/feature_storage_2d.h"
#include "qeengine/gwr_status.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/neighbors_shortest_path_find_neighbors.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class WorkerPool;

template <class Data, int nRec, int nFields, int nDim, class Barriers>
class QE_EXPORT GWR : public InWApproximator,
                      public CrossValidation,
                      public NeighborsShortestPathFindNeighbors<Data, Barriers> {
 public:
  using Status = GWRStatus;
  using Search = NeighborsShortestPathFindNeighbors<Data, Barriers>;

  static constexpr const char* kStateTag = "GWR";
  static constexpr int32_t kStateVersion = 3;
  // The most neighbours a fit may use.
  static constexpr int kMaxNeighbours = 1000;

  // Mode bits of InPointFuncInternal.
  static constexpr int32_t kModeCoefficients = 1;
  static constexpr int32_t kModeLocalR2 = 2;
  static constexpr int32_t kModePrediction = 4;
  static constexpr int32_t kModeCovariance = 8;
  static constexpr int32_t kModeLeverage = 16;
  static constexpr int32_t kModePredictionVariance = 32;

  // One entry of the information table: a static name and its value.
  struct Information {
    const wchar_t* name;
    double value;
  };

  // Result slots of the whole-data sums (one per record in flight).
  struct CvResult {
    int32_t done;
    double value;
  };
  struct ErrorResult {
    int32_t done;
    bool included;
    double rss;
    double tss;
    double leverage;
    double enp;
  };
  struct CvPayload {
    int64_t record = -1;
    CvResult* slot = nullptr;
  };
  struct ErrorPayload {
    bool reject = false;
    int64_t record = -1;
    ErrorResult* slot = nullptr;
  };
  // A worker's task argument: the record and its slot, and the worker's
  // status, created by its first record.
  struct ThreadDataCV {
    using Payload = CvPayload;
    Payload payload{};
    std::unique_ptr<Status> status;
  };
  struct ThreadDataErrorAndAICc {
    using Payload = ErrorPayload;
    Payload payload{};
    std::unique_ptr<Status> status;
  };

  GWR();
  GWR(const GWR& other);
  GWR& operator=(const GWR& other);
  ~GWR() override;

  // ---- InWApproximator ---------------------------------------------------------
  // Always 29 (see above); no digest is written.
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // A new status; null when memory is short.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // See the result types above; flag is not read.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // Rewinds the weights of the status's last fit; their number.
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  // The next normalised weight (NaN past the last); record and source id
  // are not reported (-1).
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  int GetResultType() override { return ResultType; }
  // The range of the current result type; always 0.
  int GetMinMax(double* min, double* max) override;
  // The data set's box; 1 without one.
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  NeighbourFinderParam* GetNeighborFinder(int index) override;
  const NeighbourFinderParam* GetNeighborFinder(int index) const override;
  // Returns 1 and fills nothing.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- CrossValidation ---------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  bool IsExplanatoryVariableVariablesSupported() override { return true; }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  // One row; 10 before InitGWR, 2 when the target row cannot be allocated,
  // 8 for a record row outside the data; 6 and 7 go into "Included" and
  // return 0; another code of the fit is returned.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;

  // ---- the model ---------------------------------------------------------------
  // Prepares the model on data: 8 unless 0 <= nMin <= nMax <= 1000; 2 when
  // the search cannot be built, 25 when cancelled; 7 when the record
  // weights sum to at most CuttingProportion (also with no records). The
  // barriers are not used: the search is the straight-line storage finder
  // with radius d and taper factor t.
  int InitGWR(Data* data, Barriers* barriers, double d, double t, int nMin, int nMax,
              const volatile int32_t& cancel);

  void UseConditionNumberLimit(bool use) { UseConditionNumberLimit_ = use; }
  void SetConditionNumberLimit(double limit) { ConditionNumberLimit = limit; }
  void SetCuttingProportion(double proportion) { CuttingProportion = proportion; }
  void SetnTrend(int n) { nTrend = n; }
  void SetResultType(int type, int variable0, int variable1) {
    ResultType = type;
    Variable0 = variable0;
    Variable1 = variable1;
  }

  int GetnTrend() const { return nTrend; }
  int GetVariable0() const { return Variable0; }
  int GetVariable1() const { return Variable1; }
  double GetMeasurementError2() const { return MeasurementError2; }
  int GetnExplanatoryVariables() const;
  int GetnInformation() const { return static_cast<int>(information_.size()); }
  // Null and NaN for an index outside the table.
  const wchar_t* GetInformationName(int i) const;
  double GetInformationValue(int i) const;

  // The mean over all records of w (z - p)², p the leave-one-out
  // prediction: 0; 4 when a record cannot be predicted (6, 7) or exceeds the
  // condition-number limit while it is in use; 10 before InitGWR or without
  // records; 2 (memory); 25 (cancelled); another code of a fit. cv is
  // written only on success. A null cancel is a flag never raised.
  int CalculateCV(double& cv, const volatile int32_t* cancel);
  int CalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool& pool);
  // The residual sum of squares, effective number of parameters, sigma²,
  // R² and AICc over the records the fit includes (see the source for the
  // rules of reject). 0 with aicc written, sigma² set and six entries
  // appended; 6 when n - ENP < 0.1, when n - tr S - 2 <= 0 or when AICc is
  // not finite; 4, 10, 2, 25 as CalculateCV. Nothing changes on failure.
  int CalcualateErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel);
  int CalcualateErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel, WorkerPool& pool);
  // One record each, on a worker (called by the drivers).
  int32_t TaskCV(ThreadDataCV& data, const volatile int32_t* volatile& cancel);
  int32_t TaskErrorAndAICc(ThreadDataErrorAndAICc& data, const volatile int32_t* volatile& cancel);

  // Tag "GWR" (29 on a mismatch), int32 version 3, then 29 in every case.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);

 protected:
  // The local fit at point: 0, 2, 6, 7, 10 or a code of the finder's
  // search. exclude: a record left out of the search (-1 none); target: a
  // record whose own contribution forms the leverage (-1 none). The mode
  // bits select the outputs (the constants above); the condition number is
  // always computed.
  int InPointFuncInternal(Status& status, int32_t mode, const double* point, int64_t exclude, int64_t target);

  Status& StatusOf(sb_ns::BaseClassStatus* status) {
    return status != nullptr ? *static_cast<Status*>(status) : defaultStatus_;
  }
  int Coefficients() const { return GetnExplanatoryVariables() + nTrend; }
  // Fills the status's target row with record's explanatory values and the
  // trend ones; false when it cannot (memory, storage).
  bool FillTargetRow(Status& status, int64_t record);
  int FitAt(Status& status, int32_t mode, const double* point, int64_t exclude, int64_t target);
  int RunCV(double& cv, const volatile int32_t* cancel, WorkerPool* pool);
  int RunErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel, WorkerPool* pool);

  bool ReportRegressionColumns = false;
  double MaxConditionNumber = 1000.0;
  double EigenRatioTolerance = 1e-6;
  bool UseRecordWeights = false;
  double WeightedMean = 0.0;
  bool UseConditionNumberLimit_ = true;
  double ConditionNumberLimit = 30.0;
  int32_t ResultType = 5;
  int32_t Variable0 = 0;
  int32_t Variable1 = 0;
  double CuttingProportion = 0.05;
  int32_t nTrend = 1;
  double MeasurementError2;

 private:
  Data* data_ = nullptr;
  bool initialised_ = false;
  std::vector<Information> information_;
  Status defaultStatus_;
};

extern template class GWR<DataStorage2D, 1, 3, 2, FeatureStorage2D>;

}  // namespace qe_ns
