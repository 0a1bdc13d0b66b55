// The cross-validation result table of a model: its rows (one per data
// record or host-supplied location), the columns the model and the builder
// produce, their captions, the summary numbers, per-column ranges, the
// regression lines of the predictions against the measured values, and a
// display order.
//
// The host obtains a table from CrossValidationClass::CreateInstance (the
// host owns it and deletes it through the virtual destructor), chooses the
// kind of validation with Init, for host-supplied rows fills them through
// GetDataTable(), builds it for one model with Build2, and reads rows,
// cells, captions and numbers. Rows are addressed by display position (the
// sort order when one is set); columns by {column id, value index}; numbers
// by id (0 to 31) or by the position in which they were set.
//
// Captions and status texts come from the library's string table; short
// names are fixed texts. Cell texts of doubles are the shortest "%.*g" text
// that reads back exactly, with "." as decimal point under any locale.
//
// Indices from the host are checked: a row, column, value index, number id
// or position outside the table gives the stated refusal, never a read
// outside it.
//
// Threads: a table is used by one thread at a time; Build2 runs the model's
// predictions on the worker pool itself. Copies own everything they hold
// (their own result table, names and order).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qeengine/cross_validation.h"
#include "qeengine/data_table.h"
#include "qeengine/export.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/progress_bar.h"

namespace qe_ns {
class CellReader;
class CrossValidationLineRecords;
class FitPassShare;
class CrossValidationRowOrder;
}  // namespace qe_ns

class QE_EXPORT CrossValidationClass {
 public:
  using eFieldID = share_ns::FieldStorageBase::eFieldID;
  using ResultTable = share_ns::DataTable<double, 0, 2>;

  // A column: its id and value index.
  struct field {
    eFieldID id;
    unsigned index;
  };
  struct column_item {
    std::wstring shortName;
    std::wstring caption;
    eFieldID id;
    unsigned index;
  };
  struct meta_item {
    std::wstring shortName;
    std::wstring caption;
    int id;
    double value;
  };

  // A new table (validation type 1, no result table until Init), or null
  // when memory is short.
  static CrossValidationClass* CreateInstance();

  virtual ~CrossValidationClass();
  // Deletes the result table (numbers, names and order stay).
  virtual void Clean() = 0;
  // Starts the table anew for a kind of validation: a new, empty result
  // table (a polygon table for type 4), numbers, ranges, lines, order and
  // sort keys reset; custom names stay. False (no result table) when the
  // table cannot be created.
  virtual bool Init(CrossValidation::ValidationType type) = 0;
  virtual CrossValidation::ValidationType GetCrossValidationResultType() = 0;
  // Range of the finite values of {id, index} (rows where {id2, index2} is
  // finite too, unless id2 is -1); NaN, NaN when none. Id 26 gives NaN, NaN
  // and ids 37 and 45 give 0 and 1 without reading. The result is also kept
  // as the column's range. Outputs may be null.
  virtual void GetMinMaxID(double* min, double* max, eFieldID id, int index, eFieldID id2, int index2) const = 0;
  // Every number set, in position order, except number 10.
  virtual void FillMetadata(std::vector<meta_item>& items) const = 0;
  // The table's record count (low 32 bits); 0 without a table.
  virtual unsigned GetRowCount() const = 0;
  // Every entry of the table's sequential column list with its names.
  virtual void GetColumns(std::vector<column_item>& items) const = 0;
  // The cell as text: decimal for column 0, the status text for column 26
  // ("-" for codes without one), the shortest round-trip text or "NaN" for
  // the others. False, with "-", for a row, column or value index outside the
  // table.
  virtual bool GetCell(unsigned row, const field& column, std::wstring& text) const = 0;
  // The cell converted to the destination type: a double read into an
  // integer is truncated toward zero and refused (false, destination
  // untouched) when it is not finite or out of the integer's range. False
  // for indices outside the table or a failed read.
  virtual bool GetCell(unsigned row, const field& column, int32_t& value) const = 0;
  virtual bool GetCell(unsigned row, const field& column, double& value) const = 0;
  // Builds the table for a model: 0, 2 (memory), 23 (no fresh Init since the
  // last build), 25 (cancelled) or the model's first hard code.
  virtual int Build2(CrossValidation* model, const volatile int32_t& cancel, share_ns::ProgressBar* progress) = 0;
  // out[0] = intercept and out[1] = slope of the column's regression line
  // against the measured values; NaN, NaN when it has none.
  virtual void GetRegressionCoefficients(eFieldID id, double* const out) const = 0;
  // Sort(1, &id, null, &ascending); the cancel flag is not consulted.
  virtual int Sort(eFieldID id, bool ascending, const volatile int32_t& cancel) = 0;

