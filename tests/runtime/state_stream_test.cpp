/*
 * Checks the binary format in which objects save and restore their state. One routine serves for
 * counting, writing and reading: a null cursor with a size counter only counts, and the mode bits
 * choose writing or reading. The first tests fix the bytes of each primitive, then come blocks,
 * optional arrays and streams that are too short. At the end a sample class takes the whole path
 * through SerializeState and RestoreState, also with cut and corrupted input. Because the same
 * calls run in each pass, their order is the format, and a refused stream gives kStreamMismatch.
 */
#include "qeengine/state_stream.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"
#include "support/hex_bytes.h"

namespace {

using qe_ns::kStreamMismatch;
using qe_ns::kStreamRead;
using qe_ns::kStreamWrite;
using qe_ns::StreamCursor;
using qe_test::HexBytes;
using qe_test::ToHex;

using Routine = std::function<int(StreamCursor*, uint32_t*, int)>;

// Writes one routine through a size pass and a write pass; checks that both
// agree and that the routine succeeded.
std::vector<uint8_t> Written(const Routine& routine) {
  // The size pass has no cursor, so it can only add up widths.
  uint32_t size = 0;
  EXPECT_EQ(routine(nullptr, &size, kStreamWrite), 0);
  // The 16 spare bytes give a write pass that is longer than its size pass room to finish, so the
  // difference shows up in the checks below instead of being refused by the cursor.
  std::vector<uint8_t> bytes(size + 16, 0xEE);
  StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t counted = 0;
  EXPECT_EQ(routine(&cursor, &counted, kStreamWrite), 0);
  EXPECT_EQ(counted, size);
  // Checked apart from the counter, because a primitive could count one width and move the cursor
  // by another.
  EXPECT_EQ(static_cast<size_t>(cursor.Position() - bytes.data()), size) << "size pass and write pass differ";
  bytes.resize(size);
  return bytes;
}

// NaN never equals itself, so values are compared by their bit pattern, which also tells one NaN
// from another.
uint64_t BitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return bits;
}

uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The width and bytes of every primitive, and the size pass equal to the
// bytes written.
TEST(StatePrimitives, WriteGoldenBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float finf = std::numeric_limits<float>::infinity();
  uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0xF0 + i);
  // The infinity in second place shows that array elements get the same replacement pattern as a
  // single double.
  double two[2] = {1.0, -inf};
  // Each entry runs through Written, so it is checked for equal passes as well as for its bytes.
  // The yes/no primitives are turned into 0 for success to fit the Routine type.
  const struct {
    const char* name;
    Routine routine;
    const char* hex;
  } cases[] = {
      {"int32", [](auto c, auto s, int m) { int32_t v = -2; return qe_ns::SaveLoadInt32(v, c, s, m); },
       "FE FF FF FF"},
      {"word32", [](auto c, auto s, int m) { uint32_t v = 0x01020304; return qe_ns::SaveLoadWord32(v, c, s, m); },
       "04 03 02 01"},
      {"check", [](auto c, auto s, int m) { return qe_ns::SaveLoadCheckInt32(12, c, s, m) ? 0 : 1; }, "0C 00 00 00"},
      {"count", [](auto c, auto s, int m) { return qe_ns::SaveLoadCount(3, c, s, m) ? 0 : 1; }, "03 00 00 00"},
      {"byte", [](auto c, auto s, int m) { uint8_t v = 0xA5; return qe_ns::SaveLoadByte(v, c, s, m); }, "A5"},
      {"bool", [](auto c, auto s, int m) { return qe_ns::SaveLoadBool(true, c, s, m) ? 0 : 1; }, "01"},
      {"false", [](auto c, auto s, int m) { return qe_ns::SaveLoadBool(false, c, s, m) ? 1 : 0; }, "00"},
      {"bytes", [](auto c, auto s, int m) { char b[3] = {'a', 0, 'z'}; return qe_ns::SaveLoadBytes(3, b, c, s, m); },
       "61 00 7A"},
      {"double", [](auto c, auto s, int m) { double v = 1.5; return qe_ns::SaveLoadDouble(v, c, s, m); },
       "00 00 00 00 00 00 F8 3F"},
      {"+inf", [=](auto c, auto s, int m) { double v = inf; return qe_ns::SaveLoadDouble(v, c, s, m); },
       "01 00 00 00 00 00 F0 7F"},
      {"-inf", [=](auto c, auto s, int m) { double v = -inf; return qe_ns::SaveLoadDouble(v, c, s, m); },
       "01 00 00 00 00 00 F0 7F"},
      {"nan", [=](auto c, auto s, int m) { double v = nan; return qe_ns::SaveLoadDouble(v, c, s, m); },
       "01 00 00 00 00 00 F0 7F"},
      {"-nan", [=](auto c, auto s, int m) { double v = -nan; return qe_ns::SaveLoadDouble(v, c, s, m); },
       "01 00 00 00 00 00 F0 7F"},
      {"float", [](auto c, auto s, int m) { float v = 1.5f; return qe_ns::SaveLoadFloat(v, c, s, m); },
       "00 00 C0 3F"},
      {"float inf", [=](auto c, auto s, int m) { float v = finf; return qe_ns::SaveLoadFloat(v, c, s, m); },
       "01 00 80 7F"},
      {"float -inf", [=](auto c, auto s, int m) { float v = -finf; return qe_ns::SaveLoadFloat(v, c, s, m); },
       "01 00 80 7F"},
      {"digest", [&](auto c, auto s, int m) { return qe_ns::SaveLoadDigest(digest, c, s, m); },
       "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"},
      {"tag", [](auto c, auto s, int m) { return qe_ns::SaveLoadTag("IDW2", c, s, m) ? 0 : 1; }, "49 44 57 32 00"},
      {"empty tag", [](auto c, auto s, int m) { return qe_ns::SaveLoadTag("", c, s, m) ? 0 : 1; }, "00"},
      {"null tag", [](auto c, auto s, int m) { return qe_ns::SaveLoadTag(nullptr, c, s, m) ? 0 : 1; }, "00"},
      {"doubles", [&](auto c, auto s, int m) { return qe_ns::SaveLoadDoubles(2, two, c, s, m); },
       "00 00 00 00 00 00 F0 3F 01 00 00 00 00 00 F0 7F"},
      {"no doubles", [](auto c, auto s, int m) { return qe_ns::SaveLoadDoubles(0, nullptr, c, s, m); }, ""},
      {"absent array",
       [](auto c, auto s, int m) {
         // The count is stored even when there is no array: four bytes for 3, then a zero flag
         // byte and nothing more.
         int32_t n = 3;
         double* a = nullptr;
         return qe_ns::SaveLoadOptionalDoubleArray(n, a, c, s, m);
       },
       "03 00 00 00 00"},
      {"present array",
       [](auto c, auto s, int m) {
         // Count 1, flag byte 1, then the eight bytes of 2.0: 13 bytes in all.
         int32_t n = 1;
         double* a = new double[1]{2.0};
         const int code = qe_ns::SaveLoadOptionalDoubleArray(n, a, c, s, m);
         // Writing leaves the array with the caller, who still has to free it.
         delete[] a;
         return code;
       },
       "01 00 00 00 01 00 00 00 00 00 00 00 40"},
      {"block",
       [](auto c, auto s, int m) {
         qe_ns::SaveLoadBlock block;
         // The last two arguments are the lowest version accepted on reading and the current one,
         // which is the version written.
         if (int code = block.Open(c, s, m, 1, 5)) return code;
         int32_t v = 7;
         if (int code = qe_ns::SaveLoadInt32(v, c, s, m)) return code;
         // Close must follow the last body field, since the length word covers what lies between
         // Open and Close.
         block.Close();
         return 0;
       },
       // The length word holds the body only (4), not the 8 header bytes.
       "05 00 00 00 04 00 00 00 07 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(Written(c.routine)), c.hex) << c.name;
  }
}

