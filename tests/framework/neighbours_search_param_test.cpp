/*
 * Pins the stored form of the neighbour search parameters byte by byte, then reads it back and
 * checks that a shortened stream is refused. One function measures, writes and reads, depending on
 * the mode and on whether it gets a cursor or a size pointer.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "framework/neighbours_search_param.h"
#include "support/hex_bytes.h"

namespace {

using qe_ns::StreamCursor;

TEST(NeighboursSearchParam, PersistedAsFiftyTwoUnpaddedBytes) {
  NeighboursSearchParam p;
  p.a = 1.5;
  p.b = -2.0;
  p.angle = std::numeric_limits<double>::infinity();
  p.minNeighbours = 2;
  p.maxNeighbours = 15;
  p.sectorType = 3;
  p.searchMode = -1;
  p.flags = 1;
  p.t = 0.25;
  uint32_t size = 0;
  ASSERT_EQ(qe_ns::SaveLoadNeighboursSearchParam(p, nullptr, &size, qe_ns::kStreamWrite), 0);
  // Three doubles, five 32-bit integers and one more double make 24 + 20 + 8 = 52. Copying an
  // aligned struct could add 4 bytes of padding before the last double.
  EXPECT_EQ(size, 52u);

  std::vector<uint8_t> bytes(size);
  StreamCursor writer(bytes.data(), bytes.size());
  ASSERT_EQ(qe_ns::SaveLoadNeighboursSearchParam(p, &writer, nullptr, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(qe_test::ToHex(bytes), qe_test::ToHex(qe_test::HexBytes(
                                       "00 00 00 00 00 00 F8 3F  00 00 00 00 00 00 00 C0"
                                       "01 00 00 00 00 00 F0 7F"  // a non-finite angle: the NaN pattern
                                       "02 00 00 00 0F 00 00 00 03 00 00 00 FF FF FF FF 01 00 00 00"
                                       "00 00 00 00 00 00 D0 3F")));

  NeighboursSearchParam back;
  StreamCursor reader = StreamCursor::ForReading(bytes.data(), bytes.size());
  ASSERT_EQ(qe_ns::SaveLoadNeighboursSearchParam(back, &reader, nullptr, qe_ns::kStreamRead), 0);
  EXPECT_EQ(back.a, 1.5);
  EXPECT_EQ(back.b, -2.0);
  // The infinity does not survive: it was written as a NaN, so a NaN comes back.
  EXPECT_TRUE(std::isnan(back.angle));
  EXPECT_EQ(back.minNeighbours, 2);
  EXPECT_EQ(back.maxNeighbours, 15);
  EXPECT_EQ(back.sectorType, 3);
  EXPECT_EQ(back.searchMode, -1);
  EXPECT_EQ(back.flags, 1);
  EXPECT_EQ(back.t, 0.25);

  // A stream one byte short is refused.
  StreamCursor short_reader = StreamCursor::ForReading(bytes.data(), bytes.size() - 1);
  // With 51 bytes the last double, t, is cut off, and the read fails with code 29.
  EXPECT_EQ(qe_ns::SaveLoadNeighboursSearchParam(back, &short_reader, nullptr, qe_ns::kStreamRead), 29);
}

}  // namespace
