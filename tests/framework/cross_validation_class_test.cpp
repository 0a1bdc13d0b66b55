/*
 * Checks what callers can observe of a cross-validation result table: names, cell conversion,
 * sorting, column ranges, summary numbers, copying and the removal of its record file. Many tests
 * build their rows with MakeTable, which writes straight into the underlying data table, and read
 * them back through GetCell. GetCell takes display positions while SetField and Compare take table
 * rows, so a Sort changes what ColumnTexts returns but not what the arguments of Compare mean.
 * Dropped stores finish on a background thread, so a count of registered mappings is stable only
 * after WaitForBackgroundReleases.
 */
#include "qeengine/cross_validation_class.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/data_table_polygons.h"
#include "qeengine/file_storage2.h"
#include "runtime/global_mapping_cache.h"
#include "storage/background_file_release.h"
#include "support/comma_locale.h"

namespace {

using eFieldID = CrossValidationClass::eFieldID;
using Field = CrossValidationClass::field;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Casts without a range check, which lets tests form ids such as -1 or 200 to provoke refusals.
eFieldID Id(int id) { return static_cast<eFieldID>(id); }

// A table of host rows with the given double columns (id -> values per
// row) and, when given, a status column.
std::unique_ptr<CrossValidationClassImpl> MakeTable(const std::vector<std::pair<int, std::vector<double>>>& columns,
                                                    const std::vector<uint8_t>& statuses = {},
                                                    const std::vector<int32_t>& sources = {}) {
  // The caller owns the created object. The downcast is unchecked and relies on the factory
  // building a CrossValidationClassImpl.
  auto table = std::unique_ptr<CrossValidationClassImpl>(
      static_cast<CrossValidationClassImpl*>(CrossValidationClass::CreateInstance()));
  // Init has to come first: until then GetDataTable returns null and there is nothing to add
  // columns to.
  EXPECT_TRUE(table->Init(CrossValidation::eHostPointRows));
  auto* data = table->GetDataTable();
  // The vectors are meant to have equal lengths. If they differ, the last assignment wins: sources
  // over the last column, columns over statuses.
  size_t rows = statuses.size();
  std::vector<eFieldID> ids;
  for (const auto& [id, values] : columns) {
    ids.push_back(Id(id));
    rows = values.size();
  }
  // Status is column 26, one byte per row, and source is column 0, a 32-bit integer. Both are
  // added only when given, so the row loops below do nothing for an absent one.
  if (!statuses.empty()) ids.push_back(Id(26));
  if (!sources.empty()) {
    ids.push_back(Id(0));
    rows = sources.size();
  }
  EXPECT_TRUE(data->AddFields(static_cast<unsigned>(ids.size()), ids.data(), nullptr));
  // The records must exist before the SetField calls below can address them by row.
  EXPECT_TRUE(data->SetnRecords(static_cast<int64_t>(rows), true));
  for (const auto& [id, values] : columns) {
    for (size_t r = 0; r < values.size(); ++r) EXPECT_TRUE(data->SetField(static_cast<int64_t>(r), Id(id), &values[r], 0));
  }
  for (size_t r = 0; r < statuses.size(); ++r) EXPECT_TRUE(data->SetField(static_cast<int64_t>(r), Id(26), &statuses[r], 0));
  for (size_t r = 0; r < sources.size(); ++r) EXPECT_TRUE(data->SetField(static_cast<int64_t>(r), Id(0), &sources[r], 0));
  data->CorrectOrderOfFields();
  return table;
}

// Rows are display positions, so after a Sort the texts come back in sorted order. Only value 0 of
// a multi-value column is read.
std::vector<std::wstring> ColumnTexts(const CrossValidationClassImpl& table, int id) {
  std::vector<std::wstring> out;
  for (unsigned r = 0; r < table.GetRowCount(); ++r) {
    std::wstring text;
    EXPECT_TRUE(table.GetCell(r, Field{Id(id), 0}, text));
    out.push_back(text);
  }
  return out;
}

// The '#' filler has no terminator, so building the result relies on GetNameID writing one even
// when the name is empty or cut.
std::wstring NameID(const CrossValidationClassImpl& table, int id, unsigned index, bool shortName, int length = 256) {
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'#');
  table.GetNameID(Id(id), index, buffer.data(), length, shortName);
  return buffer.data();
}

