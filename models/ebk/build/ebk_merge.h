// The merge of the subset models around one location of empirical Bayesian
// kriging: the location's neighbours, the subsets that list them with a
// weight each (the neighbours' taper weights spread over the subsets of
// their records and normalised), the neighbourhood's statistics, and one
// mixture component per fitted model of each reached subset, weighted by
// subset weight times model weight and normalised to a sum of 1. On request
// the subsets' log-bin tables are added up with the subset weights too.
//
// Everything the merge makes lives in the caller's status and data base, on
// the caller's slot; the model's storages are only read (each spill read
// through that slot's own file and buffer), so threads merge at once, each
// with its own status. The merge takes no lock and is not cancellable.
//
// The neighbours' weights reach the prediction as the data base's point
// factors (vector C, dropped when every weight is 1), never as variance
// factors: a tapered neighbour must count as less precise, not more.
//
// The merge is a template over the status type: each instance of the model
// nests its own.
//
// Whitening states (with explanatory variables) are cached over two
// generations: a merge takes a subset's state from its own generation or the
// one before and reads it from the spill only when neither holds it; the
// states no merge needed any more are freed at the end of the next merge
// that makes components (or at the start of the one after).
#pragma once

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "matrix/context_slot_pool.h"
#include "matrix/element_kernels.h"
#include "matrix/trend_operations.h"
#include "models/ebk/build/subregion_division.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/prediction_records.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "models/ebk/fit/whitening.h"
#include "qeengine/base_class_status.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/neighbour_finder_param.h"
#include "runtime/load_constants.h"
#include "runtime/result_codes.h"

