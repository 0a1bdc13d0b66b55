// The build of the empirical Bayesian model: the subsets, the build key, then
// either the saved build of that key or the test phase, the fitting phase
// under the pool mutex and the save.
//
// Both phases hand subsets to the pool through a task group whose slots make
// a worker's record (its context slot, buffer and status) at the worker's
// first task, so a build holds one context slot per busy worker; the serial
// path makes one record on the caller's thread.
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "models/ebk/build/ebk_build_key.h"
#include "models/ebk/build/ebk_help_board.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/subregion_keys.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/load_constants.h"
#include "runtime/named_process_mutex.h"
#include "runtime/parallel_section.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {
namespace {

constexpr double kFifteenDegrees = 0.2617993877991494;  // pi / 12

// The trend terms of the fit (float) and the prediction (double): data type
// 1 constant, 3 linear, 6 quadratic in `dimension` coordinates. False for a
// kind or trend order outside the table.
bool ChooseTrendTerms(const DataGridAdapter<float>*& single, const DataGridAdapter<double>*& twin, int32_t kind,
                      int32_t order, uint32_t dimension) {
  int32_t type = 0;
  uint32_t d = dimension;
  if (kind == 1 || kind == 2) {
    type = 1;
  } else if (kind >= 3 && kind <= 5) {
    // The thin-plate kinds are planar: on the sphere their subsets are
    // projected to the tangent plane.
    type = 3;
    d = 2;
  } else if (kind == 0 || (kind >= 6 && kind <= 11)) {
    static constexpr int32_t kByOrder[3] = {1, 3, 6};
    if (order < 0 || order > 2) return false;
    type = kByOrder[order];
  } else {
    return false;
  }
  single = DataGridAdapterFor<float>(type, d);
  twin = DataGridAdapterFor<double>(type, d);
  return single != nullptr && twin != nullptr;
}

// The per-worker slot of a phase: the subset index of the task and the
// worker's record, made by its first task.
template <class Record>
using PhaseSlot = TaskSlot<int64_t, Record>;

// Runs task(record) for every subset, on the pool or on the caller's thread.
// The first non-zero code ends the phase; a raised host flag gives 25 before
// the next submission.
//
// With a board (parallel only), each subset's task is counted on it, and
// once every subset is handed out the workers that come free get helper
// tasks (index -1) until the board has nothing left.
template <class Record, class Task>
int RunPhase(int64_t count, bool parallel, ThreadTaskGroup<PhaseSlot<Record>>& group, const volatile int32_t& cancel,
             share_ns::ProgressBar& bar, Task task, EbkHelpBoard* board = nullptr) {
  if (!parallel) board = nullptr;
  auto onWorker = [&task, board](PhaseSlot<Record>& slot, const volatile int32_t* volatile& watched) -> int32_t {
    int32_t code = kSuccess;
    try {
      if (!slot.state) slot.state = std::make_unique<Record>();
    } catch (...) {
      ResetFloatingPointUnit();
      code = kNotEnoughMemory;
    }
    if (code == kSuccess) {
      slot.state->subsetIndex = slot.payload;
      if constexpr (requires { slot.state->board; }) slot.state->board = board;
      code = task(*slot.state, watched);
    }
    if (board != nullptr && slot.payload >= 0) board->OwnerFinished();
    return code;
  };
  std::unique_ptr<Record> local;
  const volatile int32_t* volatile localCancel = &cancel;
  int code = kSuccess;
  for (int64_t i = 0; i < count && code == kSuccess; ++i) {
    if (IsFlagRaised(&cancel)) {
      code = kCancelled;
      break;
    }
    bar.SetStep(i);
    if (parallel) {
      if (board != nullptr) board->OwnerStarting();
      code = group.Run(i, onWorker);
      // A refused submission started nothing.
      if (code != kSuccess && board != nullptr) board->OwnerFinished();
    } else {
      if (!local) local = std::make_unique<Record>();
      local->subsetIndex = i;
      code = task(*local, localCancel);
    }
  }
  if (board != nullptr) {
    board->Close();
    while (code == kSuccess && board->MayHaveWork()) code = group.Run(int64_t{-1}, onWorker);
  }
  // Running tasks use onWorker: every exit waits for them. A refused
  // submission already returned the group's first error.
  if (parallel) {
    const int waited = group.Wait();
    if (code == kSuccess) code = waited;
  }
  if (code != kSuccess) return code;
  bar.SetPos(bar.range);
  return kSuccess;
}

}  // namespace