// Before Init the table must still answer queries: type 1, no data table, no rows, NaN
// coefficients. Init creates an empty data table and sets the type, and Clean drops that data
// table again.
TEST(CrossValidationClass, NewTable) {
  std::unique_ptr<CrossValidationClass> table(CrossValidationClass::CreateInstance());
  ASSERT_NE(table, nullptr);
  auto& impl = static_cast<CrossValidationClassImpl&>(*table);
  EXPECT_EQ(table->GetCrossValidationResultType(), 1);
  EXPECT_EQ(impl.GetnNumbers(), 0);
  EXPECT_EQ(impl.GetDataTable(), nullptr);
  EXPECT_EQ(table->GetRowCount(), 0u);
  // Starting from zeros shows that the call itself writes NaN into both coefficients.
  double line[2] = {0, 0};
  table->GetRegressionCoefficients(Id(43), line);
  EXPECT_TRUE(std::isnan(line[0]) && std::isnan(line[1]));
  std::wstring text;
  EXPECT_FALSE(table->GetCell(0, Field{Id(43), 0}, text));
  EXPECT_EQ(text, L"-");
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(table->GetCrossValidationResultType(), 3);
  ASSERT_NE(impl.GetDataTable(), nullptr);
  EXPECT_EQ(table->GetRowCount(), 0u);
  table->Clean();
  EXPECT_EQ(impl.GetDataTable(), nullptr);
}

// The path of the file that holds a table's records ("" for none).
struct RecordFile : share_ns::DataTable<double, 0, 2> {
  static std::string Path(const share_ns::DataTable<double, 0, 2>& table) {
    // Naming the member through the derived struct is how a protected base member can be reached.
    // The resulting pointer has the base class type, so it applies to a table that is not a
    // RecordFile.
    const auto* file = dynamic_cast<const share_ns::PagedFileStorage*>((table.*&RecordFile::GetRecordStorage)());
    return file != nullptr && file->HasOpenFile() ? qe_platform::ToUtf8(file->GetFullPathName()) : std::string();
  }
};

// Dropping a table (the destructor, Clean, another Init) removes its record
// file before the call returns; the file's pages follow on the background
// thread.
TEST(CrossValidationClass, DroppedTablesLeaveNoRecordFile) {
  // Stores an earlier test dropped may still be on their way out.
  share_ns::WaitForBackgroundReleases();
  // The baseline is taken after the wait. Otherwise an older store could unregister during the
  // test and the final comparison would fail.
  const uint32_t registered = qe_ns::GlobalMappingCache::Instance().RegisteredCount();
  for (int drop = 0; drop < 3; ++drop) {
    auto table = MakeTable({{30, {1, 2, 3, 4}}, {43, {1, 2, 3, 5}}});
    // The path must be read while the table still holds its file. The assertion after it keeps the
    // later absence check from passing on a file that never existed.
    const std::string path = RecordFile::Path(*table->GetDataTable());
    ASSERT_TRUE(qe_platform::FileExists(path)) << path;
    if (drop == 0) {
      table.reset();
    } else if (drop == 1) {
      table->Clean();
    } else {
      EXPECT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
    }
    // There is no wait before this check, because the file must be gone when the call returns.
    // After Clean and Init the table object is still alive, so its destructor cannot have done the
    // removal.
    EXPECT_FALSE(qe_platform::FileExists(path)) << "drop " << drop;
  }
  // Each loop pass has destroyed its table by now, including the one rebuilt by the second Init,
  // so once the background work ends the count must be back at the baseline.
  share_ns::WaitForBackgroundReleases();
  EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().RegisteredCount(), registered);
}

