// State streams of the table normalizers: golden bytes of each block, bit
// identical round trips, and refusal of wrong, short and oversized streams
// before anything is allocated.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/asin.h"
#include "qeengine/box_cox.h"
#include "qeengine/normalizer_direct.h"
#include "qeengine/normalizer_log_normal.h"
#include "qeengine/transformation.h"
#include "support/hex_bytes.h"
#include "support/transformation_tables.h"

namespace {

using qe_test::HandTable;
using qe_test::HexBytes;
using qe_test::LoadState;
using qe_test::SavedState;
using qe_test::ToHex;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// z = 0, 1, 4 against y = -1, 0, 2 by the interval rule.
constexpr const char* kTransformationHex =
    "54 72 61 6E 73 66 6F 72 6D 61 74 69 6F 6E 00 03"  // "Transformation", version 3
    "00 00 00 00 02 00 00 00 00 00 00 00 00 00 F0 3F"  // extrapolate 0; 2 lines z -> y: (1,
    "00 00 00 00 00 00 F0 BF 55 55 55 55 55 55 E5 3F"  //   -1), (2/3,
    "55 55 55 55 55 55 E5 BF 03 00 00 00 00 00 00 00"  //   -2/3); 3 data breakpoints: 0,
    "00 00 00 00 00 00 00 00 00 00 F0 3F 00 00 00 00"  //   1,
    "00 00 10 40 02 00 00 00 00 00 00 00 00 00 F0 3F"  //   4; 2 lines y -> z: (1,
    "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F8 3F"  //   1), (1.5,
    "00 00 00 00 00 00 F0 3F 03 00 00 00 00 00 80 BF"  //   1); 3 score breakpoints: -1f,
    "00 00 00 00 00 00 00 40";                         //   0f, 2f

// A direct table with a NaN line intercept and a NaN breakpoint score: the
// double pattern 0x7FF0000000000001 and the float pattern 0x7F800001.
constexpr const char* kDirectBasicHex =
    "4E 6F 72 6D 61 6C 69 7A 65 72 44 69 72 65 63 74"  // "NormalizerDirect
    "42 61 73 69 63 00 02 00 00 00 54 72 61 6E 73 66"  // Basic", version 2, "Transf
    "6F 72 6D 61 74 69 6F 6E 00 03 00 00 00 00 01 00"  // ormation", 3, extrapolate 0, 1 line
    "00 00 9A 99 99 99 99 99 B9 3F 00 00 00 00 00 00"  //   (0.1,
    "F8 BF 02 00 00 00 00 00 00 00 00 00 24 40 00 00"  //   -1.5); 2 breakpoints 10,
    "00 00 00 00 34 40 01 00 00 00 00 00 00 00 00 00"  //   20; 1 line (5,
    "14 40 01 00 00 00 00 00 F0 7F 02 00 00 00 00 00"  //   NaN); 2 scores -1f,
    "80 BF 00 00 80 3F 02 00 00 00 00 00 C0 BF 01 00"  //   1f; 2 breakpoint scores -1.5f,
    "80 7F";                                           //   NaN

constexpr const char* kBoxCoxHex =
    "42 6F 78 43 6F 78 00 02 00 00 00 54 72 61 6E 73"  // "BoxCox", version 2, "Trans
    "66 6F 72 6D 61 74 69 6F 6E 00 03 00 00 00 00 00"  // formation", 3, extrapolate 0, counts
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  //   0, 0, 0, 0;
    "00 00 00 00 00 E0 3F";                            // lambda 0.5

HandTable ThreePointTable() {
  HandTable t(false);
  EXPECT_EQ(t.Fill({0.0, 1.0, 4.0}, {-1.0f, 0.0f, 2.0f}), 0);
  return t;
}

NormalizerDirectBasic SmallDirectTable() {
  NormalizerDirectBasic t;
  t.coefZtoY = {{0.1, -1.5}};
  t.massiveZ = {10.0, 20.0};
  t.coefYtoZ = {{5.0, kNaN}};
  t.massiveY = {-1.0f, 1.0f};
  t.scoreAtBreakpoint = {-1.5f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(t.FillClassifies(), 0);
  return t;
}

TEST(TransformationStream, GoldenBytes) {
  HandTable table = ThreePointTable();
  EXPECT_EQ(ToHex(SavedState(table)), ToHex(HexBytes(kTransformationHex)));
  NormalizerDirectBasic direct = SmallDirectTable();
  EXPECT_EQ(ToHex(SavedState(direct)), ToHex(HexBytes(kDirectBasicHex)));
  BoxCox boxCox;
  boxCox.lambda = 0.5;
  EXPECT_EQ(ToHex(SavedState(boxCox)), ToHex(HexBytes(kBoxCoxHex)));
  // The lambda of a new BoxCox is NaN, stored as the NaN pattern.
  BoxCox fresh;
  const std::vector<uint8_t> bytes = SavedState(fresh);
  ASSERT_EQ(bytes.size(), 55u);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(bytes.end() - 8, bytes.end())), "01 00 00 00 00 00 F0 7F");
}

