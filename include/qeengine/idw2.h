// qe_ns::IDW2: the inverse distance weighting interpolator, over planar
// points (qe_ns::DataStorage2D) or points on the earth
// (qe_ns::DataStorage3DGeodesic). The host uses the final classes
// qe_ns::IDW2_2D and qe_ns::IDW2_3D (idw2_2d.h, idw2_3d.h).
//
// A configured model is a borrowed data set, the settings of its embedded
// storage neighbour finder (reached through GetNeighborFinder), the power
// and the least weight sum. There is no fitting step. A prediction finds the
// neighbours of the location, weighs each by (nearest distance / its
// distance)^power times the finder's taper weight and the record's data
// weight (field 2, when declared), normalises the weights and returns the
// weighted mean of every value component (field 1). See
// models/deterministic/idw_weights.h for the exact arithmetic.
//
// Codes of a prediction (InPointFuncInternal): 0; the soft outcomes 6 (no
// neighbour), 7 (the raw weight sum is not finite or at most minWeightSum,
// or a predicted component is not finite) and 202 (a geographic location
// the storage cannot convert); 2 (memory, storage failure); 8 (more
// components than the output holds); 10 (no data set); 23 (a negative or
// non-finite power; distances that cannot be measured in units of the
// search's semi-axes: an axis whose reciprocal overflows, or, on the plane,
// a neighbour other than a coincident point nearer than sqrt(DBL_MIN) axes,
// whose squared distance underflowed; on the sphere also a search with
// sectors or an ellipse, which the geodesic tree cannot answer); the
// finder's own code. After any code but 0 the values are NaN
// and the status reports no neighbours. InPointFunc returns NaN with err = 0
// for the soft outcomes.
//
// Cross-validation: the CrossValidation interface fills one table row per
// record (types 2 and 3) or per host row (other types); CalculateCV sums
// w (z - p)^2 over a fixed sample of at most 1,000 records on the worker
// pool, added in record order so the sum does not depend on the workers.
//
// Ownership: the data set is borrowed and must outlive the model and every
// copy. The model owns its finder, its default status and its process
// records; copies are deep (a copy shares no buffer and no finder status
// with its source).
//
// Threads: the model is read-only while predicting. Predictions and
// cross-validation rows may run on many threads at once, each with its own
// status from CreateNeighborWeightsStatus; a null status means the model's
// default status, which one thread at a time may use. Setting data, power,
// search or reading a state stream excludes every other use.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/cross_validation.h"
#include "qeengine/export.h"
#include "qeengine/idw2_status.h"
#include "qeengine/in_w_approximator.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

class WorkerPool;

// What an instance needs of its storage type: the coordinates per record,
// whether locations are geographic, and the finder over that storage.
// Specialised beside each final class.
template <class Storage>
struct IDW2Geometry;

template <class Storage, int nRec, int nDim>
class QE_EXPORT IDW2 : public InWApproximator, public CrossValidation {
 public:
  using Geometry = IDW2Geometry<Storage>;
  using Finder = typename Geometry::Finder;
  static constexpr int kCoordinates = Geometry::kCoordinates;
  static constexpr bool kGeographic = Geometry::kGeographic;

  static constexpr int32_t kStateVersion = 4;
  static constexpr const char* kStateTag = "IDW2";
  // The components InPointFunc can return (its output buffer).
  static constexpr uint32_t kPointComponents = 16;
  // The records CalculateCV visits at most.
  static constexpr uint32_t kMaxProcessRecords = 1000;

  IDW2();
  IDW2(const IDW2& other);
  IDW2& operator=(const IDW2& other);
  ~IDW2() override;

