/*
 * Checks a data table's text dump byte for byte: a table is filled in memory, written to a scratch
 * folder, read back raw and compared with the expected bytes. The expected text is UTF-16LE, a
 * heading line and then one line per record, with a tab after each column, the last included,
 * before CR LF. A table must be initialised before it takes records or can be written.
 */
#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wide_text.h"
#include "qeengine/data_table.h"
#include "support/hex_bytes.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::DataTable;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;

// UTF-16LE bytes of an ASCII text, as hex.
std::string Utf16Hex(const std::string& text) {
  // Each character gives its two hex digits and then a zero high byte, so 'X' (0x58) becomes "5800
  // ". The fixed zero limits the helper to ASCII text.
  std::string hex;
  static const char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    hex += kDigits[(c >> 4) & 15];
    hex += kDigits[c & 15];
    hex += "00 ";
  }
  return hex;
}

class TextDump : public ::testing::Test {
 protected:
  std::wstring Path(const std::string& name) const { return qe_platform::FromUtf8(folder_.File(name)); }
  std::vector<uint8_t> Bytes(const std::string& name) const { return qe_test::ReadWholeFile(folder_.File(name)); }
  qe_test::ScratchFolder folder_{"dump"};
};

TEST_F(TextDump, PlanarTableWithoutValueColumn) {
  DataTable<double, 1, 2> table;
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  ASSERT_EQ(table.AddRecord(false), 0);
  const double point[2] = {1, 2.5};
  ASSERT_TRUE(table.SetCoordinates(0, point, 0));
  ASSERT_TRUE(table.WriteToFile(Path("planar.txt").c_str()));
  // No byte-order mark; "X0<TAB>X1<TAB><CR><LF>1.000000<TAB>2.500000<TAB><CR><LF>".
  const std::vector<uint8_t> expected = qe_test::HexBytes(std::string_view(
      "58 00 30 00 09 00 58 00 31 00 09 00 0D 00 0A 00 "
      "31 00 2E 00 30 00 30 00 30 00 30 00 30 00 30 00 09 00 "
      "32 00 2E 00 35 00 30 00 30 00 30 00 30 00 30 00 09 00 0D 00 0A 00"));
  EXPECT_EQ(qe_test::ToHex(Bytes("planar.txt")), qe_test::ToHex(expected));
}

// The VALUE column carries kSecondValue, the one value field set here: -3.25 for record 0 and NaN
// for record 1. With two points the headings name point and coordinate, so X_1_0 is the first
// coordinate of the second point.
TEST_F(TextDump, TwoPointTableWithValueColumnAndSpecialNumbers) {
  DataTable<double, 2, 2> table(true);
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kSecondValue};
  ASSERT_TRUE(table.Init(2, ids, nullptr));
  ASSERT_EQ(table.AddRecord(true), 0);
  ASSERT_EQ(table.AddRecord(true), 1);
  const double a[2] = {-0.5, 1234567.1234565}, b[2] = {1e20, 2.0000005};
  ASSERT_TRUE(table.SetCoordinates(0, a, 0));
  ASSERT_TRUE(table.SetCoordinates(0, b, 1));
  const double value = -3.25;
  ASSERT_TRUE(table.SetField(0, FieldStorageBase::kSecondValue, &value, 0));
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double c[2] = {inf, -inf};
  ASSERT_TRUE(table.SetCoordinates(1, c, 0));
  ASSERT_TRUE(table.SetField(1, FieldStorageBase::kSecondValue, &nan, 0));

  ASSERT_TRUE(table.WriteToFile(Path("segments.txt").c_str()));
  // Six decimals are rounded, not cut: 1234567.1234565 ends in .123457. 1e20 is written out
  // without an exponent. The second point of record 1 is never set and must read 0.000000.
  const std::string text =
      "X_0_0\tX_0_1\tX_1_0\tX_1_1\tVALUE\t\r\n"
      "-0.500000\t1234567.123457\t100000000000000000000.000000\t2.000001\t-3.250000\t\r\n"
      "inf\t-inf\t0.000000\t0.000000\tnan\t\r\n";
  EXPECT_EQ(qe_test::ToHex(Bytes("segments.txt")), qe_test::ToHex(qe_test::HexBytes(Utf16Hex(text))));
}

TEST_F(TextDump, NumbersIgnoreTheProcessLocale) {
  const char* chosen = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  DataTable<double, 1, 3> table(true);
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  ASSERT_EQ(table.AddRecord(true), 0);
  const double point[3] = {0.5, 1.25, -2};
  ASSERT_TRUE(table.SetCoordinates(0, point, 0));
  // The result is asserted only after the locale is back to "C", because a failing ASSERT leaves
  // the test at once and would pass the comma locale on to later tests.
  const bool written = table.WriteToFile(Path("locale.txt").c_str());
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(written);
  EXPECT_EQ(qe_test::ToHex(Bytes("locale.txt")),
            qe_test::ToHex(qe_test::HexBytes(Utf16Hex("X0\tX1\tX2\t\r\n0.500000\t1.250000\t-2.000000\t\r\n"))));
}

TEST_F(TextDump, ReplacesAnExistingFileAndRefusesUnwritablePaths) {
  // The 5000 old bytes are far longer than the 16-byte heading line of a table without records, so
  // leftovers past the new end would show.
  ASSERT_TRUE(qe_test::WriteWholeFile(folder_.File("old.txt"), std::vector<uint8_t>(5000, 'z')));
  DataTable<double, 1, 2> table(true);
  ASSERT_TRUE(table.Init(0, nullptr, nullptr));
  ASSERT_TRUE(table.WriteToFile(Path("old.txt").c_str()));
  EXPECT_EQ(Bytes("old.txt"), qe_test::HexBytes(Utf16Hex("X0\tX1\t\r\n")));
  EXPECT_FALSE(table.WriteToFile(Path("missing-folder/dump.txt").c_str()));
  EXPECT_FALSE(table.WriteToFile(L""));
  DataTable<double, 1, 2> uninitialised;
  EXPECT_FALSE(uninitialised.WriteToFile(Path("none.txt").c_str()));
}

}  // namespace
