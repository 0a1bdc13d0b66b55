/*
 * Predicts values at points and blocks by kriging one or several variables, and cross-validates
 * the same model. PrepareDataForResult turns the data manager, the covariance models and the
 * chosen type and output into finders, trends, scales and settings; until it succeeds, Predict
 * refuses to run. The point, block, cross-validation and goodness of fit entries all end in
 * Predict, which gathers neighbours into the workspace of a Status and hands them to
 * CalculatePrediction. The neighbour weight methods then walk what the last prediction left in
 * that same Status, so they have to follow it. The model owns its finders, and the Status keeps
 * the working state that is reused between calls.
 */
#include "qeengine/geostat2_in_w_approximator.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>

#include "models/kriging/chain_transforms.h"
#include "models/kriging/goodness_of_fit.h"
#include "models/kriging/hermite_expansion.h"
#include "models/kriging/kriging_outputs.h"
#include "models/kriging/kriging_prediction.h"
#include "models/kriging/kriging_settings.h"
#include "models/kriging/kriging_system.h"
#include "models/kriging/neighbour_weights.h"
#include "models/kriging/trend_basis.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_neighbor_finder.h"
#include "qeengine/data_table.h"
#include "qeengine/query_area_data.h"
#include "qeengine/state_digest.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/descriptive_statistics.h"
#include "runtime/result_codes.h"
#include "runtime/sampled_value_view.h"
#include "storage/data_modificator_values.h"
#include "storage/process_records.h"

namespace qe_ns {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Field = share_ns::FieldStorageBase;

// These codes mean that this location has no prediction, not that the model failed. InPointFunc
// and InBlockFunc turn them into NaN with a success code, and cross-validation goes on to write
// the record's row.
bool IsSoftPredictionCode(int code) {
  return code == kInternalResultOutOfRange || code == kNotEnoughNeighbours || code == kTransformationProblem ||
         code == kTrendRemovalProblem;
}

// The goodness of fit's view of the model.
class LeftOutPredictions final : public GoodnessOfFitSource {
 public:
  // Keeps only a reference, so the model must outlive this object, as it does in CalculateCVAll.
  explicit LeftOutPredictions(Geostat2InWApproximator& model) : model_(model) {}
  sb_ns::BaseClassStatus* CreateStatus() const override { return model_.CreateNeighborWeightsStatus(); }
  int Predict(sb_ns::BaseClassStatus* status, int64_t record, double* squaredError) const override {
    // The cast relies on the status coming from CreateStatus above, which makes the model's own
    // Status type.
    auto& s = *static_cast<Geostat2InWApproximator::Status*>(status);
    DataStorage2D* data = model_.dataManager->GetDataSet(0);
    double xy[2];
    try {
      const bool read = data->GetCoordinates(record, xy, 0, s.readers[0]);
      // The frame is given back on success, on a failed read and after an exception, so the reader
      // holds nothing while the prediction runs.
      s.readers[0].ReleaseFrame();
      if (!read) return kNotEnoughMemory;
    } catch (...) {
      s.readers[0].ReleaseFrame();
      return kNotEnoughMemory;
    }
    double results[Geostat2InWApproximator::kResultCount];
    const uint32_t flag = model_.GetGoodnessOfFitResultType();
    // The record is excluded as a neighbour and also supplies the location, so the error compares
    // its value with what the other data predict there.
    const int code =
        model_.InPointFuncInternal(s, results, flag, xy, 0, record, CrossValidation::eLeaveOneOut);
    if (code != kSuccess) return code;
    const double e = model_.GetGoodnessOfFitDatum(record) - results[ResultPosition(flag)];
    *squaredError = e * e;
    return kSuccess;
  }

 private:
  Geostat2InWApproximator& model_;
};

// The state digest of an object's AddState record.
template <class T>
int RecordDigest(const T& object, uint8_t (&digest)[16]) {
  // AddState may report a failure by throwing a result code. A thrown 0 is replaced, because the
  // caller would otherwise take it for success.
  try {
    StreamSaverKeeper keeper;
    object.AddState(&keeper);
    return keeper.getCurState(digest);
  } catch (int code) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return code != 0 ? code : kNotEnoughMemory;
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
}

}  // namespace

// ---- Status ---------------------------------------------------------------------------------

Geostat2InWApproximator::Status::Status()
    : work(std::make_unique<KrigingWorkspace>()), cursor(std::make_unique<NeighbourWeightCursor>()) {}

// Copies the results of the last prediction, meaning the workspace and the cursor, into objects of
// its own. Finder and modifier statuses, readers, raw values and Hermite coefficients are left
// out; Predict creates the statuses again when it needs them.
Geostat2InWApproximator::Status::Status(const Status& other)
    : work(std::make_unique<KrigingWorkspace>(*other.work)),
      hermiteTermCount(other.hermiteTermCount),
      hermiteResidual(other.hermiteResidual),
      valid(other.valid),
      cursor(std::make_unique<NeighbourWeightCursor>(*other.cursor)) {}

Geostat2InWApproximator::Status& Geostat2InWApproximator::Status::operator=(const Status& other) {
  if (this == &other) return *this;
  // The new workspace is built before anything is dropped, so running out of memory here leaves
  // this status as it was.
  auto newWork = std::make_unique<KrigingWorkspace>(*other.work);
  auxiliary.reset();
  // These statuses were made for the finders and modifiers used so far. Emptying them makes the
  // next Predict create fitting ones.
  for (auto& f : finderStatus) f.reset();
  for (auto& m : modifierStatus) m.reset();
  for (auto& r : readers) r.Attach(nullptr);
  work = std::move(newWork);
  rawValues.clear();
  hermiteTermCount = other.hermiteTermCount;
  hermiteCoefficients.clear();
  hermiteResidual = other.hermiteResidual;
  // The coefficients were just cleared, so the expansion must be marked for rebuilding even though
  // the term count and residual were copied.
  hermiteReady = false;
  valid = other.valid;
  *cursor = *other.cursor;
  return *this;
}

Geostat2InWApproximator::Status::~Status() = default;

// ---- construction ---------------------------------------------------------------------------

Geostat2InWApproximator::Geostat2InWApproximator() { RebuildCrossValidationColumns(); }