// The kind of data table follows the validation type at each Init, in both directions, and a copy
// keeps the derived kind instead of falling back to a plain table.
TEST(CrossValidationClass, PolygonValidationUsesAPolygonTable) {
  CrossValidationClassImpl table;
  ASSERT_TRUE(table.Init(CrossValidation::eHostPolygonRows));
  auto* polygons = dynamic_cast<share_ns::DataTablePolygons*>(table.GetDataTable());
  ASSERT_NE(polygons, nullptr);
  EXPECT_EQ(polygons->GetnPolygons(), 0);
  ASSERT_TRUE(table.Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(dynamic_cast<share_ns::DataTablePolygons*>(table.GetDataTable()), nullptr);
  ASSERT_TRUE(table.Init(CrossValidation::eHostPolygonRows));
  const eFieldID predicted = Id(43);
  ASSERT_TRUE(table.GetDataTable()->AddFields(1, &predicted, nullptr));
  ASSERT_TRUE(table.GetDataTable()->SetnRecords(2, true));
  CrossValidationClassImpl copy(table);
  EXPECT_NE(dynamic_cast<share_ns::DataTablePolygons*>(copy.GetDataTable()), nullptr);
  EXPECT_EQ(copy.GetRowCount(), 2u);
}

TEST(CrossValidationClass, NamesCarryTheValueIndexOfMultiValueColumns) {
  auto table = MakeTable({{43, {1.0}}});
  auto* data = table->GetDataTable();
  const eFieldID quantile = Id(47);
  const unsigned three = 3;
  // The third argument gives the values per row, here three for column 47. MakeTable passes null
  // and gets single-value columns.
  ASSERT_TRUE(data->AddFields(1, &quantile, &three));
  EXPECT_EQ(NameID(*table, 47, 2, true), L"Quantile2");
  EXPECT_EQ(NameID(*table, 47, 2, false), L"Quantile Estimate2");
  EXPECT_EQ(NameID(*table, 43, 0, true), L"Predicted");
  EXPECT_EQ(NameID(*table, 43, 0, false), L"Predicted");
  // A column the table does not hold, or one value: no suffix.
  EXPECT_EQ(NameID(*table, 48, 5, true), L"Quantile");
  EXPECT_EQ(NameID(*table, 20, 0, false), L"");
  EXPECT_EQ(NameID(*table, 70, 0, true), L"");
  // Cut to the buffer: length 9 leaves 8 characters.
  EXPECT_EQ(NameID(*table, 47, 2, true, 9), L"Quantile");
  // The index is appended without being held to the three values present. "Quantile12" has ten
  // characters, and length 10 leaves nine after the terminator, so the last digit is lost.
  EXPECT_EQ(NameID(*table, 47, 12, true, 10), L"Quantile1");
  EXPECT_EQ(NameID(*table, 47, 2, true, 1), L"");
  // Unset numbers and ids out of range give empty names.
  wchar_t buffer[64];
  // Looking up by id works although this table has no numbers set. GetNumberName below goes by
  // position, and position 0 is still unset, hence its empty result.
  table->GetNumberNameID(4, buffer, 64, true);
  EXPECT_STREQ(buffer, L"RootMeanSquare");
  table->GetNumberNameID(4, buffer, 64, false);
  EXPECT_STREQ(buffer, L"Root-Mean-Square");
  table->GetNumberNameID(40, buffer, 64, false);
  EXPECT_STREQ(buffer, L"");
  table->GetNumberName(0, buffer, 64, true);
  EXPECT_STREQ(buffer, L"");
}

TEST(CrossValidationClass, CustomNamesReplaceOneTextWithoutSuffix) {
  auto table = MakeTable({{43, {1.0}}});
  const eFieldID quantile = Id(47);
  const unsigned two = 2;
  ASSERT_TRUE(table->GetDataTable()->AddFields(1, &quantile, &two));
  // A custom name belongs to one column, one value index and one form, so renaming the short form
  // leaves the long one as it was.
  ASSERT_TRUE(table->ReNameID(Id(43), 0, L"P", true));
  EXPECT_EQ(NameID(*table, 43, 0, true), L"P");
  EXPECT_EQ(NameID(*table, 43, 0, false), L"Predicted");
  ASSERT_TRUE(table->ReNameID(Id(47), 1, L"Upper", false));
  EXPECT_EQ(NameID(*table, 47, 1, false), L"Upper");
  EXPECT_EQ(NameID(*table, 47, 1, true), L"Quantile1");
  EXPECT_EQ(NameID(*table, 47, 0, false), L"Quantile Estimate0");
  // By column position: the sequential list is 43, 47.0, 47.1.
  ASSERT_TRUE(table->GetDataTable()->GetnSequentialFields() == 3);
  // Position 1 is value 0 of column 47, because a multi-value column takes one position per value.
  ASSERT_TRUE(table->ReName(1, L"Lower", true));
  wchar_t buffer[32];
  table->GetName(1, buffer, 32, true);
  EXPECT_STREQ(buffer, L"Lower");
  // Clearing a custom name brings the fixed one back; positions out of
  // range are refused.
  ASSERT_TRUE(table->ReNameID(Id(43), 0, nullptr, true));
  EXPECT_EQ(NameID(*table, 43, 0, true), L"Predicted");
  EXPECT_FALSE(table->ReName(3, L"x", true));
  EXPECT_FALSE(table->ReName(-1, L"x", true));
  EXPECT_FALSE(table->ReNameID(Id(75), 0, L"x", true));
  table->GetName(7, buffer, 32, true);
  EXPECT_STREQ(buffer, L"");
  // Names survive Init.
  ASSERT_TRUE(table->Init(CrossValidation::eLeaveOneOut));
  EXPECT_EQ(NameID(*table, 47, 1, false), L"Upper");
  std::vector<CrossValidationClass::column_item> columns;
  // Init kept the custom names but left no columns, so the list is empty even though column 47
  // still has a name.
  table->GetColumns(columns);
  EXPECT_TRUE(columns.empty());
}

TEST(CrossValidationClass, CellsAsText) {
  const double third = 1.0 / 3.0;
  // Status 255 reads as "-", the same text a failed read leaves. The two differ in the return
  // value, which ColumnTexts checks for each row.
  auto table = MakeTable({{43, {0.1, third, 1e22, kNaN, -2.5}}}, {0, 6, 255, 10, 202}, {-1, 7, 2147483647, 0, -12});
  EXPECT_EQ(ColumnTexts(*table, 43),
            (std::vector<std::wstring>{L"0.1", L"0.3333333333333333", L"1e+22", L"NaN", L"-2.5"}));
  EXPECT_EQ(ColumnTexts(*table, 26), (std::vector<std::wstring>{L"Yes", L"Not enough neighbors", L"-",
                                                                L"Unstable estimation", L"Invalid coordinates"}));
  EXPECT_EQ(ColumnTexts(*table, 0), (std::vector<std::wstring>{L"-1", L"7", L"2147483647", L"0", L"-12"}));
  // The old text shows that a failed text read overwrites its destination with "-", whereas a
  // failed integer read leaves its destination alone.
  std::wstring text = L"old";
  EXPECT_FALSE(table->GetCell(5, Field{Id(43), 0}, text));
  EXPECT_EQ(text, L"-");
  // Refused in turn: a second value in a single-value column, a column the table lacks, and two
  // ids outside the known range.
  EXPECT_FALSE(table->GetCell(0, Field{Id(43), 1}, text));
  EXPECT_FALSE(table->GetCell(0, Field{Id(52), 0}, text));
  EXPECT_FALSE(table->GetCell(0, Field{Id(-1), 0}, text));
  EXPECT_FALSE(table->GetCell(0, Field{Id(200), 0}, text));
}

TEST(CrossValidationClass, CellsAsTextUnderACommaLocale) {
  std::string why;
  // Number text must keep the decimal point whatever the locale. The lambda returns 1 for wrong
  // number text, 2 for wrong status text and 0 for success; an unavailable locale has its own code
  // and skips the test.
  const int code = qe_test::RunUnderCommaLocale(
      [] {
        auto table = MakeTable({{43, {0.1, 1.0 / 3.0, 1e22, kNaN}}}, {6, 0, 0, 0});
        const std::vector<std::wstring> want = {L"0.1", L"0.3333333333333333", L"1e+22", L"NaN"};
        if (ColumnTexts(*table, 43) != want) return 1;
        if (ColumnTexts(*table, 26)[0] != L"Not enough neighbors") return 2;
        return 0;
      },
      &why);
  if (code == qe_test::kCommaLocaleUnavailable) GTEST_SKIP() << why;
  EXPECT_EQ(code, 0);
}

TEST(CrossValidationClass, NumericCellsConvertToTheDestination) {
  auto table = MakeTable({{43, {2.7, -2.7, kNaN, 1e12, 2147483647.0}}}, {0, 6, 0, 0, 0}, {-1, 5, 0, 0, 0});
  struct Case {
    unsigned row;
    int id;
    bool ok;
    int32_t want;
  };
  // Fractions are cut toward zero, so 2.7 gives 2 and -2.7 gives -2. NaN and 1e12 have no int32
  // value and are refused, while 2147483647 is the largest that fits. Row 5 lies just past the
  // five rows.
  const Case ints[] = {{0, 43, true, 2},  {1, 43, true, -2}, {2, 43, false, 0}, {3, 43, false, 0},
                       {4, 43, true, 2147483647}, {1, 26, true, 6}, {0, 0, true, -1}, {5, 43, false, 0}};
  for (const Case& c : ints) {
    // The marker 12345 must survive a refused conversion, proving that the destination is written
    // only on success.
    int32_t value = 12345;
    EXPECT_EQ(table->GetCell(c.row, Field{Id(c.id), 0}, value), c.ok) << c.row << " " << c.id;
    EXPECT_EQ(value, c.ok ? c.want : 12345) << c.row << " " << c.id;
  }
  double value = 0.0;
  ASSERT_TRUE(table->GetCell(1, Field{Id(26), 0}, value));
  EXPECT_EQ(value, 6.0);
  ASSERT_TRUE(table->GetCell(0, Field{Id(0), 0}, value));
  EXPECT_EQ(value, -1.0);
  ASSERT_TRUE(table->GetCell(0, Field{Id(43), 0}, value));
  EXPECT_EQ(value, 2.7);
  EXPECT_FALSE(table->GetCell(0, Field{Id(43), 1}, value));
}

TEST(CrossValidationClass, SortPutsNonFiniteLastAndBreaksTiesByRow) {
  auto table = MakeTable({{43, {3.0, kNaN, 1.0}}, {52, {1.0, 1.0, 1.0}}});
  const volatile int32_t down = 0;
  ASSERT_EQ(table->Sort(Id(43), true, down), 0);
  EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"1", L"3", L"NaN"}));
  // NaN ranks above the numbers, so it ends an ascending order and begins a descending one.
  ASSERT_EQ(table->Sort(Id(43), false, down), 0);
  EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"NaN", L"3", L"1"}));
  // All keys equal: row order in both directions.
  for (bool ascending : {true, false}) {
    // The tie-break by row is not reversed with the direction, so equal keys keep table order
    // either way.
    ASSERT_EQ(table->Sort(Id(52), ascending, down), 0);
    EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"3", L"NaN", L"1"}));
  }
  // No keys, or a column the table lacks: the natural order.
  ASSERT_EQ(table->Sort(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"3", L"NaN", L"1"}));
  ASSERT_EQ(table->Sort(Id(60), true, down), 0);
  EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"3", L"NaN", L"1"}));
}

