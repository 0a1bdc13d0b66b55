/*
 * Holds the results of a cross-validation run: a table of rows and columns, a set of summary
 * numbers, custom names, and a row order that sorting lays over the table without moving its
 * records. Init creates the table and clears earlier results, and later calls fill, query, sort
 * and name them. Cell reads take a display position, which TableRow maps through the current order
 * to a table row, while range scans and normal scores walk the table rows directly. Normal scores
 * are made in two steps, ranks first and table writes second, so that nothing in the table changes
 * until the ranks are known.
 */
#include "qeengine/cross_validation_class.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "framework/cross_validation_cells.h"
#include "framework/cross_validation_ranked_cells.h"
#include "framework/cross_validation_result_table.h"
#include "framework/cross_validation_row_order.h"
#include "framework/cross_validation_vocabulary.h"
#include "framework/shortest_double_text.h"
#include "qeengine/error_messages.h"
#include "qeengine/normal_distribution.h"
#include "platform/user_services.h"
#include "runtime/resource_instance.h"
#include "runtime/result_codes.h"

namespace {

using qe_ns::CellValue;
using qe_ns::RankedCell;
using qe_ns::SortRankedCells;
namespace cv_column = qe_ns::cv_column;
namespace cv_number = qe_ns::cv_number;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The key of a custom name: value index in the high half, id in the low.
int32_t NameKey(int32_t id, unsigned index) {
  // Value 2 of column 5 gives 0x00020005. The shift is done unsigned, and ReNameID accepts no
  // index above 0x7FFF, so the keys it stores are not negative.
  return static_cast<int32_t>((static_cast<uint32_t>(index) << 16) | (static_cast<uint32_t>(id) & 0xFFFFu));
}

// Copies at most length - 1 characters of text and terminates.
void CopyText(const wchar_t* text, wchar_t* buffer, int length) {
  if (length <= 0) return;
  // One place is kept for the terminator: with length 4, "Depth" becomes "Dep".
  const size_t limit = static_cast<size_t>(length) - 1;
  size_t n = 0;
  while (n < limit && text[n] != L'\0') {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = L'\0';
}

// The caption with the identifier (empty for 0) into the buffer.
void LoadCaption(uint32_t id, wchar_t* buffer, int length) {
  if (length <= 0) return;
  // Terminated before the load, so that a zero id or a failed load leaves an empty text, and again
  // at the last place afterwards in case the caption filled the buffer.
  buffer[0] = L'\0';
  if (id != 0) qe_platform::LoadStringW(qe_ns::ResourceInstance(), id, buffer, length);
  buffer[length - 1] = L'\0';
}

// -1, 0 or +1 for two values of one key (ascending sense): integers by
// value, doubles with the non-finite ones after every finite one and equal
// among themselves.
int CompareKeyValues(const CellValue& a, const CellValue& b) {
  if (a.integer || b.integer) {
    const int64_t x = a.integer ? a.i : static_cast<int64_t>(a.d);
    const int64_t y = b.integer ? b.i : static_cast<int64_t>(b.d);
    return x > y ? 1 : (x < y ? -1 : 0);
  }
  const bool fa = std::isfinite(a.d);
  const bool fb = std::isfinite(b.d);
  // NaN and both infinities form one class: two of them tie, and a finite value goes before
  // either. This keeps the order consistent, which plain comparisons with NaN would not.
  if (!fa || !fb) return fa == fb ? 0 : (fa ? -1 : 1);
  return a.d > b.d ? 1 : (a.d < b.d ? -1 : 0);
}

}  // namespace

namespace qe_ns {

// A stable radix sort on 11-bit digits of the key from the lowest (the
// counts of every digit taken in one pass), skipping digits every key
// shares.
void SortRankedCells(std::vector<RankedCell>& cells) {
  constexpr unsigned kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  // Rounds up to 6 digits: (64 + 10) / 11 = 6. The last one starts at bit 55 and holds only the 9
  // remaining bits.
  constexpr unsigned kDigits = (64 + kDigitBits - 1) / kDigitBits;
  const size_t n = cells.size();
  if (n < 2) return;
  // Both allocations come before any cell is moved, so a throw leaves the caller's cells as they
  // were.
  std::vector<RankedCell> spare(n);                // may throw std::bad_alloc
  std::vector<size_t> counts(kDigits * kBuckets);  // may throw std::bad_alloc
  const auto digit = [](uint64_t key, unsigned d) {
    return static_cast<size_t>((key >> (d * kDigitBits)) & (kBuckets - 1));
  };
  // The counts do not depend on the order of the cells, so one pass serves all digits even though
  // later passes see the cells rearranged.
  for (const RankedCell& c : cells) {
    for (unsigned d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(c.key, d)];
  }
  RankedCell* from = cells.data();
  RankedCell* to = spare.data();
  for (unsigned d = 0; d < kDigits; ++d) {
    size_t* count = counts.data() + d * kBuckets;
    // If the bucket of the first key holds all n cells, this digit cannot change the order and the
    // copy is saved.
    if (count[digit(from[0].key, d)] == n) continue;
    size_t start = 0;
    // Turns counts into start positions: counts 3, 0, 2 become 0, 3, 3.
    for (size_t b = 0; b < kBuckets; ++b) {
      const size_t here = count[b];
      count[b] = start;
      start += here;
    }
    // Going forward keeps cells with equal digits in their earlier order. Each pass relies on this
    // to preserve the work of the lower digits, and it also leaves equal keys in their input
    // order.
    for (size_t i = 0; i < n; ++i) to[count[digit(from[i].key, d)]++] = from[i];
    std::swap(from, to);
  }
  // Each pass that is not skipped swaps the two buffers, so after an odd number of them the result
  // sits in the spare one and has to be copied back.
  if (from != cells.data()) std::copy(from, from + n, cells.data());
}

// Gives each cell's row its place in the sorted order, counted from `first`. `ranks` must already
// be large enough for every row number in the cells, and rows without a cell keep the value they
// had. With `first` 0 and sorted cells of rows 4 and 1, ranks[4] becomes 0 and ranks[1] becomes 1.
// False means that memory ran out, with `ranks` unchanged.
bool RankSortedCells(std::vector<RankedCell>& cells, uint32_t first, std::vector<uint32_t>& ranks) {
  try {
    SortRankedCells(cells);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Ranks are laid out in row order in memory and the scores written in row
  // order: visiting a file-backed table larger than the frame budget in
  // sorted order would map a frame for almost every cell.
  for (size_t k = 0; k < cells.size(); ++k) ranks[cells[k].row] = first + static_cast<uint32_t>(k);
  return true;
}

}  // namespace qe_ns

// ---- construction ------------------------------------------------------------

CrossValidationClass::~CrossValidationClass() = default;

CrossValidationClass* CrossValidationClass::CreateInstance() {
  return new (std::nothrow) CrossValidationClassImpl();
}

CrossValidationClassImpl::CrossValidationClassImpl()
    : type_(CrossValidation::eHostPointRows), order_(std::make_unique<qe_ns::CrossValidationRowOrder>()) {
  ResetResults();
}

// The table and the row order are duplicated rather than shared, so sorting or refilling one
// object does not disturb the other. An object without a table copies as one without a table.
CrossValidationClassImpl::CrossValidationClassImpl(const CrossValidationClassImpl& other)
    : CrossValidationClass(other),
      type_(other.type_),
      table_(other.table_ ? qe_ns::CloneResultTable(*other.table_) : nullptr),
      number_count_(other.number_count_),
      names_(other.names_),
      order_(std::make_unique<qe_ns::CrossValidationRowOrder>(*other.order_)),
      sort_keys_(other.sort_keys_),
      built_(other.built_),
      derive_threads_(other.derive_threads_) {
  std::memcpy(number_position_, other.number_position_, sizeof(number_position_));
  std::memcpy(number_id_, other.number_id_, sizeof(number_id_));
  std::memcpy(number_value_, other.number_value_, sizeof(number_value_));
  std::memcpy(column_min_, other.column_min_, sizeof(column_min_));
  std::memcpy(column_max_, other.column_max_, sizeof(column_max_));
  std::memcpy(line_flag_, other.line_flag_, sizeof(line_flag_));
  std::memcpy(line_, other.line_, sizeof(line_));
  std::memcpy(laid_out_, other.laid_out_, sizeof(laid_out_));
}

CrossValidationClassImpl& CrossValidationClassImpl::operator=(const CrossValidationClassImpl& other) {
  if (this != &other) {
    // The full copy is built first, since that is the part that can run out of memory. If it
    // throws, this object still has its old contents; afterwards the parts are only moved or
    // copied bytewise.
    CrossValidationClassImpl copy(other);
    type_ = copy.type_;
    table_ = std::move(copy.table_);
    number_count_ = copy.number_count_;
    names_ = std::move(copy.names_);
    order_ = std::move(copy.order_);
    sort_keys_ = std::move(copy.sort_keys_);
    built_ = copy.built_;
    std::memcpy(number_position_, copy.number_position_, sizeof(number_position_));
    std::memcpy(number_id_, copy.number_id_, sizeof(number_id_));
    std::memcpy(number_value_, copy.number_value_, sizeof(number_value_));
    std::memcpy(column_min_, copy.column_min_, sizeof(column_min_));
    std::memcpy(column_max_, copy.column_max_, sizeof(column_max_));
    std::memcpy(line_flag_, copy.line_flag_, sizeof(line_flag_));
    std::memcpy(line_, copy.line_, sizeof(line_));
    std::memcpy(laid_out_, copy.laid_out_, sizeof(laid_out_));
  }
  return *this;
}

CrossValidationClassImpl::~CrossValidationClassImpl() { qe_ns::DisposeResultTable(std::move(table_)); }

// Puts numbers, ranges, lines and sorting back to their empty state: -1 marks a free position or
// an id without one, and NaN marks a value not yet known. Custom names are not touched, so they
// carry over to the next run.
void CrossValidationClassImpl::ResetResults() {
  number_count_ = 0;
  for (int i = 0; i < kNumberSlots; ++i) {
    number_position_[i] = -1;
    number_id_[i] = -1;
    number_value_[i] = kNaN;
  }
  for (int i = 0; i < kColumnCount; ++i) {
    column_min_[i] = kNaN;
    column_max_[i] = kNaN;
    line_flag_[i] = 0;
    line_[i][0] = 0.0;
    line_[i][1] = 0.0;
  }
  order_->Clear();
  sort_keys_.clear();
  std::memset(laid_out_, 0, sizeof(laid_out_));
}

// Gives up only the table. Numbers, names and the row order stay as they are, and methods that
// need the table test for its absence.
void CrossValidationClassImpl::Clean() { qe_ns::DisposeResultTable(std::move(table_)); }

bool CrossValidationClassImpl::Init(CrossValidation::ValidationType type) {
  type_ = type;
  // The old table goes before the new one is made, so the two never take up storage together. If
  // creation fails, the object is left without a table but with its earlier numbers, since the
  // reset comes after the check.
  qe_ns::DisposeResultTable(std::move(table_));
  table_ = qe_ns::CreateResultTable(type);
  if (!table_) return false;
  ResetResults();
  built_ = false;
  return true;
}

unsigned CrossValidationClassImpl::GetRowCount() const {
  if (!table_) return 0;
  return static_cast<unsigned>(static_cast<uint64_t>(table_->GetnRecords()) & 0xFFFFFFFFu);
}

bool CrossValidationClassImpl::IsLineID(eFieldID id) const {
  return id >= 0 && id < kColumnCount && line_flag_[id] != 0;
}

// The tests run from cheap to specific, and each relies on the one before: the table must exist,
// then the id must be in range before the table is asked about the field and its number of values.
bool CrossValidationClassImpl::ValidColumn(eFieldID id, unsigned index) const {
  return table_ && share_ns::FieldStorageBase::IsFieldId(id) && table_->IsField(id) &&
         index < table_->GetFieldnValues(id);
}

bool CrossValidationClassImpl::TableRow(unsigned position, int64_t& row) const {
  if (!table_) return false;
  // An empty order stands for the natural one, where position and table row are the same. After a
  // sort, position 0 is the row that sorted first.
  if (!order_->Empty()) {
    if (position >= order_->Length()) return false;
    row = (*order_)[position];
  } else {
    row = position;
  }
  // Applies to both cases, so a row number taken from the order is also checked against the
  // present number of records.
  return row < table_->GetnRecords();
}

bool CrossValidationClassImpl::Included(int64_t row, qe_ns::CellReader& reader) const {
  // A table without the status column has nothing to exclude, so each row counts as included.
  // Where the column exists, only status 0 counts, and a status that cannot be read excludes the
  // row.
  if (!table_->IsField(static_cast<eFieldID>(cv_column::kIncluded))) return true;
  CellValue status;
  return reader.Read(row, cv_column::kIncluded, 0, status) && status.i == 0;
}

// ---- ranges and lines ----------------------------------------------------------

void CrossValidationClassImpl::GetMinMaxID(double* min, double* max, eFieldID id, int index, eFieldID id2,
                                           int index2) const {
  double lo = kNaN;
  double hi = kNaN;
  if (id == cv_column::kIncluded) {
    // Both NaN.
  } else if (id == cv_column::kIndicator || id == cv_column::kIndicatorPrediction) {
    // These two columns get the fixed range 0 to 1 whatever the table holds, and even when there
    // is no table.
    lo = 0.0;
    hi = 1.0;
  } else if (table_ && index >= 0 && ValidColumn(id, static_cast<unsigned>(index))) {
    const bool second = id2 != share_ns::FieldStorageBase::kNoField;
    // An invalid second column stops the scan from running at all, so the range comes out as NaN
    // rather than as that of the first column alone.
    const bool second_ok = !second || (index2 >= 0 && ValidColumn(id2, static_cast<unsigned>(index2)));
    const int64_t rows = table_->GetnRecords();
    qe_ns::CellReader reader(*table_);
    for (int64_t r = 0; second_ok && r < rows; ++r) {
      const double v = reader.ReadDouble(r, id, static_cast<unsigned>(index));
      if (!std::isfinite(v)) continue;
      // With a second column, only rows where both values are finite count: values 3, 5, 7 paired
      // with 1, NaN, 2 give 3 to 7, and 9 paired with NaN would not widen it. Inclusion status is
      // not consulted here.
      if (second && !std::isfinite(reader.ReadDouble(r, id2, static_cast<unsigned>(index2)))) continue;
      if (std::isnan(lo) || v < lo) lo = v;
      if (std::isnan(hi) || v > hi) hi = v;
    }
  }
  // The range is remembered by column id alone, so a later call with another value index or second
  // column replaces it. A failed lookup stores NaN as well.
  if (id >= 0 && id < kColumnCount) {
    column_min_[id] = lo;
    column_max_[id] = hi;
  }
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
}

// `out` must have room for two doubles. A column without a line gives NaN for both, which tells it
// apart from a line whose coefficients are 0.
void CrossValidationClassImpl::GetRegressionCoefficients(eFieldID id, double* const out) const {
  if (out == nullptr) return;
  if (IsLineID(id)) {
    out[0] = line_[id][0];
    out[1] = line_[id][1];
  } else {
    out[0] = kNaN;
    out[1] = kNaN;
  }
}

// ---- numbers ---------------------------------------------------------------------

bool CrossValidationClassImpl::SetNumber(int id) {
  if (id < 0 || id >= kNumberSlots || number_count_ >= kNumberSlots) return false;
  // The two arrays are inverse maps. Registering ids 7 and then 3 on an empty set gives them
  // positions 0 and 1, so number_position_[3] is 1 and number_id_[1] is 3.
  number_position_[id] = number_count_;
  number_id_[number_count_] = id;
  ++number_count_;
  return true;
}

// Values are stored by id, so the position is translated first. SetValueID reaches the same slot
// directly and also works for an id that has no position yet.
void CrossValidationClassImpl::SetValue(int position, double value) {
  if (position < 0 || position >= number_count_) return;
  const int id = number_id_[position];
  if (id >= 0 && id < kNumberSlots) number_value_[id] = value;
}

void CrossValidationClassImpl::SetValueID(int id, double value) {
  if (id >= 0 && id < kNumberSlots) number_value_[id] = value;
}

int CrossValidationClassImpl::GetNumber(int id) const {
  return id >= 0 && id < kNumberSlots ? number_position_[id] : -1;
}

int CrossValidationClassImpl::GetNumberID(int position) const {
  // Positions beyond those in use still hold -1 from the reset, so the bound can be the array
  // size. GetValue turns that -1 into NaN.
  return position >= 0 && position < kNumberSlots ? number_id_[position] : -1;
}

double CrossValidationClassImpl::GetValue(int position) const {
  const int id = GetNumberID(position);
  return id >= 0 ? number_value_[id] : kNaN;
}

double CrossValidationClassImpl::GetValueID(int id) const {
  return id >= 0 && id < kNumberSlots ? number_value_[id] : kNaN;
}

void CrossValidationClassImpl::GetValueIDString(int id, wchar_t* buffer, int length, int digits) const {
  if (buffer == nullptr || length < 1) return;
  const double value = GetValueID(id);
  if (!std::isfinite(value)) {
    buffer[0] = L'\0';
    return;
  }
  const unsigned capacity = static_cast<unsigned>(length < 32 ? length : 32);
  // Written only when it fits, as the text is never shown cut.
  if (_dtoa_s(nullptr, 0, value, digits, 7) + 1 > capacity) return;
  _dtoa_s(buffer, capacity, value, digits, 7);
}

void CrossValidationClassImpl::FillMetadata(std::vector<meta_item>& items) const {
  wchar_t caption[256];
  // Goes by position, so the items come in the order of registration. A value set by id alone,
  // without SetNumber, is not listed.
  for (int p = 0; p < number_count_; ++p) {
    const int id = number_id_[p];
    if (id == cv_number::kIntegralSquareEstimatedDensity) continue;
    LoadCaption(qe_ns::NumberCaptionId(id), caption, 256);
    items.push_back({qe_ns::NumberShortName(id), caption, id, GetValueID(id)});
  }
}

// ---- names -----------------------------------------------------------------------

void CrossValidationClassImpl::GetNameID(eFieldID id, unsigned index, wchar_t* buffer, int length,
                                         bool shortName) const {
  if (buffer == nullptr || length <= 0) return;
  // Short name and caption are customised separately, so an entry may hold just one of them and
  // the other falls through to the default. A custom name is used as given, without the value
  // index added below.
  if (auto it = names_.find(NameKey(id, index)); it != names_.end()) {
    const auto& chosen = shortName ? it->second.shortName : it->second.caption;
    if (chosen) {
      CopyText(chosen->c_str(), buffer, length);
      return;
    }
  }
  if (shortName) {
    CopyText(qe_ns::ColumnShortName(id), buffer, length);
  } else {
    LoadCaption(qe_ns::ColumnCaptionId(id), buffer, length);
  }
  // Columns with several values get the index appended, as their values would otherwise share one
  // default name.
  if (id != share_ns::FieldStorageBase::kNoField && table_ && share_ns::FieldStorageBase::IsFieldId(id) &&
      table_->IsField(id) && table_->GetFieldnValues(id) >= 2) {
    const size_t used = std::wcslen(buffer);
    const size_t room = static_cast<size_t>(length) - used;  // includes the terminator
    if (room > 1) {
      const std::wstring suffix = std::to_wstring(index);
      // The suffix is cut to what fits: for length 8 and a 6-character name, room is 2, so index
      // 12 adds only "1" before the terminator.
      const size_t n = suffix.size() < room - 1 ? suffix.size() : room - 1;
      std::wmemcpy(buffer + used, suffix.c_str(), n);
      buffer[used + n] = L'\0';
    }
  }
}

void CrossValidationClassImpl::GetName(int column, wchar_t* buffer, int length, bool shortName) const {
  if (buffer == nullptr || length <= 0) return;
  if (!table_ || column < 0 || column >= table_->GetnSequentialFields()) {
    buffer[0] = L'\0';
    return;
  }
  const auto s = static_cast<unsigned>(column);
  GetNameID(table_->GetSequentialFieldID(s), table_->GetSequentialFieldValue(s), buffer, length, shortName);
}

bool CrossValidationClassImpl::ReNameID(eFieldID id, unsigned index, const wchar_t* text, bool shortName) {
  if (!share_ns::FieldStorageBase::IsFieldId(id) || index > 0x7FFFu) return false;
  CustomName& entry = names_[NameKey(id, index)];
  auto& chosen = shortName ? entry.shortName : entry.caption;
  // A null text removes the custom name, so GetNameID goes back to the default one.
  if (text == nullptr) {
    chosen.reset();
  } else {
    chosen = std::wstring(text);
  }
  return true;
}

bool CrossValidationClassImpl::ReName(int column, const wchar_t* text, bool shortName) {
  if (!table_ || column < 0 || column >= table_->GetnSequentialFields()) return false;
  const auto s = static_cast<unsigned>(column);
  return ReNameID(table_->GetSequentialFieldID(s), table_->GetSequentialFieldValue(s), text, shortName);
}

void CrossValidationClassImpl::GetNumberNameID(int id, wchar_t* buffer, int length, bool shortName) const {
  if (buffer == nullptr || length <= 0) return;
  if (shortName) {
    CopyText(qe_ns::NumberShortName(id), buffer, length);
  } else {
    LoadCaption(qe_ns::NumberCaptionId(id), buffer, length);
  }
}

void CrossValidationClassImpl::GetNumberName(int position, wchar_t* buffer, int length, bool shortName) const {
  GetNumberNameID(GetNumberID(position), buffer, length, shortName);
}

void CrossValidationClassImpl::GetColumns(std::vector<column_item>& items) const {
  if (!table_) return;
  wchar_t short_name[256];
  wchar_t caption[256];
  const int count = table_->GetnSequentialFields();
  for (int s = 0; s < count; ++s) {
    const eFieldID id = table_->GetSequentialFieldID(static_cast<unsigned>(s));
    const unsigned index = table_->GetSequentialFieldValue(static_cast<unsigned>(s));
    GetNameID(id, index, short_name, 256, true);
    GetNameID(id, index, caption, 256, false);
    items.push_back({short_name, caption, id, index});
  }
}

// ---- cells -----------------------------------------------------------------------

bool CrossValidationClassImpl::GetCell(unsigned row, const field& column, std::wstring& text) const {
  // The dash stands for a value that cannot be shown. It stays, with a true result, when the cell
  // exists but its read fails or its status has no caption; false is kept for a row or column that
  // does not exist.
  text = L"-";
  int64_t r = 0;
  if (!TableRow(row, r) || !ValidColumn(column.id, column.index)) return false;
  CellValue value;
  if (!qe_ns::ReadCell(*table_, r, column.id, column.index, value)) return true;
  if (column.id == cv_column::kIncluded) {
    const uint32_t caption = qe_ns::StatusCaptionId(static_cast<uint32_t>(value.i));
    if (caption != 0) {
      wchar_t buffer[512];
      if (qe_platform::LoadStringW(qe_ns::ResourceInstance(), caption, buffer, 512) > 0) text = buffer;
    }
  } else if (value.integer) {
    text = std::to_wstring(value.i);
  } else {
    text = qe_ns::ShortestRoundTripText(value.d);
  }
  return true;
}

bool CrossValidationClassImpl::GetCell(unsigned row, const field& column, int32_t& out) const {
  int64_t r = 0;
  if (!TableRow(row, r) || !ValidColumn(column.id, column.index)) return false;
  CellValue value;
  if (!qe_ns::ReadCell(*table_, r, column.id, column.index, value)) return false;
  if (value.integer) {
    if (value.i < INT32_MIN || value.i > INT32_MAX) return false;
    out = static_cast<int32_t>(value.i);
    return true;
  }
  const double t = std::trunc(value.d);
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  // Truncating first lets 2147483647.9 through as 2147483647, while the conversion below never
  // sees a value outside the 32-bit range.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;
  out = static_cast<int32_t>(t);
  return true;
}

bool CrossValidationClassImpl::GetCell(unsigned row, const field& column, double& out) const {
  int64_t r = 0;
  if (!TableRow(row, r) || !ValidColumn(column.id, column.index)) return false;
  CellValue value;
  if (!qe_ns::ReadCell(*table_, r, column.id, column.index, value)) return false;
  out = value.AsDouble();
  return true;
}

// ---- sorting ---------------------------------------------------------------------

int CrossValidationClassImpl::Sort(eFieldID id, bool ascending, const volatile int32_t& /*cancel*/) {
  return Sort(1, &id, nullptr, &ascending);
}

// Takes table rows, not display positions. The first key that differs decides.
int CrossValidationClassImpl::Compare(unsigned rowA, unsigned rowB) const {
  // Irreflexive: a row never goes before itself.
  if (rowA == rowB) return 0;
  for (const SortKey& key : sort_keys_) {
    CellValue a;
    CellValue b;
    const bool ra = table_ && key.index >= 0 && qe_ns::ReadCell(*table_, rowA, key.id, static_cast<unsigned>(key.index), a);
    const bool rb = table_ && key.index >= 0 && qe_ns::ReadCell(*table_, rowB, key.id, static_cast<unsigned>(key.index), b);
    // A value that cannot be read sorts as a non-finite double.
    if (!ra) a = CellValue{false, 0, kNaN};
    if (!rb) b = CellValue{false, 0, kNaN};
    const int c = CompareKeyValues(a, b);
    // The direction also flips the place of non-finite values: last in an ascending key, first in
    // a descending one.
    if (c != 0) return c * key.direction;
  }
  // Full ties go by row number, ascending whatever the key directions, so two different rows never
  // compare as equal.
  return rowA > rowB ? 1 : -1;
}

int CrossValidationClassImpl::Sort(unsigned keyCount, const eFieldID* ids, const int* indexes, const bool* ascending) {
  sort_keys_.clear();
  const int64_t rows = table_ ? table_->GetnRecords() : 0;
  // With fewer than two rows or no keys there is nothing to order, and clearing the order brings
  // back the natural one. This is also how a caller undoes a sort.
  if (rows < 2 || keyCount == 0 || ids == nullptr) {
    order_->Clear();
    return qe_ns::kSuccess;
  }
  // Row numbers are held in 32 bits from here on, so a larger table is refused before its count is
  // narrowed.
  if (rows > static_cast<int64_t>(UINT32_MAX)) return qe_ns::kNotEnoughMemory;
  const auto count = static_cast<uint32_t>(rows);
  try {
    for (unsigned k = 0; k < keyCount; ++k) {
      // Without `indexes` each key uses value 0 of its column, and without `ascending` each key
      // sorts upwards.
      sort_keys_.push_back(
          {ids[k], indexes != nullptr ? indexes[k] : 0, ascending == nullptr || ascending[k] ? 1 : -1});
    }
    // Every key read once per row into memory, so that the comparisons do
    // not go through the table; the same order as Compare gives.
    std::vector<std::vector<CellValue>> keys(sort_keys_.size(), std::vector<CellValue>(count));
    qe_ns::CellReader reader(*table_);
    for (size_t k = 0; k < sort_keys_.size(); ++k) {
      const SortKey& key = sort_keys_[k];
      for (uint32_t r = 0; r < count; ++r) {
        CellValue& v = keys[k][r];
        if (key.index < 0 || !reader.Read(r, key.id, static_cast<unsigned>(key.index), v)) {
          v = CellValue{false, 0, kNaN};
        }
      }
    }
    const auto before = [&](uint32_t a, uint32_t b) {
      if (a == b) return false;
      for (size_t k = 0; k < keys.size(); ++k) {
        const int c = CompareKeyValues(keys[k][a], keys[k][b]);
        // For a descending key with values 5 in row a and 3 in row b, the comparison gives 1, the
        // direction makes it -1, and row a goes first.
        if (c != 0) return c * sort_keys_[k].direction < 0;
      }
      return a < b;
    };
    if (!order_->BuildSorted(count, before)) return qe_ns::kNotEnoughMemory;
  } catch (const std::bad_alloc&) {
    return qe_ns::kNotEnoughMemory;
  }
  return qe_ns::kSuccess;
}

// ---- normal scores ---------------------------------------------------------------

int CrossValidationClassImpl::CreateQuantileMap(eFieldID from, eFieldID to) {
  std::vector<uint32_t> ranks;
  const QuantileScores made = PrepareQuantileMap(from, to, ranks);
  return WriteQuantileMap(made, to, ranks);
}

// Here kMade means only that the work may go on. Column `to` needs just a valid id, since it may
// not be in the table yet and is then added before writing.
CrossValidationClassImpl::QuantileScores CrossValidationClassImpl::CheckQuantileMap(eFieldID from, eFieldID to) const {
  if (!table_ || !ValidColumn(from, 0) || !share_ns::FieldStorageBase::IsFieldId(to)) return QuantileScores::kNone;
  // The negated test also catches a count that is still NaN because it was never set.
  if (!(GetValueID(cv_number::kCount) > 0.0)) return QuantileScores::kNone;
  if (table_->GetnRecords() > static_cast<int64_t>(UINT32_MAX)) return QuantileScores::kNoMemory;
  return QuantileScores::kMade;
}

CrossValidationClassImpl::QuantileScores CrossValidationClassImpl::StartQuantileRanks(int64_t values,
                                                                                   std::vector<uint32_t>& ranks) const {
  // Scores only when every included row has a finite value.
  if (values != static_cast<int64_t>(GetValueID(cv_number::kCount))) return QuantileScores::kNone;
  try {
    // Rows that get no rank later keep kNoRank, which the write step turns into NaN.
    ranks.assign(static_cast<size_t>(table_->GetnRecords()), kNoRank);
  } catch (const std::bad_alloc&) {
    return QuantileScores::kNoMemory;
  }
  return QuantileScores::kMade;
}

CrossValidationClassImpl::QuantileScores CrossValidationClassImpl::PrepareQuantileMap(
    eFieldID from, eFieldID to, std::vector<uint32_t>& ranks) const {
  const QuantileScores checked = CheckQuantileMap(from, to);
  if (checked != QuantileScores::kMade) return checked;
  // The finite values with their rows, read in one sequential pass; sorted
  // by value with ties by row, which is the order the table's sort gives
  // them (non-finite values come after all of them and get no score).
  const int64_t rows = table_->GetnRecords();
  const auto count = static_cast<int64_t>(GetValueID(cv_number::kCount));
  std::vector<RankedCell> ranked;
  try {
    // Reserving the smaller of the two numbers avoids regrowth in the usual case without trusting
    // the count beyond the number of rows.
    ranked.reserve(static_cast<size_t>(std::min(rows, count)));
    qe_ns::CellReader reader(*table_);
    RankedCell cell;
    for (int64_t r = 0; r < rows; ++r) {
      if (qe_ns::ReadRankedCell(reader, r, from, cell)) ranked.push_back(cell);
    }
  } catch (const std::bad_alloc&) {
    return QuantileScores::kNoMemory;
  }
  const QuantileScores started = StartQuantileRanks(static_cast<int64_t>(ranked.size()), ranks);
  if (started != QuantileScores::kMade) return started;
  // Failure here is kept apart from kNoMemory because the write step still resets the sorting and
  // adds the column before it reports this one.
  return qe_ns::RankSortedCells(ranked, 0, ranks) ? QuantileScores::kMade : QuantileScores::kSortFailed;
}

int CrossValidationClassImpl::WriteQuantileMap(QuantileScores made, eFieldID to, const std::vector<uint32_t>& ranks) {
  // Neither of these two outcomes changes the table or its current sorting. Having no scores to
  // make counts as success.
  if (made == QuantileScores::kNone) return qe_ns::kSuccess;
  if (made == QuantileScores::kNoMemory) return qe_ns::kNotEnoughMemory;
  // The table is sorted on the column and back to its natural order
  // afterwards, as a sort and an empty sort would leave it.
  sort_keys_.clear();
  order_->Clear();
  // Adding a column changes the record layout. The reader used for the ranks has already been
  // destroyed by then, as CellReader requires.
  if (Absent(to) && !AddDerivedColumn(to, 1)) return qe_ns::kNotEnoughMemory;
  if (made == QuantileScores::kSortFailed) return qe_ns::kNotEnoughMemory;
  const int64_t rows = table_->GetnRecords();
  const auto count = static_cast<double>(static_cast<int64_t>(GetValueID(cv_number::kCount)));
  return ForRowRanges(
      rows,
      [&](int64_t first, int64_t end, bool) {
        ResultTable::WriteRun run(*table_);
        for (int64_t r = first; r < end; ++r) {
          const uint32_t k = ranks[static_cast<size_t>(r)];
          // The half keeps the argument strictly between 0 and 1: with a count of 4, ranks 0 to 3
          // give 0.125, 0.375, 0.625 and 0.875. Each score depends only on its own row's rank, so
          // the ranges do not depend on each other.
          const double score = k == kNoRank ? kNaN : Laplace_1((static_cast<double>(k) + 0.5) / count);
          if (!qe_ns::WriteDoubleCell(*table_, r, to, 0, score)) return qe_ns::kNotEnoughMemory;
        }
        return qe_ns::kSuccess;
      },
      nullptr);
}
