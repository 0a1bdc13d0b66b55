// The cross-validation side of qe_ns::LPI2: the error terms of the standard
// error and the leave-one-out sum over the process records (one pool task
// per record, added in record order through a ring of 1024 slots, so the
// sums do not depend on the workers), the table rows, and the integral of
// the squared density. Included by li.cpp after lpi2_impl.h.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

#include "qeengine/data_table.h"
#include "qeengine/lpi2.h"
#include "qeengine/mersenne_twister.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/floating_point_reset.h"
#include "runtime/rejection_sampler.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

// One ring slot: the done flag, set with an atomic exchange once the values
// are written, and one record's terms (the error sum uses all four, the
// cross-validation sum the first).
template <class D, int R, int N, class B, int V, int G>
struct LPI2<D, R, N, B, V, G>::RingEntry {
  // RunRecords sets this back to 0 before it hands the slot out and adds the values only after
  // reading 1.
  int32_t done;
  // For the error sum, in order: weighted squared slope, record weight, weighted squared residual,
  // and the degrees of freedom the record uses up.
  double values[4];
};

// Without a weight field the weight is 1. A failed read gives NaN, which carries through into the
// sums instead of ending the run.
template <class D, int R, int N, class B, int V, int G>
double LPI2<D, R, N, B, V, G>::RecordWeight(int64_t record) const {
  double rw = 1.0;
  if (hasWeightField && !data->GetField(record, kWeightField, &rw, 0)) return kNaN;
  return rw;
}

