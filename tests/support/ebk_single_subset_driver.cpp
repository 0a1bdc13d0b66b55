/*
 * Fits one subset in float, copies the fitted summaries into a double record and predicts every
 * location with the models made from that record. The summaries reach the prediction either
 * directly or by being written to a file store and read back. Fitting and writing use one slot
 * holder, reading and predicting another. Codes are gathered in the returned struct, and a failed
 * fit or spill returns early, before a model is merged.
 */
#include "support/ebk_single_subset_driver.h"

#include <limits>

#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/prediction_at_point.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/thread_file_storage.h"
#include "models/ebk/fit/variogram_kind.h"
#include "support/matrix_values.h"

namespace qe_test {

SingleSubsetRun RunSingleSubset(const SubsetPoints& points, int32_t kind, uint32_t simulations,
                                const std::vector<std::pair<double, double>>& locations, bool spill) {
  SingleSubsetRun run;
  qe_ns::ContextSlotHolder build;
  EbkSubset subset(build.Slot(), points, 1);
  qe_ns::EbkSubregionModels<float> fitted(build.Slot(), false, qe_ns::kTransformNone);
  qe_ns::LogBinTable table;
  const int32_t flag = 0;
  run.fitCode = qe_ns::EbkFitSubregion(
      fitted, table, simulations, simulations, subset.Data(), subset.Whitening(), qe_ns::kTransformNone, build.Slot(),
      &flag, 1.0, qe_ns::EbkVariogramKind<float>::Make(kind, std::numeric_limits<float>::quiet_NaN(), 0.5f));
  // After a failed fit modelCount is 0 and codes and predictions are empty, so fitCode has to be
  // looked at before the results are read.
  if (run.fitCode != 0) return run;
  qe_ns::EbkSubregionModels<double> record(build.Slot(), false, qe_ns::kTransformNone);
  for (const auto& s : fitted.summaries) {
    record.summaries.push_back({s.weight, s.nugget, s.partialSill, s.parameterA, s.parameterB});
  }

  qe_ns::ContextSlotHolder predict;
  qe_ns::EbkSubregionModels<double> used(predict.Slot(), false, qe_ns::kTransformNone);
  // One store per kind of record, as the orchestration keeps them.
  qe_ns::ThreadFileStorage store;
  qe_ns::ThreadFileStorage binStore;
  if (spill) {
    // A store that does not initialise is reported as spill code 2, set here and not by a swap.
    if (!store.Initialize(1, nullptr) || !binStore.Initialize(1, nullptr)) {
      run.spillCode = 2;
      return run;
    }
    // Each later swap runs only while the code is still 0, so the first failure is the one
    // reported. The writes must precede the reads, which fetch the same index 0 from the same
    // stores.
    run.spillCode = store.SwapSubregionModel(record, 0, qe_ns::kStreamWrite, build.Slot());
    if (run.spillCode == 0) run.spillCode = binStore.SwapLogBinTable(table, 0, qe_ns::kStreamWrite, build.Slot());
    qe_ns::LogBinTable back;
    if (run.spillCode == 0) run.spillCode = store.SwapSubregionModel(used, 0, qe_ns::kStreamRead, predict.Slot());
    if (run.spillCode == 0) run.spillCode = binStore.SwapLogBinTable(back, 0, qe_ns::kStreamRead, predict.Slot());
    if (run.spillCode != 0) return run;
  } else {
    used.summaries = record.summaries;
  }

  std::vector<qe_ns::EbkMergedModel> models;
  double total = 0.0;
  // The total turns the weights into shares that sum to 1: weights 1 and 3 give a total of 4 and
  // merged weights of 0.25 and 0.75.
  for (const auto& s : used.summaries) total += s.weight;
  for (uint32_t j = 0; j < used.summaries.size(); ++j) {
    const auto& s = used.summaries[j];
    qe_ns::EbkMergedModel m;
    m.drawIndex = j;
    m.weight = s.weight / total;
    m.nugget = s.nugget;
    m.partialSill = s.partialSill;
    m.parameterA = s.parameterA;
    m.parameterB = s.parameterB;
    models.push_back(m);
  }
  run.modelCount = static_cast<uint32_t>(models.size());
  qe_ns::EBK_DataBase<double> data;
  std::vector<double> xy;
  // Coordinates are interleaved as x0, y0, x1, y1 to fill a matrix of n rows and 2 columns. They
  // stay in double here, whereas the fit worked on values narrowed to float.
  for (size_t i = 0; i < points.x.size(); ++i) {
    xy.push_back(points.x[i]);
    xy.push_back(points.y[i]);
  }
  data.coordinates = MakeMatrix<double>(predict.Slot(), static_cast<uint32_t>(points.x.size()), 2, xy);
  data.values = MakeVector<double>(predict.Slot(), points.values);
  for (const auto& [x, y] : locations) {
    qe_ns::EmpiricalBayesianKrigingResults r;
    r.wantValue = 1;
    r.wantStandardError = 1;
    // A failing location does not end the loop. Its code and its result are both stored, so
    // codes[i] and predictions[i] belong to locations[i].
    run.codes.push_back(qe_ns::EbkPredictAtPoint(r, qe_ns::DataGridAdapterFor<double>(1, 2), run.modelCount,
                                                 models.data(), data, MakeVector<double>(predict.Slot(), {x, y}),
                                                 qe_ns::kTransformNone, kind, false, false, predict));
    run.predictions.push_back(r);
  }
  return run;
}

}  // namespace qe_test