  // ---- InWApproximator ---------------------------------------------------------
  // The digest of the state stream; its code unchanged on failure.
  int getCurState(unsigned char (&digest)[16]) const override;
  uint32_t GetMaxThreads() const override { return 0xFFFFFFFFu; }
  // A new IDW2Status owning a new finder status; null when memory runs out.
  sb_ns::BaseClassStatus* CreateNeighborWeightsStatus() const override;
  // The first component at xy ((longitude, latitude) on the sphere); see the
  // codes above. flag is ignored.
  double InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) override;
  // Rewinds the neighbours of the status's last prediction; their number.
  int32_t SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int argument) override;
  // The next neighbour's normalised weight, its id (field 24 when declared,
  // else the record index) and source id (field 0, else -1); past the last
  // one NaN, -1 and -1.
  double NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight, int64_t* id,
                             int32_t* sourceId) override;
  int GetResultType() override { return 0; }
  // Minimum and maximum of the finite values of the first component; 10
  // when they cannot be computed, 0 at once when both pointers are null.
  int GetMinMax(double* min, double* max) override;
  // Plane: the storage's box (1 when it has none). Sphere: the box given
  // by SetOriginalDataBox2D (0).
  int QueryOriginalDataBox(double (*const box)[2]) const override;
  NeighbourFinderParam* GetNeighborFinder(int /*index*/) override { return &neighborFinder; }
  const NeighbourFinderParam* GetNeighborFinder(int /*index*/) const override { return &neighborFinder; }
  // Sphere: the four values of spheroidBox and true; plane: false.
  bool IsSpheroidNeighborhood(double& p0, double& p1, double& p2, double& p3) const override;
  bool IsSpheroidNeighborhood() const override { return kGeographic; }
  // A thinned sample of the first component (see SampledValueView); 0, or
  // 2 when anything fails. cancel is not read.
  int FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) override;

  // The weighted sum of squared leave-one-out errors over the process
  // records: 0; 2 (memory); 10 (no data set or no value field); 25 with the
  // partial sum when cancelled; a prediction's hard code. Records whose
  // prediction fails softly (or whose measured value is not finite) add 0.
  // A null cancel is a flag never raised.
  virtual int CalculateCV(double& result, const volatile int32_t* cancel);

  // ---- CrossValidation ---------------------------------------------------------
  uint32_t GetCrossValidationMaxThreads() const override { return GetMaxThreads(); }
  sb_ns::BaseClassStatus* CreateCrossValidationStatus() const override { return CreateNeighborWeightsStatus(); }
  int64_t GetnCrossValidationPoints() override;
  // count = 1; columns 0, 26, 27, 28, 30, 43, and 35 with data weights.
  bool IsCrossValidationColumn(ValidationType type, int column, int& count) override;
  // One row. Types 2 and 3 copy the record (source id, location, measured
  // value, weight) and predict at it, type 3 without the record; other types
  // predict at the row's (X, Y) (longitude, latitude on the sphere), refused
  // with 10 when the table lacks either column. Soft codes go into Included
  // and return 0; 8 for a row outside the data; a hard code is returned.
  int DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t row,
                                  share_ns::DataTable<double, 0, 2>* table) override;

  // ---- the model ---------------------------------------------------------------
  // Borrows the data set for the model and its finder.
  void SetData(Storage* storage);
  Storage* GetData() const { return data; }
  void SetOriginalDataBox2D(const double (*const box)[2]);

  // Every component at location (excluded: a record left out, -1 none;
  // geographic: location is (longitude, latitude) to be converted). values
  // must hold the storage's component count of field 1.
  int InPointFuncInternal(sb_ns::BaseClassStatus* status, double* values, const double* location, int64_t excluded,
                          bool geographic);

  // The state stream: int32 version 4, the tag "IDW2", the data digest (read
  // back, never compared), minWeightSum, power, the finder's stream. Reading
  // restores the two doubles and the search (with its derived geometry); 29
  // for another version or tag, or a search the finder refuses.
  int StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode);

  // CalculateCV on a given pool (tests, benchmarks).
  int CalculateCV(double& result, const volatile int32_t* cancel, WorkerPool& pool);

  // A prediction is refused (7) when the raw weight sum does not exceed it.
  double minWeightSum = 0.05;
  // The exponent of the distance ratio; written by the host. Negative or
  // non-finite powers are refused (23).
  double power = 2.0;
  // What IsSpheroidNeighborhood reports on the sphere; written by the host.
  double spheroidBox[4] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

 protected:
  struct CvEntry;
  struct CvPayload;
  struct CvSlot;
  class CvDriver;

  IDW2Status& StatusOf(sb_ns::BaseClassStatus* status) {
    return status != nullptr ? *static_cast<IDW2Status*>(status) : defaultStatus;
  }
  uint32_t ComponentCount() const;
  // The prediction with the size of values checked.
  int Predict(IDW2Status& status, double* values, uint32_t capacity, const double* location, int64_t excluded,
              bool geographic);
  int PredictAt(IDW2Status& status, double* values, uint32_t k, const double* point, int64_t excluded);
  bool BuildProcessRecords();
  int32_t TaskCV(CvSlot& slot, const volatile int32_t* volatile& cancel);
  int RunCalculateCV(double& result, const volatile int32_t* cancel, WorkerPool* pool);
  void CopyFrom(const IDW2& other);

  Storage* data = nullptr;
  bool hasWeightField = false;
  double dataBox2D[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  // The records CalculateCV visits: chosen for processRecordsFor records
  // (-1: no valid list).
  int64_t processRecordsFor = -1;
  uint32_t nProcessRecords = 0;
  std::vector<int64_t> processRecords;
  Finder neighborFinder;
  IDW2Status defaultStatus;
};

}  // namespace qe_ns