// Reading: the fixed patterns become quiet NaNs, every other pattern is
// taken bit for bit.
TEST(StatePrimitives, ReadNonFinitePatterns) {
  const struct {
    uint64_t stored;
    uint64_t read;
  } doubles[] = {
      {0x7FF0000000000001ull, 0x7FF8000000000000ull},  // the written pattern: quiet NaN
      {0x7FF0000000000002ull, 0x7FF0000000000002ull},  // another NaN, as stored
      {0xFFF8000000000000ull, 0xFFF8000000000000ull},
      {0x7FF0000000000000ull, 0x7FF0000000000000ull},  // a stored infinity stays one
      {0x3FF8000000000000ull, 0x3FF8000000000000ull},
  };
  for (const auto& d : doubles) {
    uint8_t bytes[8];
    // Copies the host's own byte order, which matches the little-endian stream on a little-endian
    // machine.
    std::memcpy(bytes, &d.stored, 8);
    StreamCursor cursor = StreamCursor::ForReading(bytes, 8);
    double value = 0;
    uint32_t size = 0;
    ASSERT_EQ(qe_ns::SaveLoadDouble(value, &cursor, &size, kStreamRead), 0);
    EXPECT_EQ(BitsOf(value), d.read) << std::hex << d.stored;
    // The counter advances while reading too.
    EXPECT_EQ(size, 8u);
  }
  // Each pair holds the stored pattern and the one expected after reading; only the first is
  // changed.
  const uint32_t floats[][2] = {{0x7F800001u, 0x7FC00000u}, {0x7F800002u, 0x7F800002u}, {0x3FC00000u, 0x3FC00000u}};
  for (const auto& f : floats) {
    uint8_t bytes[4];
    std::memcpy(bytes, &f[0], 4);
    StreamCursor cursor = StreamCursor::ForReading(bytes, 4);
    float value = 0;
    // A null counter is allowed when the caller does not need the size.
    ASSERT_EQ(qe_ns::SaveLoadFloat(value, &cursor, nullptr, kStreamRead), 0);
    EXPECT_EQ(BitsOf(value), f[1]) << std::hex << f[0];
  }
  // Write and read back in one call: infinity comes back as NaN.
  uint8_t bytes[8];
  // Needs a writable cursor, since the call below both writes and reads.
  StreamCursor cursor(bytes, 8);
  double value = -std::numeric_limits<double>::infinity();
  // With both bits set the value is first written as the fixed pattern and then read back from it,
  // so the caller's variable changes too.
  ASSERT_EQ(qe_ns::SaveLoadDouble(value, &cursor, nullptr, kStreamWrite | kStreamRead), 0);
  EXPECT_TRUE(std::isnan(value));
  EXPECT_EQ(BitsOf(value), 0x7FF8000000000000ull);
}

TEST(StatePrimitives, TagComparison) {
  const std::vector<uint8_t> stored = HexBytes("49 44 57 32 00");  // "IDW2"
  // Tags that are shorter, longer, empty or different in the last character make sure that the
  // whole text and its terminator are compared.
  const struct {
    const char* tag;
    bool equal;
  } cases[] = {{"IDW2", true}, {"IDW", false}, {"IDW3", false}, {"IDW2X", false}, {"", false}};
  for (const auto& c : cases) {
    StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
    uint32_t size = 0;
    EXPECT_EQ(qe_ns::SaveLoadTag(c.tag, &cursor, &size, kStreamRead), c.equal) << c.tag;
    if (c.equal) {
      EXPECT_EQ(cursor.Left(), 0u);
      // Four characters and the terminating zero.
      EXPECT_EQ(size, 5u);
    } else {
      // Left at the start of the tag, so that another tag may be tried.
      EXPECT_EQ(cursor.Left(), stored.size()) << c.tag;
      // A different tag is an ordinary answer and not damage, so the cursor must stay usable.
      EXPECT_FALSE(cursor.Failed());
    }
  }
  // Without bit 1 a tag never fails.
  EXPECT_TRUE(qe_ns::SaveLoadTag("anything", nullptr, nullptr, kStreamRead));
}