// ASin has no block of its own; the log-normal kind stores nothing.
TEST(TransformationStream, KindsWithoutOwnBlocks) {
  ASin asin;
  Transformation plain(false);
  EXPECT_EQ(SavedState(asin), SavedState(plain));
  NormalizerLogNormal logNormal;
  EXPECT_TRUE(SavedState(logNormal).empty());
  EXPECT_EQ(LoadState(logNormal, {}), 0);
}

// Saved, loaded into a fresh object, saved again: the same bytes, the same
// lookups; positiveData is not part of the stream.
TEST(TransformationStream, RoundTripsBitIdentical) {
  HandTable table = ThreePointTable();
  table.positiveData = true;
  const std::vector<uint8_t> bytes = SavedState(table);
  Transformation loaded(true);
  ASSERT_EQ(LoadState(loaded, bytes), 0);
  EXPECT_FALSE(loaded.extrapolate);
  EXPECT_FALSE(loaded.positiveData);
  EXPECT_EQ(SavedState(loaded), bytes);
  for (double x : {-3.0, 0.0, 0.5, 1.0, 3.9, 8.0}) {
    bool a = false, b = true;
    EXPECT_EQ(loaded.Normalize(x, &a), table.Normalize(x, &b)) << x;
    EXPECT_EQ(a, b);
    EXPECT_EQ(loaded.Normalize_1(x - 2, nullptr), table.Normalize_1(x - 2, nullptr)) << x;
  }

  NormalizerDirectBasic direct = SmallDirectTable();
  NormalizerDirectLine directLoaded;
  ASSERT_EQ(LoadState(directLoaded, SavedState(direct)), 0);
  EXPECT_EQ(SavedState(directLoaded), SavedState(direct));
  EXPECT_EQ(directLoaded.Normalize(10.0, nullptr), -1.5f);
  EXPECT_TRUE(std::isnan(directLoaded.Normalize(20.0, nullptr)));
  EXPECT_TRUE(std::isnan(directLoaded.coefYtoZ[0].b));

  ASin asin;
  ASSERT_EQ(asin.ASinInit(), 0);
  ASin asinLoaded;
  const std::vector<uint8_t> asinBytes = SavedState(asin);
  ASSERT_EQ(LoadState(asinLoaded, asinBytes), 0);
  EXPECT_EQ(SavedState(asinLoaded), asinBytes);
  EXPECT_EQ(asinLoaded.getDf(0.3), asin.getDf(0.3));

  BoxCox boxCox;
  ASSERT_EQ(boxCox.BoxCoxInit(0.5, 1.0, 100.0), 0);
  BoxCox boxCoxLoaded;
  ASSERT_EQ(LoadState(boxCoxLoaded, SavedState(boxCox)), 0);
  EXPECT_EQ(boxCoxLoaded.GetLambda(), 0.5);
  EXPECT_EQ(SavedState(boxCoxLoaded), SavedState(boxCox));
  double m1, s1, m2, s2;
  boxCox.CalculateMeanOrVariation(&m1, &s1, 5.0, 1.0);
  boxCoxLoaded.CalculateMeanOrVariation(&m2, &s2, 5.0, 1.0);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(s1, s2);
}

// A cleaned table (all counts 0) reads back as a table without lookups.
TEST(TransformationStream, EmptyTableRoundTrips) {
  Transformation empty(true);
  const std::vector<uint8_t> bytes = SavedState(empty);
  HandTable loaded = ThreePointTable();
  ASSERT_EQ(LoadState(loaded, bytes), 0);
  EXPECT_TRUE(loaded.extrapolate);
  EXPECT_TRUE(loaded.massiveZ.empty());
  EXPECT_TRUE(std::isnan(loaded.Normalize(1.0, nullptr)));
  EXPECT_TRUE(std::isnan(loaded.getDf(1.0)));
}

TEST(TransformationStream, WrongTagOrVersionIs29) {
  const struct {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"tag", 0, 't'},
      {"tag terminator", 14, 'X'},
      {"version", 15, 2},
      {"version high byte", 18, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = HexBytes(kTransformationHex);
    bytes[c.offset] = c.value;
    HandTable t = ThreePointTable();
    EXPECT_EQ(LoadState(t, bytes), 29) << c.name;
  }
  // The direct block's own tag and version.
  std::vector<uint8_t> direct = HexBytes(kDirectBasicHex);
  NormalizerDirectLine line;
  direct[0] = 'n';
  EXPECT_EQ(LoadState(line, direct), 29);
  direct = HexBytes(kDirectBasicHex);
  direct[22] = 3;
  EXPECT_EQ(LoadState(line, direct), 29);
  // A Transformation block is not a BoxCox block.
  BoxCox boxCox;
  EXPECT_EQ(LoadState(boxCox, HexBytes(kTransformationHex)), 29);
}