// Returns finders that the caller owns. If one copy fails, those already made are deleted before
// the exception goes on.
std::vector<NeighbourFinderParam*> Geostat2InWApproximator::CopyFinders(const Geostat2InWApproximator& other) const {
  std::vector<NeighbourFinderParam*> copies;
  try {
    // With the space reserved, push_back cannot throw and lose the finder that was just allocated.
    copies.reserve(other.finders.size());
    for (const NeighbourFinderParam* f : other.finders) {
      // Every finder the model holds is its own storage finder; a copy
      // searches the same data set with the same settings.
      const auto* storageFinder = dynamic_cast<const DataStorageNeighborFinder2D*>(f);
      // A finder of another kind leaves a null entry, which keeps the positions aligned with the
      // data sets and makes Predict return an error.
      copies.push_back(storageFinder != nullptr ? new DataStorageNeighborFinder2D(*storageFinder) : nullptr);
    }
  } catch (...) {
    for (NeighbourFinderParam* f : copies) delete f;
    throw;
  }
  return copies;
}

// The finders are duplicated because each model deletes its own, while dataManager is only carried
// over. The generation is copied too, so a Hermite expansion cached under one of the two models is
// accepted by the other.
Geostat2InWApproximator::Geostat2InWApproximator(const Geostat2InWApproximator& other)
    : InWApproximator(other),
      CrossValidation(other),
      krigingType(other.krigingType),
      outputFlags(other.outputFlags),
      quantileLevel(other.quantileLevel),
      threshold(other.threshold),
      dataManager(other.dataManager),
      finders(CopyFinders(other)),
      sillModels(other.sillModels),
      processRecordsKey(other.processRecordsKey),
      nProcessRecords(other.nProcessRecords),
      processRecords(other.processRecords),
      minimumVariance(other.minimumVariance),
      indicatorOutput(other.indicatorOutput),
      hermiteFromModifier(other.hermiteFromModifier),
      nuggetInBlockVariance(other.nuggetInBlockVariance),
      thresholdOrScore(other.thresholdOrScore),
      quantileProbability(other.quantileProbability),
      estimateTrend(other.estimateTrend),
      cvColumnCount(other.cvColumnCount),
      cvIndicatorOutput(other.cvIndicatorOutput),
      cvResultFlags(other.cvResultFlags),
      defaultStatus(other.defaultStatus),
      generation_(other.generation_),
      prepared_(other.prepared_),
      nVariables_(other.nVariables_) {
  std::memcpy(trendOffset, other.trendOffset, sizeof trendOffset);
  std::memcpy(trendOrder, other.trendOrder, sizeof trendOrder);
  std::memcpy(trendTermCount, other.trendTermCount, sizeof trendTermCount);
  std::memcpy(variableStdDev, other.variableStdDev, sizeof variableStdDev);
  std::memcpy(cvColumnPresent, other.cvColumnPresent, sizeof cvColumnPresent);
  std::memcpy(cvColumnField, other.cvColumnField, sizeof cvColumnField);
  std::memcpy(cvColumnResult, other.cvColumnResult, sizeof cvColumnResult);
}

Geostat2InWApproximator& Geostat2InWApproximator::operator=(const Geostat2InWApproximator& other) {
  if (this == &other) return *this;
  // Everything that can fail first, so a failed assignment changes nothing.
  Geostat2InWApproximator copy(other);
  // Assigned before clear() gives up the old finders, in keeping with doing first what can fail.
  sillModels = copy.sillModels;
  InWApproximator::operator=(other);
  CrossValidation::operator=(other);
  clear();
  // Since clear() emptied the list, the temporary receives no finders in exchange and its
  // destructor deletes nothing that this object uses.
  finders.swap(copy.finders);
  krigingType = copy.krigingType;
  outputFlags = copy.outputFlags;
  quantileLevel = copy.quantileLevel;
  threshold = copy.threshold;
  dataManager = copy.dataManager;
  processRecordsKey = copy.processRecordsKey;
  nProcessRecords = copy.nProcessRecords;
  processRecords.swap(copy.processRecords);
  std::memcpy(trendOffset, copy.trendOffset, sizeof trendOffset);
  std::memcpy(trendOrder, copy.trendOrder, sizeof trendOrder);
  std::memcpy(trendTermCount, copy.trendTermCount, sizeof trendTermCount);
  std::memcpy(variableStdDev, copy.variableStdDev, sizeof variableStdDev);
  minimumVariance = copy.minimumVariance;
  indicatorOutput = copy.indicatorOutput;
  hermiteFromModifier = copy.hermiteFromModifier;
  nuggetInBlockVariance = copy.nuggetInBlockVariance;
  thresholdOrScore = copy.thresholdOrScore;
  quantileProbability = copy.quantileProbability;
  estimateTrend = copy.estimateTrend;
  cvColumnCount = copy.cvColumnCount;
  std::memcpy(cvColumnPresent, copy.cvColumnPresent, sizeof cvColumnPresent);
  std::memcpy(cvColumnField, copy.cvColumnField, sizeof cvColumnField);
  std::memcpy(cvColumnResult, copy.cvColumnResult, sizeof cvColumnResult);
  cvIndicatorOutput = copy.cvIndicatorOutput;
  cvResultFlags = copy.cvResultFlags;
  defaultStatus = copy.defaultStatus;
  generation_ = copy.generation_;
  // Has to come after clear(), which sets the flag to false.
  prepared_ = copy.prepared_;
  nVariables_ = copy.nVariables_;
  return *this;
}

Geostat2InWApproximator::~Geostat2InWApproximator() { clear(); }

void Geostat2InWApproximator::clear() {
  // The default status's finder statuses belong to the finders' kind; drop
  // them with the finders.
  for (auto& f : defaultStatus.finderStatus) f.reset();
  // The model owns the finders, so a pointer obtained from GetNeighborFinder is dangling after
  // this. Deleting a null entry has no effect.
  for (NeighbourFinderParam* f : finders) delete f;
  finders.clear();
  prepared_ = false;
}

// ---- preparation ----------------------------------------------------------------------------

uint32_t Geostat2InWApproximator::VariableCount() const {
  // Each modifier chain is one variable. The number of data sets is counted separately, as several
  // variables may read the same set.
  return dataManager == nullptr ? 0 : dataManager->GetnDataModificators();
}