// Fits at the record's own point with the record kept among the neighbours (nothing excluded) and
// named as the target. The fit leaves slope2, ownWeight and varianceFactor in the status, from
// which the four terms are formed.
template <class D, int R, int N, class B, int V, int G>
int32_t LPI2<D, R, N, B, V, G>::TaskError(Slot& slot, const volatile int32_t* volatile&) {
  using lpi_detail::Field;
  // The status is made on the slot's first task and stays with the slot, so later tasks in it
  // reuse the allocation.
  if (slot.state == nullptr) {
    slot.state.reset(static_cast<Status*>(CreateNeighborWeightsStatus()));
    if (slot.state == nullptr) return kNotEnoughMemory;
  }
  Status& s = *slot.state;
  const int64_t record = slot.payload.record;
  double xy[2], z = kNaN;
  if (!ReadPoint(record, xy, s.reader) || !data->GetField(record, kValueField, &z, 0, s.reader)) {
    s.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
  // The coordinates and the value are copied out by now, so the frame is given back before the
  // long fit, as on the failure path above.
  s.reader.ReleaseFrame();
  double predicted[kPointValues];
  std::unique_ptr<double[]> heap;
  double* result = predicted;
  // Only result[0] is used below, but the fit needs room for valueCount values.
  if (static_cast<uint32_t>(valueCount) > kPointValues) {
    heap.reset(new (std::nothrow) double[static_cast<size_t>(valueCount)]);
    if (heap == nullptr) return kNotEnoughMemory;
    result = heap.get();
  }
  const int code = InPointFuncInternal(&s, result, true, false, true, xy, -1, record);
  // Unlike TaskCV, too few neighbours is an error here and ends the whole run. The done flag stays
  // 0, so the unfinished slot is not added.
  if (code != kSuccess) return code;
  double* const v = slot.payload.entry->values;
  if (!std::isfinite(s.ownWeight)) {
    // The record is not among its own neighbours.
    v[0] = 0.0;
    // With weight 0 the record has no part in the slope mean. The 1 in the last term still costs
    // one whole degree of freedom.
    v[1] = 0.0;
    v[2] = 0.0;
    v[3] = 1.0;
  } else {
    const double rw = RecordWeight(record);
    const double e = result[0] - z;
    v[0] = s.slope2 * rw;
    v[1] = rw;
    v[2] = (e * e) * rw;
    // The record's share of the degrees of freedom, at most 1. With ownWeight 0.3, varianceFactor
    // 0.2 and weight 1 it is 0.6 - 0.2 = 0.4. RunCalculateError subtracts the sum of these from
    // the record count.
    const double dof = 2.0 * s.ownWeight - s.varianceFactor * rw;
    v[3] = dof > 1.0 ? 1.0 : dof;
  }
  // Must come after the four writes: once the flag reads 1, the calling thread may add the values
  // and give the slot to another record.
  __atomic_exchange_n(&slot.payload.entry->done, 1, __ATOMIC_SEQ_CST);
  return kSuccess;
}

// Predicts the record from its neighbours with the record itself excluded, and stores the squared
// error times the record's weight.
template <class D, int R, int N, class B, int V, int G>
int32_t LPI2<D, R, N, B, V, G>::TaskCV(Slot& slot, const volatile int32_t* volatile&) {
  using lpi_detail::Field;
  if (slot.state == nullptr) {
    slot.state.reset(static_cast<Status*>(CreateNeighborWeightsStatus()));
    if (slot.state == nullptr) return kNotEnoughMemory;
  }
  Status& s = *slot.state;
  const int64_t record = slot.payload.record;
  const double rw = RecordWeight(record);
  double xy[2], z = kNaN;
  if (!ReadPoint(record, xy, s.reader) || !data->GetField(record, kValueField, &z, 0, s.reader)) {
    s.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
  s.reader.ReleaseFrame();
  double predicted[kPointValues];
  std::unique_ptr<double[]> heap;
  double* result = predicted;
  if (static_cast<uint32_t>(valueCount) > kPointValues) {
    heap.reset(new (std::nothrow) double[static_cast<size_t>(valueCount)]);
    if (heap == nullptr) return kNotEnoughMemory;
    result = heap.get();
  }
  const int code = InPointFuncInternal(&s, result, false, false, false, xy, record, -1);
  double e;
  if (code == kSuccess) {
    const double d = result[0] - z;
    e = d * d;
  } else if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
    // A record that cannot be predicted costs a fixed penalty, ten times the data variance from
    // Init2, instead of failing the sum. A search over bandwidths therefore sees a poor score
    // where neighbourhoods run empty. With variance 4 and weight 2 the record adds 40 * 2 = 80.
    e = failurePenalty;
  } else {
    // Other codes, such as lack of memory, say nothing about the fit and end the run.
    return code;
  }
  slot.payload.entry->values[0] = e * rw;
  __atomic_exchange_n(&slot.payload.entry->done, 1, __ATOMIC_SEQ_CST);
  return kSuccess;
}

// Runs the task once for each process record and adds the results in record order. The ring is a
// queue: head is the oldest slot not yet added, pending the number of slots in use, and i the next
// record to hand out.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::RunRecords(Task task, double (&sums)[4], const volatile int32_t* cancel,
                                       WorkerPool* pool) {
  using Group = ThreadTaskGroup<Slot>;
  constexpr uint32_t kRing = CvTaskBuffer<RingEntry>::kCapacity;
  // Stands in for a missing cancel flag. It is declared before the group, so it outlives the group
  // that keeps its address.
  const int32_t never = 0;
  const volatile int32_t* const flag = cancel != nullptr ? cancel : &never;
  const int64_t* const ids = GetProcessRecords();
  if (ids == nullptr) return kNotEnoughMemory;
  // Read after GetProcessRecords, which may rebuild the list and change the count.
  const uint32_t n = nProcessRecords;

  // Declared before the group and so destroyed after it, because the group's tasks write into
  // these slots.
  CvTaskBuffer<RingEntry> ring;
  std::optional<Group> group;
  try {
    ring.Allocate();
    if (pool != nullptr) {
      group.emplace(*pool);
    } else {
      group.emplace();
    }
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  group->SetCancelFlag(flag);
  // A caller that is itself a pool worker runs the tasks one by one on its own thread, so it does
  // not block a worker by waiting for others.
  const bool outside =
      pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
  const bool parallel = group->ThreadCount() > 1 && outside;
  Slot serial;  // the calling thread's slot in serial runs; its status goes on return
  const volatile int32_t* volatile serialFlag = flag;

  for (double& s : sums) s = 0.0;
  uint32_t head = 0, pending = 0, i = 0;
  // The flag is tested before each record and once more before the final sums are accepted, so a
  // late cancel still gives kCancelled.
  while (!IsFlagRaised(flag)) {
    // One extra pass with i == n hands out nothing; it waits for the outstanding tasks and adds
    // what is left.
    const bool last = i == n;
    // With the ring full there is no free slot, so the queued tasks must finish first. Serial runs
    // never fill it, since each task is done before the next pass.
    if (parallel && (last || pending == kRing)) {
      if (const int32_t code = group->Wait(); code != kSuccess) return code;
    }
    // Stops at the first unfinished slot even if later ones are done: with slots 0 and 2 done and
    // 1 not, only slot 0 is added. Floating-point sums depend on the order of addition, so this
    // keeps them repeatable.
    while (pending > 0 && __atomic_load_n(&ring[head].done, __ATOMIC_SEQ_CST) != 0) {
      for (int c = 0; c < 4; ++c) sums[c] += ring[head].values[c];
      head = (head + 1) % kRing;
      --pending;
    }
    if (last) return kSuccess;
    // The slot just behind the ones in use. With head 1000, pending 30 and 1024 slots it is 1030 %
    // 1024 = 6.
    const uint32_t at = (head + pending) % kRing;
    ++pending;
    // TaskCV writes only the first value, and the loop above adds four, so the others must not
    // keep an earlier record's terms.
    ring[at].values[0] = ring[at].values[1] = ring[at].values[2] = ring[at].values[3] = 0.0;
    // Cleared before the task is queued; a 1 left from the slot's last use would let it be added
    // before the new values exist.
    __atomic_exchange_n(&ring[at].done, 0, __ATOMIC_SEQ_CST);
    const Payload payload{ids[i], &ring[at]};
    int32_t code;
    if (parallel) {
      code = group->Run(payload, this, task);
    } else {
      serial.payload = payload;
      code = (this->*task)(serial, serialFlag);
    }
    if (code != kSuccess) return code;
    ++i;
  }
  return kCancelled;
}

// Turns the sums of TaskError into the two terms that the standard errors use: slopeErrorTerm
// scales a fit's bias2 and residualErrorTerm its varianceFactor.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::RunCalculateError(const volatile int32_t* cancel, WorkerPool* pool) {
  // Both are reset first, so a refused or failed run does not leave the terms of an earlier one.
  slopeErrorTerm = kNaN;
  residualErrorTerm = kNaN;
  if (!initialised || data == nullptr) return kSourceDatasetsProblem;
  // The terms exist only for the local plane of values.
  if (findDensity || order == 0) return kInputValueOutOfRange;
  double sums[4];
  if (const int code = RunRecords(&LPI2::TaskError, sums, cancel, pool); code != kSuccess) return code;
  // Half the weighted mean of the squared slopes. Two records of weight 1 with slope2 4 and 2 give
  // 6 / (2 * 2) = 1.5.
  slopeErrorTerm = sums[0] / (2.0 * sums[1]);
  const double dof = static_cast<double>(nProcessRecords) - sums[3];
  // Fewer than three degrees of freedom left is refused: 10 records that use up 7.5 leave 2.5. The
  // slope term is already set then, while the residual term stays NaN.
  if (dof < 3.0) return kNotEnoughNeighbours;
  // The residual variance: a weighted squared error sum of 12 over 4 degrees of freedom gives 3.
  residualErrorTerm = sums[2] / dof;
  return kSuccess;
}