// Every proper prefix of a valid stream is refused with 29, and the object
// is left without lookups (never reading past the end: run under ASan).
TEST(TransformationStream, TruncatedStreamsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::unique_ptr<Normalizer> (*make)();
    bool tableLookup;  // whether Normalize goes through the table
  };
  const Case cases[] = {
      {"Transformation", HexBytes(kTransformationHex), [] { return std::unique_ptr<Normalizer>(new HandTable(false)); },
       true},
      {"NormalizerDirectBasic", HexBytes(kDirectBasicHex),
       [] { return std::unique_ptr<Normalizer>(new NormalizerDirectBasic()); }, true},
      {"BoxCox", HexBytes(kBoxCoxHex), [] { return std::unique_ptr<Normalizer>(new BoxCox()); }, false},
  };
  for (const Case& c : cases) {
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      std::unique_ptr<Normalizer> n = c.make();
      const std::vector<uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(LoadState(*n, prefix), 29) << c.name << " length " << length;
      if (c.tableLookup) {
        EXPECT_TRUE(std::isnan(n->Normalize(15.0, nullptr))) << c.name << " length " << length;
      }
    }
  }
}

// Counts that do not fit the stream, or contradict the table's structure,
// are refused before the vector is resized (an allocation of 2^32 lines
// would abort under ASan).
TEST(TransformationStream, OversizedAndInconsistentCountsAreRefused) {
  auto patchWord = [](std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
  };
  // Offsets in kTransformationHex: 20 lines z -> y, 56 data breakpoints,
  // 84 lines y -> z, 120 score breakpoints.
  const struct {
    const char* name;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"lines z -> y 0xFFFFFFFF", 20, 0xFFFFFFFFu},
      {"lines z -> y one more than the bytes", 20, 8},
      {"data breakpoints 0xFFFFFFFF", 56, 0xFFFFFFFFu},
      {"data breakpoints != lines + 1", 56, 2},
      {"data breakpoints 0 with lines", 56, 0},
      {"lines y -> z 0x10000000", 84, 0x10000000u},
      {"score breakpoints 0xFFFFFFFF", 120, 0xFFFFFFFFu},
      {"score breakpoints != lines + 1", 120, 4},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = HexBytes(kTransformationHex);
    patchWord(bytes, c.offset, c.value);
    HandTable t(false);
    EXPECT_EQ(LoadState(t, bytes), 29) << c.name;
    EXPECT_TRUE(std::isnan(t.Normalize(1.0, nullptr))) << c.name;
    EXPECT_TRUE(std::isnan(t.Normalize_1(0.5, nullptr))) << c.name;
  }
  // The breakpoint scores must match the data breakpoints (offset 118).
  std::vector<uint8_t> direct = HexBytes(kDirectBasicHex);
  patchWord(direct, 118, 1);
  NormalizerDirectBasic d;
  EXPECT_EQ(LoadState(d, direct), 29);
  EXPECT_TRUE(std::isnan(d.Normalize(10.0, nullptr)));
}

// Breakpoints read from a stream must be finite and ascending before they
// reach the ordered lookup.
TEST(TransformationStream, NonFiniteOrDescendingBreakpointsAreRefused) {
  auto patchDouble = [](std::vector<uint8_t>& bytes, size_t offset, double value) {
    std::memcpy(bytes.data() + offset, &value, 8);
  };
  auto patchFloat = [](std::vector<uint8_t>& bytes, size_t offset, float value) {
    std::memcpy(bytes.data() + offset, &value, 4);
  };
  // Data breakpoints at 60, 68, 76; score breakpoints at 124, 128, 132.
  const struct {
    const char* name;
    bool isDouble;
    size_t offset;
    double value;
  } cases[] = {
      {"NaN data breakpoint", true, 68, kNaN},
      {"infinite data breakpoint", true, 76, std::numeric_limits<double>::infinity()},
      {"descending data", true, 68, 5.0},
      {"NaN score breakpoint", false, 128, kNaN},
      {"descending scores", false, 124, 1.0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = HexBytes(kTransformationHex);
    if (c.isDouble) {
      patchDouble(bytes, c.offset, c.value);
    } else {
      patchFloat(bytes, c.offset, static_cast<float>(c.value));
    }
    HandTable t(false);
    EXPECT_EQ(LoadState(t, bytes), 29) << c.name;
    EXPECT_FALSE(t.classifyZ.IsBuilt()) << c.name;
    EXPECT_FALSE(t.classifyY.IsBuilt()) << c.name;
  }
  // Tied breakpoints are a valid table.
  std::vector<uint8_t> tied = HexBytes(kTransformationHex);
  patchDouble(tied, 68, 0.0);
  HandTable t(false);
  EXPECT_EQ(LoadState(t, tied), 0);
}

}  // namespace