// Must be called again after a change to the inputs. It starts with clear() and sets prepared_
// only at the very end, so a failure at any step leaves a model that Predict rejects.
int Geostat2InWApproximator::PrepareDataForResult() {
  clear();
  if (dataManager == nullptr) return kSourceDatasetsProblem;
  const uint32_t nv = VariableCount();
  const uint32_t nSets = dataManager->GetnDataSets();
  if (nv == 0 || nSets == 0) return kSourceDatasetsProblem;
  // The per-variable arrays in the model and in Predict have a fixed length, and this check keeps
  // every index below it.
  if (nv > kMaxCokrigingVariables || nSets > kMaxCokrigingVariables) return kInputValueOutOfRange;
  for (uint32_t v = 0; v < nv; ++v) {
    const DataModificator* head = dataManager->GetDataModificator(v);
    if (head == nullptr) return kSourceDatasetsProblem;
    const DataModificator* value = ValueModifierOf(head);
    // A layer key that names no data set falls back to the variable's own index. With 2 sets,
    // variable 2 with key 0 uses set 0, but with key 9 it falls back to set 2, which does not
    // exist and is refused.
    const uint32_t set = value->layerKey < nSets ? value->layerKey : v;
    if (set >= nSets) return kSourceDatasetsProblem;
  }
  // The covariance model must be able to evaluate every variable, and the
  // kernels read only its first four entries.
  if (sillModels.Check() != kSuccess || sillModels.nVariables < nv) return kInputValueOutOfRange;

  // 1. One storage finder per data set, with the default search.
  try {
    finders.reserve(nSets);
    for (uint32_t i = 0; i < nSets; ++i) {
      auto* finder = new DataStorageNeighborFinder2D(true);
      finder->SetDataStorage(dataManager->GetDataSet(i));
      finders.push_back(finder);
    }
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    clear();
    return kNotEnoughMemory;
  }

  // 2. The trends.
  const int32_t type = krigingType;
  // The offsets are running sums of the term counts. With counts 3 and 1 they are 0, 3, 4 and stay
  // at 4 for the unused variables, so trendOffset[nv] is the total number of trend terms.
  trendOffset[0] = 0;
  for (uint32_t v = 0; v < kMaxCokrigingVariables; ++v) {
    trendOrder[v] = 0;
    trendTermCount[v] = 0;
    if (v < nv) {
      // These two types take their trend from a trend modifier in the chain and have no trend
      // terms when there is none. All other types get a single term of order 1.
      if (type == 1 || type == 5) {
        const DataModificator* trend = DataModificator::FindByTypeMask(dataManager->GetDataModificator(v), kTrendKind);
        if (trend != nullptr) {
          const ModificatorTrendDescription* d = trend->GetTrendDescription();
          if (d == nullptr) return kUnspecifiedError;
          const int32_t degree = d->GetDegree();
          // A trend order the kernels have no basis for, or a term count
          // that does not belong to it, cannot be kriged.
          if (degree < 0 || degree > 3 || d->GetnTerms() != TrendTermCount(degree + 1)) return kInputValueOutOfRange;
          // The order is the degree plus one, which leaves 0 free to mean that there is no trend:
          // degree 0 is stored as 1 and degree 2 as 3.
          trendOrder[v] = degree + 1;
          trendTermCount[v] = d->GetnTerms();
        }
      } else {
        trendOrder[v] = 1;
        trendTermCount[v] = 1;
      }
    }
    trendOffset[v + 1] = trendOffset[v] + trendTermCount[v];
  }

  // 3. Scales.
  for (uint32_t v = 0; v < kMaxCokrigingVariables; ++v) {
    // Unused variables get the neutral scale 1, so the array holds no zero from them.
    variableStdDev[v] = v < nv ? std::sqrt(sillModels.Variance(v, v, NuggetOptionFull)) : 1.0;
  }
  // A floor relative to the scale of variable 0: a standard deviation of 2 gives 0.0000002
  // squared, or 4e-14.
  minimumVariance = (variableStdDev[0] * 1e-07) * (variableStdDev[0] * 1e-07);

  // 4. What the type and the output kind allow.
  KrigingModifierFacts facts;
  facts.variable0TransformsValues =
      DataModificator::FindByTypeMask(dataManager->GetDataModificator(0), kTransformKinds) != nullptr;
  // A trend counts for whichever variable has it, while the transformation facts above and below
  // look at variable 0 alone.
  for (uint32_t v = 0; v < nv; ++v) {
    if (DataModificator::FindByTypeMask(dataManager->GetDataModificator(v), kTrendKind) != nullptr)
      facts.someVariableHasTrend = true;
  }
  facts.variable0HasHermite =
      DataModificator::FindByTypeMask(dataManager->GetDataModificator(0), kHermiteKind) != nullptr;
  KrigingOutputSettings s;
  // The derived settings are stored before the code is checked. That does no harm on failure,
  // because prepared_ is still false then.
  const int code = DeriveOutputSettings(type, outputFlags, quantileLevel, threshold, facts, &s);
  indicatorOutput = s.indicatorOutput;
  hermiteFromModifier = s.hermiteFromModifier;
  nuggetInBlockVariance = s.nuggetInBlockVariance;
  estimateTrend = s.estimateTrend;
  thresholdOrScore = s.thresholdOrScore;
  quantileProbability = s.quantileProbability;
  if (code != kSuccess) return code;
  if (s.krigingType != type) {
    // Disjunctive kriging without its transformation is the kriging of the
    // transformed variable with its trend, which type 1 already derived.
    krigingType = s.krigingType;
  } else if (type == 5 && trendOffset[nv] > 0) {
    // The Hermite expansion is that of a stationary score with mean 0: a
    // local mean or a polynomial trend contradicts both its coefficients and
    // the powers of the correlations, so the combination is refused rather
    // than kriged wrongly.
    return kInputValueOutOfRange;
  }
  // The columns depend on the kriging type, so they are rebuilt only after the type may have been
  // replaced above.
  RebuildCrossValidationColumns();
  nVariables_ = static_cast<int32_t>(nv);
  // A new number for each preparation lets Predict see that a Hermite expansion held in a Status
  // belongs to an earlier one.
  generation_ = NextKrigingModelGeneration();
  prepared_ = true;
  return kSuccess;
}

