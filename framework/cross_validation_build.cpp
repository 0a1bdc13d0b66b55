// Building a cross-validation table for one model: the model's columns, the
// predictions of every row on the worker pool, the derived columns, the
// summary numbers, the regression lines and the normal-score column.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/cross_validation_cells.h"
#include "framework/cross_validation_line_records.h"
#include "framework/cross_validation_ranked_cells.h"
#include "framework/cross_validation_vocabulary.h"
#include "framework/fit_pass_share.h"
#include "qeengine/cross_validation_class.h"
#include "platform/spin_wait.h"
#include "runtime/cancel_flag.h"
#include "runtime/floating_point_reset.h"
#include "runtime/large_double_array.h"
#include "runtime/named_process_mutex.h"
#include "runtime/parallel_section.h"
#include "runtime/result_codes.h"
#include "runtime/thread_task_group.h"
#include "storage/background_file_release.h"

namespace {

namespace cv_column = qe_ns::cv_column;
namespace cv_number = qe_ns::cv_number;
using eFieldID = CrossValidationClass::eFieldID;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Standardized values must stay below the largest float.
constexpr double kStandardizedLimit = 3.4028234663852886e38;
constexpr double kFloatEpsilon = 1.1920928955078125e-7;

constexpr eFieldID Id(int32_t id) { return static_cast<eFieldID>(id); }

// The candidate columns in the order they are asked for; `own` only for the
// validations at the model's own records (types 2 and 3), `prediction` are
// those the explanatory-variables rule leaves out.
struct Candidate {
  int32_t id;
  bool own;
  bool prediction;
};
constexpr Candidate kCandidates[] = {
    {26, false, false}, {0, true, false},   {27, true, false},  {28, true, false},  {29, true, false},
    {30, true, false},  {31, true, false},  {32, true, false},  {33, true, false},  {34, true, false},
    {35, true, false},  {36, true, false},  {37, true, false},  {38, false, false}, {39, false, false},
    {40, false, false}, {41, false, false}, {42, false, false}, {43, false, true},  {44, false, false},
    {45, false, false}, {46, false, false}, {47, false, false}, {48, false, false}, {52, false, true},
    {53, false, false}, {54, false, false}, {63, false, false}, {64, false, false}, {65, false, false},
};
constexpr int32_t kModelNumbers[] = {7, 8, 10, 11, 12, 13, 14};
constexpr int64_t kDerivedSteps = 13;
// How often the caller shows the progress of the predictions, and how long
// it watches for the workers' last steps before it sleeps.
constexpr std::chrono::milliseconds kProgressInterval{10};
constexpr uint32_t kEndSpins = 64 * qe_platform::kHandOffSpins;
// The most rows one worker task predicts.
constexpr int64_t kMaxRunLength = 64;

// The error columns BuildAdd derives: the first configuration whose measured
// and predicted columns both exist.
struct AddConfiguration {
  int32_t measured, predicted, error, standard_error, standardized;
  double factor;
};
constexpr AddConfiguration kAddConfigurations[] = {
    {cv_column::kMeasured, cv_column::kPredicted, cv_column::kError, cv_column::kStandardError,
     cv_column::kStandardizedError, 1.0},
    {cv_column::kIndicator, cv_column::kIndicatorPrediction, cv_column::kIndicatorError,
     cv_column::kIndicatorStandardError, cv_column::kIndicatorStandardizedError, 1.0},
    {cv_column::kObserved, cv_column::kPredicted, cv_column::kResidual, cv_column::kStandardError,
     cv_column::kStandardizedResidual, -1.0},
};

bool Raised(const volatile int32_t& cancel) { return qe_ns::IsFlagRaised(&cancel); }

// The standardized error of an error and its standard error: NaN unless
// both are finite, the standard error positive and the ratio finite and
// below the float limit.
double Standardize(double e, double s) {
  double z = kNaN;
  if (std::isfinite(e) && std::isfinite(s) && s > 0.0) {
    const double ratio = e / s;
    if (std::isfinite(ratio) && ratio < kStandardizedLimit) z = ratio;
  }
  return z;
}

// One worker slot: the model and the worker's own model status, created by
// the first row the worker runs and deleted with the group.
struct PredictionSlot {
  struct Payload {
    CrossValidation* model = nullptr;
    bool createStatus = false;
  };
  Payload payload{};
  std::unique_ptr<sb_ns::BaseClassStatus> status;
};

// One regression-line fit of BuildLines: the column and where its code goes.
struct LineSlot {
  struct Payload {
    eFieldID id = share_ns::FieldStorageBase::kNoField;
    int* code = nullptr;
  };
  Payload payload{};
};

size_t PartSize(const std::vector<qe_ns::RankedCell>& part) { return part.size(); }
void AppendPart(std::vector<qe_ns::RankedCell>& out, const std::vector<qe_ns::RankedCell>& part) {
  out.insert(out.end(), part.begin(), part.end());
}

// Joins the parts part(range) of the ranges in their order into out (the
// only filled part is taken as it is); throws std::bad_alloc.
template <class Range, class Part, class Out>
void JoinRanges(std::vector<Range>& ranges, const Part& part, Out& out) {
  size_t total = 0;
  Range* only = nullptr;
  size_t filled = 0;
  for (Range& range : ranges) {
    const size_t n = PartSize(part(range));
    total += n;
    if (n != 0) {
      ++filled;
      only = &range;
    }
  }
  if (filled <= 1) {
    if (only != nullptr) out = std::move(part(*only));
    return;
  }
  out.reserve(total);
  for (Range& range : ranges) {
    AppendPart(out, part(range));
    part(range) = Out();
  }
}

// The code of a ranking task whose sort found no memory (not a result code:
// it only marks the scores as not sorted).
constexpr int kSortFailedCode = -1;

// One task of RunSideBySide and where its code goes.
struct SideTaskSlot {
  struct Payload {
    const std::function<int()>* task = nullptr;
    int* code = nullptr;
  };
  Payload payload{};
};

// One range of rows of ForRowRanges.
struct RangeSlot {
  struct Payload {
    int64_t first = 0;
    int64_t end = 0;
    const std::function<int(int64_t, int64_t, bool)>* pass = nullptr;
  };
  Payload payload{};
};

}  // namespace

// One range of rows as GatherRanges reads it.
struct CrossValidationClassImpl::GatheredRange {
  // The records of each line this range wrote, in place from the range's
  // first row on.
  std::array<size_t, 3> line_counts{};
  // The finite values of the score column by key half (KeyHalf).
  std::vector<qe_ns::RankedCell> ranked[2];
};

// The cells of every row the deviation numbers read (the Included state
// and the values of their columns), written by ranges of rows on the pool
// and then summed in row order.
struct CrossValidationClassImpl::DeviationCells {
  // The columns of the sums, -1 for none (as BuildDeviationNumbers chooses
  // them).
  std::array<int32_t, 3> columns{-1, -1, -1};
  // Uninitialized room: every row's state is written, and a value only
  // for the included rows, the only ones read.
  std::unique_ptr<uint8_t[]> included;
  std::array<qe_ns::LargeDoubleArray, 3> values;
};

// The own rows' reset by chunks of rows, written by the prediction workers
// just ahead of the rows they predict: each chunk's first writes (and the
// page faults of fresh memory) fall on one worker while the others predict,
// where a reset pass of its own has every worker fault pages at once.
struct CrossValidationClassImpl::RowResetChunks {
  // A pass range: the ranges of a pass hold whole chunks.
  static constexpr int64_t kRows = kPassRangeRows;
  // The chunks a run resets ahead of its own: some 10 ms of predictions on
  // 15 workers, so that a worker the system preempts while it resets a chunk
  // is mostly back before the others reach it (with 2, the workers of a
  // loaded machine waited for such chunks 7 % of their time).
  static constexpr int64_t kAhead = 8;
  // The chunks this far past a run's own are reset by whoever reaches them;
  // those beyond only while no other reset runs. Resets side by side wait
  // on each other in the system (their page faults fill one file): a chunk
  // took 0.36 ms alone and 0.8 to 1.4 ms beside eight others, and one worker
  // resetting ahead keeps up with 15 that predict.
  static constexpr int64_t kNear = 2;
  enum : uint8_t { kWaiting = 0, kResetting = 1, kDone = 2, kFailed = 3 };

  RowResetChunks(int64_t n, const std::function<bool(int64_t, int64_t)>& reset)
      : rows(n), count((n + kRows - 1) / kRows), write(reset), states(new std::atomic<uint8_t>[count]) {
    for (int64_t c = 0; c < count; ++c) states[c].store(kWaiting, std::memory_order_relaxed);
  }

