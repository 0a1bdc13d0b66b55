// Data modificators: objects between a data set and a model that supply the
// values (and a few optional extras) the model reads per record, in place
// of a field of the data set.
//
// The host derives its own modificators from qe_ns::DataModificator and
// hands them to the models that take one, or collects them in a
// qe_ns::DataModificatorsManager. Modificators chain through `next` (not
// owned); a consumer looking for a capability takes the first modificator of
// the chain whose type mask has the wanted bit (FindByTypeMask), and finds
// its per-thread status by following the status chain of CreateStatus the
// same number of steps.
//
// The order of the virtual operations is shared with the host. What the
// transformations (ForwardTransform, BackTransformValue,
// BackTransformPrediction) and the descriptions compute is the host's; the
// kriging predictor fixes only what it passes and where the results go.
// Every read operation is const: models call them from several worker
// threads at once, so they must not change shared state (per-thread state
// goes into the status objects). A status argument is the status of the
// modificator itself in the chain CreateStatus made (null when the caller
// has none).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "qeengine/base_class_status.h"
#include "qeengine/export.h"

namespace qe_ns {

class StreamSaverKeeper;
class DataStorage2D;

// The support of a value: a block of count[0] x count[1] points at origin +
// (ix step[0], iy step[1]). A null ModificatorBlock pointer means a point.
struct ModificatorBlock {
  const double* origin = nullptr;
  const double* step = nullptr;
  const int32_t* counts = nullptr;
};

// A prediction on the transformed scale handed to the back-transformation,
// with the numbers a transformation may need for its bias correction. The
// caller fills backPrediction and backStandardError with prediction and
// standardError before the call, so a modificator that leaves them alone
// back-transforms as the identity.
struct ModificatorPredictionRecord {
  uint32_t flags = 0;  // the wanted outputs among 16 (prediction) and 512 (standard error)
  double prediction = 0.0;
  double standardError = 0.0;
  const double* blockOrigin = nullptr;
  const double* blockStep = nullptr;
  const int32_t* blockCount = nullptr;
  int64_t leftOut = -1;  // the record left out of variable 0, else -1
  bool estimateTrend = false;
  double trendValue = 0.0;  // T: NaN without a trend estimate
  double auxStandardError = 0.0;
  double blockVariance = 0.0;
  double lambdaC = 0.0;
  double muF = 0.0;
  double smoothingCorrection = 0.0;
  // Written by the back-transformation.
  double backPrediction = 0.0;
  double backStandardError = 0.0;
};

// The trend a modificator of kind 0x20 removes: a polynomial of degree D
// (the kriging trend order is D + 1) with its number of terms.
class QE_EXPORT ModificatorTrendDescription {
 public:
  virtual ~ModificatorTrendDescription();
  virtual int32_t GetDegree() const = 0;
  virtual int32_t GetnTerms() const = 0;
};

// The transformation a modificator of kind 0x80 applies: its kind, its value
// at an argument (b is unused by the one-argument kinds and passed as NaN),
// and a piecewise-linear table of n (slope, intercept) pairs over n
// abscissas (entries 1..n-1 are the breakpoints).
class QE_EXPORT ModificatorTransformationDescription {
 public:
  virtual ~ModificatorTransformationDescription();
  virtual int32_t GetKind() const = 0;
  virtual double GetValue(double a, double b) const = 0;
  virtual uint32_t GetnPieces() const = 0;
  virtual const double* GetPieces() const = 0;
  virtual const float* GetAbscissas() const = 0;
};

// The status of one modificator of a chain: owns the status of the next
// modificator and the modificator's own status; one per thread.
class QE_EXPORT DataModificatorStatus : public sb_ns::BaseClassStatus {
 public:
  DataModificatorStatus() = default;
  // Deletes nextStatus, then ownStatus.
  ~DataModificatorStatus() override;

  sb_ns::BaseClassStatus* nextStatus = nullptr;
  sb_ns::BaseClassStatus* ownStatus = nullptr;
};

class QE_EXPORT DataModificator {
 public:
  static constexpr uint32_t kNoLayerKey = 0xFFFFFFFFu;

  DataModificator() = default;
  DataModificator(const DataModificator&) = default;
  DataModificator& operator=(const DataModificator&) = default;

