// qe_ns::ArealKriging: kriging of data attached to polygons (values, rates
// or event counts) to points, to the source polygons (each left out of its
// own prediction) and to the polygons of another table, with standard
// errors.
//
// The data are the areal data sets of a built qe_ns::ArealDataManager (up
// to four tables on one grid): table 0 holds the variable predicted, the
// others co-variables. Covariances between polygons are averages of the
// point model `sillModels` over their cells, from the manager's convolution
// cache. Neighbouring polygons are found per table by a multi-point finder
// over the table's cell centres.
//
// Road of one request:
//   qe_ns::ArealKriging model;
//   model.dataManager = manager.Get();   // borrowed, outlives the model
//   model.constrained[0] = true;         // ordinary kriging of table 0
//   model.sillModels = ...;              // variable t = table t
//   model.Build(cancel);                 // search points (kept as files) and finders
//   model.SetNeighborFinderParam(0, &search);
//   double value = model.InPointFunc(status, xy, err, false);
//
// Overdispersion of event tables: r_t = shift[4 + t / 2][t % 2] of
// `sillModels` (the host writes it; Clear makes it 0).
//
// Build takes the process-shared mutex of the manager's key and keeps the
// search points as save sets in the private temporary folder, so a later
// build over the same areal data, in this or another process, restores them.
//
// Threads: Build runs alone. Afterwards any number of threads predict at
// once, each with its own status (CreateNeighborWeightsStatus); a null
// status is the model's default status, for one thread at a time. Copies
// are deep: a copy owns its storages and gets finders of its own over them,
// with the source's search settings.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qeengine/areal_data_manager.h"
#include "qeengine/base_class_status.h"
#include "qeengine/combined_sill_models.h"
#include "qeengine/cross_validation.h"
#include "qeengine/data_storage.h"
#include "qeengine/data_table_polygons.h"
#include "qeengine/export.h"
#include "qeengine/geostat2_convolution_cache.h"
#include "qeengine/geostat2_data_from_polygons.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/neighbour_finder_param.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class JacobiWorkspace;

class QE_EXPORT ArealKriging : public InWApproximator, public CrossValidation {
 public:
  using Cache = ArealDataManager::Cache;
  using PointStorage = share_ns::DataStorage<double, 1, 2>;
  static constexpr const char* kStreamTag = "ArealKriging";
  static constexpr int32_t kStreamVersion = 10;
  static constexpr const char* kBuildTag = "ArealKriging::Build";
  static constexpr uint8_t kBuildVersion = 2;
  static constexpr unsigned kMaxTables = 4;

  // What a prediction asks for and gets.
  struct Result {
    bool wantPrediction = true;
    bool wantStdError = false;
    double prediction;
    double stdError;
  };

  // Where a prediction is made: 0 a point; 1 source polygon `record` of
  // table 0 (left out of every table's search); 2 polygon `record` of
  // `table` (a status prepared for that table).
  struct PredictionPlace {
    int32_t kind = 0;
    double point[2] = {0.0, 0.0};
    const share_ns::DataTablePolygons* table = nullptr;
    int64_t record = -1;
  };

  // The working state of one thread: finder statuses, the eigen workspace,
  // the work arrays of the last prediction (grown, never shrunk) and, once
  // prepared for polygon rows of a table, that table's own areal data set and
  // convolution cache. A copy copies the prepared data set and cache and
  // starts without work arrays or a valid prediction.
  class QE_EXPORT Status : public sb_ns::BaseClassStatus {
   public:
    explicit Status(Cache* managerCache = nullptr);
    Status(const Status& other);
    Status& operator=(const Status& other);
    ~Status() override;

    // Room for count neighbours; n = count. False when memory runs out
    // (capacity 0 then, so the next call allocates again).
    bool Reserve(unsigned count);
    bool IsValid() const { return valid; }
    bool IsPrepared() const { return prepared; }

   private:
    friend class ArealKriging;
    void FreeArrays();
    void FreeFinderStatuses();
    void CopyPreparation(const Status& other);

    bool prepared = false;
    // The table prepared for: its object, its size and a hash of its
    // geometry (rows written into the table leave them unchanged).
    const share_ns::DataTablePolygons* preparedTable = nullptr;
    int64_t preparedPolygons = -1;
    int64_t preparedVertices = -1;
    uint64_t preparedGeometry = 0;
    Geostat2DataFromPolygons ownData;
    Cache::DataSets ownCacheDataSets;  // the manager's data sets ownCache is bound to
    Cache ownCache;
    Cache* caches[2] = {nullptr, nullptr};
    sb_ns::BaseClassStatus* finderStatus[kMaxTables] = {nullptr, nullptr, nullptr, nullptr};
    JacobiWorkspace* eigenWorkspace = nullptr;
    bool valid = false;
    uint32_t capacity = 0;
    uint32_t n = 0;
    int32_t* nbTable = nullptr;
    int64_t* nbRecord = nullptr;
    double* nbWeight = nullptr;
    double* nbValue = nullptr;
    int32_t* constrainedIdx = nullptr;
    double* scale = nullptr;
    double** K = nullptr;
    double* k0 = nullptr;
    double* eigenvalues = nullptr;
    double** eigenvectors = nullptr;
    double* projection = nullptr;
    double* lambda = nullptr;
    double** F = nullptr;
    double** H = nullptr;
    double** A = nullptr;
    double** U = nullptr;
    double* q = nullptr;
    double* correction = nullptr;
    double variance[kMaxTables];
    int32_t iterTable = 0;
    double normaliser = 0.0;
    int32_t iterPos = 0;
  };