  // Resets chunk c unless another worker has taken it.
  void Take(int64_t c) {
    std::atomic<uint8_t>& state = states[c];
    uint8_t expected = kWaiting;
    if (state.load(std::memory_order_relaxed) != kWaiting ||
        !state.compare_exchange_strong(expected, kResetting, std::memory_order_acquire)) {
      return;
    }
    bool written = false;
    resetting.fetch_add(1, std::memory_order_relaxed);
    try {
      written = write(c * kRows, std::min(rows, (c + 1) * kRows));
    } catch (...) {
      // A window that cannot be mapped (the integer 1): the chunk failed,
      // and the workers waiting for it stop.
      qe_ns::ResetFloatingPointUnit();
    }
    resetting.fetch_sub(1, std::memory_order_relaxed);
    state.store(written ? kDone : kFailed, std::memory_order_release);
  }
  // Waits for the reset of a chunk taken: true once it is written, false
  // when it failed.
  bool Ready(int64_t c) const {
    for (int spins = 0;; ++spins) {
      const uint8_t state = states[c].load(std::memory_order_acquire);
      if (state == kDone) return true;
      if (state == kFailed) return false;
      if (spins >= 64) std::this_thread::yield();
    }
  }
  // Takes the chunks of rows first .. end - 1 and those ahead of them, and
  // waits for the chunks of the rows; false when one of them failed.
  bool Prepare(int64_t first, int64_t end) {
    const int64_t from = first / kRows;
    const int64_t to = (end - 1) / kRows;
    const int64_t last = std::min(count - 1, to + kAhead);
    for (int64_t c = from; c <= last; ++c) {
      if (c > to + kNear && resetting.load(std::memory_order_relaxed) != 0) break;
      Take(c);
    }
    for (int64_t c = from; c <= to; ++c) {
      if (!Ready(c)) return false;
    }
    return true;
  }

  const int64_t rows;
  const int64_t count;
  // Resets rows first .. end - 1 (no cancel test: a chunk is short and a
  // cancelled build still holds every row reset); false on a failure.
  const std::function<bool(int64_t, int64_t)>& write;
  std::unique_ptr<std::atomic<uint8_t>[]> states;
  // The resets running, read by every run: on a line of its own.
  alignas(64) std::atomic<int32_t> resetting{0};
};

// The ranges of rows (those of the passes) whose predictions are all
// written: the worker that writes a range's last prediction runs the range
// through the pass that follows the predictions (the errors and what reads
// them), and whichever worker extends the prefix of passed ranges folds
// the next ranges of the prefix in range order (fold, which may add sums in
// row order). So those passes run while the predictions go on, and when
// the last row is predicted only the last ranges are left.
struct CrossValidationClassImpl::PredictedRanges {
  static constexpr int64_t kRows = kPassRangeRows;
  enum : uint8_t { kWaiting = 0, kTaken = 1, kPassed = 2, kFailed = 3 };

  PredictedRanges(int64_t n, const RowRangePass& range_pass, const std::function<void(int64_t)>& range_fold,
                  const std::function<bool()>& make_room)
      : rows(n),
        count((n + kRows - 1) / kRows),
        pass(range_pass),
        fold(range_fold),
        room(make_room),
        predicted(new std::atomic<int64_t>[count]),
        states(new std::atomic<uint8_t>[count]) {
    for (int64_t r = 0; r < count; ++r) {
      predicted[r].store(0, std::memory_order_relaxed);
      states[r].store(kWaiting, std::memory_order_relaxed);
    }
  }

  int64_t End(int64_t r) const { return std::min(rows, (r + 1) * kRows); }

  // The caller, once the workers predict (or after the predictions): makes
  // the pass's room, its allocations away from the workers, then passes the
  // ranges completed meanwhile; the workers pass the later ones.
  void Prepare() {
    if (prepared != -1) return;
    bool made = false;
    try {
      made = room();
    } catch (...) {
      qe_ns::ResetFloatingPointUnit();
    }
    prepared = made ? 1 : 0;
    if (!made) return;
    // Either this thread sees a range complete or its last worker sees
    // the room ready (both seq_cst; a range is taken once).
    ready.store(true, std::memory_order_seq_cst);
    for (int64_t r = 0; r < count; ++r) {
      if (predicted[r].load(std::memory_order_seq_cst) == End(r) - r * kRows) TryPass(r);
    }
  }

  // Rows first .. end - 1 are predicted (their cells written and released
  // by this thread); the ranges they complete are passed here once the
  // room is ready.
  void Predicted(int64_t first, int64_t end) {
    for (int64_t r = first / kRows; r * kRows < end; ++r) {
      const int64_t n = std::min(end, End(r)) - std::max(first, r * kRows);
      if (predicted[r].fetch_add(n, std::memory_order_seq_cst) + n == End(r) - r * kRows &&
          ready.load(std::memory_order_seq_cst)) {
        TryPass(r);
      }
    }
  }

  // Passes range r unless another thread has taken it.
  void TryPass(int64_t r) {
    uint8_t waiting = kWaiting;
    if (states[r].compare_exchange_strong(waiting, kTaken, std::memory_order_acq_rel)) Pass(r);
  }

  // Runs range r through the pass and folds what the prefix then allows.
  void Pass(int64_t r) {
    int result = qe_ns::kNotEnoughMemory;
    try {
      result = pass(r * kRows, End(r), false);
    } catch (...) {
      // A window that cannot be mapped (the integer 1) or no memory.
      qe_ns::ResetFloatingPointUnit();
    }
    if (result != qe_ns::kSuccess) {
      int none = qe_ns::kSuccess;
      code.compare_exchange_strong(none, result, std::memory_order_relaxed);
      states[r].store(kFailed, std::memory_order_release);
      return;
    }
    states[r].store(kPassed, std::memory_order_seq_cst);
    Fold();
  }

  // Folds the passed ranges after the prefix, one thread at a time; a
  // thread that finds the folding taken leaves it to that thread, which
  // looks again after it lets go (the order of these four accesses makes
  // sure one of the two sees a range passed meanwhile).
  void Fold() {
    for (;;) {
      if (folding.exchange(true, std::memory_order_seq_cst)) return;
      int64_t next = folded.load(std::memory_order_relaxed);
      while (next < count && states[next].load(std::memory_order_acquire) == kPassed) fold(next++);
      folded.store(next, std::memory_order_relaxed);
      folding.store(false, std::memory_order_seq_cst);
      if (next >= count || states[next].load(std::memory_order_seq_cst) != kPassed) return;
    }
  }

  // The caller after the predictions: passes the ranges no worker passed
  // (on the pool when the build allows), folds the rest; the first failure.
  // Nothing is passed when the room cannot be had (prepared 0).
  int Finish(CrossValidationClassImpl& impl) {
    Prepare();
    if (prepared == 0) return qe_ns::kSuccess;
    // A serial pass is one range of all rows.
    const RowRangePass rest = [this](int64_t first, int64_t end, bool) {
      for (int64_t r = first / kRows; r * kRows < end; ++r) TryPass(r);
      return qe_ns::kSuccess;
    };
    bool waiting = false;
    for (int64_t r = 0; r < count && !waiting; ++r) waiting = states[r].load(std::memory_order_acquire) == kWaiting;
    if (waiting && impl.ForRowRanges(rows, rest, nullptr) != qe_ns::kSuccess) return qe_ns::kNotEnoughMemory;
    Fold();
    const int result = code.load(std::memory_order_relaxed);
    if (result == qe_ns::kSuccess && folded.load(std::memory_order_relaxed) != count) return qe_ns::kNotEnoughMemory;
    return result;
  }

  const int64_t rows;
  const int64_t count;
  const RowRangePass& pass;
  const std::function<void(int64_t)>& fold;
  const std::function<bool()>& room;
  // Whether the room is made: -1 not yet, 0 none to be had, 1 made (the
  // caller's own), and the same for the workers.
  int prepared = -1;
  std::atomic<bool> ready{false};
  // The rows of each range predicted.
  std::unique_ptr<std::atomic<int64_t>[]> predicted;
  std::unique_ptr<std::atomic<uint8_t>[]> states;
  // The ranges folded (a prefix), and whether a thread folds.
  std::atomic<int64_t> folded{0};
  std::atomic<bool> folding{false};
  // The first failing pass's code.
  std::atomic<int> code{qe_ns::kSuccess};
};