 protected:
  CrossValidationClass() = default;
  CrossValidationClass(const CrossValidationClass&) = default;
  CrossValidationClass& operator=(const CrossValidationClass&) = default;
};

class QE_EXPORT CrossValidationClassImpl : public CrossValidationClass {
 public:
  static constexpr int kNumberSlots = 32;
  static constexpr int kColumnCount = 75;

  // The state CreateInstance gives.
  CrossValidationClassImpl();
  // Deep copies; throw the integer 1 (or std::bad_alloc) when memory is
  // short, leaving the target unchanged.
  CrossValidationClassImpl(const CrossValidationClassImpl& other);
  CrossValidationClassImpl& operator=(const CrossValidationClassImpl& other);
  ~CrossValidationClassImpl() override;

  void Clean() override;
  bool Init(CrossValidation::ValidationType type) override;
  CrossValidation::ValidationType GetCrossValidationResultType() override { return type_; }
  void GetMinMaxID(double* min, double* max, eFieldID id, int index, eFieldID id2, int index2) const override;
  void FillMetadata(std::vector<meta_item>& items) const override;
  unsigned GetRowCount() const override;
  void GetColumns(std::vector<column_item>& items) const override;
  bool GetCell(unsigned row, const field& column, std::wstring& text) const override;
  bool GetCell(unsigned row, const field& column, int32_t& value) const override;
  bool GetCell(unsigned row, const field& column, double& value) const override;
  int Build2(CrossValidation* model, const volatile int32_t& cancel, share_ns::ProgressBar* progress) override;
  void GetRegressionCoefficients(eFieldID id, double* const out) const override;
  int Sort(eFieldID id, bool ascending, const volatile int32_t& cancel) override;

  // The result table (still owned by this object); null before Init.
  ResultTable* GetDataTable() const { return table_.get(); }
  // Whether the column has a regression line.
  bool IsLineID(eFieldID id) const;

  // Numbers. SetNumber records id at the next position; false (nothing
  // recorded) for an id outside 0..31 or when all 32 positions are taken.
  bool SetNumber(int id);
  // The value of the id at a position / of an id; ignored out of range.
  void SetValue(int position, double value);
  void SetValueID(int id, double value);
  int GetnNumbers() const { return number_count_; }
  // Position of number id, -1 when not set (or out of range).
  int GetNumber(int id) const;
  // Id at a position, -1 when empty (or out of range).
  int GetNumberID(int position) const;
  // NaN out of range.
  double GetValue(int position) const;
  double GetValueID(int id) const;
  // The value of number id with `digits` significant digits (exponent form
  // from a decimal exponent of magnitude 7) into buffer, written only when
  // the text and its terminator fit both `length` and 32 characters (else
  // the buffer is left as it was); a value that is not finite gives an
  // empty text. Nothing for a length below 1.
  void GetValueIDString(int id, wchar_t* buffer, int length, int digits) const;

  // Names: the custom name when set (no index suffix), else the fixed short
  // name or the caption from the string table, with the value index appended
  // for columns of 2 or more values. At most length - 1 characters and a
  // terminator; nothing for a length below 1.
  void GetName(int column, wchar_t* buffer, int length, bool shortName) const;
  void GetNameID(eFieldID id, unsigned index, wchar_t* buffer, int length, bool shortName) const;
  // Sets (a null text clears) the custom short name or caption of a column;
  // false for a column position or id outside the table's range.
  bool ReName(int column, const wchar_t* text, bool shortName);
  bool ReNameID(eFieldID id, unsigned index, const wchar_t* text, bool shortName);
  void GetNumberName(int position, wchar_t* buffer, int length, bool shortName) const;
  void GetNumberNameID(int id, wchar_t* buffer, int length, bool shortName) const;

  // Sorts the display order by the keys (indexes null: value index 0;
  // ascending null: all ascending); non-finite values after finite ones in
  // ascending order, rows that tie on every key in row order. 0, or 2 with
  // the old order kept when memory is short. Fewer than 2 rows or no key:
  // the natural order.
  int Sort(unsigned keyCount, const eFieldID* ids, const int* indexes, const bool* ascending);
  // <0 when table row a goes before row b under the current sort keys, >0
  // after, 0 only for a == b.
  int Compare(unsigned rowA, unsigned rowB) const;

  // The normal-score column: `to` = Laplace_1((k + 0.5) / count) for the k-th
  // finite value of `from` in ascending order. 0, 2 or a sort failure.
  int CreateQuantileMap(eFieldID from, eFieldID to);

