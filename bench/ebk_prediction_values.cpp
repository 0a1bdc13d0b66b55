// Predicts locations with one empirical Bayesian model of weight 1, for
// bench/compare_ebk_prediction.R to check against R gstat's krige. Not a
// timing program: it has its own main. Reads from standard input
//
//   kind a b nugget sill dataType form n m mean
//   n lines: x y z
//   m lines: x y
//
// dataType 1 (constant mean) or 3 (linear trend); form 0 the trend form in
// mode 0, 1 the regression form in mode 1 about the constant `mean` on a
// straight curve (simple kriging). Prints CSV: value,se,se_nugget (the
// error-free standard error, and the one of a new measurement).
//
// form 2 (a, b, nugget, sill and mean unread, m = 0): the n data as one
// subset, fitted with `kind` and 100 simulations on normalised coordinates
// and values, then each datum predicted from the others (leave-one-out)
// with the merged models; prints value,se,q05,q95 in data units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "matrix/context_slot_pool.h"
#include "models/ebk/fit/data_grid_adapter.h"
#include "models/ebk/fit/ebk_data_base.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/prediction_at_point.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"

namespace {

qe_ns::SharedMatrix VectorOf(qe_ns::ContextSlot& slot, const std::vector<double>& v) {
  qe_ns::SharedMatrix h;
  h.CreateVectorNode<double>(slot);
  h.Vector<double>().Resize(static_cast<uint32_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) h.Vector<double>()[static_cast<uint32_t>(i)] = v[i];
  return h;
}

// The subset as the build task normalises it: coordinates about their mean
// over a power-of-two scale, values about their mean over their spread.
int LeaveOneOut(int kind, const std::vector<double>& xy, const std::vector<double>& z) {
  const unsigned n = static_cast<unsigned>(z.size());
  double cx = 0.0, cy = 0.0, mz = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    cx += xy[2 * i];
    cy += xy[2 * i + 1];
    mz += z[i];
  }
  cx /= n;
  cy /= n;
  mz /= n;
  double extent = 0.0, spread = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    extent = std::max(extent, std::max(std::fabs(xy[2 * i] - cx), std::fabs(xy[2 * i + 1] - cy)));
    spread += (z[i] - mz) * (z[i] - mz);
  }
  spread = std::sqrt(spread / n);
  const double scale = std::exp2(std::ceil(std::log2(extent)));
  std::vector<double> nxy(2 * n), nz(n);
  for (unsigned i = 0; i < n; ++i) {
    nxy[2 * i] = (xy[2 * i] - cx) / scale;
    nxy[2 * i + 1] = (xy[2 * i + 1] - cy) / scale;
    nz[i] = (z[i] - mz) / spread;
  }
  qe_ns::ContextSlotHolder holder;
  qe_ns::ContextSlot& slot = holder.Slot();
  qe_ns::EBK_DataBase<float> fitData;
  fitData.coordinates.CreateMatrixNode<float>(slot);
  fitData.coordinates.Matrix<float>().Resize(n, 2);
  fitData.values.CreateVectorNode<float>(slot);
  fitData.values.Vector<float>().Resize(n);
  for (unsigned i = 0; i < n; ++i) {
    fitData.coordinates.Matrix<float>()[i][0] = static_cast<float>(nxy[2 * i]);
    fitData.coordinates.Matrix<float>()[i][1] = static_cast<float>(nxy[2 * i + 1]);
    fitData.values.Vector<float>()[i] = static_cast<float>(nz[i]);
  }
  qe_ns::WhiteningState<float> whitening(slot, qe_ns::DataGridAdapterFor<float>(1, 2));
  if (qe_ns::WhitenByEigen<float>(whitening, fitData.coordinates, qe_ns::SharedMatrix(), 1000.0f) != 0) return 4;
  qe_ns::EbkSubregionModels<float> fitted(slot, false, qe_ns::kTransformNone);
  qe_ns::LogBinTable table;
  const int32_t flag = 0;
  if (qe_ns::EbkFitSubregion(
          fitted, table, 100, 100, fitData, whitening, qe_ns::kTransformNone, slot, &flag, 1.0,
          qe_ns::EbkVariogramKind<float>::Make(kind, std::numeric_limits<float>::quiet_NaN(), 0.5f)) != 0) {
    return 5;
  }
  std::vector<qe_ns::EbkMergedModel> models;
  double total = 0.0;
  for (const auto& s : fitted.summaries) total += s.weight;
  for (uint32_t j = 0; j < fitted.summaries.size(); ++j) {
    const auto& s = fitted.summaries[j];
    qe_ns::EbkMergedModel m;
    m.drawIndex = j;
    m.weight = s.weight / total;
    m.nugget = s.nugget;
    m.partialSill = s.partialSill;
    m.parameterA = s.parameterA;
    m.parameterB = s.parameterB;
    models.push_back(m);
  }
  std::printf("value,se,q05,q95\n");
  for (unsigned k = 0; k < n; ++k) {
    qe_ns::EBK_DataBase<double> data;
    data.coordinates.CreateMatrixNode<double>(slot);
    data.coordinates.Matrix<double>().Resize(n - 1, 2);
    std::vector<double> values;
    for (unsigned i = 0, r = 0; i < n; ++i) {
      if (i == k) continue;
      data.coordinates.Matrix<double>()[r][0] = nxy[2 * i];
      data.coordinates.Matrix<double>()[r][1] = nxy[2 * i + 1];
      values.push_back(nz[i]);
      ++r;
    }
    data.values = VectorOf(slot, values);
    qe_ns::EmpiricalBayesianKrigingResults r;
    r.wantValue = r.wantStandardError = r.wantQuantile1 = r.wantQuantile2 = 1;
    r.p1 = 0.05;
    r.p2 = 0.95;
    if (qe_ns::EbkPredictAtPoint(r, qe_ns::DataGridAdapterFor<double>(1, 2), static_cast<uint32_t>(models.size()),
                                 models.data(), data, VectorOf(slot, {nxy[2 * k], nxy[2 * k + 1]}), 0, kind, false,
                                 true, holder) != 0) {
      return 3;
    }
    std::printf("%.17g,%.17g,%.17g,%.17g\n", r.value * spread + mz, r.standardError * spread, r.q1 * spread + mz,
                r.q2 * spread + mz);
  }
  return 0;
}

}  // namespace

