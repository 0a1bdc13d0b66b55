// qe_ns::GWR2: the cross-validation rows, the per-record measures
// (CalculateCVAll, CalculateCVFixed, CalculateCV, CalculateError) with
// their memoised twins, and the goodness of fit. Included by gwr2_2d.cpp
// after the other parts.
//
// A measure runs one pool task per process record; the results go into a
// ring of 1024 slots that the driver adds strictly in record order, so every
// measure is the same, bit for bit, for any number of workers.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

#include "qeengine/gwr2.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/memoised_call.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {

namespace gwr2_detail {

// Slot::Run uses the kind to choose which terms to write, and RunMeasure uses it to choose how to
// add them. Both switches handle kMeasureError in their default branch, so a new kind without its
// own case would be treated as the error measure.
enum MeasureKind : int32_t { kMeasureCVAll = 0, kMeasureCVFixed = 1, kMeasureCV = 2, kMeasureError = 3 };

// One record's result: the done flag (atomic exchange once the rest is
// written), whether the record was predicted, and up to three terms.
struct MeasureEntry {
  // RunMeasure clears this before handing the entry to a task. A task that returns an error code
  // leaves it 0, so its entry is not added.
  int32_t done;
  uint8_t success;
  double term0;  // w r² (CV, CVAll, CVFixed), the squared residual (error)
  double term1;  // condition number (CV), parameter share (error)
  double term2;  // w P (CV)
};

}  // namespace gwr2_detail

// The working state behind a measure's tasks: a payload naming one record and its ring entry, and
// a Status that outlives the single record so its buffers can be reused.
QE_GWR2_TEMPLATE
struct QE_GWR2::Slot {
  struct Payload {
    int32_t kind = 0;
    bool strict = false;
    int64_t record = -1;
    gwr2_detail::MeasureEntry* entry = nullptr;
  };
  Payload payload{};
  // Empty until the first Run creates it; later runs on the same slot reuse it.
  std::unique_ptr<Status> status;
  // The task of every measure.
  int32_t Run(GWR2& model, const volatile int32_t* volatile& cancel);
};

// ---- cross-validation rows ---------------------------------------------------------------

QE_GWR2_TEMPLATE
int64_t QE_GWR2::GetnCrossValidationPoints() { return data == nullptr ? 0 : data->GetnRecords(); }

// Tells whether a column belongs in the cross-validation table. The validation type has no
// influence. For a known column count becomes 1 even when the answer is false; it stays 0 only for
// an unknown one.
QE_GWR2_TEMPLATE
bool QE_GWR2::IsCrossValidationColumn(ValidationType, int column, int& count) {
  using gwr2_detail::Field;
  count = 0;
  bool answer;
  switch (column) {
    case Field::kSourceId:
    case Field::kX:
    case Field::kY:
    case Field::kPredicted:
      answer = true;
      break;
    // reportMeasured switches between two layouts: Included and Measured together, or Observed
    // alone.
    case Field::kIncluded:
    case Field::kMeasured:
      answer = reportMeasured;
      break;
    case Field::kObserved:
      answer = !reportMeasured;
      break;
    case Field::kWeight:
      answer = hasWeightField;
      break;
    case Field::kConditionNumber:
    case Field::kStandardError:
      answer = useConditionNumberLimit;
      break;
    default:
      return false;
  }
  count = 1;
  return answer;
}