// Works only after PrepareDataForResult, as the finder list is empty before. Preparing again
// creates finders with the default search, so the parameters must then be set anew.
int Geostat2InWApproximator::SetNeighborFinderParam(unsigned i, const NeighboursSearchParam* param) {
  if (i >= finders.size() || param == nullptr) return kInputValueOutOfRange;
  auto* finder = dynamic_cast<ConfigurableNeighbourFinder*>(finders[i]);
  if (finder == nullptr) return kInputValueOutOfRange;
  return finder->SetParam(param) == 0 ? kSuccess : kInputValueOutOfRange;
}

// ---- prediction -----------------------------------------------------------------------------

sb_ns::BaseClassStatus* Geostat2InWApproximator::CreateNeighborWeightsStatus() const {
  // The caller owns the returned status. Failure is reported as null, not as an exception.
  try {
    return new Status();
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return nullptr;
  }
}

// The common path of all predictions: fetch or create the statuses, search the neighbours, collect
// them variable by variable, then solve. For a point the origin equals the location and the grid
// is 1 by 1. A negative cvVariable or cvRecord means that nothing is left out.
int Geostat2InWApproximator::Predict(Status& s, double* results, uint32_t flags, const double* location,
                                     const double* origin, const double* step, const int32_t* counts, bool block,
                                     int cvVariable, int64_t cvRecord, bool nuggetInBlock, bool excludeNugget) {
  // Cleared first and set again only on success, so SetNeighboursAtStart can tell that the
  // workspace of a failed prediction has no weights to walk.
  s.valid = false;
  // Every result starts as NaN, so outputs that were not requested and early returns cannot show
  // values of an earlier call.
  for (int i = 0; i < kResultCount; ++i) results[i] = kNaN;
  if (!prepared_ || dataManager == nullptr || finders.size() != dataManager->GetnDataSets()) return kUnspecifiedError;
  const uint32_t nv = static_cast<uint32_t>(nVariables_);
  const uint32_t nSets = static_cast<uint32_t>(finders.size());
  if (nv != VariableCount()) return kUnspecifiedError;

  const DataModificator* value[kMaxCokrigingVariables] = {};
  sb_ns::BaseClassStatus* valueStatus[kMaxCokrigingVariables] = {};
  uint32_t set[kMaxCokrigingVariables] = {};
  for (uint32_t v = 0; v < nv; ++v) {
    const DataModificator* head = dataManager->GetDataModificator(v);
    if (head == nullptr) return kSourceDatasetsProblem;
    // Created on first use and kept in the caller's status, so later predictions with the same
    // status save the allocation.
    if (!s.modifierStatus[v]) {
      s.modifierStatus[v].reset(head->CreateStatus());
      if (!s.modifierStatus[v]) return kNotEnoughMemory;
    }
    value[v] = ValueModifierOf(head);
    // The status chain mirrors the modifier chain: the value modifier's status is found by going
    // as many steps from the head as the modifier itself lies from it.
    valueStatus[v] = StatusAt(s.modifierStatus[v].get(), StepsTo(head, value[v]));
    set[v] = value[v]->layerKey < nSets ? value[v]->layerKey : v;
    if (set[v] >= nSets || dataManager->GetDataSet(set[v]) == nullptr) return kSourceDatasetsProblem;
  }
  for (uint32_t i = 0; i < nSets; ++i) {
    if (finders[i] == nullptr) return kUnspecifiedError;
    if (!s.finderStatus[i]) {
      s.finderStatus[i].reset(finders[i]->CreateNeighborFinderStatus());
      if (!s.finderStatus[i]) return kNotEnoughMemory;
    }
    // The record is hidden only in the data set of the cross-validated variable. With variables 0
    // and 1 on sets 0 and 1 and record 17 of variable 0 left out, finder 0 gets 17 and finder 1
    // gets -1. Variables sharing that set lose the record too.
    const bool leftOut = cvVariable >= 0 && static_cast<uint32_t>(cvVariable) < nv && cvRecord >= 0 &&
                         set[cvVariable] == i;
    if (int code = finders[i]->FindNeighbors(s.finderStatus[i].get(), location, leftOut ? cvRecord : -1, false,
                                             nullptr)) {
      return code;
    }
  }

  // The neighbours of every variable, variable 0 first.
  KrigingWorkspace& w = *s.work;
  const int32_t type = krigingType;
  int code = kSuccess;
  try {
    w.data.clear();
    for (uint32_t v = 0; v < nv && code == kSuccess; ++v) {
      NeighbourFinderParam* finder = finders[set[v]];
      sb_ns::BaseClassStatus* fs = s.finderStatus[set[v]].get();
      const int n = finder->GetnNeighbours(fs);
      if (n < 0) {
        code = kNotEnoughMemory;
        break;
      }
      // Fewer neighbours than trend terms cannot determine the trend. This is one of the soft
      // codes, so the callers give NaN here instead of failing.
      if (n < trendTermCount[v]) {
        code = kNotEnoughNeighbours;
        break;
      }
      const DataStorage2D* data = dataManager->GetDataSet(set[v]);
      share_ns::DataTableStatus& reader = s.readers[set[v]];
      // Variables on the same data set share one finder status, so each of them has to rewind the
      // walk that the previous one finished.
      finder->SetAtStart(fs);
      for (int k = 0; k < n; ++k) {
        double weight = 1.0;
        const int64_t record = finder->NextNeighbour(fs, nullptr, &weight, nullptr);
        if (record < 0) break;
        KrigingDatum d;
        d.record = record;
        double xy[2];
        if (!data->GetCoordinates(record, xy, 0, reader)) {
          code = kNotEnoughMemory;
          break;
        }
        d.x = xy[0];
        d.y = xy[1];
        // Coordinates relative to the target are kept next to the absolute ones: a datum at (103,
        // 196) seen from (100, 200) gets (3, -4).
        d.rx = xy[0] - location[0];
        d.ry = xy[1] - location[1];
        // For the cross-validated variable the value is read through the status with the left-out
        // record passed along, and the reading can fail with a code. Other variables take the
        // plain value.
        if (static_cast<int>(v) == cvVariable && cvRecord >= 0) {
          code = value[v]->GetValueStatus(valueStatus[v], record, d.value, cvRecord);
          if (code != kSuccess) break;
        } else {
          d.value = value[v]->GetValue(record);
        }
        d.weight = weight;
        d.variable = static_cast<int32_t>(v);
        d.dataSet = static_cast<int32_t>(set[v]);
        w.data.push_back(d);
      }
    }
    if (code == kSuccess && type == 3) {
      // The weights pair with the untransformed values of variable 0.
      const DataModificator* head = dataManager->GetDataModificator(0);
      const DataModificator* raw = DataModificator::FindByTypeMask(head, kValueKind);
      if (raw == nullptr) raw = value[0];
      s.rawValues.clear();
      // Runs in the order of w.data, where variable 0 comes first, so rawValues[i] belongs to
      // w.data[i].
      for (const KrigingDatum& d : w.data)
        if (d.variable == 0) s.rawValues.push_back(raw->GetValue(d.record));
    }
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    code = kNotEnoughMemory;
  }
  // Done on success and failure alike, before any return, so no storage frame is held while the
  // system is solved.
  for (auto& r : s.readers) r.ReleaseFrame();
  if (code != kSuccess) return code;

  KrigingSystemModel model;
  model.sills = &sillModels;
  model.nVariables = nv;
  model.trendOrder = trendOrder;
  model.trendTermCount = trendTermCount;
  model.trendOffset = trendOffset;
  model.variableStdDev = variableStdDev;
  model.minimumVariance = minimumVariance;
  model.generation = generation_;
  model.hermite = HermiteValue;
  KrigingOutputSettings settings;
  settings.krigingType = type;
  // Takes the argument and not the member of similar name, because cross-validation chooses the
  // nugget handling by its validation type.
  settings.nuggetInBlockVariance = nuggetInBlock;
  settings.estimateTrend = estimateTrend;
  settings.indicatorOutput = indicatorOutput;
  settings.hermiteFromModifier = hermiteFromModifier;
  settings.thresholdOrScore = thresholdOrScore;
  settings.quantileProbability = quantileProbability;

  CoKrigingPredictionParameters request;
  request.x = location[0];
  request.y = location[1];
  request.nuggetInBlockVariance = nuggetInBlock;
  request.excludeNuggetAtTarget = excludeNugget;
  request.blockOrigin = origin;
  request.blockStep = step;
  request.blockCount = counts;
  // Variable and record are passed on as a pair: without a record, the variable is set to -1 as
  // well.
  request.cvVariable = cvRecord >= 0 ? cvVariable : -1;
  request.cvRecord = cvRecord >= 0 ? cvRecord : -1;
  HermiteContext hermite;
  if (type == 5) {
    // An expansion built for an earlier preparation of the model (another
    // threshold, another transformation) is not this one's.
    if (s.hermiteGeneration != generation_) {
      s.hermiteReady = false;
      s.hermiteGeneration = generation_;
    }
    hermite.headStatus = s.modifierStatus[0].get();
    hermite.threshold = threshold;
    hermite.standardDeviation = variableStdDev[0];
    hermite.indicatorOutput = indicatorOutput;
    hermite.hermiteFromModifier = hermiteFromModifier;
    hermite.status = &s;
  }
  ChainTransforms transforms(dataManager->GetDataModificator(0), value[0], valueStatus[0], block, &hermite);
  code = CalculatePrediction(w, model, settings, &transforms, type == 3 ? s.rawValues.data() : nullptr, flags,
                             request, results);
  if (code == kSuccess) s.valid = true;
  return code;
}