int32_t CrossValidationClassImpl::_Task(ThreadData& data, const volatile int32_t* volatile& /*cancel*/) {
  try {
    if (data.createStatus && data.status == nullptr) {
      data.status = data.model->CreateCrossValidationStatus();
      if (data.status == nullptr) return qe_ns::kNotEnoughMemory;
    }
    return data.model->DoCrossValidationPrediction(data.status, type_, data.row, table_.get());
  } catch (...) {
    // A storage failure (the integer 1) or an allocation failure of the
    // model ends this row, and so the build, with code 2.
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
}

int CrossValidationClassImpl::Build2(CrossValidation* model, const volatile int32_t& cancel,
                                     share_ns::ProgressBar* progress) {
  // A build appends numbers and columns: it needs a fresh Init.
  if (model == nullptr || !table_ || built_) return qe_ns::kIncorrectParameters;
  built_ = true;
  // The derived passes that write rows use the workers the model allows.
  struct DeriveThreads {
    uint32_t& threads;
    ~DeriveThreads() { threads = 0; }
  } derive_threads{derive_threads_};
  derive_threads_ = model->GetCrossValidationMaxThreads();

  SubProgressBar reset_bar;
  SubProgressBar predict_bar;
  SubProgressBar derive_bar;
  reset_bar.Attach(progress, 0.04f);
  predict_bar.Attach(progress, 0.92f);
  derive_bar.Attach(progress, -1.0f);

  const bool own_rows = type_ == CrossValidation::ePredictAllRecords || type_ == CrossValidation::eLeaveOneOut;
  int64_t records = 0;
  if (own_rows) {
    records = model->GetnCrossValidationPoints();
    if (records <= 0) return qe_ns::kSuccess;
  }

  // The model's columns.
  const bool explanatory_rule =
      model->IsExplanatoryVariableVariablesSupported() && !own_rows && !table_->IsField(Id(cv_column::kExplanatory));
  std::vector<eFieldID> ids;
  std::vector<unsigned> counts;
  std::vector<eFieldID> added_ids;
  std::vector<unsigned> added_counts;
  for (const Candidate& c : kCandidates) {
    if (Raised(cancel)) return qe_ns::kCancelled;
    if (c.own && !own_rows) continue;
    if (c.prediction && explanatory_rule) continue;
    int count = 1;
    if (!model->IsCrossValidationColumn(type_, c.id, count) || count < 1) continue;
    ids.push_back(Id(c.id));
    counts.push_back(static_cast<unsigned>(count));
    // Columns the host already put in (its own rows) are kept as they are.
    if (!table_->IsField(Id(c.id))) {
      added_ids.push_back(Id(c.id));
      added_counts.push_back(static_cast<unsigned>(count));
    }
  }
  if (!added_ids.empty() &&
      !table_->AddFields(static_cast<unsigned>(added_ids.size()), added_ids.data(), added_counts.data())) {
    return qe_ns::kNotEnoughMemory;
  }

  // Numbers the model contributes.
  for (int32_t id : kModelNumbers) {
    double value = kNaN;
    const int code = model->GetValue(id, value);
    if (code != qe_ns::kSuccess) return code;
    if (std::isfinite(value) && GetNumber(id) == -1 && SetNumber(id)) SetValueID(id, value);
  }

  // The indicator, error and standardized-error columns depend only on the
  // layout and the numbers: laid out now, after the model's columns and in
  // the order their builders add them (so at the same offsets), they widen
  // the records once, before there are any for own rows, instead of each
  // copying the whole table later. They stay zero, as a fresh column is,
  // until their builders write every row.
  // The normal scores come last, once the standardized errors exist: laid
  // out with them too, and taken out again at the end when the build does
  // not give them (too few rows, a non-finite standardized error), so the
  // layout is always the one a late addition gives.
  struct NormalScoreLayout {
    CrossValidationClassImpl& impl;
    ~NormalScoreLayout() { impl.DropUnwrittenNormalScores(); }
  } normal_score_layout{*this};
  try {
    std::vector<eFieldID> derived = DerivedColumns();
    const eFieldID normal_score = Id(cv_column::kNormalScore);
    const eFieldID standardized_error = Id(cv_column::kStandardizedError);
    const bool standardized = table_->IsField(standardized_error) ||
                              std::find(derived.begin(), derived.end(), standardized_error) != derived.end();
    if (standardized && !table_->IsField(normal_score)) derived.push_back(normal_score);
    if (!derived.empty()) {
      const std::vector<unsigned> ones(derived.size(), 1);
      if (!table_->AddFields(static_cast<unsigned>(derived.size()), derived.data(), ones.data())) {
        return qe_ns::kNotEnoughMemory;
      }
      for (eFieldID id : derived) laid_out_[id] = 1;
    }
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
  if (own_rows && !table_->SetnRecords(records, true)) return qe_ns::kNotEnoughMemory;

  // Column reset. Rows start as not predicted, so that rows a failed or
  // cancelled build never reached are not shown as included.
  const int64_t rows = table_->GetnRecords();
  reset_bar.SetTotal(rows);
  const int32_t no_source = -1;
  const uint8_t not_predicted = qe_ns::kRowNotPredicted;
  // The own rows are all zero bytes until the reset: each becomes one
  // record image, the model's columns reset and every other byte zero.
  std::vector<char> image;
  if (own_rows) {
    try {
      image.assign(table_->GetnRecordSize(), 0);
    } catch (const std::bad_alloc&) {
      return qe_ns::kNotEnoughMemory;
    }
    for (const eFieldID id : ids) {
      const unsigned n = table_->GetFieldnValues(id);
      const unsigned size = share_ns::FieldStorageBase::FieldSize(id);
      for (unsigned k = 0; k < n; ++k) {
        char* cell = image.data() + table_->GetFieldOffset(id) + size_t{k} * size;
        if (id == cv_column::kSourceId) {
          std::memcpy(cell, &no_source, sizeof(no_source));
        } else if (id == cv_column::kIncluded) {
          std::memcpy(cell, &not_predicted, sizeof(not_predicted));
        } else if (share_ns::FieldStorageBase::ElementType(id) == share_ns::FieldElementType::kDouble) {
          std::memcpy(cell, &kNaN, sizeof(kNaN));
        } else {
          return qe_ns::kNotEnoughMemory;  // as the cell write refuses it
        }
      }
    }
  }
  // Own rows become the record image by chunks, ahead of their predictions
  // (see RowResetChunks); one held window and one digest clearing for each.
  const std::function<bool(int64_t, int64_t)> write_image = [&](int64_t first, int64_t end) {
    ResultTable::WriteRun run(*table_);
    for (int64_t r = first; r < end; ++r) {
      if (!table_->SetRecord(r, image.data())) return false;
    }
    return true;
  };
  std::unique_ptr<RowResetChunks> resets;
  if (!image.empty()) {
    try {
      resets = std::make_unique<RowResetChunks>(rows, write_image);
    } catch (const std::bad_alloc&) {
      return qe_ns::kNotEnoughMemory;
    }
    reset_bar.SetStep(rows);
  }
  const int reset = !image.empty() ? qe_ns::kSuccess : ForRowRanges(
      rows,
      [&](int64_t first, int64_t end, bool here) {
        // One held window and one digest clearing for the whole range.
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          if (Raised(cancel)) return qe_ns::kCancelled;
          for (size_t c = 0; c < ids.size(); ++c) {
            const eFieldID id = ids[c];
            const unsigned n = table_->GetFieldnValues(id);
            for (unsigned k = 0; k < n; ++k) {
              bool written = false;
              if (id == cv_column::kSourceId) {
                written = table_->SetField(r, id, &no_source, k);
              } else if (id == cv_column::kIncluded) {
                written = table_->SetField(r, id, &not_predicted, k);
              } else {
                written = qe_ns::WriteDoubleCell(*table_, r, id, k, kNaN);
              }
              if (!written) return qe_ns::kNotEnoughMemory;
            }
          }
          if (here) reset_bar.SetStep(r + 1);
        }
        return qe_ns::kSuccess;
      },
      &reset_bar);
  if (reset != qe_ns::kSuccess) return reset;

  const eFieldID line_ids[3] = {Id(cv_column::kPredicted), Id(cv_column::kError), Id(cv_column::kStandardizedError)};
  const eFieldID score_from = Id(cv_column::kStandardizedError);
  const eFieldID score_to = Id(cv_column::kNormalScore);
  const uint32_t wanted = model->GetCrossValidationMaxThreads();
  // What the lines and the normal scores read from the table is read by
  // row ranges on the pool; each task then takes its ranges' part in order
  // (the lines' records are moved together where they lie).
  std::vector<GatheredRange> gathered;
  qe_ns::CrossValidationLineRecords line_records[3];
  const bool gather = derive_threads_ >= 2 && table_->GetnRecords() <= qe_ns::kLineRecordsInArrays;
  // The included rows are counted and the lines' records read in the pass
  // of the errors, each range once its errors are written: one pass over
  // the rows instead of three. The records are read before the count is
  // known and given up when there are too few rows for lines.
  bool followed = false;
  std::function<int(int64_t, int64_t, bool)> read_range;
  std::vector<int64_t> range_counts;
  std::atomic<bool> unread{false};
  // The cells of the deviation numbers are read in the same pass (none when
  // their room cannot be had: the numbers then read the table).
  DeviationCells deviation;
  bool deviation_read = false;
  const bool follow_errors = gather && GetNumber(cv_number::kCount) == -1;
  // The room of that pass, made once (while the predictions run, when they
  // are followed range by range); false when there is none.
  bool room_made = false;
  const std::function<bool()> make_room = [&] {
    room_made = true;
    if (!follow_errors) return false;
    try {
      const auto n = static_cast<size_t>(table_->GetnRecords());
      range_counts.assign(static_cast<size_t>((table_->GetnRecords() + kPassRangeRows - 1) / kPassRangeRows), 0);
      const auto column = [&](int32_t first, int32_t second) {
        if (table_->IsField(Id(first))) return first;
        return table_->IsField(Id(second)) ? second : -1;
      };
      deviation.columns = {column(cv_column::kError, cv_column::kIndicatorError),
                           column(cv_column::kStandardizedError, cv_column::kIndicatorStandardizedError),
                           column(cv_column::kStandardError, cv_column::kIndicatorStandardError)};
      try {
        deviation.included = std::make_unique_for_overwrite<uint8_t[]>(n);
        for (size_t k = 0; k < 3; ++k) {
          if (deviation.columns[k] != -1) deviation.values[k] = qe_ns::LargeDoubleArray(n);
        }
        deviation_read = true;
      } catch (const std::bad_alloc&) {
        deviation = DeviationCells();
      }
    } catch (const std::bad_alloc&) {
      range_counts.clear();
    }
    if (!range_counts.empty() &&
        GatherRanges(line_ids, score_from, cancel, gathered, line_records, &read_range) != qe_ns::kSuccess) {
      range_counts.clear();
    }
    return !range_counts.empty();
  };
  const std::function<int(int64_t, int64_t, bool)> count_and_read = [&](int64_t first, int64_t end, bool here) {
    {
      qe_ns::CellReader reader(*table_);
      int64_t included = 0;
      for (int64_t r = first; r < end; ++r) {
        if (Raised(cancel)) return qe_ns::kCancelled;
        const bool in = Included(r, reader);
        if (in) ++included;
        if (!deviation_read) continue;
        const auto at = static_cast<size_t>(r);
        deviation.included[at] = in ? 1 : 0;
        if (!in) continue;
        for (size_t k = 0; k < 3; ++k) {
          if (deviation.columns[k] != -1) deviation.values[k][at] = reader.ReadDouble(r, deviation.columns[k], 0);
        }
      }
      range_counts[static_cast<size_t>(first / kPassRangeRows)] += included;
    }
    const int read = read_range(first, end, here);
    if (read == qe_ns::kCancelled) return read;
    // A range short of memory fails the build only when the lines would
    // have read it (after the count).
    if (read != qe_ns::kSuccess) unread.store(true, std::memory_order_relaxed);
    return qe_ns::kSuccess;
  };
  // The errors, the count and the reading of the gathered ranges are one
  // pass after the predictions: run range by range while they go on, the
  // lines' records taken together and summed in row order as the prefix of
  // passed ranges grows (see PredictedRanges).
  const std::function<void(int64_t)> fold = [&](int64_t r) {
    for (size_t k = 0; k < 3; ++k) {
      line_records[k].TakeInPlace(static_cast<size_t>(r * kPassRangeRows),
                                  gathered[static_cast<size_t>(r)].line_counts[k]);
    }
  };
  RowRangePass early_pass;
  std::unique_ptr<PredictedRanges> predicted_ranges;
  uint8_t laid_out_before[kColumnCount];
  std::memcpy(laid_out_before, laid_out_, sizeof(laid_out_));
  if (follow_errors && !IndicatorToBuild() && rows > 0) {
    try {
      predicted_ranges = std::make_unique<PredictedRanges>(rows, early_pass, fold, make_room);
    } catch (const std::bad_alloc&) {
      predicted_ranges.reset();
    }
    if (predicted_ranges) {
      const int deferred = BuildAdd(cancel, &count_and_read, &followed, &early_pass);
      if (deferred != qe_ns::kSuccess || !early_pass) {
        predicted_ranges.reset();
        followed = false;
      }
    }
  }

  const int predicted = PredictRows(model, cancel, &predict_bar, resets.get(), predicted_ranges.get());
  if (predicted != qe_ns::kSuccess) {
    // Rows no worker reached are reset still, as before any prediction.
    if (resets) {
      const int rest = ForRowRanges(
          rows,
          [&](int64_t first, int64_t end, bool) {
            for (int64_t c = first / RowResetChunks::kRows; c * RowResetChunks::kRows < end; ++c) {
              if (resets->states[c].load(std::memory_order_acquire) == RowResetChunks::kDone) continue;
              if (!write_image(c * RowResetChunks::kRows, std::min(end, (c + 1) * RowResetChunks::kRows))) {
                return qe_ns::kNotEnoughMemory;
              }
            }
            return qe_ns::kSuccess;
          },
          nullptr);
      if (rest != qe_ns::kSuccess) return rest;
    }
    if (predicted_ranges) {
      // The columns the passed ranges wrote ahead are as before any
      // prediction again: zero, and laid out still.
      const RowRangePass undo = [&](int64_t first, int64_t end, bool) {
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          if (predicted_ranges->states[r / kPassRangeRows].load(std::memory_order_acquire) ==
              PredictedRanges::kWaiting) {
            continue;
          }
          for (int32_t id = 0; id < kColumnCount; ++id) {
            if (laid_out_before[id] == laid_out_[id]) continue;
            if (!qe_ns::WriteDoubleCell(*table_, r, Id(id), 0, 0.0)) return qe_ns::kNotEnoughMemory;
          }
        }
        return qe_ns::kSuccess;
      };
      const int undone = ForRowRanges(rows, undo, nullptr);
      std::memcpy(laid_out_, laid_out_before, sizeof(laid_out_));
      if (undone != qe_ns::kSuccess) return undone;
    }
    return predicted;
  }

  // Derived results.
  derive_bar.SetTotal(kDerivedSteps);
  int64_t step = 0;
  int code = qe_ns::kSuccess;
  const auto run = [&](int result) {
    derive_bar.SetStep(++step);
    if (code == qe_ns::kSuccess) code = result;
    return code == qe_ns::kSuccess;
  };
  if (!run(BuildIndicator(cancel))) return code;
  int added = qe_ns::kSuccess;
  if (predicted_ranges) {
    added = predicted_ranges->Finish(*this);
    if (predicted_ranges->prepared == 0) {
      // No room for the pass: the errors take the plain way, no range
      // having been passed.
      std::memcpy(laid_out_, laid_out_before, sizeof(laid_out_));
      followed = false;
      predicted_ranges.reset();
    }
  }
  if (!predicted_ranges) {
    if (!room_made) make_room();
    added = BuildAdd(cancel, range_counts.empty() ? nullptr : &count_and_read, &followed);
  }
  // The lines' records are together and summed already.
  const bool folded = predicted_ranges && added == qe_ns::kSuccess;
  if (!run(added)) return code;
  if (!followed) {
    if (!run(BuildNumberCount(cancel))) return code;
  } else {
    int64_t included = 0;
    for (const int64_t n : range_counts) included += n;
    if (SetNumber(cv_number::kCount)) SetValueID(cv_number::kCount, static_cast<double>(included));
    run(qe_ns::kSuccess);
  }
  const DeviationCells* const cells = followed && deviation_read ? &deviation : nullptr;
  const double count_value = GetValueID(cv_number::kCount);
  const int64_t count = std::isfinite(count_value) ? static_cast<int64_t>(count_value) : 0;
  if (followed && (count <= 3 || unread.load(std::memory_order_relaxed))) {
    gathered.clear();
    for (qe_ns::CrossValidationLineRecords& records : line_records) records = qe_ns::CrossValidationLineRecords();
    if (count > 3) {
      run(qe_ns::kNotEnoughMemory);
      return code;
    }
  } else if (!followed) {
    gathered.clear();
    if (count <= 3 || !gather) {
      for (qe_ns::CrossValidationLineRecords& records : line_records) records = qe_ns::CrossValidationLineRecords();
    }
  }

  // Side by side on the pool: the three lines, the numbers after them and
  // the ranks of the normal scores only read the table, and each writes
  // only its own results. The codes are then taken in the order of a
  // serial build, which would not have made the numbers after a failing
  // line: those are undone.
  int line_codes[3] = {};
  int numbers_code = qe_ns::kSuccess;
  int64_t number_steps = 0;
  std::vector<uint32_t> ranks;
  QuantileScores made = QuantileScores::kNone;
  NumberState before_numbers;
  SaveNumbers(before_numbers);
  struct {
    uint8_t flags[3];
    double lines[3][2];
  } before_lines;
  for (int k = 0; k < 3; ++k) {
    before_lines.flags[k] = line_flag_[line_ids[k]];
    before_lines.lines[k][0] = line_[line_ids[k]][0];
    before_lines.lines[k][1] = line_[line_ids[k]][1];
  }
  if (!followed && count > 3 && gather) {
    const int gather_code = GatherRanges(line_ids, score_from, cancel, gathered, line_records);
    if (gather_code != qe_ns::kSuccess) {
      run(gather_code);
      return code;
    }
  }
  std::vector<std::function<int()>> tasks;
  // The workers no task needs help the line fits with their passes.
  qe_ns::FitPassShare share(3);
  const std::function<int()> helper = [&share] {
    share.Help();
    return qe_ns::kSuccess;
  };
  const std::function<void()> stop = [&share] { share.Close(); };
  try {
    if (count > 3) {
      for (int k = 0; k < 3; ++k) {
        tasks.emplace_back([&, k] {
          struct Ended {
            qe_ns::FitPassShare& share;
            ~Ended() { share.EndFit(); }
          } ended{share};
          if (gathered.empty()) return BuildLineID(line_ids[k], cancel);
          // The ranges' records moved together, in range order.
          qe_ns::CrossValidationLineRecords& records = line_records[k];
          if (!folded) {
            size_t to = 0;
            for (size_t r = 0; r < gathered.size(); ++r) {
              const size_t n = gathered[r].line_counts[static_cast<size_t>(k)];
              records.MoveDown(r * static_cast<size_t>(kPassRangeRows), to, n);
              to += n;
            }
            records.SetCount(to);
          }
          const int line_code = BuildLineID(line_ids[k], cancel, &records, &share);
          return line_code;
        });
      }
    }
    tasks.emplace_back([&] { return BuildNumbersAfterLines(count, cancel, number_steps, cells); });
    if (count > 3 && gathered.empty()) {
      tasks.emplace_back([&] {
        made = PrepareQuantileMap(score_from, score_to, ranks);
        return qe_ns::kSuccess;
      });
    } else if (count > 3) {
      // The values below zero and the others are ranked apart, side by side:
      // every key of the first half is below every key of the second.
      made = CheckQuantileMap(score_from, score_to);
      size_t half_sizes[2] = {0, 0};
      for (GatheredRange& range : gathered) {
        for (size_t h = 0; h < 2; ++h) half_sizes[h] += range.ranked[h].size();
      }
      if (made == QuantileScores::kMade) {
        made = StartQuantileRanks(static_cast<int64_t>(half_sizes[0] + half_sizes[1]), ranks);
      }
      for (size_t h = 0; h < 2 && made == QuantileScores::kMade; ++h) {
        const auto first = static_cast<uint32_t>(h == 0 ? 0 : half_sizes[0]);
        tasks.emplace_back([&, h, first] {
          std::vector<qe_ns::RankedCell> half;
          try {
            JoinRanges(gathered, [h](GatheredRange& g) -> auto& { return g.ranked[h]; }, half);
          } catch (const std::bad_alloc&) {
            return qe_ns::kNotEnoughMemory;
          }
          return qe_ns::RankSortedCells(half, first, ranks) ? qe_ns::kSuccess : kSortFailedCode;
        });
      }
    }
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
  int codes[6] = {};
  if (count > 3 && RunSideBySide(tasks.data(), static_cast<int>(tasks.size()), wanted, cancel, codes,
                                 gathered.empty() ? nullptr : &helper, &stop)) {
    for (int k = 0; k < 3; ++k) line_codes[k] = codes[k];
    numbers_code = codes[3];
    for (size_t t = 4; t < tasks.size(); ++t) {
      if (codes[t] == kSortFailedCode && made != QuantileScores::kNoMemory) {
        made = QuantileScores::kSortFailed;
      } else if (codes[t] != qe_ns::kSuccess) {
        made = QuantileScores::kNoMemory;
      }
    }
    // The first failing line leaves the later ones as they were.
    for (int k = 0; k < 3; ++k) {
      if (line_codes[k] == qe_ns::kSuccess) continue;
      RestoreNumbers(before_numbers);
      for (int j = k + 1; j < 3; ++j) {
        const eFieldID id = line_ids[j];
        line_flag_[id] = before_lines.flags[j];
        line_[id][0] = before_lines.lines[j][0];
        line_[id][1] = before_lines.lines[j][1];
      }
      step += k;
      run(line_codes[k]);
      return code;
    }
    step += 3 + number_steps - 1;
    if (!run(numbers_code)) return code;
  } else {
    if (count > 3) {
      BuildLines(line_ids, wanted, cancel, line_codes);
      if (!run(line_codes[0]) || !run(line_codes[1]) || !run(line_codes[2])) return code;
    } else {
      step += 3;
    }
    numbers_code = BuildNumbersAfterLines(count, cancel, number_steps, cells);
    step += number_steps - 1;
    if (!run(numbers_code)) return code;
    if (count > 3) made = PrepareQuantileMap(score_from, score_to, ranks);
  }
  if (count > 3) {
    if (Raised(cancel)) return qe_ns::kCancelled;
    if (!run(WriteQuantileMap(made, score_to, ranks))) return code;
  } else {
    ++step;
  }

  if (!DropUnwrittenNormalScores()) return qe_ns::kNotEnoughMemory;
  table_->CorrectOrderOfFields();
  derive_bar.SetStep(kDerivedSteps);
  // The table is complete: the large arrays the build read go back to the
  // system on the background release thread (some milliseconds of unmapped
  // pages, and of a held address-space lock that the table's own steps
  // would wait for while they ran).
  std::vector<qe_ns::LargeDoubleArray> arrays;
  try {
    arrays.reserve(3 * std::size(line_records) + deviation.values.size());
  } catch (const std::bad_alloc&) {
    // Freed here, on return.
  }
  for (qe_ns::CrossValidationLineRecords& records : line_records) records.MoveArraysInto(arrays);
  for (qe_ns::LargeDoubleArray& values : deviation.values) {
    if (values && arrays.size() < arrays.capacity()) arrays.push_back(std::move(values));
  }
  if (!arrays.empty()) share_ns::FreeArraysLater(std::move(arrays));
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::PredictRows(CrossValidation* model, const volatile int32_t& cancel,
                                          share_ns::ProgressBar* progress, RowResetChunks* resets,
                                          PredictedRanges* ranges) {
  // One large parallel job per process at a time.
  qe_ns::NamedProcessMutex pool_mutex;
  for (;;) {
    if (Raised(cancel)) return qe_ns::kCancelled;
    if (pool_mutex.TryLockThreadPool()) break;
  }
  const int64_t rows = table_->GetnRecords();
  progress->SetTotal(rows);
  const uint32_t wanted = model->GetCrossValidationMaxThreads();
  const bool create_status = wanted != 0;

  qe_ns::ThreadTaskGroup<PredictionSlot> group;
  group.SetCancelFlag(&cancel);
  qe_ns::ParallelSection section(wanted, group.ThreadCount());

  if (!section.active()) {
    // Serial: one status of this build's own (null when the model wants
    // none).
    std::unique_ptr<sb_ns::BaseClassStatus> status;
    const volatile int32_t* host = &cancel;
    if (resets != nullptr && rows > 0 && !resets->Prepare(0, rows)) return qe_ns::kNotEnoughMemory;
    ResultTable::WriteRun run(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      ThreadData data{model, create_status, r, status.get()};
      const int code = _Task(data, host);
      if (data.status != status.get()) status.reset(data.status);
      if (code != qe_ns::kSuccess) return code;
      progress->SetStep(r + 1);
    }
    return qe_ns::kSuccess;
  }

  // Every worker takes one task that claims short runs of rows from a
  // shared counter until none is left: no hand-over (a wake-up) per run,
  // which for a cheap prediction costs more than the rows themselves, and
  // the runs still spread evenly however long the rows take. Every row is
  // predicted on its own with the worker's status; a run stops at its
  // first failure or a raised flag, and the group stops the others.
  const int64_t run_length = std::clamp<int64_t>(rows / (int64_t{group.ThreadCount()} * 16), 1, kMaxRunLength);
  std::atomic<int64_t> next_row{0};
  std::atomic<int64_t> rows_done{0};
  std::atomic<uint32_t> tasks_ended{0};
  // Each task's end wakes the caller, which otherwise wakes only to show
  // the progress: on a machine whose processors all predict, its every
  // wake-up takes a processor from a worker, and the last end is seen at
  // once.
  std::mutex ended_mutex;
  std::condition_variable ended_signal;
  auto task = [&](PredictionSlot& slot, qe_ns::CancelPointer volatile& pointer) -> int32_t {
    struct Ended {
      std::atomic<uint32_t>& count;
      std::mutex& mutex;
      std::condition_variable& signal;
      ~Ended() {
        count.fetch_add(1, std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex);
        signal.notify_one();
      }
    } ended{tasks_ended, ended_mutex, ended_signal};
    const PredictionSlot::Payload& p = slot.payload;
    for (;;) {
      const int64_t first = next_row.fetch_add(run_length, std::memory_order_relaxed);
      if (first >= rows) return qe_ns::kSuccess;
      const int64_t end = std::min(rows, first + run_length);
      if (resets != nullptr && !resets->Prepare(first, end)) return qe_ns::kNotEnoughMemory;
      {
        // The run's cells go through one window held by this worker: no
        // frame lock or shared flag is written per cell.
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          if (qe_ns::IsCancelRaised(pointer)) return qe_ns::kCancelled;
          ThreadData data{p.model, p.createStatus, r, slot.status.get()};
          const int32_t code = _Task(data, pointer);
          if (data.status != slot.status.get()) slot.status.reset(data.status);
          if (code != qe_ns::kSuccess) return code;
        }
      }
      rows_done.fetch_add(end - first, std::memory_order_relaxed);
      if (ranges != nullptr) ranges->Predicted(first, end);
    }
  };
  const uint32_t workers = std::min(wanted, group.ThreadCount());
  uint32_t started = 0;
  for (; started < workers; ++started) {
    const PredictionSlot::Payload payload{model, create_status};
    if (group.Run(payload, task) != qe_ns::kSuccess) break;
  }
  if (ranges != nullptr) ranges->Prepare();
  // The progress follows the rows done until every task has ended.
  const auto all_ended = [&] { return tasks_ended.load(std::memory_order_acquire) >= started; };
  for (;;) {
    const int64_t done = rows_done.load(std::memory_order_relaxed);
    progress->SetStep(std::min(rows, done));
    if (done >= rows) {
      // Every row is predicted: only the passes of the last ranges are
      // left, a fraction of a millisecond, less than a wake-up takes here.
      for (uint32_t i = 0; i < kEndSpins && !all_ended(); ++i) qe_platform::CpuRelax();
    }
    std::unique_lock<std::mutex> lock(ended_mutex);
    if (ended_signal.wait_for(lock, kProgressInterval, all_ended)) break;
  }
  // The workers return from their tasks microseconds after their ends.
  for (uint32_t i = 0; i < kEndSpins && !group.TasksReturned(); ++i) qe_platform::CpuRelax();
  const int code = group.Wait();
  if (code == qe_ns::kSuccess) progress->SetStep(rows);
  return code;
}

int CrossValidationClassImpl::GatherRanges(const eFieldID (&line_ids)[3], eFieldID score_from,
                                           const volatile int32_t& cancel, std::vector<GatheredRange>& ranges,
                                           qe_ns::CrossValidationLineRecords (&records)[3],
                                           std::function<int(int64_t, int64_t, bool)>* deferred) {
  // Each range holds, in row order, the records of the three lines as
  // BuildLineID reads them and the finite values of the score column.
  const int64_t rows = table_->GetnRecords();
  const bool weighted = table_->IsField(Id(cv_column::kWeight));
  const bool measured = table_->IsField(Id(cv_column::kMeasured));
  std::array<bool, 3> lines{};
  for (int k = 0; k < 3; ++k) lines[static_cast<size_t>(k)] = measured && table_->IsField(line_ids[k]);
  const std::array<eFieldID, 3> ids{line_ids[0], line_ids[1], line_ids[2]};
  const bool scores = ValidColumn(score_from, 0);
  try {
    ranges.resize(static_cast<size_t>((rows + kPassRangeRows - 1) / kPassRangeRows));
    for (size_t k = 0; k < 3; ++k) {
      if (lines[k]) records[k].Reserve(static_cast<size_t>(rows), weighted);
    }
  } catch (const std::bad_alloc&) {
    ranges.clear();
    return qe_ns::kNotEnoughMemory;
  }
  std::vector<GatheredRange>* const all = &ranges;
  qe_ns::CrossValidationLineRecords* const lines_out = records;
  const volatile int32_t* const flag = &cancel;
  const auto read_range = [this, all, lines_out, flag, ids, lines, weighted, scores, score_from](int64_t first,
                                                                                              int64_t end, bool) {
    GatheredRange& range = (*all)[static_cast<size_t>(first / kPassRangeRows)];
    const auto n = static_cast<size_t>(end - first);
    size_t at[3] = {static_cast<size_t>(first), static_cast<size_t>(first), static_cast<size_t>(first)};
    // The range's lists are filled on this thread's stack: the ranges next
    // to it, on other threads, share their cache lines.
    std::vector<qe_ns::RankedCell> ranked[2];
    struct Back {
      GatheredRange& range;
      std::vector<qe_ns::RankedCell> (&ranked)[2];
      ~Back() {
        range.ranked[0].swap(ranked[0]);
        range.ranked[1].swap(ranked[1]);
      }
    } back{range, ranked};
    try {
      if (scores) {
        ranked[0].reserve(n);
        ranked[1].reserve(n);
      }
      qe_ns::CellReader reader(*table_);
      for (int64_t r = first; r < end; ++r) {
        if (Raised(*flag)) return qe_ns::kCancelled;
        const double x = reader.ReadDouble(r, cv_column::kMeasured, 0);
        const double w = weighted ? reader.ReadDouble(r, cv_column::kWeight, 0) : 1.0;
        if (std::isfinite(x) && std::isfinite(w)) {
          for (size_t k = 0; k < 3; ++k) {
            if (!lines[k]) continue;
            const double v = reader.ReadDouble(r, ids[k], 0);
            if (std::isfinite(v)) lines_out[k].Put(at[k]++, x, v, w, weighted);
          }
        }
        qe_ns::RankedCell cell;
        if (scores && qe_ns::ReadRankedCell(reader, r, score_from, cell)) {
          ranked[qe_ns::KeyHalf(cell)].push_back(cell);
        }
      }
    } catch (const std::bad_alloc&) {
      return qe_ns::kNotEnoughMemory;
    }
    for (size_t k = 0; k < 3; ++k) range.line_counts[k] = at[k] - static_cast<size_t>(first);
    return qe_ns::kSuccess;
  };
  if (deferred != nullptr) {
    try {
      *deferred = read_range;
    } catch (const std::bad_alloc&) {
      ranges.clear();
      return qe_ns::kNotEnoughMemory;
    }
    return qe_ns::kSuccess;
  }
  const int code = ForRowRanges(rows, read_range, nullptr);
  if (code != qe_ns::kSuccess) ranges.clear();
  return code;
}

void CrossValidationClassImpl::SaveNumbers(NumberState& state) const {
  state.count = number_count_;
  std::memcpy(state.position, number_position_, sizeof(state.position));
  std::memcpy(state.id, number_id_, sizeof(state.id));
  std::memcpy(state.value, number_value_, sizeof(state.value));
}

void CrossValidationClassImpl::RestoreNumbers(const NumberState& state) {
  number_count_ = state.count;
  std::memcpy(number_position_, state.position, sizeof(state.position));
  std::memcpy(number_id_, state.id, sizeof(state.id));
  std::memcpy(number_value_, state.value, sizeof(state.value));
}

int CrossValidationClassImpl::BuildNumbersAfterLines(int64_t count, const volatile int32_t& cancel, int64_t& steps,
                                                     const DeviationCells* cells) {
  steps = 0;
  const auto ran = [&steps](int code) {
    ++steps;
    return code;
  };
  int code = ran(BuildNumberForDensityLeastSquare(cancel));
  if (code == qe_ns::kSuccess) code = ran(BuildNumberForLikelihood(cancel));
  if (code != qe_ns::kSuccess) return code;
  if (count < 1) {
    steps += 3;
    return qe_ns::kSuccess;
  }
  steps += 3;
  return BuildDeviationNumbers(cancel, cells);
}

int CrossValidationClassImpl::BuildDeviationNumbers(const volatile int32_t& cancel, const DeviationCells* cells) {
  // Mean and root mean square of the errors and of the standardized errors
  // over the included rows (NaN from the first non-finite one on), and the
  // root mean square standard error (not set when one is not finite), from
  // one pass: each sum adds its values in row order and stops at its first
  // non-finite value.
  const double count = GetValueID(cv_number::kCount);
  if (!(count > 0.0)) return qe_ns::kSuccess;
  const auto column = [&](int32_t first, int32_t second) {
    if (table_->IsField(Id(first))) return first;
    return table_->IsField(Id(second)) ? second : -1;
  };
  struct Sum {
    int32_t column;
    bool going;
    bool finite = true;
    double sum = 0.0;
    double squares = 0.0;
  };
  Sum sums[3] = {{column(cv_column::kError, cv_column::kIndicatorError), true},
                 {column(cv_column::kStandardizedError, cv_column::kIndicatorStandardizedError), true},
                 {column(cv_column::kStandardError, cv_column::kIndicatorStandardError), true}};
  for (Sum& sum : sums) sum.going = sum.column != -1;
  const int64_t rows = table_->GetnRecords();
  // Cells read for other columns (a column added after them) are not used.
  for (size_t k = 0; k < 3 && cells != nullptr; ++k) {
    if (cells->columns[k] != sums[k].column) cells = nullptr;
  }
  // A value that is not finite makes its deviation's numbers NaN; the
  // average is not set.
  const auto add = [&sums](size_t k, double v) {
    Sum& sum = sums[k];
    if (!std::isfinite(v)) {
      sum.going = false;
      sum.finite = false;
      return;
    }
    if (k < 2) sum.sum += v;
    sum.squares += v * v;
  };
  if (cells != nullptr) {
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!sums[0].going && !sums[1].going && !sums[2].going) break;
      const auto at = static_cast<size_t>(r);
      if (cells->included[at] == 0) continue;
      for (size_t k = 0; k < 3; ++k) {
        if (sums[k].going) add(k, cells->values[k][at]);
      }
    }
  } else {
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!sums[0].going && !sums[1].going && !sums[2].going) break;
      if (!Included(r, reader)) continue;
      for (size_t k = 0; k < 3; ++k) {
        if (sums[k].going) add(k, reader.ReadDouble(r, sums[k].column, 0));
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    const Sum& sum = sums[k];
    if (sum.column == -1) continue;
    const double mean = sum.finite ? sum.sum / count : kNaN;
    const double rms = sum.finite ? std::sqrt(sum.squares / count) : kNaN;
    const int32_t mean_id = k == 1 ? cv_number::kMeanStandardized : cv_number::kMean;
    const int32_t rms_id = k == 1 ? cv_number::kRootMeanSquareStandardized : cv_number::kRootMeanSquare;
    if (SetNumber(mean_id)) SetValueID(mean_id, mean);
    if (SetNumber(rms_id)) SetValueID(rms_id, rms);
  }
  const Sum& variance = sums[2];
  if (variance.column != -1 && variance.finite && SetNumber(cv_number::kAverageStandardError)) {
    SetValueID(cv_number::kAverageStandardError, std::sqrt(variance.squares / count));
  }
  return qe_ns::kSuccess;
}