template <class S, class B, int R, int D>
int EmpiricalBayesianKriging<S, B, R, D>::Build(S* data, const volatile int32_t& cancel,
                                                share_ns::ProgressBar* progress) {
  try {
    SubProgressBar division, testing, fitting;
    division.Attach(progress, 0.02f);
    testing.Attach(progress, 0.01f);
    fitting.Attach(progress, -1.0f);

    m_pData = data;
    m_dMaxSubsetExtent = m_dMaxSubsetExtent2 = kNaN;
    if constexpr (kGeodesic) {
      double extent = kNaN;
      if (!data->ConvertDegreeToDistance(extent, kFifteenDegrees / m_dGeodesicParams[4] * 1.001))
        return kUnspecifiedError;
      m_dMaxSubsetExtent = extent;
      m_dMaxSubsetExtent2 = extent * extent;
    }
    if (!ChooseTrendTerms(m_pExplanatoryFloat, m_pExplanatoryDouble, m_nSemivariogramKind, m_nTrendOrder,
                          kDimensions))
      return kUnspecifiedError;
    // The fit makes no trend coefficients for untransformed data, and on the
    // sphere the projected kinds keep their trend state in each subset's own
    // tangent frame, which the merge around a location does not share.
    if (m_bExplanatoryVariables && (m_nTransformation == kTransformNone || RequireProjection()))
      return kUnspecifiedError;

    if (m_nTransformation == kTransformLogThenCurve) {
      double smallest = std::numeric_limits<double>::infinity();
      share_ns::DataTableStatus cursor;
      data->InitStatus(cursor);
      for (int64_t i = 0; i < data->GetnRecords(); ++i) {
        double value = 0.0;
        if (!data->GetField(i, share_ns::FieldStorageBase::kValue, &value, 0, cursor)) return kNotEnoughMemory;
        if (value < smallest) smallest = value;
      }
      cursor.ReleaseFrame();
      if (smallest < FLT_MIN) return kValueNotPositive;
    }

    m_NeighborFinder.SetDataStorage(data);
    int code = m_Subsets->Build(data, m_nSubsetSize, cancel, &division, m_dOverlapFactor);
    if (code != kSuccess) return code;
    const int64_t n = m_Subsets->SubregionCount();

    std::wstring name;
    uint8_t table[16];
    if ((code = data->QueryMD5(table, true)) != kSuccess) return code;
    {
      StreamSaverKeeper keeper;
      EbkBuildKey key;
      key.prior = UsePriorDistribution();
      key.transformation = m_nTransformation;
      key.kind = m_nSemivariogramKind;
      key.explanatory = m_bExplanatoryVariables;
      key.trendOrder = m_nTrendOrder;
      key.subsetSize = m_Subsets->SubsetSize();
      if constexpr (kGeodesic) {
        key.coreSize = m_Subsets->CoreSize();
        for (int i = 0; i < 3; ++i) key.geodesic[i] = m_dGeodesicParams[2 * i];
      } else {
        key.threeWay = m_Subsets->ThreeWaySplits();
        key.twoWay = m_Subsets->TwoWaySplits();
      }
      key.simulations = m_nSimulations;
      AddEbkBuildKey(keeper, table, key, kGeodesic);
      if ((code = KeyStateName(name, keeper, L"-e2")) != kSuccess) return code;
    }

    NamedProcessMutex computation;
    computation.LockResource(name);
    const int32_t terms = m_bExplanatoryVariables ? static_cast<int32_t>(m_pExplanatoryDouble->TermCount()) : 0;
    // New stores, so that a copy of this model keeps the ones it shares.
    auto freshStores = [this] {
      m_BinTableStorage = std::make_shared<ThreadFileStorage>();
      m_WhiteningStorage = std::make_shared<ThreadFileStorage>();
      m_ModelStorage = std::make_shared<ThreadFileStorage>();
    };
    freshStores();
    // A saved build counts only when it has a record per subset in every
    // store it uses and the term count of these settings.
    if (SaveLoadFile(name.c_str(), StatusSaver::kLoad) && m_BinTableStorage->KeyCount() == n &&
        m_ModelStorage->KeyCount() == n && (!m_bExplanatoryVariables || m_WhiteningStorage->KeyCount() == n) &&
        m_nExplanatoryCount == terms)
      return kSuccess;

    freshStores();
    if ((code = m_BinTableStorage->Init(static_cast<uint64_t>(n))) != kSuccess) return code;
    if (m_bExplanatoryVariables && (code = m_WhiteningStorage->Init(static_cast<uint64_t>(n))) != kSuccess)
      return code;
    m_nExplanatoryCount = terms;
    if ((code = m_ModelStorage->Init(static_cast<uint64_t>(n))) != kSuccess) return code;

    {
      testing.SetTotal(n);
      ThreadTaskGroup<PhaseSlot<ThreadDataTestSubregion>> group;
      group.SetCancelFlag(&cancel);
      const bool parallel = n >= 2 && group.ThreadCount() > 1 && !ProcessWorkerPool().IsWorkerThread();
      code = RunPhase(n, parallel, group, cancel, testing,
                      [this](ThreadDataTestSubregion& record, const volatile int32_t* volatile& watched) {
                        return TaskTestSubregion(record, watched);
                      });
      if (code != kSuccess) return code;
    }

    fitting.SetTotal(n);
    NamedProcessMutex pool;
    while (!pool.TryLockThreadPool()) {
      if (IsFlagRaised(&cancel)) return kCancelled;
    }
    {
      // Idle workers share the running subsets' work only without a
      // transformation (see TaskBuildSubregion). Made before the group, so
      // that it outlives every task.
      EbkHelpBoard board;
      ThreadTaskGroup<PhaseSlot<ThreadDataBuildSubregion>> group;
      group.SetCancelFlag(&cancel);
      const uint32_t workers = n == 1 ? 1 : GetMaxThreadsInternal(m_nSubsetSize, true);
      ParallelSection section(workers, group.ThreadCount());
      code = RunPhase(
          n, section.active(), group, cancel, fitting,
          [this](ThreadDataBuildSubregion& record, const volatile int32_t* volatile& watched) {
            return TaskBuildSubregion(record, watched);
          },
          m_nTransformation == kTransformNone ? &board : nullptr);
      if (code != kSuccess) return code;
    }
    pool.Unlock();

    return SaveLoadFile(name.c_str(), StatusSaver::kSave) ? kSuccess : kNotEnoughMemory;
  } catch (...) {
    // Slot exhaustion and allocation failures included.
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

#define QE_EBK_BUILD_MEMBERS(C) template int C::Build(C::Storage*, const volatile int32_t&, share_ns::ProgressBar*);

QE_EBK_BUILD_MEMBERS(EbkPlanar)
QE_EBK_BUILD_MEMBERS(EbkGeodesic)

}  // namespace qe_ns