int main() {
  int kind = 0;
  int dataType = 1;
  int form = 0;
  unsigned n = 0;
  unsigned m = 0;
  double a = 0.0, b = 0.0, nugget = 0.0, sill = 0.0, mean = 0.0;
  if (std::scanf("%d %lf %lf %lf %lf %d %d %u %u %lf", &kind, &a, &b, &nugget, &sill, &dataType, &form, &n, &m,
                 &mean) != 10) {
    return 2;
  }
  std::vector<double> xy(2 * n);
  std::vector<double> z(n);
  for (unsigned i = 0; i < n; ++i) {
    if (std::scanf("%lf %lf %lf", &xy[2 * i], &xy[2 * i + 1], &z[i]) != 3) return 2;
  }
  if (form == 2) return LeaveOneOut(kind, xy, z);
  qe_ns::ContextSlotHolder holder;
  qe_ns::ContextSlot& slot = holder.Slot();
  qe_ns::EBK_DataBase<double> data;
  data.coordinates.CreateMatrixNode<double>(slot);
  data.coordinates.Matrix<double>().Resize(n, 2);
  for (unsigned i = 0; i < n; ++i) {
    data.coordinates.Matrix<double>()[i][0] = xy[2 * i];
    data.coordinates.Matrix<double>()[i][1] = xy[2 * i + 1];
  }
  data.values = VectorOf(slot, z);

  qe_ns::EbkMergedModel model;
  model.weight = 1.0;
  model.nugget = nugget;
  model.partialSill = sill;
  model.parameterA = a;
  model.parameterB = b;
  qe_ns::WhiteningState<double> term(slot, qe_ns::DataGridAdapterFor<double>(1, 2));
  term.empty = 1;
  if (form == 1) {
    const float knots[7] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    const float slopes[7] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    model.curve = qe_ns::FilletCurve<double>::FromFloat(qe_ns::FilletCurve<float>::FromKnotSlopes(knots, slopes));
    model.terms = &term;
    model.coefficients = VectorOf(slot, {mean});
  }
  std::printf("value,se,se_nugget\n");
  for (unsigned j = 0; j < m; ++j) {
    double x = 0.0, y = 0.0;
    if (std::scanf("%lf %lf", &x, &y) != 2) return 2;
    double out[3] = {0.0, 0.0, 0.0};
    for (int addNugget = 0; addNugget < 2; ++addNugget) {
      qe_ns::EmpiricalBayesianKrigingResults r;
      r.wantValue = 1;
      r.wantStandardError = 1;
      const int code =
          qe_ns::EbkPredictAtPoint(r, qe_ns::DataGridAdapterFor<double>(dataType, 2), 1, &model, data,
                                   VectorOf(slot, {x, y}), form == 1 ? 1 : 0, kind, form == 1, addNugget != 0, holder);
      if (code != 0) return 3;
      out[0] = r.value;
      out[1 + addNugget] = r.standardError;
    }
    std::printf("%.17g,%.17g,%.17g\n", out[0], out[1], out[2]);
  }
  return 0;
}