TEST(CrossValidationClass, SortByTwoKeysAndCompare) {
  auto table = MakeTable({{30, {2, 1, 2, 1, kNaN, 2}}, {43, {5, 6, 4, 6, 1, kNaN}}}, {0, 6, 0, 0, 6, 0});
  const eFieldID ids[] = {Id(26), Id(43)};
  const bool ascending[] = {false, true};
  // Rows 4 and 1 have status 6 and predicted values 1 and 6. The status 0 rows follow as 2, 0, 3,
  // 5 with 4, 5, 6, NaN.
  ASSERT_EQ(table->Sort(2, ids, nullptr, ascending), 0);
  // Status descending (6 first), then predicted ascending, NaN last, ties by row.
  EXPECT_EQ(ColumnTexts(*table, 30), (std::vector<std::wstring>{L"NaN", L"1", L"2", L"2", L"1", L"2"}));
  EXPECT_EQ(ColumnTexts(*table, 43), (std::vector<std::wstring>{L"1", L"6", L"4", L"5", L"6", L"NaN"}));
  // Compare is a strict order: irreflexive and antisymmetric.
  for (unsigned a = 0; a < 6; ++a) {
    EXPECT_EQ(table->Compare(a, a), 0);
    for (unsigned b = 0; b < 6; ++b) {
      if (a != b) {
        // The next test hands Compare to std::sort, whose behaviour is undefined unless the
        // comparison is a strict order.
        EXPECT_EQ(table->Compare(a, b), -table->Compare(b, a)) << a << " " << b;
      }
    }
  }
  // The arguments are table rows, unaffected by the sort. Row 1 has status 6 and row 3 has status
  // 0, so the descending status key already places row 1 first.
  EXPECT_LT(table->Compare(1, 3), 0);  // tie on both keys: lower row first
}