// Predicts at a point with the outputs chosen by the caller's flags, for cross-validation and
// goodness of fit. The code is returned as it is, soft codes included.
int Geostat2InWApproximator::InPointFuncInternal(Status& status, double* results, uint32_t flags,
                                                 const double* point, int cvVariable, int64_t cvRecord,
                                                 ValidationType type) {
  // A point is passed as a grid of one cell with zero step, so that Predict handles points and
  // blocks in the same form.
  const double step[2] = {0.0, 0.0};
  const int32_t counts[2] = {1, 1};
  const bool nugget = type == eHostPointRows || type == eLeaveOneOut;
  return Predict(status, results, flags, point, point, step, counts, false, cvVariable, cvRecord, nugget, false);
}

int Geostat2InWApproximator::InBlockFuncInternal(Status& status, double* results, uint32_t flags,
                                                 const double* origin, const double* step, const int32_t* counts,
                                                 int cvVariable, int64_t cvRecord, ValidationType type) {
  if (counts[0] < 1 || counts[1] < 1) return kInputValueOutOfRange;
  // The neighbours are searched around the middle of the grid of block points. With origin 10,
  // step 2 and 5 points, which run from 10 to 18, the centre is 10 + 4 * 2 / 2 = 14.
  const double centre[2] = {origin[0] + (counts[0] - 1) * step[0] / 2.0, origin[1] + (counts[1] - 1) * step[1] / 2.0};
  const bool nugget = type == eHostPointRows || type == eLeaveOneOut;
  return Predict(status, results, flags, centre, origin, step, counts, true, cvVariable, cvRecord, nugget, false);
}

// Returns the single output selected by outputFlags. NaN with err at success means that no
// prediction is possible here, while any other code in err is a real failure.
double Geostat2InWApproximator::InPointFunc(sb_ns::BaseClassStatus* status, const double* xy, int& err, bool flag) {
  Status& s = StatusOf(status);
  double results[kResultCount];
  const double step[2] = {0.0, 0.0};
  const int32_t counts[2] = {1, 1};
  const int code =
      Predict(s, results, static_cast<uint32_t>(outputFlags), xy, xy, step, counts, false, -1, -1,
              nuggetInBlockVariance, flag);
  if (code != kSuccess) {
    err = IsSoftPredictionCode(code) ? kSuccess : code;
    return kNaN;
  }
  err = kSuccess;
  const int position = ResultPosition(static_cast<uint32_t>(outputFlags));
  // The position is checked because outputFlags may have no slot in the results array; NaN is
  // returned in that case.
  return position >= 0 && position < kResultCount ? results[position] : kNaN;
}