  ArealKriging();
  // Throws the integer 1 when a storage or the model cannot be copied.
  ArealKriging(const ArealKriging& other);
  ArealKriging& operator=(const ArealKriging&) = delete;
  ~ArealKriging() override;

  // Deletes the finders.
  void clear();
  // Makes the search points of every table (restored from their save sets
  // when present) and one finder per table in its default state. 0; 1 no
  // manager; the manager's GetError when not 0; 8 more than four tables; 2 a
  // storage, node tree (also when cancelled), file or memory failure; a
  // digest's code. The finders of a failed build are not made.
  int Build(const volatile int32_t& cancel);
  // Passes the settings to finder i (valid after Build, i below the number
  // of tables); 8 for another i, else the finder's SetParam.
  int SetNeighborFinderParam(unsigned i, const NeighboursSearchParam* param);

  // Tag "ArealKriging", version 10, the manager's key, constrained flags,
  // output kind, means, the covariance model's key and the finders' streams.
  // 29 tag or version mismatch (or a key that differs), 1 no manager, a
  // nested code unchanged, 2 an exception.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);
  int getCurState(unsigned char (&digest)[16]) const override;

  // ---- InWApproximator -------------------------------------------------------
  bool GetBlockAbility() const override { return true; }
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // A new status over the manager's cache; null when memory runs out.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The prediction (outputFlags 16) or its standard error at the point;
  // codes 6, 7 and 46 give NaN with err 0.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  bool CalculateNeighboursWeights(sb_ns::BaseClassStatus*, bool) override { return true; }
  // Neighbour weights of the status's last successful prediction, table t:
  // their number, 0 when there is none.
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int table) override;
  // The next neighbour's applied weight, record and source identifier; its
  // share |weight| / S of the weights. NaN, -1, -1 and NaN without a valid
  // prediction.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* record,
                             int32_t* sourceId) override;
  // 0 for outputFlags 16, 3 for 512, else -1.
  int GetResultType() override;
  int GetResultTypeOrder() const override { return -1; }
  // The range of table 0's values (NaN values ignored); 0.
  int GetMinMax(double* min, double* max) override;
  // The extent of table 0's polygons; 0, or 2.
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  unsigned GetnNeighborFinders() const override;
  NeighbourFinderParam* GetNeighborFinder(int index) override;
  const NeighbourFinderParam* GetNeighborFinder(int index) const override;
  bool IsSpheroidNeighborhood(double&, double&, double&, double&) const override { return false; }
  bool IsSpheroidNeighborhood() const override { return false; }
  // outputFlags 16: table 0's values (with min and max first when strided,
  // about 2500 per requested sample); otherwise a surface sample.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // ---- CrossValidation -------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  bool IsExplanatoryVariableVariablesSupported() override { return false; }
  int64_t GetnCrossValidationPoints() override;
  bool IsCrossValidationColumn(ValidationType type, int fieldId, int& count) override;
  // Types 0 and 1: the row's (X, Y); 3: source polygon `row` left out; 4:
  // polygon `row` of the result table (a polygon table). 1 for another
  // type. Codes 0, 6 and 46 go to "Included" and return 0.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;
  int GetValue(int numberId, double& value) override;

  // The settings the host shares.
  ArealDataManager* dataManager = nullptr;
  bool constrained[kMaxTables] = {false, false, false, false};
  int32_t outputFlags = 16;
  double mean[kMaxTables] = {0.0, 0.0, 0.0, 0.0};
  CombinedSillModels sillModels;
  Status defaultStatus;
  PointStorage pointStorages[kMaxTables];
  std::vector<NeighbourFinderParam*> finders;
  int32_t nActive = 0;
  int32_t activeTables[kMaxTables] = {0, 0, 0, 0};

 private:
  unsigned TableCount() const;
  double Overdispersion(unsigned t) const;
  Status& StatusOf(sb_ns::BaseClassStatus* status);
  int BuildName(std::wstring& name) const;
  int MakeSearchPoints(unsigned t, const volatile int32_t& cancel);
  int PrepareForTable(Status& s, const share_ns::DataTablePolygons& table);
  int InPointFuncInternal(Status& s, Result& result, const PredictionPlace& place, const volatile int32_t& cancel);
  int Solve(Status& s, unsigned count, uint32_t activeCount, double* nu);
};

}  // namespace qe_ns