TEST(StatePrimitives, CheckedConstants) {
  const std::vector<uint8_t> stored = HexBytes("0C 00 00 00");
  uint8_t scratch[4];
  StreamCursor writer(scratch, 4);
  // Nothing is read back here, so there is nothing to compare the 99 with.
  EXPECT_TRUE(qe_ns::SaveLoadCheckInt32(99, &writer, nullptr, kStreamWrite));  // write only: true
  for (int32_t expected : {12, 13}) {
    StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
    EXPECT_EQ(qe_ns::SaveLoadCheckInt32(expected, &cursor, nullptr, kStreamRead), expected == 12);
    // The check above consumed the four bytes, so the cursor is set up again from the start.
    cursor = StreamCursor::ForReading(stored.data(), stored.size());
    EXPECT_EQ(qe_ns::SaveLoadCount(static_cast<uint32_t>(expected), &cursor, nullptr, kStreamRead), expected == 12);
  }
  // Stored bool: any non-zero byte reads as true.
  const uint8_t flag = 7;
  StreamCursor cursor = StreamCursor::ForReading(&flag, 1);
  // The false passed in does not matter when reading; the result comes from the stored 7.
  EXPECT_TRUE(qe_ns::SaveLoadBool(false, &cursor, nullptr, kStreamRead));
}

// Mode 0 with a cursor advances without touching the bytes.
TEST(StatePrimitives, CursorAdvancesWithoutReadOrWrite) {
  std::vector<uint8_t> bytes(16, 0xEE);
  StreamCursor cursor(bytes.data(), bytes.size());
  double d = 1.0;
  int32_t i = 1;
  ASSERT_EQ(qe_ns::SaveLoadDouble(d, &cursor, nullptr, 0), 0);
  ASSERT_EQ(qe_ns::SaveLoadInt32(i, &cursor, nullptr, 0), 0);
  // 16 - 8 - 4 = 4 bytes are left.
  EXPECT_EQ(cursor.Left(), 4u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0xEE));
}

TEST(StateBlock, VersionOutsideRangeIsSkippedWhole) {
  // Version 5, a body of 8 bytes, then a trailing word.
  const std::vector<uint8_t> stored = HexBytes("05 00 00 00 08 00 00 00 01 02 03 04 05 06 07 08 2A 00 00 00");
  // Each tuple gives the lowest version, the current version and the expected code. The stored
  // version 5 is too new for 1 to 4 and too old for 6 to 9; both limits are inclusive, as 5 to 5
  // shows.
  for (const auto& [lowest, current, code] : {std::tuple{1, 4, kStreamMismatch}, std::tuple{6, 9, kStreamMismatch},
                                              std::tuple{1, 5, 0}, std::tuple{5, 5, 0}}) {
    StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
    uint32_t size = 0;
    qe_ns::SaveLoadBlock block;
    EXPECT_EQ(block.Open(&cursor, &size, kStreamRead, lowest, current), code) << lowest << ".." << current;
    // The version is reported even when the block is refused.
    EXPECT_EQ(block.Version(), 5);
    EXPECT_EQ(block.IsValid(), code == 0);
    if (code != 0) {
      // The 8 header bytes and the 8 body bytes are passed over, leaving the trailing word for
      // whatever reads next.
      EXPECT_EQ(cursor.Left(), 4u) << "cursor after the block";
      EXPECT_EQ(size, 16u);
    } else {
      // Only the header is consumed: 20 - 8 = 12.
      EXPECT_EQ(cursor.Left(), 12u) << "cursor at the body";
    }
    block.Close();  // read mode: nothing
  }
}