bool CrossValidationClassImpl::RunSideBySide(const std::function<int()>* tasks, int n, uint32_t wanted,
                                             const volatile int32_t& cancel, int* codes,
                                             const std::function<int()>* helper, const std::function<void()>* stop) {
  qe_ns::ThreadTaskGroup<SideTaskSlot> group;
  group.SetCancelFlag(&cancel);
  qe_ns::ParallelSection section(wanted, group.ThreadCount());
  if (!section.active()) return false;
  for (int k = 0; k < n; ++k) codes[k] = qe_ns::kNotEnoughMemory;  // a task that throws keeps it
  auto task = [](SideTaskSlot& slot, qe_ns::CancelPointer volatile& /*pointer*/) -> int32_t {
    *slot.payload.code = (*slot.payload.task)();
    return qe_ns::kSuccess;  // every task runs to its end; the codes are read in order
  };
  for (int k = 0; k < n; ++k) {
    if (group.Run(SideTaskSlot::Payload{&tasks[k], &codes[k]}, task) != qe_ns::kSuccess) {
      if (stop != nullptr) (*stop)();
      group.Wait();
      for (int j = k; j < n; ++j) codes[j] = qe_ns::kCancelled;
      return true;
    }
  }
  // The helpers' codes are not read.
  std::array<int, qe_ns::kMaxPoolThreads> helper_codes{};
  const uint32_t workers = std::min({wanted, group.ThreadCount(), qe_ns::kMaxPoolThreads});
  for (uint32_t k = static_cast<uint32_t>(n); helper != nullptr && k < workers; ++k) {
    if (group.Run(SideTaskSlot::Payload{helper, &helper_codes[k]}, task) != qe_ns::kSuccess) break;
  }
  group.Wait();
  return true;
}