double Geostat2InWApproximator::InBlockFunc(sb_ns::BaseClassStatus* status, const double* origin,
                                            const double* step, const int* count, int& err, bool flag) {
  Status& s = StatusOf(status);
  double results[kResultCount];
  // An empty block is refused before the centre is computed, and err carries the code since the
  // return value can only be NaN.
  if (count[0] < 1 || count[1] < 1) {
    err = kInputValueOutOfRange;
    return kNaN;
  }
  const int32_t counts[2] = {count[0], count[1]};
  const double centre[2] = {origin[0] + (counts[0] - 1) * step[0] / 2.0, origin[1] + (counts[1] - 1) * step[1] / 2.0};
  const int code = Predict(s, results, static_cast<uint32_t>(outputFlags), centre, origin, step, counts, true, -1,
                           -1, nuggetInBlockVariance, flag);
  if (code != kSuccess) {
    err = IsSoftPredictionCode(code) ? kSuccess : code;
    return kNaN;
  }
  err = kSuccess;
  const int position = ResultPosition(static_cast<uint32_t>(outputFlags));
  return position >= 0 && position < kResultCount ? results[position] : kNaN;
}

// ---- neighbour weights ----------------------------------------------------------------------

bool Geostat2InWApproximator::CalculateNeighboursWeights(sb_ns::BaseClassStatus*, bool) { return krigingType != 5; }

// Starts the walk over the neighbours of one variable from the last prediction made with this
// status; s.valid tells whether there is one.
int32_t Geostat2InWApproximator::SetNeighboursAtStart(sb_ns::BaseClassStatus* status, int variable) {
  Status& s = StatusOf(status);
  // Only the two members set below are filled in, so the rest of this model description must not
  // be relied on in the called function.
  KrigingSystemModel model;
  model.nVariables = static_cast<uint32_t>(nVariables_);
  model.variableStdDev = variableStdDev;
  return StartNeighbourWeights(*s.work, model, krigingType, variable, s.valid, s.cursor.get());
}

// Steps the cursor set by SetNeighboursAtStart. Along with the weight it looks up the source id in
// the data set the neighbour came from, which differs between variables.
double Geostat2InWApproximator::NextNeighbourWeight(sb_ns::BaseClassStatus* status, double* weight,
                                                    int64_t* record, int32_t* sourceId) {
  Status& s = StatusOf(status);
  const KrigingDatum* datum = nullptr;
  const double share = NextNeighbourWeightOf(*s.work, s.cursor.get(), weight, record, &datum);
  // The caller may pass null to skip the lookup. The id is -1 when there is no datum, no such
  // field or no readable value.
  if (sourceId != nullptr) {
    int32_t source = -1;
    const DataStorage2D* data =
        datum != nullptr && dataManager != nullptr ? dataManager->GetDataSet(static_cast<unsigned>(datum->dataSet))
                                                   : nullptr;
    if (data != nullptr && data->IsField(Field::kSourceId) &&
        !data->GetField(datum->record, Field::kSourceId, &source, 0)) {
      source = -1;
    }
    *sourceId = source;
  }
  return share;
}

// ---- summaries ------------------------------------------------------------------------------

int Geostat2InWApproximator::GetResultType() { return KrigingResultType(outputFlags); }

int Geostat2InWApproximator::GetMinMax(double* min, double* max) {
  double lo = kNaN, hi = kNaN;
  DataStorage2D* data = dataManager != nullptr ? dataManager->GetDataSet(0) : nullptr;
  // Compares the whole output value and not single bits, so a combination of flags ends in
  // kUnspecifiedError and leaves min and max untouched.
  switch (outputFlags) {
    case 16:
    case 32:
    case 64:
      // The statistics have to be computed before the range can be queried.
      if (data == nullptr || !data->ComputeFieldStats(Field::kValue) ||
          !data->QueryMinMax(Field::kValue, &lo, &hi, 0)) {
        return kNotEnoughMemory;
      }
      break;
    case 512:
      if (data == nullptr || !data->ComputeFieldStats(Field::kValue)) return kNotEnoughMemory;
      lo = 0.0;
      // The upper end is the standard deviation of the measured data, whereas the case below takes
      // that of the covariance model.
      hi = data->GetStandardDeviation(Field::kValue, 0);
      break;
    case 1024:
      lo = 0.0;
      hi = variableStdDev[0];
      break;
    case 128:
    case 256:
      // The range from 0 to 1 is fixed and needs no data, so these outputs work even without a
      // data manager.
      lo = 0.0;
      hi = 1.0;
      break;
    default:
      return kUnspecifiedError;
  }
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  return kSuccess;
}

int Geostat2InWApproximator::QueryOriginalDataBox(double (*const box)[2]) const {
  const DataStorage2D* data = dataManager != nullptr ? dataManager->GetDataSet(0) : nullptr;
  // Read into a local box first, so the caller's box is unchanged when the query fails.
  double own[2][2];
  if (data == nullptr || !data->QueryBox(own)) return kNotEnoughMemory;
  box[0][0] = own[0][0];
  box[0][1] = own[0][1];
  box[1][0] = own[1][0];
  box[1][1] = own[1][1];
  return kSuccess;
}

// Counts the data sets, not the finders held. Before preparation it can therefore be above 0 while
// GetNeighborFinder returns null for each index.
unsigned Geostat2InWApproximator::GetnNeighborFinders() const {
  return dataManager != nullptr ? dataManager->GetnDataSets() : 0;
}

NeighbourFinderParam* Geostat2InWApproximator::GetNeighborFinder(int index) {
  return index >= 0 && static_cast<size_t>(index) < finders.size() ? finders[static_cast<size_t>(index)] : nullptr;
}

const NeighbourFinderParam* Geostat2InWApproximator::GetNeighborFinder(int index) const {
  return index >= 0 && static_cast<size_t>(index) < finders.size() ? finders[static_cast<size_t>(index)] : nullptr;
}