TEST(StateBlock, ImplausibleLengthsAreRefused) {
  // The lengths are 9 with 8 bytes left, the largest 32-bit value, one with only the top bit set
  // and no body, and a length word cut after two bytes.
  for (const char* hex : {"05 00 00 00 09 00 00 00 01 02 03 04 05 06 07 08",  // one past the end
                          "05 00 00 00 FF FF FF FF 01 02", "05 00 00 00 00 00 00 80", "05 00 00 00 08 00"}) {
    const std::vector<uint8_t> stored = HexBytes(hex);
    StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
    qe_ns::SaveLoadBlock block;
    EXPECT_EQ(block.Open(&cursor, nullptr, kStreamRead, 1, 4), kStreamMismatch) << hex;
    EXPECT_FALSE(block.IsValid());
    // With a wrong length the end of the block is unknown, so nothing after it can be read.
    EXPECT_TRUE(cursor.Failed());
  }
}

TEST(StateOptionalArray, ReadReplacesOrFreesTheArray) {
  // Present: two doubles; the old array is replaced.
  std::vector<uint8_t> stored = HexBytes("02 00 00 00 01 00 00 00 00 00 00 F0 3F 01 00 00 00 00 00 F0 7F");
  int32_t count = 5;
  // Allocated with new[], because the read below takes it over and frees it when it puts another
  // in its place.
  double* array = new double[5]();
  StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
  ASSERT_EQ(qe_ns::SaveLoadOptionalDoubleArray(count, array, &cursor, nullptr, kStreamRead), 0);
  ASSERT_EQ(count, 2);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[0], 1.0);
  // The second element holds the fixed pattern that stands for any non-finite value.
  EXPECT_TRUE(std::isnan(array[1]));
  // Absent: freed and null.
  stored = HexBytes("07 00 00 00 00");
  cursor = StreamCursor::ForReading(stored.data(), stored.size());
  ASSERT_EQ(qe_ns::SaveLoadOptionalDoubleArray(count, array, &cursor, nullptr, kStreamRead), 0);
  // The count is taken from the stream although no array follows, so a count above 0 does not
  // prove that the pointer is set.
  EXPECT_EQ(count, 7);
  EXPECT_EQ(array, nullptr);
  // Present with count 0: no array.
  stored = HexBytes("00 00 00 00 01");
  cursor = StreamCursor::ForReading(stored.data(), stored.size());
  // The previous read left the pointer null; a new array is needed to see it freed.
  array = new double[1]();
  ASSERT_EQ(qe_ns::SaveLoadOptionalDoubleArray(count, array, &cursor, nullptr, kStreamRead), 0);
  EXPECT_EQ(count, 0);
  // A count of 0 gives null even with the flag byte set, so nothing is left for the test to free.
  EXPECT_EQ(array, nullptr);
}

// A count read from the stream is checked against the bytes left before
// anything is allocated: a huge count in a short stream is refused and the
// caller's array is left alone.
TEST(StateOptionalArray, CountBeyondTheStreamIsRefusedBeforeAllocating) {
  // The first count claims far more than the 8 bytes that follow, the second needs 16 where 8 are
  // left, and the third is -1, which must not pass as a large unsigned number.
  for (const char* hex : {"FF FF FF 7F 01 00 00 00 00 00 00 00 00", "02 00 00 00 01 00 00 00 00 00 00 F0 3F",
                          "FF FF FF FF 01"}) {
    const std::vector<uint8_t> stored = HexBytes(hex);
    int32_t count = 1;
    double* array = new double[1]{3.0};
    double* const before = array;
    StreamCursor cursor = StreamCursor::ForReading(stored.data(), stored.size());
    EXPECT_EQ(qe_ns::SaveLoadOptionalDoubleArray(count, array, &cursor, nullptr, kStreamRead), kStreamMismatch)
        << hex;
    // The pointer is unchanged, so the array still belongs to the test, which frees it.
    EXPECT_EQ(array, before);
    delete[] array;
  }
}

