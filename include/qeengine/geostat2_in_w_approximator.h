// qe_ns::Geostat2InWApproximator: the kriging and cokriging predictor. An
// InWApproximator (prediction at points and blocks, neighbour weights,
// result ranges, surface samples) and a CrossValidation source (leave-one-out
// rows and a root-mean-square goodness of fit). The host uses the final
// class qe_ns::Kriging2D (kriging2d.h).
//
// Road of one request: the host fills the public members (kriging type,
// output kind, levels, the data-modificator manager with one data set and
// one modificator chain per variable, the covariance model), calls
// PrepareDataForResult, sets the searches with SetNeighborFinderParam, and
// then predicts or cross-validates. Kriging types: 0 and 1 kriging of the
// (transformed) variable (0 with a constant trend, 1 with the trend the
// variable's 0x20 modificator describes, none: simple kriging); 2
// indicator; 3 weight distribution; 4 probability; 5 disjunctive (the
// indicator below the threshold, or the transformation of the chain's
// modificator of kind 0x80, expanded in Hermite polynomials of a score with
// mean 0; without such a modificator a prediction runs as type 1). Output
// kinds are single bits: 16 prediction, 32 and 64 quantiles, 128 and 256
// probabilities, 512 standard error, 1024 standard error of indicators.
//
// Codes: 1 (type outside 0 to 5, a missing trend description, a model not
// prepared), 2 (memory), 4 (covariance block not positive definite), 6 and
// 3 / 36 / 56 (soft: the location gets no value and InPointFunc reports
// error 0), 8 (an output kind the type does not allow, a level outside
// (0, 1), a non-finite score, more than four variables or data sets, a
// covariance model that cannot be evaluated, disjunctive kriging of a
// variable with a trend), 10 (no manager, a variable
// without data set), 25 (cancelled), 29 (state stream mismatch), 54 (more
// than a tenth of the goodness-of-fit predictions failed), and the codes of
// finders and modificators.
//
// Ownership: the manager, its data sets and modificators are borrowed and
// must outlive the model and every copy. The model owns its finders (one
// storage neighbour finder per data set), its covariance model, its default
// status and its process records; copies are deep: a copy holds finders of
// its own with the same search settings over the same data sets.
//
// Threads: the model is read-only while predicting. Predictions and
// cross-validation rows run on many threads at once, each with its own
// Status from CreateNeighborWeightsStatus; a null status means the default
// status, which one thread at a time may use. PrepareDataForResult, the
// setters and reading a state stream exclude every other use.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/combined_sill_models.h"
#include "qeengine/cross_validation.h"
#include "qeengine/data_modificator.h"
#include "qeengine/data_table_status.h"
#include "qeengine/export.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class KrigingWorkspace;
struct NeighbourWeightCursor;

class QE_EXPORT Geostat2InWApproximator : public InWApproximator, public CrossValidation {
 public:
  static constexpr const char* kStateTag = "Geostat2InWApproximator";
  static constexpr int32_t kStateVersion = 8;
  static constexpr uint32_t kMaxProcessRecords = 1000;
  static constexpr int kResultCount = 11;
  static constexpr int kCvFields = 75;
  static constexpr int kCvColumns = 33;

  // The per-thread state of predictions: finder and modificator statuses,
  // record cursors of the data sets, the kriging buffers, the Hermite terms
  // of disjunctive kriging and the neighbour-weight cursor of the last
  // prediction. A copy keeps the buffered data and the scalars; statuses,
  // cursors and arrays are made again on use, and the Hermite expansion is
  // marked as not ready.
  class QE_EXPORT Status : public sb_ns::BaseClassStatus {
   public:
    Status();
    Status(const Status& other);
    Status& operator=(const Status& other);
    ~Status() override;

    // The disjunctive kriging's work object (made on use).
    std::unique_ptr<sb_ns::BaseClassStatus> auxiliary;
    std::unique_ptr<sb_ns::BaseClassStatus> finderStatus[4];
    std::unique_ptr<sb_ns::BaseClassStatus> modifierStatus[4];  // chain heads, one per variable
    share_ns::DataTableStatus readers[4];                       // one per data set
    std::unique_ptr<KrigingWorkspace> work;
    std::vector<double> rawValues;  // the untransformed values of weight-distribution kriging
    // The Hermite expansion: its terms, coefficients and residual variance.
    int32_t hermiteTermCount = 0;
    std::vector<double> hermiteCoefficients;
    double hermiteResidual = std::numeric_limits<double>::quiet_NaN();
    bool hermiteReady = false;
    // The preparation of the model the expansion belongs to; another one
    // builds it again.
    uint64_t hermiteGeneration = 0;
    bool valid = false;  // the last prediction succeeded
    std::unique_ptr<NeighbourWeightCursor> cursor;
  };

  Geostat2InWApproximator();
  // Throws the integer 1 (or std::bad_alloc) when a copy cannot be made;
  // the target of a failed assignment is unchanged.
  Geostat2InWApproximator(const Geostat2InWApproximator& other);
  Geostat2InWApproximator& operator=(const Geostat2InWApproximator& other);
  ~Geostat2InWApproximator() override;

  // Deletes every owned finder.
  void clear();
  // Makes one finder per data set (default search), derives the trends,
  // the scales and the output settings of the type; see the codes above.
  int PrepareDataForResult();
  // Passes the search settings to finder i: 0, or 8 without such a finder.
  int SetNeighborFinderParam(unsigned i, const NeighboursSearchParam* param);