// The score is the weighted sum of the squared errors, not a mean, so scores compare only between
// runs over the same process records.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::RunCalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool* pool) {
  cv = 0.0;
  if (!initialised || data == nullptr) return kSourceDatasetsProblem;
  double sums[4];
  const int code = RunRecords(&LPI2::TaskCV, sums, cancel, pool);
  cv = sums[0];
  return code;
}

// A null pool stands for the process pool.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateError(const volatile int32_t* cancel) {
  return RunCalculateError(cancel, nullptr);
}

// Runs on the given pool, with the same results as on the process pool because the sums are added
// in record order.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateError(const volatile int32_t* cancel, WorkerPool& pool) {
  return RunCalculateError(cancel, &pool);
}

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateCV(double& cv, const volatile int32_t* cancel) {
  return RunCalculateCV(cv, cancel, nullptr);
}

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::CalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunCalculateCV(cv, cancel, &pool);
}

// ---- the table rows -----------------------------------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int64_t LPI2<D, R, N, B, V, G>::GetnCrossValidationPoints() {
  // Counts the whole data set, while the sums above run over the process records only.
  return data == nullptr ? 0 : data->GetnRecords();
}

// Tells which columns the model can fill in its present mode. The validation type plays no part,
// and count is 1 even for a refused column.
template <class D, int R, int N, class B, int V, int G>
bool LPI2<D, R, N, B, V, G>::IsCrossValidationColumn(ValidationType, int column, int& count) {
  using lpi_detail::Field;
  count = 1;
  switch (column) {
    case Field::kSourceId:
    case Field::kX:
    case Field::kY:
      return true;
    case Field::kIncluded:
    case Field::kMeasured:
    case Field::kPredicted:
      return !findDensity;
    case Field::kWeight:
      return hasWeightField;
    case Field::kStandardError:
      return !findDensity && order == 1;
    case Field::kDensity:
      return findDensity;
    default:
      return false;
  }
}