// Provides values that represent the output: the data themselves for outputs 16, 32 and 64,
// otherwise predictions of this model over the data's box.
int Geostat2InWApproximator::FillSamples(std::vector<double>& samples, unsigned n, const volatile int32_t& cancel) {
  if (outputFlags == 16 || outputFlags == 32 || outputFlags == 64) {
    // The measured values themselves.
    try {
      const DataModificator* head = dataManager != nullptr ? dataManager->GetDataModificator(0) : nullptr;
      const DataModificator* raw = DataModificator::FindByTypeMask(head, kValueKind);
      if (raw == nullptr) return kNotEnoughMemory;
      const DataModificatorValues source(raw);
      const int64_t count = raw->GetnRecords();
      // The view needs the range of the values, so the minimum and maximum are computed over all
      // records before it is created.
      StatisticsMap request{{statistic_names::kMin, kNaN}, {statistic_names::kMax, kNaN}};
      if (SampleStatisticsNoStatus(request, source, 0, count) != kSuccess) return kNotEnoughMemory;
      const SampledValueView view(n, static_cast<uint64_t>(count), &source, request[statistic_names::kMin],
                                  request[statistic_names::kMax]);
      // The view decides how many samples there are, so the vector takes its size from the view
      // and not from n.
      samples.resize(static_cast<size_t>(view.size));
      for (uint64_t i = 0; i < view.size; ++i) samples[static_cast<size_t>(i)] = view.GetValue(i);
      return kSuccess;
    } catch (...) {
      std::feclearexcept(FE_ALL_EXCEPT);
      return kNotEnoughMemory;
    }
  }
  double box[2][2];
  if (int code = QueryOriginalDataBox(box)) return code;
  // The model passes itself as the function to sample, so this branch needs a prepared model,
  // unlike the one above.
  return QueryAreaData2(samples, box, this, 1024, cancel);
}

// ---- cross-validation -----------------------------------------------------------------------

void Geostat2InWApproximator::RebuildCrossValidationColumns() {
  KrigingCvColumns c;
  BuildCrossValidationColumns(krigingType, outputFlags, &c);
  cvColumnCount = c.count;
  std::memcpy(cvColumnPresent, c.present, sizeof cvColumnPresent);
  std::memcpy(cvColumnField, c.field, sizeof cvColumnField);
  std::memcpy(cvColumnResult, c.result, sizeof cvColumnResult);
  cvIndicatorOutput = c.indicatorOutput;
  cvResultFlags = c.resultFlags;
}

int64_t Geostat2InWApproximator::GetnCrossValidationPoints() {
  const DataModificator* head = dataManager != nullptr ? dataManager->GetDataModificator(0) : nullptr;
  return head != nullptr ? head->GetnRecords() : 0;
}

bool Geostat2InWApproximator::IsCrossValidationColumn(ValidationType, int field, int& flag) {
  // Rebuilt on each question, because the type or the output may have changed since the last
  // preparation.
  RebuildCrossValidationColumns();
  if (field < 0 || field >= kCvFields || !cvColumnPresent[field]) return false;
  flag = 1;
  return true;
}

// Predicts one record and writes a row of the result table. A record without a prediction still
// returns success; its code goes into the kIncluded field and its prediction columns are not
// written.
int Geostat2InWApproximator::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type,
                                                         int64_t record, share_ns::DataTable<double, 0, 2>* table) {
  if (table == nullptr) return kInputValueOutOfRange;
  DataStorage2D* data = dataManager != nullptr ? dataManager->GetDataSet(0) : nullptr;
  if (data == nullptr) return kSourceDatasetsProblem;
  Status& s = StatusOf(status);
  double location[2];
  // These two types validate the records of data set 0, so the location is read there and copied
  // to the table. For other types the table itself supplies the location.
  if (type == ePredictAllRecords || type == eLeaveOneOut) {
    if (record < 0 || record >= data->GetnRecords()) return kInputValueOutOfRange;
    try {
      const bool read = data->GetCoordinates(record, location, 0, s.readers[0]);
      s.readers[0].ReleaseFrame();
      if (!read) return kNotEnoughMemory;
    } catch (...) {
      s.readers[0].ReleaseFrame();
      return kNotEnoughMemory;
    }
    if (cvColumnPresent[Field::kSourceId]) {
      int32_t source = -1;
      if (data->IsField(Field::kSourceId) && !data->GetField(record, Field::kSourceId, &source, 0)) source = -1;
      table->SetField(record, Field::kSourceId, &source, 0);
    }
    table->SetField(record, Field::kX, &location[0], 0);
    table->SetField(record, Field::kY, &location[1], 0);
    if (cvColumnPresent[Field::kMeasured]) {
      const double measured = MeasuredValue(record);
      table->SetField(record, Field::kMeasured, &measured, 0);
    }
  } else {
    if (!table->IsField(Field::kX) || !table->IsField(Field::kY)) return kSourceDatasetsProblem;
    if (!table->GetField(record, Field::kX, &location[0], 0) || !table->GetField(record, Field::kY, &location[1], 0))
      return kInputValueOutOfRange;
  }
  double results[kResultCount];
  // Only leave-one-out hides the record from the search; predicting all records keeps it among the
  // neighbours.
  const int code = InPointFuncInternal(s, results, static_cast<uint32_t>(cvResultFlags), location, 0,
                                       type == eLeaveOneOut ? record : -1, type);
  if (code != kSuccess && !IsSoftPredictionCode(code)) return code;
  if (table->IsField(Field::kIncluded)) {
    // The field holds the result code of the prediction as it is, so a row that was predicted
    // carries the value of kSuccess.
    const uint8_t included = static_cast<uint8_t>(code);
    table->SetField(record, Field::kIncluded, &included, 0);
  }
  if (code == kSuccess) {
    for (int32_t k = 0; k < cvColumnCount; ++k) {
      // A zero marks a column that is not a prediction result and so has no position in the
      // results array.
      if (cvColumnResult[k] == 0) continue;
      const double v = results[ResultPosition(static_cast<uint32_t>(cvColumnResult[k]))];
      table->SetField(record, static_cast<Field::eFieldID>(cvColumnField[k]), &v, 0);
    }
  }
  return kSuccess;
}

int Geostat2InWApproximator::GetValue(int id, double& value) {
  // An unknown id or a model without indicator output leaves NaN in value and still returns
  // success, so callers must test the value and not the code.
  value = kNaN;
  if (!cvIndicatorOutput) return kSuccess;
  if (id == 7) {
    const DataModificator* head = dataManager != nullptr ? dataManager->GetDataModificator(0) : nullptr;
    const DataModificator* indicator = DataModificator::FindByTypeMask(head, kIndicatorKind);
    // The threshold of an indicator modifier in the chain takes precedence over the model's own.
    value = indicator != nullptr ? indicator->GetIndicatorThreshold() : threshold;
  } else if (id == 8) {
    value = outputFlags >= 128 ? 1.0 : 0.0;
  }
  return kSuccess;
}