  // ---- InWApproximator ---------------------------------------------------------
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The result of outputFlags at xy; flag: the data-to-location covariances
  // leave the nugget out.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // The block's result, the neighbours found around its centre.
  double InBlockFunc(sb_ns::BaseClassStatus* status, const double* origin, const double* step, const int* count,
                     int& err, bool flag) override;
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus* status, bool flag) override;
  // -1 unless the status's last prediction succeeded; else the number of
  // the variable's data.
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int variable) override;
  // The next datum's share |c lambda| / normaliser, its signed weight, its
  // record and the source identifier of its data set (-1 without the field);
  // NaN, NaN, -1, -1 past the last datum or without a valid prediction.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  int GetResultType() override;
  int GetResultTypeOrder() const override { return -1; }
  int GetMinMax(double* min, double* max) override;
  // The box of data set 0; 2 when it has none.
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  unsigned GetnNeighborFinders() const override;
  NeighbourFinderParam* GetNeighborFinder(int index) override;
  const NeighbourFinderParam* GetNeighborFinder(int index) const override;
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- CrossValidation ---------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int field, int& flag) override;
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  int GetValue(int id, double& value) override;

  // ---- the model ---------------------------------------------------------------
  // The common path of prediction and cross-validation: the results of
  // flags at the point (results: kResultCount doubles at the positions of
  // the flags), the neighbours of variable cvVariable without cvRecord.
  int InPointFuncInternal(Status& status, double* results, uint32_t flags, const double* point, int cvVariable,
                          int64_t cvRecord, ValidationType type);
  int InBlockFuncInternal(Status& status, double* results, uint32_t flags, const double* origin, const double* step,
                          const int32_t* counts, int cvVariable, int64_t cvRecord, ValidationType type);

  // The records of the goodness of fit (at most 1000, drawn once per record
  // count of data set 0); null when they cannot be drawn.
  int64_t* GetProcessRecords();
  uint32_t GetnProcessRecords() const { return nProcessRecords; }
  // 0 and rms of the left-out errors over the process records; 54 when more
  // than a tenth failed (3, 36, 56); 25 cancelled; another prediction code
  // ends the run with it.
  int CalculateCVAll(double& rms, const volatile int32_t* cancel);
  // 128 for outputs 128, 256 and 1024, else 16.
  uint32_t GetGoodnessOfFitResultType() const;
  // The value a left-out prediction of record is compared with.
  double GetGoodnessOfFitDatum(int64_t record) const;

  // Tag "Geostat2InWApproximator", int32 version 8, krigingType,
  // outputFlags, quantileLevel, threshold, the manager's state digest, the
  // finder count, each finder's stream, the covariance model's digest. 29 on
  // a tag, version or count mismatch; a finder's code; a digest's failure.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);

  // ---- members (set by the host) -----------------------------------------------
  int32_t krigingType = 0;
  int32_t outputFlags = 16;
  double quantileLevel = std::numeric_limits<double>::quiet_NaN();
  double threshold = std::numeric_limits<double>::quiet_NaN();
  DataModificatorsManager* dataManager = nullptr;  // borrowed
  std::vector<NeighbourFinderParam*> finders;      // owned, one per data set
  CombinedSillModels sillModels;
  // ---- derived by PrepareDataForResult and the goodness of fit -----------------
  int64_t processRecordsKey = -1;
  uint32_t nProcessRecords = 0;
  std::vector<int64_t> processRecords;
  int32_t trendOffset[5] = {0, 0, 0, 0, 0};
  int32_t trendOrder[4] = {0, 0, 0, 0};
  int32_t trendTermCount[4] = {0, 0, 0, 0};
  double variableStdDev[4] = {1.0, 1.0, 1.0, 1.0};
  double minimumVariance = 0.0;
  bool indicatorOutput = false;
  bool hermiteFromModifier = false;
  bool nuggetInBlockVariance = false;
  double thresholdOrScore = std::numeric_limits<double>::quiet_NaN();
  double quantileProbability = std::numeric_limits<double>::quiet_NaN();
  bool estimateTrend = false;
  int32_t cvColumnCount = 0;
  bool cvColumnPresent[kCvFields] = {};
  int32_t cvColumnField[kCvColumns] = {};
  int32_t cvColumnResult[kCvColumns] = {};
  bool cvIndicatorOutput = false;
  int32_t cvResultFlags = 0;
  Status defaultStatus;

 private:
  Status& StatusOf(sb_ns::BaseClassStatus* status) {
    return status != nullptr ? *static_cast<Status*>(status) : defaultStatus;
  }
  uint32_t VariableCount() const;
  // The untransformed value of record: through the first modificator of
  // kind 1 of variable 0, else field 1 of data set 0.
  double MeasuredValue(int64_t record) const;
  void RebuildCrossValidationColumns();
  int Predict(Status& s, double* results, uint32_t flags, const double* location, const double* origin,
              const double* step, const int32_t* counts, bool block, int cvVariable, int64_t cvRecord,
              bool nuggetInBlock, bool excludeNugget);
  std::vector<NeighbourFinderParam*> CopyFinders(const Geostat2InWApproximator& other) const;

  uint64_t generation_ = 0;  // the covariance configuration's number for pair-covariance reuse
  bool prepared_ = false;
  int32_t nVariables_ = 0;
};

}  // namespace qe_ns