int CrossValidationClassImpl::BuildLines(const eFieldID (&ids)[3], uint32_t wanted, const volatile int32_t& cancel,
                                         int (&codes)[3]) {
  // Each fit reads the table through its own readers and writes only its
  // own line, so the fits are the same side by side as one after another.
  double saved_lines[3][2];
  uint8_t saved_flags[3];
  for (int k = 0; k < 3; ++k) {
    codes[k] = qe_ns::kSuccess;
    const eFieldID id = ids[k];
    const bool known = id >= 0 && id < kColumnCount;
    saved_flags[k] = known ? line_flag_[id] : 0;
    saved_lines[k][0] = known ? line_[id][0] : 0.0;
    saved_lines[k][1] = known ? line_[id][1] : 0.0;
  }
  {
    qe_ns::ThreadTaskGroup<LineSlot> group;
    group.SetCancelFlag(&cancel);
    qe_ns::ParallelSection section(wanted, group.ThreadCount());
    if (!section.active()) {
      for (int k = 0; k < 3; ++k) {
        codes[k] = BuildLineID(ids[k], cancel);
        if (codes[k] != qe_ns::kSuccess) return codes[k];
      }
      return qe_ns::kSuccess;
    }
    auto task = [this, &cancel](LineSlot& slot, qe_ns::CancelPointer volatile& /*pointer*/) -> int32_t {
      *slot.payload.code = BuildLineID(slot.payload.id, cancel);
      return qe_ns::kSuccess;  // every fit runs to its end; the codes are read in order
    };
    for (int k = 0; k < 3; ++k) {
      if (group.Run(LineSlot::Payload{ids[k], &codes[k]}, task) != qe_ns::kSuccess) {
        group.Wait();
        for (int j = k; j < 3; ++j) codes[j] = qe_ns::kCancelled;
        break;
      }
    }
    // A fit that threw (its allocation failed) left its code untouched.
    if (group.Wait() == qe_ns::kNotEnoughMemory && codes[0] == qe_ns::kSuccess && codes[1] == qe_ns::kSuccess &&
        codes[2] == qe_ns::kSuccess) {
      codes[0] = qe_ns::kNotEnoughMemory;
    }
  }
  // A serial build stops at the first failing fit: the later columns keep
  // the line they had before.
  for (int k = 0; k < 3; ++k) {
    if (codes[k] == qe_ns::kSuccess) continue;
    for (int j = k + 1; j < 3; ++j) {
      const eFieldID id = ids[j];
      if (id < 0 || id >= kColumnCount) continue;
      line_flag_[id] = saved_flags[j];
      line_[id][0] = saved_lines[j][0];
      line_[id][1] = saved_lines[j][1];
    }
    return codes[k];
  }
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::ForRowRanges(int64_t rows, const RowRangePass& pass, share_ns::ProgressBar* progress) {
  if (rows <= 0) return qe_ns::kSuccess;
  if (derive_threads_ == 0 || rows < kPoolPassRows) return pass(0, rows, true);
  // The pass tests the host's flag itself; the group's own flag only stops
  // the hand-out after a failure.
  qe_ns::ThreadTaskGroup<RangeSlot> group;
  qe_ns::ParallelSection section(derive_threads_, group.ThreadCount());
  if (!section.active()) return pass(0, rows, true);
  auto task = [](RangeSlot& slot, qe_ns::CancelPointer volatile& /*pointer*/) -> int32_t {
    const RangeSlot::Payload& p = slot.payload;
    return (*p.pass)(p.first, p.end, false);
  };
  for (int64_t first = 0; first < rows; first += kPassRangeRows) {
    const int64_t end = std::min(rows, first + kPassRangeRows);
    if (group.Run(RangeSlot::Payload{first, end, &pass}, task) != qe_ns::kSuccess) break;
    if (progress != nullptr) progress->SetStep(end);
  }
  return group.Wait();
}

// ---- derived columns -------------------------------------------------------------

bool CrossValidationClassImpl::IndicatorToBuild() const {
  return table_->IsField(Id(cv_column::kMeasured)) && Absent(cv_column::kIndicator) &&
         GetNumber(cv_number::kIndicator) != -1 && GetNumber(cv_number::kIsExceed) != -1;
}

int CrossValidationClassImpl::BuildIndicator(const volatile int32_t& cancel) {
  if (!IndicatorToBuild()) return qe_ns::kSuccess;
  const double threshold = GetValueID(cv_number::kIndicator);
  const bool exceed = GetValueID(cv_number::kIsExceed) == 1.0;
  if (!AddDerivedColumn(cv_column::kIndicator, 1)) return qe_ns::kNotEnoughMemory;
  const int64_t rows = table_->GetnRecords();
  return ForRowRanges(
      rows,
      [&](int64_t first, int64_t end, bool) {
        qe_ns::CellReader reader(*table_);
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          if (Raised(cancel)) return qe_ns::kCancelled;
          const double m = reader.ReadDouble(r, cv_column::kMeasured, 0);
          const bool at_or_below = threshold >= m;
          const double value = (exceed ? !at_or_below : at_or_below) ? 1.0 : 0.0;
          if (!qe_ns::WriteDoubleCell(*table_, r, cv_column::kIndicator, 0, value)) return qe_ns::kNotEnoughMemory;
        }
        return qe_ns::kSuccess;
      },
      nullptr);
}