  // The two halves of CreateQuantileMap: the rank of every row's value in
  // row order (kNoRank for the rows without a score), read only from the
  // table and the count; then the column laid in with the score of each
  // rank. kNone: no column; kNoMemory: code 2 before the column;
  // kSortFailed: code 2 after it is added.
  enum class QuantileScores { kNone, kNoMemory, kSortFailed, kMade };
  static constexpr uint32_t kNoRank = 0xFFFFFFFFu;
  QuantileScores PrepareQuantileMap(eFieldID from, eFieldID to, std::vector<uint32_t>& ranks) const;
  // The steps of PrepareQuantileMap around the reading and ranking of the
  // values: whether the column can have scores (kMade: read its values),
  // then, for the number of finite values read, the room for the ranks
  // (kMade: rank them).
  QuantileScores CheckQuantileMap(eFieldID from, eFieldID to) const;
  QuantileScores StartQuantileRanks(int64_t values, std::vector<uint32_t>& ranks) const;
  int WriteQuantileMap(QuantileScores made, eFieldID to, const std::vector<uint32_t>& ranks);

  // One row's prediction on a worker.
  struct ThreadData {
    CrossValidation* model = nullptr;
    bool createStatus = false;
    int64_t row = -1;
    sb_ns::BaseClassStatus* status = nullptr;
  };
  int32_t _Task(ThreadData& data, const volatile int32_t* volatile& cancel);

 private:
  struct SortKey {
    eFieldID id;
    int32_t index;
    int32_t direction;
  };
  struct CustomName {
    std::optional<std::wstring> shortName;
    std::optional<std::wstring> caption;
  };

  bool ValidColumn(eFieldID id, unsigned index) const;
  // The table row shown at a display position; false when out of range.
  bool TableRow(unsigned position, int64_t& row) const;
  // Status 0, or every row when the table has no Included column.
  bool Included(int64_t row, qe_ns::CellReader& reader) const;
  void ResetResults();

