// The two per-subset tasks of the empirical Bayesian build: the test
// (normalise the members, which fails when they coincide or, on the sphere,
// reach too far) and the build (normalise, whiten, fit the simulated models,
// bring them back to data units and spill the subset's bin table, model set
// and trend state). Both run on a worker's record and make every value on
// its context slot; they take no lock and write only their own subset's
// records.
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/ebk_model_units.h"
#include "models/ebk/build/ebk_subregion_data.h"
#include "models/ebk/fit/log_bin_table.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/subregion_fit.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

// The members of a subset into the worker's buffer, normalised.
template <class Subsets, class Records>
int LoadAndPrepare(SubregionData& d, Records& records, const Subsets& subsets, int64_t index, bool multiplicative,
                   bool centreOnSphere, bool projectToPlane, const double* geodesic, double maxExtent2) {
  records.resize(static_cast<size_t>(subsets.GetMemberCount(index)));
  subsets.LoadSubregionRecords(records.data(), index);
  return d.Prepare(records.data(), records.data() + records.size(), multiplicative, centreOnSphere, projectToPlane,
                   geodesic[0], geodesic[2], maxExtent2);
}

// A float vector times s, in double precision (an empty handle stays empty).
SharedMatrix WidenScaled(const SharedMatrix& v, double s, ContextSlot& slot) {
  SharedMatrix out;
  if (v.Empty()) return out;
  const AlignedVector<float>& from = v.Vector<float>();
  out.CreateVectorNode<double>(slot);
  AlignedVector<double>& to = out.Vector<double>();
  to.Resize(from.Size());
  for (uint32_t i = 0; i < from.Size(); ++i) to[i] = static_cast<double>(from[i]) * s;
  return out;
}

}  // namespace