// ---- goodness of fit ------------------------------------------------------------------------

int64_t* Geostat2InWApproximator::GetProcessRecords() {
  // Returns the records used for the goodness of fit, or null on failure. The model owns the
  // array, and a later call may replace it; nProcessRecords is updated with it.
  const DataStorage2D* data = dataManager != nullptr ? dataManager->GetDataSet(0) : nullptr;
  if (data == nullptr) return nullptr;
  if (!RefreshProcessRecords(data->GetnRecords(), kMaxProcessRecords, processRecordsKey, nProcessRecords,
                             processRecords))
    return nullptr;
  return processRecords.data();
}

uint32_t Geostat2InWApproximator::GetGoodnessOfFitResultType() const {
  // The three indicator outputs are checked with output 128 and everything else with 16, whatever
  // output the model is set to produce.
  return outputFlags == 128 || outputFlags == 256 || outputFlags == 1024 ? 128u : 16u;
}

double Geostat2InWApproximator::GetGoodnessOfFitDatum(int64_t record) const {
  const DataModificator* head = dataManager != nullptr ? dataManager->GetDataModificator(0) : nullptr;
  if (head == nullptr) return kNaN;
  // Indicator outputs are compared with the indicator itself; the others
  // with the measured value.
  if ((outputFlags & 0x580) != 0) return head->GetValue(record);
  return MeasuredValue(record);
}

double Geostat2InWApproximator::MeasuredValue(int64_t record) const {
  const DataModificator* head = dataManager != nullptr ? dataManager->GetDataModificator(0) : nullptr;
  if (head == nullptr) return kNaN;
  const DataModificator* raw = DataModificator::FindByTypeMask(head, kValueKind);
  // Prefers the value modifier of the chain, and reads the value field of data set 0 only when the
  // chain has none. NaN stands for a value that cannot be read.
  if (raw != nullptr) return raw->GetValue(record);
  const DataStorage2D* data = dataManager->GetDataSet(0);
  double v = kNaN;
  if (data == nullptr || !data->GetField(record, Field::kValue, &v, 0)) return kNaN;
  return v;
}

int Geostat2InWApproximator::CalculateCVAll(double& rms, const volatile int32_t* cancel) {
  rms = kNaN;
  if (!prepared_ || dataManager == nullptr || dataManager->GetDataSet(0) == nullptr) return kUnspecifiedError;
  // Must run before the call below, because it also sets nProcessRecords, the length of the array
  // passed there.
  const int64_t* records = GetProcessRecords();
  if (records == nullptr) return kNotEnoughMemory;
  const LeftOutPredictions source(*this);
  return CalculateGoodnessOfFit(source, records, nProcessRecords, cancel, &rms);
}

// ---- state ----------------------------------------------------------------------------------

int Geostat2InWApproximator::getCurState(unsigned char (&digest)[16]) const {
  // The digest runs over the same function that saves and loads the state, so a field added there
  // changes the digest as well. The cast is needed because that function also loads and therefore
  // is not const.
  return MakeMD5(digest, const_cast<Geostat2InWApproximator&>(*this),
                 &Geostat2InWApproximator::StreamSaverCheckVersionFunction);
}

// One function saves, loads and measures the state, depending on cursor and mode, so the order of
// fields is the same for all of them. A field added in one place changes the layout and calls for
// a new kStateVersion.
int Geostat2InWApproximator::StreamSaverCheckVersionFunction(StreamCursor* cursor, uint32_t* size, int mode) {
  const bool writing = cursor != nullptr && (mode & kStreamWrite) != 0;
  const bool reading = cursor != nullptr && (mode & kStreamRead) != 0;
  if (!SaveLoadTag(kStateTag, cursor, size, mode)) return kStreamMismatch;
  int32_t version = kStateVersion;
  if (SaveLoadInt32(version, cursor, size, mode) != kSuccess || version != kStateVersion) return kStreamMismatch;
  // Worked on as local copies, so a stream that breaks off or does not match leaves these four
  // settings of the model unchanged.
  int32_t type = krigingType, flags = outputFlags;
  double level = quantileLevel, t = threshold;
  if (SaveLoadInt32(type, cursor, size, mode) != kSuccess || SaveLoadInt32(flags, cursor, size, mode) != kSuccess ||
      SaveLoadDouble(level, cursor, size, mode) != kSuccess || SaveLoadDouble(t, cursor, size, mode) != kSuccess) {
    return kStreamMismatch;
  }
  uint8_t digest[16] = {};
  // The digest is computed only when it is really written; in the other modes the zeros just hold
  // its place.
  if (writing && dataManager != nullptr) {
    if (int code = RecordDigest(*dataManager, digest)) return code;
  }
  // The digests name the host's objects; read back they are not compared.
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  // The stream does not create finders: the model must already hold as many as were saved, which
  // means that it has been prepared before loading.
  if (!SaveLoadCount(static_cast<uint32_t>(finders.size()), cursor, size, mode)) return kStreamMismatch;
  for (NeighbourFinderParam* f : finders) {
    if (f == nullptr) return kUnspecifiedError;
    if (int code = f->CheckChange(cursor, size, mode)) return code;
    if (reading) {
      // The stream carries the settings; derive the search from them again.
      if (auto* c = dynamic_cast<ConfigurableNeighbourFinder*>(f)) {
        NeighboursSearchParam p;
        c->GetParam(&p);
        if (c->SetParam(&p) != 0) return kStreamMismatch;
      }
    }
  }
  // Cleared so that the data manager's digest from above is not carried into the field of the
  // covariance models.
  std::memset(digest, 0, sizeof digest);
  if (writing) {
    if (int code = RecordDigest(sillModels, digest)) return code;
  }
  if (SaveLoadDigest(digest, cursor, size, mode) != kSuccess) return kStreamMismatch;
  // Taken over only now that every part of the stream has been accepted. The finders, in contrast,
  // were updated one by one in the loop above.
  if (reading) {
    krigingType = type;
    outputFlags = flags;
    quantileLevel = level;
    threshold = t;
  }
  return kSuccess;
}

}  // namespace qe_ns