// Fills one table row. For the two types that work on the model's own records, the point and its
// measured columns come from the data set and are copied into the table; for the others the point
// is read from the table's row. The standard error column also needs an earlier successful
// CalculateError.
template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type,
                                                        int64_t record, share_ns::DataTable<double, 0, 2>* table) {
  using lpi_detail::Field;
  if (table == nullptr) return kInputValueOutOfRange;
  if (!initialised || data == nullptr) return kSourceDatasetsProblem;
  Status& s = StatusOf(status);
  double rw = 1.0;
  double xy[2];
  const bool own = type == ePredictAllRecords || type == eLeaveOneOut;
  if (own) {
    if (record < 0 || record >= data->GetnRecords()) return kInputValueOutOfRange;
    // Stays -1 in the table when the data set has no source id field.
    int32_t sourceId = -1;
    if (data->IsField(Field::kSourceId)) data->GetField(record, Field::kSourceId, &sourceId, 0);
    if (!ReadPoint(record, xy, s.reader)) {
      s.reader.ReleaseFrame();
      return kNotEnoughMemory;
    }
    s.reader.ReleaseFrame();
    table->SetField(record, Field::kSourceId, &sourceId, 0);
    table->SetField(record, Field::kX, &xy[0], 0);
    table->SetField(record, Field::kY, &xy[1], 0);
    if (!findDensity) {
      double z = kNaN;
      data->GetField(record, kValueField, &z, 0);
      table->SetField(record, Field::kMeasured, &z, 0);
    }
    if (hasWeightField) {
      data->GetField(record, kWeightField, &rw, 0);
      table->SetField(record, Field::kWeight, &rw, 0);
    }
  } else {
    // Here record is a row of the table and is not checked against the data set's record count.
    if (!table->IsField(Field::kX) || !table->IsField(Field::kY)) return kSourceDatasetsProblem;
    if (!table->GetField(record, Field::kX, &xy[0], 0) || !table->GetField(record, Field::kY, &xy[1], 0)) {
      return kInputValueOutOfRange;
    }
  }
  const bool standardError = !findDensity && order == 1;
  double predicted[kPointValues];
  std::unique_ptr<double[]> heap;
  double* result = predicted;
  if (!findDensity && static_cast<uint32_t>(valueCount) > kPointValues) {
    heap.reset(new (std::nothrow) double[static_cast<size_t>(valueCount)]);
    if (heap == nullptr) return kNotEnoughMemory;
    result = heap.get();
  }
  // Type 2 keeps the record in its own neighbourhood and names it as the
  // target, so its own weight (and with it the standard error of the
  // difference to its measurement) is known.
  const int64_t excluded = type == eLeaveOneOut ? record : -1;
  const int64_t target = type == ePredictAllRecords ? record : -1;
  const int code = InPointFuncInternal(&s, result, false, standardError, standardError, xy, excluded, target);
  // These two codes mean the point has no prediction. They are noted in the row below, not
  // returned as an error.
  if (code != kSuccess && code != kNotEnoughNeighbours && code != kWeightParameterTooSmall) return code;
  if (table->IsField(Field::kIncluded)) {
    // Holds the result code itself, so a predicted point gets kSuccess and another the reason it
    // was left out.
    const uint8_t included = static_cast<uint8_t>(code);
    table->SetField(record, Field::kIncluded, &included, 0);
  }
  // The call still succeeds, and the prediction and error columns of the row are not written.
  if (code != kSuccess) return kSuccess;
  table->SetField(record, findDensity ? Field::kDensity : Field::kPredicted, &result[0], 0);
  if (!standardError) return kSuccess;
  if (table->IsField(Field::kErrorUncertainty)) {
    // The smoothing bias alone, without the residual variance.
    const double bias = std::sqrt(slopeErrorTerm * s.bias2);
    table->SetField(record, Field::kErrorUncertainty, &bias, 0);
  }
  // The term is NaN until CalculateError has succeeded; the column is then left unwritten.
  if (std::isfinite(residualErrorTerm)) {
    double variance;
    if (type == eHostPointRows || type == eLeaveOneOut) {
      // Variance of measurement minus prediction when the measurement was not in the fit: its own
      // variance and the prediction's simply add. With rw 2, varianceFactor 0.25 and residual term
      // 4 it is (0.5 + 0.25) * 4 = 3.
      variance = (1.0 / rw + s.varianceFactor) * residualErrorTerm;
    } else if (type == ePredictAllRecords) {
      // Here the measurement helped to make the prediction, so the two are correlated and twice
      // its own weight comes off. With ownWeight 0.3, rw 1, varianceFactor 0.2 and residual term 5
      // it is (0.4 + 0.2) * 5 = 3.
      variance = ((1.0 - 2.0 * s.ownWeight) / rw + s.varianceFactor) * residualErrorTerm;
    } else {
      // Variance of the prediction only, with no measurement to compare against.
      variance = s.varianceFactor * residualErrorTerm;
    }
    const double se = std::sqrt(variance);
    table->SetField(record, Field::kStandardError, &se, 0);
  }
  return kSuccess;
}

