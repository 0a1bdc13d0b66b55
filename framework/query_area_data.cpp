#include "qeengine/query_area_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/parallel_section.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"

namespace {

using qe_ns::CancelPointer;

// At most 1025 lattice steps per axis.
constexpr double kMaxSteps = 1024.0;
// Lattice points per task: handing one point to a worker costs more than
// most predictions, so a task takes a run of consecutive points.
constexpr int32_t kPointsPerTask = 256;

struct Lattice {
  double xmin, ymin, w, h;
  int32_t nx, ny;
  // Point k of the lattice, x outer: i = k / (ny + 1), j = k % (ny + 1).
  void Point(int32_t k, double* xy) const {
    const int32_t i = k / (ny + 1), j = k % (ny + 1);
    xy[0] = i * w / nx + xmin;
    xy[1] = j * h / ny + ymin;
  }
};

struct LatticeRun {
  int32_t first;
  int32_t count;
};

using SamplingSlot = qe_ns::TaskSlot<LatticeRun, sb_ns::BaseClassStatus>;

// A run of points on a worker: the worker's status is made by its first task
// and stays in its slot until the group goes. The first point with a code
// ends the run with it.
struct SamplingTask {
  InWApproximator* model;
  double* values;
  Lattice lattice;
  bool with_status;

  int32_t Task(SamplingSlot& slot, CancelPointer volatile& cancel) {
    try {
      if (with_status && slot.state == nullptr) {
        slot.state.reset(model->CreateNeighborWeightsStatus());
        if (slot.state == nullptr) return qe_ns::kNotEnoughMemory;
      }
      const int32_t end = slot.payload.first + slot.payload.count;
      for (int32_t k = slot.payload.first; k < end; ++k) {
        if (qe_ns::IsCancelRaised(cancel)) return qe_ns::kCancelled;
        double xy[2];
        lattice.Point(k, xy);
        int err = 0;
        const double v = model->InPointFunc(slot.state.get(), xy, err, true);
        if (err != 0) return err;
        values[k] = v;
      }
      return 0;
    } catch (...) {
      // Reset on the thread that saw the exception.
      qe_ns::ResetFloatingPointUnit();
      return qe_ns::kNotEnoughMemory;
    }
  }
};

int Sample(std::vector<double>& values, const double (*const box)[2], InWApproximator* model, unsigned n,
           const volatile int32_t& cancel) {
  const double xmin = box[0][0], ymin = box[0][1];
  const double w = box[1][0] - xmin, h = box[1][1] - ymin;
  // A box without area gives no lattice (the step counts are not finite).
  if (!(std::isfinite(xmin) && std::isfinite(ymin) && std::isfinite(w) && std::isfinite(h) && w > 0.0 &&
        h > 0.0)) {
    return qe_ns::kInputValueOutOfRange;
  }
  const double cell = std::sqrt(w * h / static_cast<double>(n));
  const int32_t nx = static_cast<int32_t>(std::floor(std::min(w / cell, kMaxSteps))) + 1;
  const int32_t ny = static_cast<int32_t>(std::floor(std::min(h / cell, kMaxSteps))) + 1;
  values.assign(static_cast<size_t>(nx + 1) * static_cast<size_t>(ny + 1), std::numeric_limits<double>::quiet_NaN());

  qe_ns::NamedProcessMutex pool_mutex;
  while (!pool_mutex.TryLockThreadPool()) {
    if (qe_ns::IsFlagRaised(&cancel)) return qe_ns::kCancelled;
  }

  qe_ns::ThreadTaskGroup<SamplingSlot> group;
  group.SetCancelFlag(&cancel);
  const bool with_status = model->GetMaxThreads() != 0;
  const uint32_t wanted = model->IsNeighborWeightsStatusFaster() ? model->GetMaxThreads() : 0;
  qe_ns::ParallelSection section(wanted, group.ThreadCount());
  const Lattice lattice{xmin, ymin, w, h, nx, ny};
  SamplingTask task{model, values.data(), lattice, with_status};
  std::unique_ptr<sb_ns::BaseClassStatus> own_status;

  const int32_t total = (nx + 1) * (ny + 1);
  for (int32_t k = 0; k < total;) {
    if (qe_ns::IsFlagRaised(&cancel)) {
      group.Wait();
      return qe_ns::kCancelled;
    }
    if (section.active()) {
      const LatticeRun run{k, std::min(kPointsPerTask, total - k)};
      if (int code = group.Run(run, &task, &SamplingTask::Task)) {
        const int first = group.Wait();
        return first != 0 ? first : code;
      }
      k += run.count;
      continue;
    }
    if (with_status && own_status == nullptr) {
      own_status.reset(model->CreateNeighborWeightsStatus());
      if (own_status == nullptr) return qe_ns::kNotEnoughMemory;
    }
    double xy[2];
    lattice.Point(k, xy);
    int err = 0;
    const double v = model->InPointFunc(own_status.get(), xy, err, true);
    if (err != 0) return err;
    values[static_cast<size_t>(k)] = v;
    ++k;
  }
  if (int code = group.Wait()) return code;

  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  values.shrink_to_fit();
  return 0;
}

}  // namespace

int QueryAreaData2(std::vector<double>& values, const double (*const box)[2], InWApproximator* model, unsigned n,
                   const volatile int32_t& cancel) {
  values.clear();
  int code;
  try {
    code = Sample(values, box, model, n, cancel);
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    code = qe_ns::kNotEnoughMemory;
  }
  if (code != 0) values.clear();
  return code;
}