  // The virtual operations, in the order the host's declarations share.
  virtual ~DataModificator();
  virtual void AddState(StreamSaverKeeper* keeper) const = 0;
  virtual uint32_t GetTypeMask() const = 0;
  virtual int64_t GetnRecords() const = 0;
  // A new status chain for one thread (owned by the caller), or null when it
  // cannot be allocated: this modificator's status holds the status of
  // `next` and, when NeedsOwnStatus(), the modificator's own status.
  virtual sb_ns::BaseClassStatus* CreateStatus() const;
  virtual double GetValue(int64_t record) const = 0;
  // The value of record computed with withoutRecord left out of whatever
  // the modificator derives from the data (-1: none); 0 or a code.
  virtual int GetValueStatus(sb_ns::BaseClassStatus* status, int64_t record, double& value,
                             int64_t withoutRecord) const = 0;
  // value onto the modified scale for the support block (null: a point),
  // leftOutRecord left out (-1: none); 0 or a code.
  virtual int ForwardTransform(sb_ns::BaseClassStatus* status, double value, const ModificatorBlock* block,
                               int64_t leftOutRecord, double& out) const = 0;
  // One value back onto the data's scale; 0 or a code.
  virtual int BackTransformValue(sb_ns::BaseClassStatus* status, double value, double& out) const = 0;
  // A prediction and its standard error back onto the data's scale (into
  // record.backPrediction and record.backStandardError); 0 or a code.
  virtual int BackTransformPrediction(sb_ns::BaseClassStatus* status, ModificatorPredictionRecord& record) const = 0;
  virtual int Operation10(int32_t, int32_t) const = 0;
  virtual double Operation11(int32_t, int32_t) const { return 1.0; }
  virtual int32_t Operation12() const { return 0; }
  // Asked of a modificator of kind 0x80; null when it has none.
  virtual const ModificatorTransformationDescription* GetTransformationDescription() const { return nullptr; }
  // Asked of a modificator of kind 0x20; null when it has none.
  virtual const ModificatorTrendDescription* GetTrendDescription() const { return nullptr; }
  // Asked of a modificator of kind 0x100: the mean of a logarithmic expansion.
  virtual double GetLogarithmicMean() const { return std::numeric_limits<double>::quiet_NaN(); }
  // Asked of a modificator of kind 0x200: the indicator threshold.
  virtual double GetIndicatorThreshold() const { return std::numeric_limits<double>::quiet_NaN(); }
  virtual bool NeedsOwnStatus() const { return false; }
  virtual sb_ns::BaseClassStatus* CreateOwnStatus() const { return nullptr; }

  // The names under which the models read a modificator as a value source.
  double RecordValue(int64_t record) const { return GetValue(record); }
  int64_t RecordCount() const { return GetnRecords(); }

  // The first modificator of the chain from `first` (following `next`) whose
  // type mask shares a bit with mask; null when none does.
  static const DataModificator* FindByTypeMask(const DataModificator* first, uint32_t mask);

  uint32_t layerKey = kNoLayerKey;
  DataModificator* next = nullptr;
};

// An ordered collection of modificators filed by layer key, which the
// kriging model consults, with one data set per variable: variable v's chain
// is the modificator at position v and its data set is GetDataSet(v). A
// modificator reads GetDataSet(layerKey) when its layerKey is below
// GetnDataSets(), else the data set of the variable whose chain it is on.
// The data sets are borrowed and must outlive every use of the manager and
// its copies. The manager owns the modificators handed to it
// (AddDataLayer, PushDataModificator) and deletes each exactly once: a copy
// shares ownership with its source, and a modificator handed over twice is
// owned once. Not locked: adding and clearing must not run while a model
// reads.
class QE_EXPORT DataModificatorsManager {
 public:
  DataModificatorsManager();
  DataModificatorsManager(const DataModificatorsManager& other);
  DataModificatorsManager& operator=(const DataModificatorsManager& other);
  virtual ~DataModificatorsManager();

  // Empties every container (data sets included) and gives up ownership of
  // every modificator (each is deleted once its last owner lets go).
  void clear();
  // Appends a borrowed data set and returns its position; null is refused
  // with 0xFFFFFFFF and nothing added.
  unsigned AddDataSet(DataStorage2D* dataSet);
  unsigned GetnDataSets() const { return static_cast<unsigned>(dataSets_.size()); }
  // Position i, or null for i >= GetnDataSets().
  DataStorage2D* GetDataSet(unsigned i) const;
  // Files m under its layer key at the next position and takes ownership.
  // False (m stays the caller's) for null.
  bool AddDataLayer(DataModificator* m);
  // Replaces position i by m and takes ownership of m; the map is not
  // changed and the replaced modificator stays owned. False (m stays the
  // caller's) for null or i >= GetnDataModificators().
  bool PushDataModificator(unsigned i, DataModificator* m);
  unsigned GetnDataModificators() const { return static_cast<unsigned>(modificators_.size()); }
  // Position i, or null for i >= GetnDataModificators().
  DataModificator* GetDataModificator(unsigned i) const;
  // The tag "DataModificatorsManager", version 1, the modificator count,
  // then each modificator's state in position order.
  void AddState(StreamSaverKeeper* keeper) const;

  // The positions filed under each layer key, in the order added.
  const std::map<uint32_t, std::vector<uint32_t>>& GetLayers() const { return layers_; }
  size_t GetnOwned() const { return owned_.size(); }

 private:
  void Own(DataModificator* m);

  std::vector<DataStorage2D*> dataSets_;
  std::map<uint32_t, std::vector<uint32_t>> layers_;
  std::vector<DataModificator*> modificators_;
  std::vector<std::shared_ptr<DataModificator>> owned_;
};

}  // namespace qe_ns