std::vector<CrossValidationClassImpl::eFieldID> CrossValidationClassImpl::DerivedColumns() const {
  std::vector<eFieldID> columns;
  const bool indicator = table_->IsField(Id(cv_column::kMeasured)) && !table_->IsField(Id(cv_column::kIndicator)) &&
                         GetNumber(cv_number::kIndicator) != -1 && GetNumber(cv_number::kIsExceed) != -1;
  if (indicator) columns.push_back(Id(cv_column::kIndicator));
  const auto present = [&](int32_t id) { return table_->IsField(Id(id)) || (indicator && id == cv_column::kIndicator); };
  const AddConfiguration* chosen = nullptr;
  for (const AddConfiguration& c : kAddConfigurations) {
    if (present(c.measured) && present(c.predicted)) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr || present(chosen->error)) return columns;
  columns.push_back(Id(chosen->error));
  if (present(chosen->standard_error) && !present(chosen->standardized)) columns.push_back(Id(chosen->standardized));
  return columns;
}

bool CrossValidationClassImpl::DropUnwrittenNormalScores() {
  const int32_t id = cv_column::kNormalScore;
  if (laid_out_[id] == 0) return true;
  laid_out_[id] = 0;
  return table_->RemoveLastField(Id(id));
}

bool CrossValidationClassImpl::Absent(int32_t id) const {
  return !table_->IsField(Id(id)) || (id >= 0 && id < kColumnCount && laid_out_[id] != 0);
}

