// The state stream of any object with a SaveLoad(cursor, size, mode) member
// as bytes, and reading bytes back into one: the size pass, the write pass and
// the read pass of the stream convention, checked against each other.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/state_stream.h"

namespace qe_test {

// The bytes of a size pass and a write pass (which must agree); empty, with a
// test failure, when SaveLoad fails.
template <class T>
std::vector<uint8_t> StateBytes(T& object) {
  uint32_t size = 0;
  const int sized = object.SaveLoad(nullptr, &size, qe_ns::kStreamWrite);
  EXPECT_EQ(sized, 0);
  if (sized != 0) return {};
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t counted = 0;
  const int written = object.SaveLoad(&cursor, &counted, qe_ns::kStreamWrite);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(counted, size);
  EXPECT_EQ(cursor.Left(), 0u) << "size pass and write pass differ";
  if (written != 0) return {};
  return bytes;
}

// Reads the bytes into the object; SaveLoad's code, or 29 when the read
// succeeded without consuming every byte.
template <class T>
int ReadStateBytes(T& object, const std::vector<uint8_t>& bytes) {
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  uint32_t counted = 0;
  const int code = object.SaveLoad(&cursor, &counted, qe_ns::kStreamRead);
  if (code != 0) return code;
  if (cursor.Failed() || cursor.Left() != 0 || counted != bytes.size()) return 29;
  return 0;
}

}  // namespace qe_test