// ---- the integral of the squared density ----------------------------------------------------

template <class D, int R, int N, class B, int V, int G>
int LPI2<D, R, N, B, V, G>::GetValue(int key, double& value) {
  using lpi_detail::Field;
  // A key this model does not answer, or a model of values, returns success with NaN.
  value = kNaN;
  if (key != kIntegralSquaredDensity || !findDensity) return kSuccess;
  if (!initialised || data == nullptr) return kSourceDatasetsProblem;
  const int64_t n = data->GetnRecords();
  if (n == 0) {
    value = 0.0;
    return kSuccess;
  }
  std::unique_ptr<Status> status(static_cast<Status*>(CreateNeighborWeightsStatus()));
  if (status == nullptr) return kNotEnoughMemory;
  try {
    // Records are drawn in proportion to their weights.
    std::vector<double> cumulative;
    // Running totals with a leading 0: weights 1, 3, 2 give 0, 1, 4, 6. Record k owns the stretch
    // from entry k up to entry k + 1.
    if (hasWeightField) {
      cumulative.resize(static_cast<size_t>(n) + 1);
      cumulative[0] = 0.0;
      for (int64_t i = 0; i < n; ++i) {
        double w = 0.0;
        if (!data->GetField(i, kWeightField, &w, 0)) return kNotEnoughMemory;
        cumulative[static_cast<size_t>(i) + 1] = cumulative[static_cast<size_t>(i)] + w;
      }
    }
    qe_dependency::rnd_MersenneTwister generator;
    // Draws the distance from a record to its sample point, between 0 and the search's largest
    // distance. It shares the generator with the draws below, so the order of calls fixes the
    // sequence.
    RejectionSampler sampler(&generator, RejectionSampler::kDefaultCells);
    if (!sampler.Init(&LPI2::DensityDistribution, &LPI2::DensityDistributionMaximum, this, 0.0,
                      this->GetMaxDistance())) {
      return kNotEnoughMemory;
    }
    // Four samples per record on average; the records are picked at random, not visited in turn.
    const int64_t samples = 4 * n;
    double sum = 0.0;
    for (int64_t j = 0; j < samples; ++j) {
      const double r = sampler.Draw();
      if (std::isnan(r)) return kNotEnoughMemory;
      int64_t k;
      if (hasWeightField) {
        const double u = generator.Uniform01() * cumulative[static_cast<size_t>(n)];
        int64_t low = 0, high = n;
        // Bisection that keeps cumulative[low] <= u < cumulative[high]. With totals 0, 1, 4, 6 and
        // u = 4.5, low moves to 1 and then 2, so record 2 is drawn.
        while (low + 1 < high) {
          const int64_t middle = (low + high) / 2;
          if (cumulative[static_cast<size_t>(middle)] > u) {
            high = middle;
          } else {
            low = middle;
          }
        }
        k = low;
      } else {
        k = static_cast<int64_t>(std::floor(generator.Uniform01() * static_cast<double>(n)));
        // Guards against the product rounding up to n, which is no record.
        if (k >= n) k = n - 1;
      }
      double xy[2];
      if (!ReadPoint(k, xy, status->reader)) return kNotEnoughMemory;
      status->reader.ReleaseFrame();
      double x1, x2, s;
      // Picks a random direction: points of the square outside the unit disc are rejected, as the
      // corners would be favoured, and so are those near the centre, where dividing by the root
      // loses accuracy.
      do {
        x1 = 2.0 * generator.Uniform01() - 1.0;
        x2 = 2.0 * generator.Uniform01() - 1.0;
        s = x1 * x1 + x2 * x2;
      } while (s < 0.01 || s >= 1.0);
      const double root = std::sqrt(s);
      // Steps the distance r along the unit vector. From x1 = 0.3 and x2 = 0.4 the root is 0.5,
      // the direction (0.6, 0.8), and r = 10 moves the point by (6, 8).
      const double at[2] = {xy[0] + r * x1 / root, xy[1] + r * x2 / root};
      double density = 0.0;
      if (const int code = InPointFuncInternal(status.get(), &density, false, false, false, at, -1, -1);
          code != kSuccess) {
        value = sum;
        return code;
      }
      sum += density;
    }
    const double w = hasWeightField ? cumulative[static_cast<size_t>(n)] : static_cast<double>(n);
    // Total weight times the mean sampled density. Weights 1, 3, 2 give 12 samples; if their
    // densities add up to 2.4, the result is 6 / 12 * 2.4 = 1.2.
    value = (w / static_cast<double>(samples)) * sum;
    return kSuccess;
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
}

}  // namespace qe_ns