bool CrossValidationClassImpl::AddDerivedColumn(int32_t id, unsigned n) {
  if (id >= 0 && id < kColumnCount && laid_out_[id] != 0) {
    laid_out_[id] = 0;
    return true;
  }
  const eFieldID field = Id(id);
  return table_->AddFields(1, &field, &n);
}

int CrossValidationClassImpl::BuildAdd(const volatile int32_t& cancel,
                                       const std::function<int(int64_t, int64_t, bool)>* after, bool* followed,
                                       std::function<int(int64_t, int64_t, bool)>* deferred) {
  const AddConfiguration* chosen = nullptr;
  for (const AddConfiguration& c : kAddConfigurations) {
    if (table_->IsField(Id(c.measured)) && table_->IsField(Id(c.predicted))) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr || !Absent(chosen->error)) return qe_ns::kSuccess;
  // The standardized errors come from the errors as written, in the same
  // pass when their column was laid out with the error column (as a build
  // does), else in a pass of their own after the new column.
  const bool standardized = table_->IsField(Id(chosen->standard_error)) && Absent(chosen->standardized);
  const bool together = standardized && laid_out_[chosen->standardized] != 0;
  // What follows the pass reads the range once it is written, unless the
  // standardized errors come in a pass of their own.
  const bool follow = after != nullptr && !(standardized && !together);
  // A deferred pass writes columns laid out already: the layout stays.
  if (deferred != nullptr && (!follow || laid_out_[chosen->error] == 0)) return qe_ns::kSuccess;
  const volatile int32_t* const flag = &cancel;
  const RowRangePass errors_pass = [this, chosen, together, follow, after, flag](int64_t first, int64_t end,
                                                                                 bool here) {
    {
      qe_ns::CellReader reader(*table_);
      ResultTable::WriteRun run(*table_);
      for (int64_t r = first; r < end; ++r) {
        if (Raised(*flag)) return qe_ns::kCancelled;
        const double m = reader.ReadDouble(r, chosen->measured, 0);
        const double p = reader.ReadDouble(r, chosen->predicted, 0);
        double e = (p - m) * chosen->factor;
        if (!std::isfinite(m) || !std::isfinite(p) || !std::isfinite(e)) e = kNaN;
        if (!qe_ns::WriteDoubleCell(*table_, r, chosen->error, 0, e)) return qe_ns::kNotEnoughMemory;
        if (together) {
          const double z = Standardize(e, reader.ReadDouble(r, chosen->standard_error, 0));
          if (!qe_ns::WriteDoubleCell(*table_, r, chosen->standardized, 0, z)) return qe_ns::kNotEnoughMemory;
        }
      }
    }
    return follow ? (*after)(first, end, here) : qe_ns::kSuccess;
  };
  if (deferred != nullptr) {
    try {
      *deferred = errors_pass;
    } catch (const std::bad_alloc&) {
      return qe_ns::kSuccess;  // the errors take the plain way
    }
  }
  if (!AddDerivedColumn(chosen->error, 1)) return qe_ns::kNotEnoughMemory;
  if (together) laid_out_[chosen->standardized] = 0;
  if (follow && followed != nullptr) *followed = true;
  if (deferred != nullptr) return qe_ns::kSuccess;
  const int64_t rows = table_->GetnRecords();
  const int errors = ForRowRanges(rows, errors_pass, nullptr);
  if (errors != qe_ns::kSuccess || !standardized || together) return errors;
  if (!AddDerivedColumn(chosen->standardized, 1)) return qe_ns::kNotEnoughMemory;
  return ForRowRanges(
      rows,
      [&](int64_t first, int64_t end, bool) {
        qe_ns::CellReader reader(*table_);
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          if (Raised(cancel)) return qe_ns::kCancelled;
          const double z = Standardize(reader.ReadDouble(r, chosen->error, 0),
                                       reader.ReadDouble(r, chosen->standard_error, 0));
          if (!qe_ns::WriteDoubleCell(*table_, r, chosen->standardized, 0, z)) return qe_ns::kNotEnoughMemory;
        }
        return qe_ns::kSuccess;
      },
      nullptr);
}