template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::TaskTestSubregion(ThreadDataTestSubregion& data,
                                                                const volatile int32_t* volatile&) {
  try {
    SubregionData d(data.Slot());
    return LoadAndPrepare(d, data.records, *m_Subsets, data.subsetIndex, m_nTransformation == kTransformLogThenCurve,
                          IsRequireSubsetLimit(), RequireProjection(), m_dGeodesicParams, m_dMaxSubsetExtent2);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

template <class S, class B, int R, int D>
int32_t EmpiricalBayesianKriging<S, B, R, D>::TaskBuildSubregion(ThreadDataBuildSubregion& data,
                                                                 const volatile int32_t* volatile& cancel) {
  try {
    if (!data.status) {
      data.status.reset(new (std::nothrow) sb_ns::BaseClassStatus);
      if (!data.status) return kNotEnoughMemory;
    }
    ContextSlot& slot = data.Slot();
    const auto kind = EbkVariogramKind<float>::Make(m_nSemivariogramKind, std::numeric_limits<float>::quiet_NaN(), 0.5f);
    // Without a transformation the bin table needs only the data: it is
    // filled, scaled to data units and spilled by whoever takes it.
    auto fillBins = [this](const SubregionData& d, const WhiteningState<float>& whitening, int64_t subset,
                           ContextSlot& on) {
      LogBinTable table;
      EbkResidualLogBins(table, d, whitening, d.coordinateScale);
      table.Scale(d.valueScale * d.valueScale);
      return m_BinTableStorage->SwapLogBinTable(table, subset, kStreamWrite, on);
    };
    if (data.subsetIndex < 0) {
      // A helper: the bin tables and simulated sets of running subsets, each
      // on a copy of the subset's data made here as its owner made it.
      const CancelPointer watched = __atomic_load_n(&cancel, __ATOMIC_SEQ_CST);
      while (const std::shared_ptr<EbkSubsetShare> share = data.board->WaitForWork(watched)) {
        bool bins = false;
        int code = kSuccess;
        try {
          SubregionData d(slot);
          code = LoadAndPrepare(d, data.records, *m_Subsets, share->index,
                                m_nTransformation == kTransformLogThenCurve, IsRequireSubsetLimit(),
                                RequireProjection(), m_dGeodesicParams, m_dMaxSubsetExtent2);
          WhiteningState<float> whitening(slot, m_pExplanatoryFloat);
          if (code == kSuccess) code = WhitenByEigen<float>(whitening, d.coordinates, SharedMatrix(), 1000.0f);
          if (code == kSuccess) EbkHelpDecompositions(share->fit, d, whitening, watched);
          if (code == kSuccess && (bins = share->ClaimBins())) {
            code = fillBins(d, whitening, share->index, slot);
            share->FinishBins(code);
            bins = false;
          }
          if (code == kSuccess) EbkHelpSimulations(share->fit, d, whitening, slot, watched, kind);
        } catch (...) {
          ResetFloatingPointUnit();
          code = kNotEnoughMemory;
        }
        if (bins) share->FinishBins(code);
        if (code != kSuccess) return code;
      }
      return kSuccess;
    }
    const int64_t index = data.subsetIndex;
    SubregionData d(slot);
    int code = LoadAndPrepare(d, data.records, *m_Subsets, index, m_nTransformation == kTransformLogThenCurve,
                              IsRequireSubsetLimit(), RequireProjection(), m_dGeodesicParams, m_dMaxSubsetExtent2);
    if (code != kSuccess) return code;
    // Values that do not vary have no semivariogram: the subset keeps empty
    // records and prediction passes it by.
    if (!d.usable) return kSuccess;
    const SharedMatrix centre = d.centre;
    const double L = d.coordinateScale;
    const double m = d.valueShift;
    const double s = d.valueScale;

    // The projected kinds are already planar here (Prepare), so the trend
    // terms always meet the coordinates as they are.
    WhiteningState<float> whitening(slot, m_pExplanatoryFloat);
    code = WhitenByEigen<float>(whitening, d.coordinates, SharedMatrix(), 1000.0f);
    if (code != kSuccess) return code;

    EbkSubregionModels<float> fitted(slot, m_bExplanatoryVariables, m_nTransformation);
    const CancelPointer watched = __atomic_load_n(&cancel, __ATOMIC_SEQ_CST);
    if (data.board != nullptr && m_nTransformation == kTransformNone) {
      // Shared with idle workers: the bin table from now, the simulated sets
      // once drawn. Withdrawn (and every claimed set waited for) on any exit.
      const auto share = std::make_shared<EbkSubsetShare>(index);
      EbkHelpBoard& board = *data.board;
      share->fit.changed = [&board] { board.Notify(); };
      struct Withdrawal {
        EbkHelpBoard& board;
        EbkSubsetShare& share;
        ~Withdrawal() {
          share.fit.simulations.CloseAndWait();
          board.Withdraw(&share);
        }
      } withdrawal{board, *share};
      board.Post(share);
      code = EbkFitSubregionShared(fitted, m_nSimulations, m_nSimulations, d, whitening, slot, watched, kind,
                                   share->fit);
      if (code != kSuccess) return code;
      if (share->ClaimBins()) {
        code = fillBins(d, whitening, index, slot);
        share->FinishBins(code);
      } else {
        code = share->WaitForBins();
      }
      if (code != kSuccess) return code;
    } else {
      LogBinTable table;
      code = EbkFitSubregion(fitted, table, m_nSimulations, m_nSimulations, d, whitening, m_nTransformation, slot,
                             watched, L, kind);
      if (code != kSuccess) return code;

      if (m_nTransformation == kTransformNone) table.Scale(s * s);
      code = m_BinTableStorage->SwapLogBinTable(table, index, kStreamWrite, slot);
      if (code != kSuccess) return code;
    }

    EbkSubregionModels<double> set(slot, m_bExplanatoryVariables, m_nTransformation);
    const size_t models = fitted.summaries.size();
    if (m_bExplanatoryVariables) {
      if (IsCancelRaised(cancel)) return kCancelled;
      for (size_t j = 0; j < fitted.trendCoefficients.size(); ++j) {
        set.trendCoefficients.push_back(WidenScaled(fitted.trendCoefficients[j], s, slot));
      }
    }
    for (size_t j = 0; j < models; ++j) {
      if (IsCancelRaised(cancel)) return kCancelled;
      EbkModelSummary<double> model;
      code = ModelToDataUnits(model, fitted.summaries[j], m_nSemivariogramKind, L, s);
      if (code != kSuccess) return code;
      set.summaries.push_back(model);
    }
    if (m_nTransformation != kTransformNone) {
      for (size_t j = 0; j < fitted.curves.size(); ++j) {
        if (IsCancelRaised(cancel)) return kCancelled;
        set.curves.push_back(CurveToDataUnits(fitted.curves[j], s, m));
      }
    }
    code = m_ModelStorage->SwapSubregionModel(set, index, kStreamWrite, slot);
    if (code != kSuccess) return code;

    if (m_bExplanatoryVariables) {
      WhiteningState<double> stored(slot, m_pExplanatoryDouble);
      TrendStateToDataUnits(stored, whitening, centre, L);
      code = m_WhiteningStorage->SwapWhitening(stored, index, kStreamWrite, slot);
      if (code != kSuccess) return code;
    }
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

#define QE_EBK_TASK_MEMBERS(C)                                                                           \
  template int32_t C::TaskTestSubregion(C::ThreadDataTestSubregion&, const volatile int32_t* volatile&); \
  template int32_t C::TaskBuildSubregion(C::ThreadDataBuildSubregion&, const volatile int32_t* volatile&);

QE_EBK_TASK_MEMBERS(EbkPlanar)
QE_EBK_TASK_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