TEST(CrossValidationClass, SortOrderIsTheSameAsCompareOnRandomRows) {
  std::vector<double> a;
  std::vector<double> b;
  // The data is a fixed formula, so failures repeat. Few distinct keys over 3000 rows give many
  // ties, with NaN and infinity mixed in. The largest product, 2999 * 104729 = 314082271, still
  // fits a 32-bit int.
  for (int i = 0; i < 3000; ++i) {
    a.push_back(i % 17 == 0 ? kNaN : static_cast<double>((i * 7919) % 13));
    b.push_back(i % 29 == 0 ? std::numeric_limits<double>::infinity() : static_cast<double>((i * 104729) % 5));
  }
  auto table = MakeTable({{30, a}, {43, b}});
  const eFieldID ids[] = {Id(30), Id(43)};
  const bool ascending[] = {true, false};
  ASSERT_EQ(table->Sort(2, ids, nullptr, ascending), 0);
  // The display order is the order Compare gives over the table rows.
  std::vector<unsigned> expected(table->GetRowCount());
  for (unsigned i = 0; i < expected.size(); ++i) expected[i] = i;
  std::sort(expected.begin(), expected.end(), [&](unsigned x, unsigned y) { return table->Compare(x, y) < 0; });
  for (unsigned p = 0; p < expected.size(); ++p) {
    double shown_a = 0.0;
    double shown_b = 0.0;
    ASSERT_TRUE(table->GetCell(p, Field{Id(30), 0}, shown_a));
    ASSERT_TRUE(table->GetCell(p, Field{Id(43), 0}, shown_b));
    const double want_a = a[expected[p]];
    const double want_b = b[expected[p]];
    // NaN never equals itself, so it needs its own test. Tied rows hold the same values in both
    // columns, so this checks the key order and not which tied row is shown.
    ASSERT_TRUE((shown_a == want_a || (std::isnan(shown_a) && std::isnan(want_a))) && shown_b == want_b) << p;
  }
}