  // The reset of own rows by chunks, done by the workers that predict them.
  struct RowResetChunks;
  // The ranges of rows whose predictions are written, handed on to the
  // passes that follow the predictions.
  struct PredictedRanges;
  // Predicts every row; with resets given, the workers reset each chunk of
  // rows ahead of predicting it (chunks no worker reached are left for the
  // caller); with ranges given, the workers hand each range on once its
  // rows are predicted (ranges no worker handed on are left for the caller).
  int PredictRows(CrossValidation* model, const volatile int32_t& cancel, share_ns::ProgressBar* progress,
                  RowResetChunks* resets, PredictedRanges* ranges = nullptr);
  // The derived columns BuildIndicator and BuildAdd will add, in the order
  // they add them, given the layout and numbers at the start of a build.
  std::vector<eFieldID> DerivedColumns() const;
  // Column id absent, or laid out by this build and not yet written.
  bool Absent(int32_t id) const;
  // Adds column id with n values unless this build laid it out already.
  bool AddDerivedColumn(int32_t id, unsigned n);
  // Takes the normal-score column out again when this build laid it out and
  // did not write it; false when the records cannot be moved.
  bool DropUnwrittenNormalScores();
  // Whether BuildIndicator has a column to write.
  bool IndicatorToBuild() const;
  int BuildIndicator(const volatile int32_t& cancel);
  // With `after` given, its error pass calls it for each range of rows once
  // the range's errors are written, and sets *followed, unless the pass
  // writes columns that a later pass still fills. With `deferred` given
  // too, a pass that follows and is the only one is not run but handed back
  // there, the columns taken as written, for the caller to run on every
  // range (left empty, nothing done, when the errors take another way).
  int BuildAdd(const volatile int32_t& cancel, const std::function<int(int64_t, int64_t, bool)>* after = nullptr,
               bool* followed = nullptr, std::function<int(int64_t, int64_t, bool)>* deferred = nullptr);
  int BuildAdd2(const volatile int32_t& cancel);
  int BuildNumberCount(const volatile int32_t& cancel);
  // The line of a column; from the records given when they were gathered
  // already (fitted with the helpers of the share when given), else read
  // here.
  int BuildLineID(eFieldID id, const volatile int32_t& cancel,
                  qe_ns::CrossValidationLineRecords* gathered = nullptr, qe_ns::FitPassShare* share = nullptr);
  // The robust fit of a line's records and, when it fits, the line.
  template <class Fit>
  int FitLine(Fit& line, eFieldID id, const volatile int32_t& cancel);
  // The regression lines of the given columns with their codes, fitted side
  // by side on the pool for up to `wanted` tasks; lines after the first
  // failing one are left as if they had not been fitted.
  int BuildLines(const eFieldID (&ids)[3], uint32_t wanted, const volatile int32_t& cancel, int (&codes)[3]);
  // What the lines and the normal scores read from one range of rows.
  struct GatheredRange;
  // Reads the records of the three lines (as BuildLineID reads them) and the
  // finite values of the score column (as PrepareQuantileMap does) by ranges
  // of rows on the pool, each range's in row order (the lines' records in
  // place in records, from the range's first row on); on a failure its
  // code, with no ranges. With `deferred` given, only the room is made and
  // the reading of one range is handed back there, for the caller to run
  // on every range of a pass of its own.
  int GatherRanges(const eFieldID (&line_ids)[3], eFieldID score_from, const volatile int32_t& cancel,
                   std::vector<GatheredRange>& ranges, qe_ns::CrossValidationLineRecords (&records)[3],
                   std::function<int(int64_t, int64_t, bool)>* deferred = nullptr);
  // Runs n tasks side by side on the pool for up to `wanted` workers, the
  // code of task k into codes[k] (2 when it throws), every task to its end,
  // and the helper, when given, on each worker left over; false, with
  // nothing run, when the build is serial. stop is called when not every
  // task could be started (the helpers must then leave).
  bool RunSideBySide(const std::function<int()>* tasks, int n, uint32_t wanted, const volatile int32_t& cancel,
                     int* codes, const std::function<int()>* helper = nullptr,
                     const std::function<void()>* stop = nullptr);
  // The summary numbers as they stand, to undo numbers made side by side
  // with a line that then fails.
  struct NumberState {
    int32_t count;
    int32_t position[kNumberSlots];
    int32_t id[kNumberSlots];
    double value[kNumberSlots];
  };
  void SaveNumbers(NumberState& state) const;
  void RestoreNumbers(const NumberState& state);
  // What the deviation numbers read of every row, read ahead.
  struct DeviationCells;
  // The summary numbers after the lines, in their order, up to the first
  // failure; its code, and in steps the builders that ran. The deviation
  // numbers come from the cells when given.
  int BuildNumbersAfterLines(int64_t count, const volatile int32_t& cancel, int64_t& steps,
                             const DeviationCells* cells = nullptr);
  // The numbers of BuildNumbersForDeviation (errors, then standardized
  // errors) and BuildNumbersForAverageEstimatedVariance, from one pass over
  // the rows (or the cells read ahead of them), as a build makes them.
  int BuildDeviationNumbers(const volatile int32_t& cancel, const DeviationCells* cells = nullptr);
  // A pass that writes rows first .. end - 1 of the table and nothing else;
  // `here` is true when it runs on the calling thread.
  using RowRangePass = std::function<int(int64_t first, int64_t end, bool here)>;
  // The rows of one range of a pass on the pool (small enough that the
  // ranges spread evenly over the workers); a serial pass is one range.
  static constexpr int64_t kPassRangeRows = int64_t{1} << 12;
  // The fewest rows a pass runs on the pool for.
  static constexpr int64_t kPoolPassRows = int64_t{1} << 16;
  // Runs the pass over all rows: in ranges on the pool while a build allows
  // several workers (the progress, when given, stepped per range handed
  // out), else in one range here. The first failure code is returned.
  int ForRowRanges(int64_t rows, const RowRangePass& pass, share_ns::ProgressBar* progress);
  int BuildNumberForDensityLeastSquare(const volatile int32_t& cancel);
  int BuildNumberForLikelihood(const volatile int32_t& cancel);
  int BuildNumbersForDeviation(bool standardized, const volatile int32_t& cancel);
  int BuildNumbersForAverageEstimatedVariance(const volatile int32_t& cancel);

  CrossValidation::ValidationType type_;
  std::unique_ptr<ResultTable> table_;
  int32_t number_count_ = 0;
  int32_t number_position_[kNumberSlots];
  int32_t number_id_[kNumberSlots];
  double number_value_[kNumberSlots];
  mutable double column_min_[kColumnCount];
  mutable double column_max_[kColumnCount];
  uint8_t line_flag_[kColumnCount];
  double line_[kColumnCount][2];
  std::map<int32_t, CustomName> names_;
  std::unique_ptr<qe_ns::CrossValidationRowOrder> order_;
  std::vector<SortKey> sort_keys_;
  // Set by Build2, cleared by Init: a build appends numbers and columns, so
  // it needs a fresh table.
  bool built_ = false;
  // Derived columns a build laid out before its rows were predicted (so that
  // the records are widened once) and has not written yet.
  uint8_t laid_out_[kColumnCount] = {};
  // The workers a build's derived passes may use (0 outside a build).
  uint32_t derive_threads_ = 0;
};