int CrossValidationClassImpl::BuildAdd2(const volatile int32_t& cancel) {
  const eFieldID coefficient = Id(cv_column::kCoefficient);
  const eFieldID coefficient_error = Id(cv_column::kCoefficientStandardError);
  const eFieldID standardized = Id(cv_column::kCoefficientStandardizedError);
  if (!table_->IsField(coefficient) || !table_->IsField(coefficient_error) || table_->IsField(standardized)) {
    return qe_ns::kSuccess;
  }
  const unsigned n = table_->GetFieldnValues(coefficient);
  if (n != table_->GetFieldnValues(coefficient_error)) return qe_ns::kSuccess;
  if (!table_->AddFields(1, &standardized, &n)) return qe_ns::kNotEnoughMemory;
  const int64_t rows = table_->GetnRecords();
  {
    qe_ns::CellReader reader(*table_);
    ResultTable::WriteRun run(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      for (unsigned k = 0; k < n; ++k) {
        const double c = reader.ReadDouble(r, coefficient, k);
        const double s = reader.ReadDouble(r, coefficient_error, k);
        double z = kNaN;
        if (std::isfinite(c) && std::isfinite(s) && s > 0.0) {
          const double ratio = c / s;
          if (std::isfinite(ratio) && ratio < kStandardizedLimit) z = ratio;
        }
        if (!qe_ns::WriteDoubleCell(*table_, r, standardized, k, z)) return qe_ns::kNotEnoughMemory;
      }
    }
  }
  return qe_ns::kSuccess;
}

// ---- numbers ---------------------------------------------------------------------

int CrossValidationClassImpl::BuildNumberCount(const volatile int32_t& cancel) {
  if (GetNumber(cv_number::kCount) != -1) return qe_ns::kSuccess;
  const int64_t rows = table_->GetnRecords();
  // Counted per range of rows, side by side when the build allows: a sum of
  // counts is the same in any order.
  std::vector<int64_t> counts;
  try {
    counts.assign(static_cast<size_t>((rows + kPassRangeRows - 1) / kPassRangeRows), 0);
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
  const int code = ForRowRanges(
      rows,
      [&](int64_t first, int64_t end, bool) {
        qe_ns::CellReader reader(*table_);
        int64_t included = 0;
        for (int64_t r = first; r < end; ++r) {
          if (Raised(cancel)) return qe_ns::kCancelled;
          if (Included(r, reader)) ++included;
        }
        counts[static_cast<size_t>(first / kPassRangeRows)] += included;
        return qe_ns::kSuccess;
      },
      nullptr);
  if (code != qe_ns::kSuccess) return code;
  int64_t included = 0;
  for (const int64_t n : counts) included += n;
  if (SetNumber(cv_number::kCount)) SetValueID(cv_number::kCount, static_cast<double>(included));
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::BuildNumberForDensityLeastSquare(const volatile int32_t& cancel) {
  if (GetNumber(cv_number::kLeastSquares) != -1 || !table_->IsField(Id(cv_column::kDensity)) ||
      GetNumber(cv_number::kIntegralSquareEstimatedDensity) == -1) {
    return qe_ns::kSuccess;
  }
  const double integral = GetValueID(cv_number::kIntegralSquareEstimatedDensity);
  const bool weighted = table_->IsField(Id(cv_column::kWeight));
  const int64_t rows = table_->GetnRecords();
  double s1 = 0.0;
  double s2 = 0.0;
  double s3 = 0.0;
  bool valid = true;
  {
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; r < rows && valid; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!Included(r, reader)) continue;
      const double d = reader.ReadDouble(r, cv_column::kDensity, 0);
      const double w = weighted ? reader.ReadDouble(r, cv_column::kWeight, 0) : 1.0;
      if (!std::isfinite(d) || d < 0.0 || !std::isfinite(w) || w < 0.0) {
        valid = false;
        break;
      }
      s1 += w;
      s2 += w * d;
      s3 += w * w;
    }
  }
  double result = kNaN;
  if (valid) {
    const double x = 1.0 - s3 / (s1 * s1);
    if (x > kFloatEpsilon) result = (integral - 2.0 * s2 / x) / (s1 * s1);
  }
  if (SetNumber(cv_number::kLeastSquares)) SetValueID(cv_number::kLeastSquares, result);
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::BuildNumberForLikelihood(const volatile int32_t& cancel) {
  if (GetNumber(cv_number::kLikelihood) != -1 || !table_->IsField(Id(cv_column::kDensity))) return qe_ns::kSuccess;
  const bool weighted = table_->IsField(Id(cv_column::kWeight));
  const int64_t rows = table_->GetnRecords();
  double sum = 0.0;
  {
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!Included(r, reader)) continue;
      const double d = reader.ReadDouble(r, cv_column::kDensity, 0);
      const double w = weighted ? reader.ReadDouble(r, cv_column::kWeight, 0) : 1.0;
      if (!std::isfinite(d) || !(d > 0.0) || !std::isfinite(w) || w < 0.0) {
        sum = kNaN;
        break;
      }
      sum += w * std::log(d);
    }
  }
  if (SetNumber(cv_number::kLikelihood)) SetValueID(cv_number::kLikelihood, -sum);
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::BuildNumbersForDeviation(bool standardized, const volatile int32_t& cancel) {
  const double count = GetValueID(cv_number::kCount);
  if (!(count > 0.0)) return qe_ns::kSuccess;
  int32_t column = standardized ? cv_column::kStandardizedError : cv_column::kError;
  if (!table_->IsField(Id(column))) {
    column = standardized ? cv_column::kIndicatorStandardizedError : cv_column::kIndicatorError;
    if (!table_->IsField(Id(column))) return qe_ns::kSuccess;
  }
  const int64_t rows = table_->GetnRecords();
  double sum = 0.0;
  double squares = 0.0;
  bool finite = true;
  {
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!Included(r, reader)) continue;
      const double e = reader.ReadDouble(r, column, 0);
      if (!std::isfinite(e)) {
        finite = false;
        break;
      }
      sum += e;
      squares += e * e;
    }
  }
  const double mean = finite ? sum / count : kNaN;
  const double rms = finite ? std::sqrt(squares / count) : kNaN;
  const int32_t mean_id = standardized ? cv_number::kMeanStandardized : cv_number::kMean;
  const int32_t rms_id = standardized ? cv_number::kRootMeanSquareStandardized : cv_number::kRootMeanSquare;
  if (SetNumber(mean_id)) SetValueID(mean_id, mean);
  if (SetNumber(rms_id)) SetValueID(rms_id, rms);
  return qe_ns::kSuccess;
}

int CrossValidationClassImpl::BuildNumbersForAverageEstimatedVariance(const volatile int32_t& cancel) {
  const double count = GetValueID(cv_number::kCount);
  if (!(count > 0.0)) return qe_ns::kSuccess;
  int32_t column = cv_column::kStandardError;
  if (!table_->IsField(Id(column))) {
    column = cv_column::kIndicatorStandardError;
    if (!table_->IsField(Id(column))) return qe_ns::kSuccess;
  }
  const int64_t rows = table_->GetnRecords();
  double squares = 0.0;
  {
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; r < rows; ++r) {
      if (Raised(cancel)) return qe_ns::kCancelled;
      if (!Included(r, reader)) continue;
      const double s = reader.ReadDouble(r, column, 0);
      if (!std::isfinite(s)) return qe_ns::kSuccess;
      squares += s * s;
    }
  }
  if (SetNumber(cv_number::kAverageStandardError)) {
    SetValueID(cv_number::kAverageStandardError, std::sqrt(squares / count));
  }
  return qe_ns::kSuccess;
}
