// qe_ns::GWR: the whole-data sums, the leave-one-out error (CalculateCV) and
// the error, effective number of parameters and AICc
// (CalcualateErrorAndAICc). One pool task per record; the results go into a
// ring of 1024 slots that the driver drains strictly in record order, so the
// sums are the same, bit for bit, for any number of workers.
#include <atomic>
#include <cfenv>
#include <cmath>
#include <numbers>
#include <optional>

#include "qeengine/gwr.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/result_codes.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"

namespace qe_ns {
namespace {

using Field = share_ns::FieldStorageBase;
// A record whose fit fails or exceeds the condition-number limit, when the
// sum cannot leave it out.
constexpr int32_t kRecordRejected = 4;

const wchar_t* const c_sResidualSumOfSquares = L"ResidualSquares";
const wchar_t* const c_sEffectiveNumberOfParameters = L"EffectiveNumber";
const wchar_t* const c_sSigma = L"Sigma";
const wchar_t* const c_sAkaikeInformationCriterion = L"AICc";
const wchar_t* const c_sCoefficientOfDetermination = L"R2";
const wchar_t* const c_sAdjustedRSquare = L"R2Adjusted";

// Must be a task's last write to its slot. The exchange publishes the results written before it,
// so a driver that loads a nonzero done also sees them.
template <class Entry>
void MarkDone(Entry& entry) {
  __atomic_exchange_n(&entry.done, 1, __ATOMIC_SEQ_CST);
}

// Runs task over records 0 .. n - 1 and hands every finished slot to add in
// record order. make(record, slot) gives a task's payload.
template <class Model, class Slot, class Entry, class Make, class Add>
int DriveRing(Model& model, int64_t n, const volatile int32_t* cancel, WorkerPool* pool,
              int32_t (Model::*task)(Slot&, const volatile int32_t* volatile&), const Make& make, const Add& add) {
  using Group = ThreadTaskGroup<Slot>;
  constexpr uint32_t kRing = CvTaskBuffer<Entry>::kCapacity;
  const int32_t never = 0;
  // A null cancel is replaced by a local that stays 0, so the flag is read the same way in both
  // cases.
  const volatile int32_t* const flag = cancel != nullptr ? cancel : &never;
  CvTaskBuffer<Entry> ring;
  // Declared after ring and never, so it is destroyed before them; its tasks hold pointers into
  // the ring.
  std::optional<Group> group;
  try {
    ring.Allocate();
    if (pool != nullptr) {
      group.emplace(*pool);
    } else {
      group.emplace();
    }
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    return kNotEnoughMemory;
  }
  group->SetCancelFlag(flag);
  // A call made from a worker runs serially: waiting there for tasks that need the same workers
  // could stall the pool.
  const bool outside =
      pool != nullptr ? !pool->IsWorkerThread() : static_thread_pool<static_thread_poolT>::IsOutsideCall();
  const bool parallel = group->ThreadCount() > 1 && outside;
  // This also keeps RunCV from dividing by zero records.
  if (n <= 0) return kSourceDatasetsProblem;
  Slot serial;  // the calling thread's slot in serial runs; its status goes on return
  const volatile int32_t* volatile serial_flag = flag;

  // head is the slot of the oldest record not yet added, and the pending slots from there on,
  // wrapping round, belong to the records after it. Thus record i always goes into slot (head +
  // pending) % kRing.
  uint32_t head = 0, pending = 0;
  int64_t i = 0;
  while (!IsFlagRaised(flag)) {
    const bool last = i == n;
    // With all slots taken, the next one would be head itself, so the batch has to finish and
    // drain first. The pass with i == n does the same for the remainder. A serial run needs no
    // wait, as its one pending slot is marked by the time the loop comes round.
    if (parallel && (last || pending == kRing)) {
      if (const int32_t code = group->Wait(); code != kSuccess) return code;
    }
    // Stops at the first unfinished slot even when later ones are ready. A task that returns
    // kSuccess must therefore have called MarkDone: an unmarked slot would hold up the head and
    // keep later results out of the sums. add runs on the calling thread, so the sums need no
    // lock.
    while (pending > 0 && __atomic_load_n(&ring[head].done, __ATOMIC_SEQ_CST) != 0) {
      add(ring[head]);
      head = (head + 1) % kRing;
      --pending;
    }
    if (last) return kSuccess;
    // With head 1000 and pending 30 the slot is 1030 % 1024 = 6.
    const uint32_t at = (head + pending) % kRing;
    ++pending;
    // Cleared before the task is handed out, because the slot may still carry the 1 of an earlier
    // lap and would be added with stale results.
    __atomic_exchange_n(&ring[at].done, 0, __ATOMIC_SEQ_CST);
    const typename Slot::Payload payload = make(i, &ring[at]);
    int32_t code;
    if (parallel) {
      code = group->Run(payload, &model, task);
    } else {
      serial.payload = payload;
      code = (model.*task)(serial, serial_flag);
    }
    if (code != kSuccess) return code;
    ++i;
  }
  // Tasks already handed out still write to the ring. Their result code is dropped, as the run
  // reports cancellation either way.
  if (parallel) group->Wait();
  return kCancelled;
}

}  // namespace

#define QE_GWR_TEMPLATE template <class Data, int nRec, int nFields, int nDim, class Barriers>
#define QE_GWR GWR<Data, nRec, nFields, nDim, Barriers>

// ---- tasks -----------------------------------------------------------------------------------

QE_GWR_TEMPLATE
int32_t QE_GWR::TaskCV(ThreadDataCV& d, const volatile int32_t* volatile&) {
  // Created on the slot's first task and kept for its later ones, so the fit's buffers are reused
  // from record to record.
  if (d.status == nullptr) {
    d.status.reset(static_cast<Status*>(CreateNeighborWeightsStatus()));
    if (d.status == nullptr) return kNotEnoughMemory;
  }
  Status& s = *d.status;
  const int64_t record = d.payload.record;
  double point[2], y = 0.0, omega = 1.0;
  try {
    const bool read = data_->GetCoordinates(record, point, 0, s.reader) &&
                      data_->GetField(record, Field::kValue, &y, 0, s.reader) &&
                      (!UseRecordWeights || data_->GetField(record, Field::kRecordWeight, &omega, 0, s.reader));
    s.reader.ReleaseFrame();
    if (!read) return kNotEnoughMemory;
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    s.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
  if (!FillTargetRow(s, record)) return kNotEnoughMemory;
  // The record is passed as the one to exclude, so its own value cannot help to predict it. No
  // leverage is asked for, hence no target (-1).
  const int code = FitAt(s, kModePrediction, point, record, -1);
  // One such record fails the whole run, since DriveRing hands back a code other than kSuccess. A
  // cv that is returned is thus a mean over all n records.
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) return kRecordRejected;
  if (code != kSuccess) return code;
  if (UseConditionNumberLimit_ && s.conditionNumber > ConditionNumberLimit) return kRecordRejected;
  const double e = y - s.prediction;
  // With y = 5, a prediction of 3 and omega = 2 the slot gets 8.
  d.payload.slot->value = e * e * omega;
  MarkDone(*d.payload.slot);
  return kSuccess;
}

QE_GWR_TEMPLATE
int32_t QE_GWR::TaskErrorAndAICc(ThreadDataErrorAndAICc& d, const volatile int32_t* volatile&) {
  if (d.status == nullptr) {
    d.status.reset(static_cast<Status*>(CreateNeighborWeightsStatus()));
    if (d.status == nullptr) return kNotEnoughMemory;
  }
  Status& s = *d.status;
  const int64_t record = d.payload.record;
  ErrorResult& slot = *d.payload.slot;
  double point[2], y = 0.0, omega = 1.0;
  try {
    const bool read = data_->GetCoordinates(record, point, 0, s.reader) &&
                      data_->GetField(record, Field::kValue, &y, 0, s.reader) &&
                      (!UseRecordWeights || data_->GetField(record, Field::kRecordWeight, &omega, 0, s.reader));
    s.reader.ReleaseFrame();
    if (!read) return kNotEnoughMemory;
  } catch (...) {
    std::feclearexcept(FE_ALL_EXCEPT);
    s.reader.ReleaseFrame();
    return kNotEnoughMemory;
  }
  if (!FillTargetRow(s, record)) return kNotEnoughMemory;
  // Unlike in TaskCV, nothing is excluded: the record takes part in its own fit and is the target,
  // which its leverage requires.
  const int code = FitAt(s, kModePrediction | kModeLeverage | kModePredictionVariance, point, -1, record);
  bool leave_out = false;
  if (code == kNotEnoughNeighbours || code == kWeightParameterTooSmall) {
    // A record without a usable fit may be left out only when the caller did not ask for rejection
    // and the condition-number limit is in use; otherwise it fails the run.
    if (d.payload.reject || !UseConditionNumberLimit_) return kRecordRejected;
    leave_out = true;
  } else if (code != kSuccess) {
    return code;
  } else if (UseConditionNumberLimit_ && s.conditionNumber > ConditionNumberLimit) {
    if (d.payload.reject) return kRecordRejected;
    leave_out = true;
  }
  if (leave_out) {
    // A skipped record is marked done as well, or the driver could not get past it. included is
    // written on both paths because slots are reused.
    slot.included = false;
    MarkDone(slot);
    return kSuccess;
  }
  slot.included = true;
  const double e = y - s.prediction;
  slot.rss = e * e * omega;
  // The spread is taken about the mean of the whole data, not the local one, so the tss terms of
  // different records can be added up.
  const double spread = y - WeightedMean;
  slot.tss = spread * omega * spread;
  slot.leverage = s.leverage;
  // Leverage 0.3, q 0.2 and omega 1 give 0.4; leverage 0.9 with q 0.5 gives 1.3, which is cut to 1
  // so that one record never uses up more than one degree of freedom.
  const double enp = 2.0 * s.leverage - s.q * omega;
  slot.enp = enp > 1.0 ? 1.0 : enp;
  MarkDone(slot);
  return kSuccess;
}

// ---- drivers ---------------------------------------------------------------------------------

QE_GWR_TEMPLATE
int QE_GWR::CalculateCV(double& cv, const volatile int32_t* cancel) { return RunCV(cv, cancel, nullptr); }

QE_GWR_TEMPLATE
int QE_GWR::CalculateCV(double& cv, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunCV(cv, cancel, &pool);
}

QE_GWR_TEMPLATE
int QE_GWR::CalcualateErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel) {
  return RunErrorAndAICc(aicc, reject, cancel, nullptr);
}