// Every fixed-width primitive on a stream one byte too short: 29 (false for
// the bool forms), nothing read beyond the end, the cursor failed, and every
// later field refused.
TEST(StatePrimitives, ShortStreamsAreRefused) {
  const struct {
    const char* name;
    size_t width;
    std::function<int(StreamCursor*)> read;
  } cases[] = {
      {"int32", 4, [](StreamCursor* c) { int32_t v = 0; return qe_ns::SaveLoadInt32(v, c, nullptr, kStreamRead); }},
      {"word32", 4, [](StreamCursor* c) { uint32_t v = 0; return qe_ns::SaveLoadWord32(v, c, nullptr, kStreamRead); }},
      {"check", 4, [](StreamCursor* c) { return qe_ns::SaveLoadCheckInt32(0, c, nullptr, kStreamRead) ? 0 : 29; }},
      {"byte", 1, [](StreamCursor* c) { uint8_t v = 0; return qe_ns::SaveLoadByte(v, c, nullptr, kStreamRead); }},
      {"bool", 1, [](StreamCursor* c) { return qe_ns::SaveLoadBool(true, c, nullptr, kStreamRead) ? 0 : 29; }},
      {"double", 8, [](StreamCursor* c) { double v = 0; return qe_ns::SaveLoadDouble(v, c, nullptr, kStreamRead); }},
      {"float", 4, [](StreamCursor* c) { float v = 0; return qe_ns::SaveLoadFloat(v, c, nullptr, kStreamRead); }},
      {"digest", 16,
       [](StreamCursor* c) {
         uint8_t d[16];
         return qe_ns::SaveLoadDigest(d, c, nullptr, kStreamRead);
       }},
      {"doubles", 24,
       [](StreamCursor* c) {
         double d[3];
         return qe_ns::SaveLoadDoubles(3, d, c, nullptr, kStreamRead);
       }},
      {"tag", 5, [](StreamCursor* c) { return qe_ns::SaveLoadTag("IDW2", c, nullptr, kStreamRead) ? 0 : 29; }},
  };
  for (const auto& c : cases) {
    // One byte less than needed; for the one-byte primitives this is an empty stream.
    const size_t length = c.width - 1;
    // Exactly sized, so that AddressSanitizer sees a read past the end.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
    // Starts with the right tag, so the tag case fails only for lack of its terminator. The
    // longest copy is 23 bytes, for the three doubles.
    const uint8_t pattern[] = {'I', 'D', 'W', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes.get(), pattern, length);
    StreamCursor cursor = StreamCursor::ForReading(bytes.get(), length);
    EXPECT_EQ(c.read(&cursor), kStreamMismatch) << c.name;
    // A refused field consumes nothing, not even the bytes that were there.
    EXPECT_EQ(cursor.Left(), length) << c.name;
    // A tag that does not match leaves the cursor usable so that another can be tried, hence the
    // exception.
    if (std::string(c.name) != "tag") {
      EXPECT_TRUE(cursor.Failed()) << c.name;
      uint8_t next = 0;
      // After the int32 case three bytes are left, enough for this one, yet the failed cursor
      // still refuses it.
      EXPECT_EQ(qe_ns::SaveLoadByte(next, &cursor, nullptr, kStreamRead), kStreamMismatch) << c.name;
    }
  }
}