TEST(CrossValidationClass, MinMaxOfColumns) {
  auto table = MakeTable({{43, {3.0, kNaN, -1.0, 7.0}}, {52, {1.0, 1.0, kNaN, 1.0}}, {49, {kNaN, kNaN, kNaN, kNaN}}},
                         {0, 0, 0, 6});
  double lo = 0.0;
  double hi = 0.0;
  // Id -1 as the second column means no second column. NaN is skipped, and the 7.0 counts although
  // its row has status 6.
  table->GetMinMaxID(&lo, &hi, Id(43), 0, Id(-1), 0);
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 7.0);
  // With a second column, a row counts only if both values are numbers. Row 1 lacks the first and
  // row 2 the second, which leaves 3.0 and 7.0.
  table->GetMinMaxID(&lo, &hi, Id(43), 0, Id(52), 0);
  EXPECT_EQ(lo, 3.0);
  EXPECT_EQ(hi, 7.0);
  table->GetMinMaxID(&lo, &hi, Id(49), 0, Id(-1), 0);
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  // A column the table lacks yields the range 0 to 1, unlike an all-NaN column, the status column
  // or a value index out of range, which yield NaN.
  table->GetMinMaxID(&lo, &hi, Id(37), 0, Id(-1), 0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.0);
  table->GetMinMaxID(&lo, &hi, Id(26), 0, Id(-1), 0);
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  table->GetMinMaxID(&lo, &hi, Id(43), 3, Id(-1), 0);
  EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
  // Null outputs together with an unknown id must simply be tolerated; there is no result to
  // check.
  table->GetMinMaxID(nullptr, nullptr, Id(90), 0, Id(-1), 0);
}