QE_GWR_TEMPLATE
int QE_GWR::CalcualateErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel, WorkerPool& pool) {
  return RunErrorAndAICc(aicc, reject, cancel, &pool);
}

// Without a pool, DriveRing builds a default task group. cv is written only on success, so the
// caller's value survives a failed or cancelled run.
QE_GWR_TEMPLATE
int QE_GWR::RunCV(double& cv, const volatile int32_t* cancel, WorkerPool* pool) {
  if (!initialised_) return kSourceDatasetsProblem;
  const int64_t n = data_->GetnRecords();
  double sum = 0.0;
  const auto make = [](int64_t record, CvResult* slot) { return CvPayload{record, slot}; };
  const auto add = [&sum](const CvResult& r) { sum += r.value; };
  const int code = DriveRing<GWR, ThreadDataCV, CvResult>(*this, n, cancel, pool, &GWR::TaskCV, make, add);
  if (code != kSuccess) return code;
  cv = sum / static_cast<double>(n);
  return kSuccess;
}

QE_GWR_TEMPLATE
int QE_GWR::RunErrorAndAICc(double& aicc, bool reject, const volatile int32_t* cancel, WorkerPool* pool) {
  if (!initialised_) return kSourceDatasetsProblem;
  const int64_t n = data_->GetnRecords();
  double rss = 0.0, tss = 0.0, trace = 0.0, enp = 0.0;
  int64_t included = 0;
  const auto make = [reject](int64_t record, ErrorResult* slot) { return ErrorPayload{reject, record, slot}; };
  // Left-out records are missing from the four sums and from the count alike, so k below is the
  // number of records fitted, not n.
  const auto add = [&](const ErrorResult& r) {
    if (!r.included) return;
    rss += r.rss;
    tss += r.tss;
    trace += r.leverage;
    enp += r.enp;
    ++included;
  };
  const int code =
      DriveRing<GWR, ThreadDataErrorAndAICc, ErrorResult>(*this, n, cancel, pool, &GWR::TaskErrorAndAICc, make, add);
  if (code != kSuccess) return code;

  const double k = static_cast<double>(included);
  const double dof = k - enp;
  // Written as a negation so that a NaN fails too. It also catches the case of no included
  // records, where dof is 0, before anything is divided by k or dof.
  if (!(dof >= 0.1)) return kNotEnoughNeighbours;
  // With n - tr S - 2 at or near 0 the correction term would blow up, and a
  // hugely negative AICc would be the one an optimiser picks.
  const double denominator = k - trace - 2.0;
  // For k = 10, a trace of 8 gives 0 and is refused; 7.5 gives 0.5 and a correction of 2 * 8.5 /
  // 0.5 = 34.
  if (!(denominator > 0.0)) return kNotEnoughNeighbours;
  const double sigma2 = rss / dof;
  const double r2 = 1.0 - rss / tss;
  // With 11 records, dof 8, rss 20 and tss 100, r2 is 0.8 and the adjusted value 1 - 10 * 20 / 800
  // = 0.75.
  const double r2_adjusted = 1.0 - static_cast<double>(included - 1) * rss / (dof * tss);
  // Grouped as written: the log-likelihood part and the correction first,
  // then ln 2 pi, then the factor n.
  const double inner = std::log(rss / k) + 1.0 + 2.0 * (trace + 1.0) / denominator;
  // For k = 10, rss = 10 and trace = 3, inner is 0 + 1 + 8 / 5 = 2.6 and the value about 44.38.
  const double value = k * (inner + std::log(2.0 * std::numbers::pi));
  // RSS = 0 (a perfect fit) gives -infinity: no criterion to compare.
  if (!std::isfinite(value)) return kNotEnoughNeighbours;

  // Members and aicc change only from here on, after the last test, so a refused run leaves them
  // as they were.
  MeasurementError2 = sigma2;
  information_.push_back({c_sResidualSumOfSquares, rss});
  information_.push_back({c_sEffectiveNumberOfParameters, enp});
  information_.push_back({c_sSigma, std::sqrt(sigma2)});
  information_.push_back({c_sAkaikeInformationCriterion, value});
  information_.push_back({c_sCoefficientOfDetermination, r2});
  information_.push_back({c_sAdjustedRSquare, r2_adjusted});
  aicc = value;
  return kSuccess;
}

using GWR2DBase = GWR<DataStorage2D, 1, 3, 2, FeatureStorage2D>;
// The template bodies are defined in this source file, so other units link against these
// instantiations; another set of template arguments needs its own lines here.
template int32_t GWR2DBase::TaskCV(ThreadDataCV&, const volatile int32_t* volatile&);
template int32_t GWR2DBase::TaskErrorAndAICc(ThreadDataErrorAndAICc&, const volatile int32_t* volatile&);
template int GWR2DBase::CalculateCV(double&, const volatile int32_t*);
template int GWR2DBase::CalculateCV(double&, const volatile int32_t*, WorkerPool&);
template int GWR2DBase::CalcualateErrorAndAICc(double&, bool, const volatile int32_t*);
template int GWR2DBase::CalcualateErrorAndAICc(double&, bool, const volatile int32_t*, WorkerPool&);
template int GWR2DBase::RunCV(double&, const volatile int32_t*, WorkerPool*);
template int GWR2DBase::RunErrorAndAICc(double&, bool, const volatile int32_t*, WorkerPool*);

}  // namespace qe_ns