TEST(StatePrimitives, WritesStayInsideTheBuffer) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[6]);
  StreamCursor cursor(bytes.get(), 6);
  double d = 1.0;
  int32_t i = 1;
  EXPECT_EQ(qe_ns::SaveLoadInt32(i, &cursor, nullptr, kStreamWrite), 0);
  // The int32 took four of the six bytes, so only two are left for eight.
  EXPECT_EQ(qe_ns::SaveLoadDouble(d, &cursor, nullptr, kStreamWrite), kStreamMismatch);
  // "x" and its terminator would fit into the two bytes left; it is refused because the cursor has
  // already failed.
  EXPECT_FALSE(qe_ns::SaveLoadTag("x", &cursor, nullptr, kStreamWrite));
  EXPECT_EQ(cursor.Left(), 2u);
  // A cursor over shared, read-only bytes refuses writes.
  const uint8_t shared[4] = {1, 2, 3, 4};
  StreamCursor reader = StreamCursor::ForReading(shared, 4);
  EXPECT_EQ(qe_ns::SaveLoadInt32(i, &reader, nullptr, kStreamWrite | kStreamRead), kStreamMismatch);
  EXPECT_EQ(shared[0], 1);
}

// A class state with every kind of field: a tag, a versioned block with
// scalars, a digest and an optional array, a fixed constant after the block
// and a bool last (a primitive that cannot report a short stream itself).
struct SampleState {
  int32_t count = 0;
  double weight = 0;
  float scale = 0;
  uint8_t kind = 0;
  uint8_t digest[16] = {};
  int32_t n = 0;
  // Owned by the object: made with new[] by FillSample or by a read, and freed in the destructor.
  // Null when there is no array.
  double* values = nullptr;
  bool flag = false;

  SampleState() = default;
  // A copy would hold the same pointer and free it a second time.
  SampleState(const SampleState&) = delete;
  ~SampleState() { delete[] values; }