TEST(CrossValidationClass, NumbersAndMetadata) {
  auto table = MakeTable({{43, {1.0}}});
  // Each SetNumber appends an id to the list, so positions 0, 1 and 2 hold ids 0, 10 and 4.
  // SetValue and GetValue take positions, their ID variants take ids.
  EXPECT_TRUE(table->SetNumber(0));
  EXPECT_TRUE(table->SetNumber(10));
  EXPECT_TRUE(table->SetNumber(4));
  table->SetValue(0, 12.0);
  table->SetValueID(10, 0.5);
  table->SetValue(2, 1.0 / 3.0);
  table->SetValue(3, 99.0);  // no such position
  EXPECT_EQ(table->GetnNumbers(), 3);
  EXPECT_EQ(table->GetNumber(4), 2);
  EXPECT_EQ(table->GetNumber(5), -1);
  EXPECT_EQ(table->GetNumberID(1), 10);
  EXPECT_EQ(table->GetNumberID(3), -1);
  EXPECT_EQ(table->GetNumberID(-1), -1);
  EXPECT_EQ(table->GetValue(0), 12.0);
  EXPECT_TRUE(std::isnan(table->GetValue(40)));
  EXPECT_TRUE(std::isnan(table->GetValueID(-3)));
  std::vector<CrossValidationClass::meta_item> items;
  // Id 10 has the value 0.5 but does not appear among the items, so the item count can be lower
  // than GetnNumbers.
  table->FillMetadata(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].shortName, L"Count");
  EXPECT_EQ(items[0].caption, L"Count");
  EXPECT_EQ(items[0].value, 12.0);
  EXPECT_EQ(items[1].id, 4);
  EXPECT_EQ(items[1].caption, L"Root-Mean-Square");
  wchar_t buffer[40];
  std::wmemset(buffer, L'#', 40);
  // The last argument limits the digits: a third at 6 gives 0.333333. Small values switch to an
  // exponent without zero padding, as in 1.5e-9.
  table->GetValueIDString(4, buffer, 40, 6);
  EXPECT_STREQ(buffer, L"0.333333");
  table->SetValueID(4, 1.5e-9);
  table->GetValueIDString(4, buffer, 40, 6);
  EXPECT_STREQ(buffer, L"1.5e-9");
  // Too short a buffer: left as it was.
  wchar_t small[4] = {L'a', L'b', L'c', L'\0'};
  table->GetValueIDString(4, small, 4, 6);
  EXPECT_STREQ(small, L"abc");
  // An id that was not set clears the buffer, in contrast to the short buffer above, which stays
  // untouched.
  table->GetValueIDString(7, buffer, 40, 6);
  EXPECT_STREQ(buffer, L"");
  // Ids beyond the 32 slots, and a 33rd number, are refused.
  EXPECT_FALSE(table->SetNumber(32));
  EXPECT_FALSE(table->SetNumber(-1));
  // Three numbers are already set, so 29 more fill the 32 places. Repeating id 1 is allowed, and
  // each repeat takes a place of its own.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(table->SetNumber(1));
  EXPECT_EQ(table->GetnNumbers(), 32);
  // Id 2 is valid in itself, so this refusal can only come from the full list.
  EXPECT_FALSE(table->SetNumber(2));
  EXPECT_EQ(table->GetnNumbers(), 32);
}

TEST(CrossValidationClass, CopiesOwnTheirTable) {
  auto table = MakeTable({{43, {3.0, 1.0, 2.0}}});
  ASSERT_TRUE(table->ReNameID(Id(43), 0, L"P", true));
  const volatile int32_t down = 0;
  ASSERT_EQ(table->Sort(Id(43), true, down), 0);
  table->SetNumber(1);
  table->SetValueID(1, 4.0);
  // The copy carries over the records, the sorted order, the custom names and the numbers, with a
  // data table of its own.
  auto copy = std::make_unique<CrossValidationClassImpl>(*table);
  EXPECT_NE(copy->GetDataTable(), table->GetDataTable());
  const double changed = 100.0;
  // Overwriting row 0 and then destroying the original shows that the copy shares no records with
  // it: it must still read 3 and not 100.
  ASSERT_TRUE(table->GetDataTable()->SetField(0, Id(43), &changed, 0));
  table.reset();
  EXPECT_EQ(ColumnTexts(*copy, 43), (std::vector<std::wstring>{L"1", L"2", L"3"}));
  EXPECT_EQ(NameID(*copy, 43, 0, true), L"P");
  EXPECT_EQ(copy->GetValueID(1), 4.0);
  CrossValidationClassImpl assigned;
  // Assignment must also work on a table that was never initialized, and the result must outlive
  // its source.
  assigned = *copy;
  copy.reset();
  EXPECT_EQ(ColumnTexts(assigned, 43), (std::vector<std::wstring>{L"1", L"2", L"3"}));
}

}  // namespace