namespace qe_ns {

// A neighbour beyond the geodesic extent limit, or a failed tangent
// projection: a soft failure of one location without a message of its own.
inline constexpr int32_t kNeighbourBeyondExtent = 207;

// What the merge reads of a built model; the pointers are borrowed.
template <class TStorage, class Point>
struct EbkMergeSource {
  TStorage* data = nullptr;
  NeighbourFinderParam* finder = nullptr;
  const SubregionDivision<Point>* subsets = nullptr;
  ThreadFileStorage* binTables = nullptr;
  ThreadFileStorage* whitening = nullptr;
  ThreadFileStorage* models = nullptr;
  const DataGridAdapter<double>* adapter = nullptr;
  double minWeightSum = 0.05;
  int32_t kind = 2;
  int32_t transformation = 0;
  bool explanatoryVariables = false;
  // The geodesic instance only: the scale of the tangent normal's third
  // component (kinds 3 to 5) and the largest squared chord to a neighbour
  // (NaN: no limit).
  double zScale = std::numeric_limits<double>::quiet_NaN();
  double maxExtent2 = std::numeric_limits<double>::quiet_NaN();
};

// Merges for the location (nDim coordinates; cartesian on the sphere) into
// the state (the model's prediction status: location, neighbour ids, subset
// weights, statistics, the two generations of trend states, components and
// bins), leaving the record excluded out of the neighbourhood (-1: none).
// The data base receives the neighbours' coordinates, point factors and
// values. 0; the finder's code; 2 (a negative neighbour count, an allocation
// or any exception: neighbour ids, subset weights, components, current
// states and bins are then emptied); 6 without neighbours; 7 when the
// weights add up to no more than minWeightSum; 207 (sphere) beyond the
// extent or without a tangent plane (the data base untouched); a spill
// read's code (components so far stay).
template <class TStorage, class Point, class State>
int MergeSubsetModels(const EbkMergeSource<TStorage, Point>& source, const double* location,
                      EBK_DataBase<double>& data, int64_t excluded, State& state, ContextSlot& slot,
                      sb_ns::BaseClassStatus* finderStatus, bool mergeBins);

// ---- definitions ------------------------------------------------------------------

namespace ebk_merge_detail {

// Frees every trend state a map holds and empties it.
template <class Map>
void ReleaseTerms(Map& map) {
  for (auto& entry : map) delete entry.value;
  map.clear();
}

// The measured value of a record: value 0 of field 1.
inline double RecordValue(DataStorage2D& data, int64_t record) {
  double v = std::numeric_limits<double>::quiet_NaN();
  data.GetFieldValue<1>(record, &v, 0);
  return v;
}
inline double RecordValue(DataStorage3DGeodesic& data, int64_t record) {
  double v = std::numeric_limits<double>::quiet_NaN();
  data.GetField<1>(record, &v);
  return v;
}

// The neighbour checks of the sphere, made before the data base is touched:
// every squared chord within the limit, then, for kinds 3 to 5, the
// coordinates replaced by their tangent-plane image around the location (at
// every trend order, as the subsets were prepared). 0 or 207.
template <class TStorage, class Point>
int PrepareCoordinates(SharedMatrix& coordinates, const EbkMergeSource<TStorage, Point>& source,
                       const double* location, ContextSlot& slot) {
  if constexpr (SubregionDivision<Point>::kDims == 3) {
    SharedMatrix point;
    point.CreateVectorNode<double>(slot);
    point.Vector<double>().Assign(3, location);
    const SharedMatrix d2 = SharedOps::SquaredDistancesDirect<double>(coordinates, point);
    if (ArgMax(d2.Vector<double>()).value > source.maxExtent2) return kNeighbourBeyondExtent;
    if (source.kind >= 3 && source.kind <= 5) {
      SharedMatrix plane;
      plane.CreateMatrixNode<double>(slot);
      if (!ProjectToTangentPlane(plane.Matrix<double>(), coordinates.Matrix<double>(), point.Vector<double>(),
                                 source.zScale)) {
        return kNeighbourBeyondExtent;
      }
      coordinates = plane;
    }
  } else {
    (void)coordinates, (void)source, (void)location, (void)slot;
  }
  return kSuccess;
}

// The steps after the neighbours are in the data base and the subset
// weights are normalised: statistics, trend states, components and bins.
template <class TStorage, class Point, class State>
int MergeModels(const EbkMergeSource<TStorage, Point>& source, State& state, ContextSlot& slot, bool mergeBins) {
  state.mergedSpread = 0.0;
  state.mergedMinimum = std::numeric_limits<double>::infinity();
  state.mergedMaximum = -std::numeric_limits<double>::infinity();
  for (const auto& entry : state.subsetWeights) {
    state.mergedSpread += entry.value * source.subsets->GetSpread(entry.key);
    const double lo = source.subsets->GetMinValue(entry.key);
    const double hi = source.subsets->GetMaxValue(entry.key);
    if (lo < state.mergedMinimum) state.mergedMinimum = lo;
    if (hi > state.mergedMaximum) state.mergedMaximum = hi;
  }

  // The states the merge before last used and the last one did not go now;
  // the last merge's become the generation to take over from.
  ReleaseTerms(state.previousTerms);
  std::swap(state.currentTerms, state.previousTerms);

  const uint32_t binCount = LogBinRange::Instance().binCount;
  double componentSum = 0.0;
  for (const auto& entry : state.subsetWeights) {
    const int64_t subset = entry.key;
    const double ws = entry.value;
    if (!source.models->HasRecord(subset)) continue;
    EbkSubregionModels<double> set(slot, false, kTransformNone);
    if (int code = source.models->SwapSubregionModel(set, subset, kStreamRead, slot)) return code;
    const size_t m = set.summaries.size();
    if (m == 0) continue;

    WhiteningState<double>* terms = nullptr;
    if (source.explanatoryVariables) {
      auto current = state.currentTerms.find(subset);
      auto previous = state.previousTerms.find(subset);
      if (current != state.currentTerms.end()) {
        terms = current->value;
      } else if (previous != state.previousTerms.end() && previous->value != nullptr) {
        terms = previous->value;
        previous->value = nullptr;
        state.currentTerms.insert(subset, terms);
      } else {
        std::unique_ptr<WhiteningState<double>> fresh(new (std::nothrow) WhiteningState<double>(slot, source.adapter));
        if (fresh == nullptr) return kNotEnoughMemory;
        if (int code = source.whitening->SwapWhitening(*fresh, subset, kStreamRead, slot)) return code;
        state.currentTerms.insert(subset, fresh.get());
        terms = fresh.release();
      }
    }

    for (size_t j = 0; j < m; ++j) {
      const EbkModelSummary<double>& s = set.summaries[j];
      const double w = ws * s.weight;
      if (!(w > DBL_EPSILON)) continue;
      EbkMergedModel c;
      c.drawIndex = static_cast<uint32_t>(j);
      if (source.explanatoryVariables) {
        c.terms = terms;
        if (j < set.trendCoefficients.size()) c.coefficients = set.trendCoefficients[j];
      }
      c.weight = w;
      c.nugget = s.nugget;
      c.partialSill = s.partialSill;
      c.parameterA = s.parameterA;
      c.parameterB = s.parameterB;
      if (source.transformation != kTransformNone && j < set.curves.size()) c.curve = set.curves[j];
      state.components.push_back(c);
      componentSum += w;
    }

    if (mergeBins && source.binTables->HasRecord(subset)) {
      LogBinTable read;
      if (int code = source.binTables->SwapLogBinTable(read, subset, kStreamRead, slot)) return code;
      if (read.bins != nullptr) {
        LogBin* merged = state.mergedBins->bins;
        for (uint32_t k = 0; k < binCount; ++k) {
          merged[k].sum += ws * read.bins[k].sum;
          merged[k].weight += ws * read.bins[k].weight;
        }
      }
    }
  }

  if (!state.components.empty()) {
    const double scale = 1.0 / componentSum;
    for (EbkMergedModel& c : state.components) c.weight *= scale;
    ReleaseTerms(state.previousTerms);
  }
  return kSuccess;
}

}  // namespace ebk_merge_detail

template <class TStorage, class Point, class State>
int MergeSubsetModels(const EbkMergeSource<TStorage, Point>& source, const double* location,
                      EBK_DataBase<double>& data, int64_t excluded, State& state, ContextSlot& slot,
                      sb_ns::BaseClassStatus* finderStatus, bool mergeBins) {
  constexpr int nDim = SubregionDivision<Point>::kDims;
  try {
    for (int d = 0; d < nDim; ++d) state.location[d] = location[d];
    state.neighbourIds.clear();
    state.components.clear();
    if (mergeBins) {
      if (state.mergedBins == nullptr) state.mergedBins = std::make_unique<LogBinTable>();
      LogBinTable::Reset(*state.mergedBins);
    } else {
      state.mergedBins.reset();
    }

    // The merge is not cancellable: the finder gets a flag nobody raises.
    const volatile int32_t never = 0;
    if (int code = source.finder->FindNeighbors(finderStatus, state.location, excluded, false, &never)) return code;
    const int n = source.finder->GetnNeighbours(finderStatus);
    if (n < 0) return kNotEnoughMemory;
    if (n == 0) return kNotEnoughNeighbours;

    state.neighbourIds.resize(static_cast<size_t>(n));
    state.subsetWeights.clear();
    SharedMatrix coordinates;
    coordinates.CreateMatrixNode<double>(slot);
    coordinates.Matrix<double>().Resize(static_cast<uint32_t>(n), nDim);
    SharedMatrix weights;
    weights.CreateVectorNode<double>(slot);
    weights.Vector<double>().Resize(static_cast<uint32_t>(n));
    SharedMatrix values;
    values.CreateVectorNode<double>(slot);
    values.Vector<double>().Resize(static_cast<uint32_t>(n));

    double weightSum = 0.0;
    source.finder->SetAtStart(finderStatus);
    for (int i = 0; i < n; ++i) {
      double w = 1.0;
      const int64_t id = source.finder->NextNeighbour(finderStatus, nullptr, &w, nullptr);
      const size_t row = static_cast<size_t>(i);
      state.neighbourIds[row] = id;
      const auto first = source.subsets->RecordSubregionsBegin(id);
      const auto last = source.subsets->RecordSubregionsEnd(id);
      int64_t listed = 0;
      for (auto it = first; it != last; ++it) ++listed;
      const double share = w / static_cast<double>(listed > 1 ? listed : 1);
      for (auto it = first; it != last; ++it) {
        const int64_t subset = *it;
        auto entry = state.subsetWeights.find(subset);
        if (entry != state.subsetWeights.end()) {
          entry->value += share;
        } else {
          state.subsetWeights.insert(subset, share);
        }
      }
      source.data->GetCoordinates(id, coordinates.Matrix<double>()[row], 0);
      weights.Vector<double>()[row] = w;
      values.Vector<double>()[row] = ebk_merge_detail::RecordValue(*source.data, id);
      weightSum += w;
    }

    if (int code = ebk_merge_detail::PrepareCoordinates(coordinates, source, state.location, slot)) return code;
    data.coordinates = coordinates;
    // The taper weights as point factors: a weight below 1 makes a neighbour
    // less precise in the prediction.
    data.SetPointVectorC(weights);
    data.values = values;

    if (!(source.minWeightSum < weightSum)) return kWeightParameterTooSmall;
    for (auto& entry : state.subsetWeights) entry.value /= weightSum;
    return ebk_merge_detail::MergeModels(source, state, slot, mergeBins);
  } catch (...) {
    state.neighbourIds.clear();
    state.subsetWeights.clear();
    state.components.clear();
    ebk_merge_detail::ReleaseTerms(state.currentTerms);
    state.mergedBins.reset();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