  // Runs unchanged for counting, writing and reading, so the order of the calls is the layout and
  // must not change without a new version. With the values of FillSample the body has 4 + 8 + 4 +
  // 1 + 16 + 21 = 54 bytes, and the whole stream 7 + 8 + 54 + 4 + 1 = 74.
  int SaveLoad(StreamCursor* c, uint32_t* s, int m) {
    if (!qe_ns::SaveLoadTag("Sample", c, s, m)) return kStreamMismatch;
    qe_ns::SaveLoadBlock block;
    if (int code = block.Open(c, s, m, 1, 3)) return code;
    if (int code = qe_ns::SaveLoadInt32(count, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadDouble(weight, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadFloat(scale, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadByte(kind, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadDigest(digest, c, s, m)) return code;
    if (int code = qe_ns::SaveLoadOptionalDoubleArray(n, values, c, s, m)) return code;
    // Ends the body before the constant, so the 77 is not part of the block's length.
    block.Close();
    if (!qe_ns::SaveLoadCheckInt32(77, c, s, m)) return kStreamMismatch;
    // The result is the value itself, so a missing last byte can only be noticed from the failed
    // cursor once the routine has returned 0.
    flag = qe_ns::SaveLoadBool(flag, c, s, m);
    return 0;
  }
};

constexpr const char* kSampleGolden =
    "53 61 6D 70 6C 65 00 03 00 00 00 36 00 00 00 FE "
    "FF FF FF 00 00 00 00 00 00 D0 3F 00 00 C0 3F A5 "
    "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
    "02 00 00 00 01 00 00 00 00 00 00 F0 3F 01 00 00 "
    "00 00 00 F0 7F 4D 00 00 00 01";

// Expects a freshly built object, since the pointer is overwritten without freeing an older array.
void FillSample(SampleState& s) {
  s.count = -2;
  s.weight = 0.25;
  s.scale = 1.5f;
  s.kind = 0xA5;
  for (int i = 0; i < 16; ++i) s.digest[i] = static_cast<uint8_t>(i);
  s.n = 2;
  s.values = new double[2]{1.0, -std::numeric_limits<double>::infinity()};
  s.flag = true;
}

TEST(StateStream, GoldenStreamWritesAndReadsBack) {
  SampleState written;
  FillSample(written);
  qe_ns::HeapArray<uint8_t> buffer;
  ASSERT_EQ(qe_ns::SerializeState(qe_ns::StateRoutineRef::Of(written), buffer), 0);
  // Compared as hex text, so that a failure prints readable bytes.
  EXPECT_EQ(ToHex(buffer.Data(), buffer.Size()), ToHex(HexBytes(kSampleGolden)));

  // Starts from the defaults, so the values checked below can only have come from the stream.
  SampleState read;
  ASSERT_EQ(qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(read), buffer.Data(), buffer.Size()), 0);
  EXPECT_EQ(read.count, -2);
  EXPECT_EQ(read.weight, 0.25);
  EXPECT_EQ(read.scale, 1.5f);
  EXPECT_EQ(read.kind, 0xA5);
  EXPECT_EQ(std::memcmp(read.digest, written.digest, 16), 0);
  ASSERT_EQ(read.n, 2);
  EXPECT_EQ(read.values[0], 1.0);
  // The infinity that was written does not survive the trip.
  EXPECT_TRUE(std::isnan(read.values[1]));
  EXPECT_TRUE(read.flag);
}

// Every proper prefix of the golden stream is refused with 29, reading only
// inside the prefix (each prefix sits in its own exactly sized allocation).
TEST(StateStream, EveryPrefixOfTheGoldenStreamIsRefused) {
  const std::vector<uint8_t> golden = HexBytes(kSampleGolden);
  // Runs from the empty stream up to the one lacking only its last byte, which is the bool.
  for (size_t length = 0; length < golden.size(); ++length) {
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[length]);
    if (length != 0) std::memcpy(prefix.get(), golden.data(), length);
    // Built anew for each prefix; its destructor frees an array that was read before the stream
    // ran out.
    SampleState read;
    EXPECT_EQ(qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(read), prefix.get(), length), kStreamMismatch)
        << "prefix of " << length << " bytes";
  }
}

// Random corruptions of the golden stream are read without a fault; any
// code is 0, 2 or 29.
TEST(StateStream, CorruptedStreamsAreReadSafely) {
  const std::vector<uint8_t> golden = HexBytes(kSampleGolden);
  // A fixed seed gives the same corruptions in every run, so a failure can be repeated.
  std::mt19937 random(1105);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = golden;
    // One to four bytes are overwritten; two may hit the same place, or a byte may get its old
    // value, so a round can still succeed.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // About one round in four is also cut, to a length between 0 and one byte short of the whole.
    const size_t length = random() % 4 == 0 ? random() % bytes.size() : bytes.size();
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    if (length != 0) std::memcpy(copy.get(), bytes.data(), length);
    SampleState read;
    const int code = qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(read), copy.get(), length);
    EXPECT_TRUE(code == 0 || code == 2 || code == kStreamMismatch) << code;
    // A read that reports success with an array must not leave a negative count beside it.
    if (code == 0 && read.values != nullptr) {
      EXPECT_GE(read.n, 0);
    }
  }
}

// A routine whose write pass writes more than its size pass counted gets no
// buffer instead of an overrun.
TEST(StateStream, DisagreeingPassesGiveNoBuffer) {
  int calls = 0;
  auto routine = [&](StreamCursor* c, uint32_t* s, int m) {
    int32_t v = 1;
    if (int code = qe_ns::SaveLoadInt32(v, c, s, m)) return code;
    // The first run sees 0 and counts four bytes; the second sees 1 and tries to write eight into
    // the room for four.
    if (calls++ > 0) return qe_ns::SaveLoadInt32(v, c, s, m);  // only in the write pass
    return 0;
  };
  qe_ns::HeapArray<uint8_t> buffer;
  EXPECT_EQ(qe_ns::SerializeState(routine, buffer), kStreamMismatch);
  // A half-written buffer must not reach the caller along with the error.
  EXPECT_TRUE(buffer.Empty());
}

}  // namespace