// Fills one table row from a fit at the record's location. Source id, coordinates, observed value
// and weight are written before the fit, so a record with a soft failure keeps its row but gets no
// prediction, and the call still returns kSuccess.
QE_GWR2_TEMPLATE
int QE_GWR2::DoCrossValidationPrediction(sb_ns::BaseClassStatus* status, ValidationType type, int64_t record,
                                         share_ns::DataTable<double, 0, 2>* table) {
  using gwr2_detail::Field;
  if (table == nullptr) return kInputValueOutOfRange;
  if (basis == nullptr || data == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  Status& s = StatusOf(status);
  const int nb = basis->GetnBasisFunctions();
  if (!s.EnsureQueryBasis(nb)) return kNotEnoughMemory;
  double w = 1.0;
  int32_t request = kRequestLocalValue;
  if (table->IsField(Field::kStandardError)) request |= kRequestPredictionVariance;
  double location[2];
  // For these two types record indexes both the data and the table. For the others it is a table
  // row that must already hold X and Y, and w stays 1.
  const bool ownRecords = type == ePredictAllRecords || type == eLeaveOneOut;
  if (ownRecords) {
    if (record < 0 || record >= data->GetnRecords()) return kInputValueOutOfRange;
    if (type == ePredictAllRecords) request |= kRequestLeverage;
    int32_t source = -1;
    if (data->IsField(Field::kSourceId)) data->GetField(record, Field::kSourceId, &source, 0);
    table->SetField(record, Field::kSourceId, &source, 0);
    if (!data->GetCoordinates(record, location, 0)) return kNotEnoughMemory;
    table->SetField(record, Field::kX, &location[0], 0);
    table->SetField(record, Field::kY, &location[1], 0);
    double v = modificator->GetValue(record);
    if (table->IsField(Field::kMeasured)) table->SetField(record, Field::kMeasured, &v, 0);
    if (table->IsField(Field::kObserved)) table->SetField(record, Field::kObserved, &v, 0);
    if (hasWeightField) {
      w = RecordWeight(record);
      table->SetField(record, Field::kWeight, &w, 0);
    }
  } else {
    if (!table->IsField(Field::kX) || !table->IsField(Field::kY)) return kSourceDatasetsProblem;
    if (!table->GetField(record, Field::kX, &location[0], 0) || !table->GetField(record, Field::kY, &location[1], 0)) {
      return kInputValueOutOfRange;
    }
  }
  if (table->IsField(Field::kR2) || table->IsField(Field::kLocalR2)) request |= kRequestLocalR2;
  // Leave-one-out hides the record from its own fit. Predicting all records keeps it in and tracks
  // it instead, which is what gives its leverage.
  const int64_t excluded = type == eLeaveOneOut ? record : -1;
  const int64_t tracked = type == ePredictAllRecords ? record : -1;
  const int code = InPointFuncInternal(s, request, location, excluded, tracked);
  if (code != kSuccess && !gwr2_detail::IsSoftCode(code)) return code;
  if (table->IsField(Field::kExplanatory)) {
    for (int j = 0; j < nb; ++j) table->SetField(record, Field::kExplanatory, &s.queryBasis[j], static_cast<unsigned>(j));
  }
  if (table->IsField(Field::kIncluded)) {
    const auto included = static_cast<uint8_t>(code & 0xFF);
    table->SetField(record, Field::kIncluded, &included, 0);
  }
  // A fit rejected for its condition number still reports that number. It is NaN if the rejection
  // came before the number was computed.
  if ((code == kSuccess || code == kLargeConditionNumber) && table->IsField(Field::kConditionNumber)) {
    table->SetField(record, Field::kConditionNumber, &s.conditionNumber, 0);
  }
  if (code != kSuccess) return kSuccess;
  if (table->IsField(Field::kR2)) table->SetField(record, Field::kR2, &s.localR2, 0);
  if (table->IsField(Field::kLocalR2)) table->SetField(record, Field::kLocalR2, &s.localR2, 0);
  if (type == ePredictAllRecords && table->IsField(Field::kInfluence)) {
    // The leverage contains the record's own weight as a factor, and the division takes it out:
    // leverage 0.2 with w = 4 is stored as 0.05.
    const double influence = s.leverage / w;
    table->SetField(record, Field::kInfluence, &influence, 0);
  }
  // The fit works on values with the mean subtracted, so the mean has to be added back here.
  const double predicted = mean + s.localValue;
  table->SetField(record, Field::kPredicted, &predicted, 0);
  // A failed error measure leaves sigma2 NaN, and then the standard error is not written at all.
  if ((request & kRequestPredictionVariance) != 0 && std::isfinite(sigma2)) {
    const double p = s.predictionVarianceFactor;
    // Variance factor in units of sigma2. With leverage 0.2, w = 1 and p = 0.1 the three branches
    // give 0.7, 1.1 and 0.1: own record inside the fit, a new observation, and the fitted surface
    // alone.
    double f;
    if (type == ePredictAllRecords) {
      // The residual's variance when the record takes part in its own fit.
      f = (1.0 - 2.0 * s.leverage) / w + p;
    } else if (type == eHostPointRows || type == eLeaveOneOut) {
      f = 1.0 / w + p;
    } else {
      f = p;
    }
    const double se = std::sqrt(f * sigma2);
    table->SetField(record, Field::kStandardError, &se, 0);
  }
  return kSuccess;
}

// ---- the per-record task -------------------------------------------------------------------

QE_GWR2_TEMPLATE
int32_t QE_GWR2::Slot::Run(GWR2& model, const volatile int32_t* volatile&) {
  using namespace gwr2_detail;
  if (status == nullptr) {
    status.reset(static_cast<Status*>(model.CreateNeighborWeightsStatus()));
    if (status == nullptr) return kNotEnoughMemory;
  }
  Status& s = *status;
  if (!s.EnsureQueryBasis(model.basis->GetnBasisFunctions())) return kNotEnoughMemory;
  const int64_t record = payload.record;
  double location[2];
  if (!model.data->GetCoordinates(record, location, 0)) return kNotEnoughMemory;
  // The error measure needs the record inside its own fit, to get its leverage. The
  // cross-validation measures pass it as excluded, so the prediction never sees the value it is
  // compared with.
  const bool error = payload.kind == kMeasureError;
  const int code = error ? model.InPointFuncInternal(s, kRequestLocalValue | kRequestLeverage |
                                                            kRequestPredictionVariance,
                                                     location, -1, record)
                         : model.InPointFuncInternal(s, kRequestLocalValue, location, record, -1);
  const bool soft = IsSoftCode(code);
  // A hard failure returns with done still 0, and the code ends the whole measure. Soft codes go
  // on to the switch, where each kind decides what a missing prediction means.
  if (code != kSuccess && !soft) return code;
  const double w = model.RecordWeight(record);
  const double r = code == kSuccess ? model.modificator->GetValue(record) - model.mean - s.localValue : kNaN;
  MeasureEntry& e = *payload.entry;
  const double penalty = w * model.failurePenalty;
  switch (payload.kind) {
    case kMeasureCVAll:
      // CVAll has no substitute for a missing prediction, so one such record fails the measure.
      if (soft) return kNotEnoughNeighbours;
      e.term0 = w * r * r;
      break;
    case kMeasureCVFixed:
      e.success = soft ? 0 : 1;
      // A failed record is charged the penalty instead of being skipped, so dropping difficult
      // records cannot lower the sum.
      e.term0 = soft ? penalty : w * r * r;
      break;
    case kMeasureCV:
      e.success = soft ? 0 : 1;
      e.term0 = soft ? kNaN : w * r * r;
      e.term1 = soft ? kNaN : s.conditionNumber;
      // The penalty is written for successes too, because the driver first charges it to every
      // record and then takes it back for the condition classes that are accepted.
      e.term2 = penalty;
      break;
    default:
      if (soft) {
        // A record may be left out of the error estimate only when the condition number limit is
        // in use and the caller is not strict; otherwise the measure stops here.
        if (payload.strict || !model.useConditionNumberLimit) return kCovarianceNotPositiveDefinite;
        e.success = 0;
        break;
      }
      e.success = 1;
      e.term0 = w * r * r;
      {
        // The record's part of the degrees of freedom used by the fit, capped at 1. Leverage 0.3,
        // w = 1 and variance factor 0.2 give 0.4. A NaN share fails the comparison and counts as 1
        // as well.
        const double share = 2.0 * s.leverage - w * s.predictionVarianceFactor;
        e.term1 = share < 1.0 ? share : 1.0;
      }
      break;
  }
  // Must stay the last access to the entry: once done is 1 the driver may add the entry and hand
  // the same ring position to another record.
  __atomic_exchange_n(&e.done, 1, __ATOMIC_SEQ_CST);
  return kSuccess;
}

QE_GWR2_TEMPLATE
int32_t QE_GWR2::RunSlot(Slot& slot, const volatile int32_t* volatile& cancel) {
  return slot.Run(*this, cancel);
}

// ---- the driver ------------------------------------------------------------------------------

// out: CVAll {sum}; CVFixed {sum}, count; CV {cv, limit}, count; Error:
// writes sigma2 and effectiveNumber.
QE_GWR2_TEMPLATE
int QE_GWR2::RunMeasure(int kind, bool strict, double* out, uint32_t* count, const volatile int32_t* cancel,
                        WorkerPool* pool) {
  using namespace gwr2_detail;
  using Group = ThreadTaskGroup<Slot>;
  constexpr uint32_t kRing = CvTaskBuffer<MeasureEntry>::kCapacity;
  // Cleared before any check, so that every failure, even a missing data source, leaves NaN and
  // not the values of an earlier run.
  if (kind == kMeasureError) {
    sigma2 = kNaN;
    effectiveNumber = kNaN;
  }
  if (basis == nullptr || data == nullptr || modificator == nullptr) return kSourceDatasetsProblem;
  const int32_t never = 0;
  const volatile int32_t* const flag = cancel != nullptr ? cancel : &never;
  const int64_t* const ids = GetProcessRecords();
  if (ids == nullptr) return kNotEnoughMemory;
  const uint32_t n = nProcessRecords;
  CvTaskBuffer<MeasureEntry> ring;
  std::vector<double> sums;
  std::vector<uint32_t> counts;
  // Declared after the ring, so it is destroyed before it on every return path; its tasks write
  // into ring entries.
  std::optional<Group> group;
  try {
    ring.Allocate();
    if (kind == kMeasureCV) {
      // Element 0 is the total with every record charged its penalty. Element k + 1 collects the
      // changes that come from accepting condition class k.
      sums.assign(kConditionClasses + 1, 0.0);
      counts.assign(kConditionClasses + 1, 0);
    }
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
  const bool outside =
      pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
  // A call made from a worker thread runs serially, so it does not wait for tasks on the pool
  // whose thread it occupies.
  const bool parallel = group->ThreadCount() > 1 && outside;
  Slot serial;
  const volatile int32_t* volatile serialFlag = flag;

  if (kind == kMeasureCVAll || kind == kMeasureCVFixed) {
    out[0] = 0.0;
    if (count != nullptr) *count = 0;
  }
  double sum = 0.0, shares = 0.0;
  uint32_t valid = 0;
  // Runs only on the driver's thread and in record order, so the totals need no locking. For CVAll
  // and CVFixed out[0] follows the running sum, so a cancelled or failed call can leave a partial
  // value there.
  auto add = [&](const MeasureEntry& e) {
    switch (kind) {
      case kMeasureCVAll:
        sum += e.term0;
        out[0] = sum;
        break;
      case kMeasureCVFixed:
        sum += e.term0;
        valid += e.success;
        out[0] = sum;
        *count = valid;
        break;
      case kMeasureCV: {
        sums[0] += e.term2;
        if (e.success != 0) {
          const double c = std::floor(static_cast<double>(kConditionClasses) * ConditionNumberClass(e.term1));
          // A condition number at or beyond the top class changes nothing, so its record keeps the
          // penalty under each candidate limit.
          if (c < static_cast<double>(kConditionClasses)) {
            const auto k = static_cast<size_t>(c > 0.0 ? c : 0.0);
            // Swaps the penalty for the real error. With two records charged 10 each, one with
            // error 4 in class 3 adds -6 to element 4, so the totals from element 4 upwards become
            // 14.
            sums[k + 1] += e.term0 - e.term2;
            counts[k + 1] += 1;
          }
        }
        break;
      }
      default:
        if (e.success != 0) {
          sum += e.term0;
          shares += e.term1;
          ++valid;
        }
        break;
    }
  };
  auto finish = [&]() -> int {
    if (kind == kMeasureCV) {
      // After the running sums, element k is the total when only the classes below k are accepted,
      // and counts[k] is the number of records predicted then.
      for (size_t k = 1; k < sums.size(); ++k) {
        sums[k] += sums[k - 1];
        counts[k] += counts[k - 1];
      }
      double best = std::numeric_limits<double>::infinity();
      size_t at = 0;
      for (size_t k = 0; k < sums.size(); ++k) {
        // The strict comparison keeps the smallest k on a tie, which means the tighter limit.
        if (sums[k] < best) {
          best = sums[k];
          at = k;
        }
      }
      const double L = conditionNumberLimit;
      // Turns the chosen index back into a condition number on the logarithmic scale, half a class
      // above the last accepted class. When all classes are accepted this lies above L and is cut
      // back to L.
      double limit = std::exp((static_cast<double>(at) + 0.5) * std::log(L) / kConditionClasses);
      if (limit > L) limit = L;
      // The negated test also catches a NaN limit, which becomes 1.01.
      if (!(limit >= 1.01)) limit = 1.01;
      out[0] = best;
      out[1] = limit;
      *count = counts[at];
    } else if (kind == kMeasureError) {
      // With 50 valid records and shares adding up to 12 this is 38. Below 3 the measure is
      // refused and sigma2 stays NaN; an empty record list ends here too.
      const double dof = static_cast<double>(valid) - shares;
      if (dof < 3.0) return kNotEnoughNeighbours;
      sigma2 = sum / dof;
      // Each record left out counts as one full parameter. With 100 process records, 50 valid and
      // shares of 12 this is 62, and 100 - 62 is again the 38 degrees of freedom.
      effectiveNumber = static_cast<double>(nProcessRecords - valid) + shares;
    }
    return kSuccess;
  };

  // head is the oldest entry not yet added, pending the number of entries from there on, and i the
  // next record to start.
  uint32_t head = 0, pending = 0, i = 0;
  while (!IsFlagRaised(flag)) {
    const bool last = i == n;
    // Waiting is needed only when the ring is full or no record is left. After a successful wait
    // every pending entry is done, so the loop below empties the ring.
    if (parallel && (last || pending == kRing)) {
      if (const int32_t code = group->Wait(); code != kSuccess) return code;
    }
    // Stops at the first unfinished entry even if later ones are done; this is what keeps the
    // order of addition independent of the workers.
    while (pending > 0 && __atomic_load_n(&ring[head].done, __ATOMIC_SEQ_CST) != 0) {
      add(ring[head]);
      head = (head + 1) % kRing;
      --pending;
    }
    if (last) return finish();
    // The first free position after the pending ones, wrapped around: head 1000 with 30 pending
    // gives 1030 % 1024 = 6.
    const uint32_t at = (head + pending) % kRing;
    ++pending;
    ring[at].success = 0;
    ring[at].term0 = ring[at].term1 = ring[at].term2 = 0.0;
    // The entry must be reset before the task starts, since a done flag left from the previous use
    // would let the driver add it too early.
    __atomic_exchange_n(&ring[at].done, 0, __ATOMIC_SEQ_CST);
    typename Slot::Payload payload{kind, strict, ids[i], &ring[at]};
    int32_t code;
    try {
      if (parallel) {
        code = group->Run(payload, this, &GWR2::RunSlot);
      } else {
        serial.payload = payload;
        code = serial.Run(*this, serialFlag);
      }
    } catch (...) {
      ResetFloatingPointUnit();
      code = kNotEnoughMemory;
    }
    if (code != kSuccess) return code;
    ++i;
  }
  // Running tasks still hold pointers into the ring, so they have to end before it goes away.
  // Their code is dropped because the result is kCancelled anyway.
  if (parallel) group->Wait();
  return kCancelled;
}

// Position on a logarithmic scale: a condition number of 1 gives 0, one whose logarithm equals
// logConditionNumberLimit gives 1, and larger ones lie above 1.
QE_GWR2_TEMPLATE
double QE_GWR2::ConditionNumberClass(double conditionNumber) const {
  return std::log(conditionNumber) / logConditionNumberLimit;
}

QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVAll(double& result, const volatile int32_t* cancel) {
  return RunMeasure(gwr2_detail::kMeasureCVAll, false, &result, nullptr, cancel, nullptr);
}
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVAll(double& result, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunMeasure(gwr2_detail::kMeasureCVAll, false, &result, nullptr, cancel, &pool);
}
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVFixed(double& result, uint32_t& nValid, const volatile int32_t* cancel) {
  return RunMeasure(gwr2_detail::kMeasureCVFixed, false, &result, &nValid, cancel, nullptr);
}
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVFixed(double& result, uint32_t& nValid, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunMeasure(gwr2_detail::kMeasureCVFixed, false, &result, &nValid, cancel, &pool);
}

// Goes through local variables, so the caller's cv, limit and nValid change only on success,
// unlike the results of CVAll and CVFixed.
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCV(double& cv, double& limit, uint32_t& nValid, const volatile int32_t* cancel) {
  double out[2];
  uint32_t valid = 0;
  const int code = RunMeasure(gwr2_detail::kMeasureCV, false, out, &valid, cancel, nullptr);
  if (code == kSuccess) {
    cv = out[0];
    limit = out[1];
    nValid = valid;
  }
  return code;
}
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCV(double& cv, double& limit, uint32_t& nValid, const volatile int32_t* cancel,
                         WorkerPool& pool) {
  double out[2];
  uint32_t valid = 0;
  const int code = RunMeasure(gwr2_detail::kMeasureCV, false, out, &valid, cancel, &pool);
  if (code == kSuccess) {
    cv = out[0];
    limit = out[1];
    nValid = valid;
  }
  return code;
}
// The results go into the members sigma2 and effectiveNumber, which is why no output array is
// passed.
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateError(bool strict, const volatile int32_t& cancel) {
  return RunMeasure(gwr2_detail::kMeasureError, strict, nullptr, nullptr, &cancel, nullptr);
}
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateError(bool strict, const volatile int32_t& cancel, WorkerPool& pool) {
  return RunMeasure(gwr2_detail::kMeasureError, strict, nullptr, nullptr, &cancel, &pool);
}

// ---- memoised twins ----------------------------------------------------------------------------

QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVAllCache(double& result, const volatile int32_t* cancel) {
  int32_t code = kSuccess;
  return RunMemoised(
      cacheArray, kGwr2CalculateCVAll, code,
      [&](StatusCacheQuery& query) {
        // The key is made of the model state alone; the cancel flag is not part of it.
        query.Input().AddMemberState(this, &GWR2::Parameters);
        query.Output().AddDoubleRef(&result);
      },
      [&]() { return CalculateCVAll(result, cancel); }, [&result]() { result = kNaN; });
}

QE_GWR2_TEMPLATE
int QE_GWR2::CalculateCVFixedCache(double& result, uint32_t& nValid, const volatile int32_t* cancel) {
  // Only successes are kept, so the query carries no code.
  std::optional<StatusCacheQuery> query;
  // The query is bound to this signed copy, not to nValid, so the count is carried across by hand
  // after a hit and before Store.
  auto valid = static_cast<int32_t>(nValid);
  try {
    query.emplace(cacheArray, kGwr2CalculateCVFixed.keep_count);
    AddMemoisedOperation(*query, kGwr2CalculateCVFixed);
    query->Input().AddMemberState(this, &GWR2::Parameters);
    query->Output().AddDoubleRef(&result);
    query->Output().AddInt32Ref(&valid);
  } catch (...) {
    ResetFloatingPointUnit();
    return kNotEnoughMemory;
  }
  // Stays in scope through the computation and Store, so whatever Lookup places in it is held
  // until the entry has been written.
  StatusCacheKeyLock guard;
  if (!query->Lookup(guard)) return kNotEnoughMemory;
  if (query->Found()) {
    nValid = static_cast<uint32_t>(valid);
    return kSuccess;
  }
  uint32_t computed = 0;
  const int code = CalculateCVFixed(result, computed, cancel);
  nValid = computed;
  if (code != kSuccess) return code;
  valid = static_cast<int32_t>(computed);
  if (!query->Store()) return kNotEnoughMemory;
  return kSuccess;
}

QE_GWR2_TEMPLATE
int QE_GWR2::CalculateErrorCache(bool strict, const volatile int32_t& cancel) {
  int32_t code = kSuccess;
  return RunMemoised(
      cacheArray, kGwr2CalculateError, code,
      [&](StatusCacheQuery& query) {
        query.Input().AddMemberState(this, &GWR2::Parameters);
        // strict decides whether a failed record stops the measure, so the two settings need
        // separate entries.
        query.Input().AddByte(strict ? 1 : 0);
        query.Output().AddDoubleRef(&sigma2);
        query.Output().AddDoubleRef(&effectiveNumber);
      },
      [&]() { return CalculateError(strict, cancel); }, []() {});
}

// Root of the mean cross-validation sum over the process records: a sum of 400 over 100 records
// gives 2. fit is NaN unless a sum was obtained, and stays NaN with no records, where 0 is divided
// by 0.
QE_GWR2_TEMPLATE
int QE_GWR2::CalculateGoodnessOfFit(double& fit, const volatile int32_t* cancel) {
  fit = kNaN;
  double sum = kNaN;
  if (power != 0 && !useConditionNumberLimit) {
    const int code = CalculateCVAllCache(sum, cancel);
    if (code == kNotEnoughMemory || code == kCancelled) return code;
    // A model that cannot predict every record is not an error here: the caller gets kSuccess with
    // fit still NaN. Only lack of memory and cancellation are passed on.
    if (code != kSuccess) return kSuccess;
  } else {
    uint32_t count = 0;
    if (const int code = CalculateCVFixedCache(sum, count, cancel); code != kSuccess) return code;
  }
  const uint32_t k = GetProcessRecords() != nullptr ? nProcessRecords : 0;
  fit = std::sqrt(sum / static_cast<double>(k));
  return kSuccess;
}

}  // namespace qe_ns
