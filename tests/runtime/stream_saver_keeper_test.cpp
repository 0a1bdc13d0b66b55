/*
 * Checks how a keeper turns an ordered list of items into a byte stream, hashes that stream, and
 * compares or restores it on reading. Literal items must match the bytes being read, while
 * reference and member items are filled from them. The helpers divide the work: two save a keeper,
 * as hex text or raw bytes, one reads bytes back through a keeper, and one hashes it. Most tests
 * write with one keeper, then read the bytes, sometimes altered, through the same or a similarly
 * built one. Bound variables and objects are used at save or read time, not at add time, so they
 * must outlive those calls.
 */
#include "qeengine/stream_saver_keeper.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/state_digest.h"
#include "runtime/heap_array.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"
#include "support/hex_bytes.h"

namespace {

using qe_ns::kStreamMismatch;
using qe_ns::kStreamRead;
using qe_ns::StreamSaverKeeper;
using qe_test::HexBytes;
using qe_test::ToHex;

// "StreamSaverKeeper" with its zero, version 12.
constexpr const char* kHeader = "53 74 72 65 61 6D 53 61 76 65 72 4B 65 65 70 65 72 00 0C 00 00 00";

std::string Stream(const StreamSaverKeeper& keeper) {
  qe_ns::HeapArray<uint8_t> buffer;
  EXPECT_EQ(StreamSaverKeeper::SaveLoadToBuffer(buffer, keeper), 0);
  return ToHex(buffer.Data(), buffer.Size());
}

std::vector<uint8_t> StreamBytes(const StreamSaverKeeper& keeper) {
  qe_ns::HeapArray<uint8_t> buffer;
  EXPECT_EQ(StreamSaverKeeper::SaveLoadToBuffer(buffer, keeper), 0);
  return std::vector<uint8_t>(buffer.begin(), buffer.end());
}

// Although the keeper is const, a read writes into the variables and objects its items point at.
// The result is 0 when the whole stream is accepted, otherwise the code of the item or header that
// refused it.
int Read(const StreamSaverKeeper& keeper, const std::vector<uint8_t>& bytes) {
  return qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(keeper), bytes.data(), bytes.size());
}

std::string Digest(const StreamSaverKeeper& keeper) {
  uint8_t digest[16];
  EXPECT_EQ(keeper.getCurState(digest), 0);
  // The wide text can be narrowed character by character because hex digits are plain ASCII.
  std::wstring text = qe_ns::DigestToHexString(digest);
  return std::string(text.begin(), text.end());
}

TEST(StreamSaverKeeper, EmptyKeeperIs26BytesWithKnownDigest) {
  StreamSaverKeeper keeper;
  // The 26 bytes are the 18-byte tag with its zero, a 4-byte version and a 4-byte item count, here
  // 0.
  EXPECT_EQ(Stream(keeper), std::string(kHeader) + " 00 00 00 00");
  uint32_t size = 0;
  // With no cursor nothing is written; the routine only adds its byte count to size, which
  // therefore has to start at 0.
  EXPECT_EQ(keeper.SaveLoad(nullptr, &size, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(size, 26u);
  // MD5 of the 12-byte prefix and the 26-byte stream.
  EXPECT_EQ(Digest(keeper), "297c9b6a6f0b743a4eb57d3d2e105e00");
}

TEST(StreamSaverKeeper, LiteralItemsGoldenBytes) {
  StreamSaverKeeper keeper;
  keeper.AddTag("GPI2 | CalculateCVAll");  // 22 bytes with its zero
  keeper.AddByte(1);
  keeper.AddInt32(0x01020304);
  keeper.AddInt64(0x1122334455667788ull);
  // Infinity and NaN both come out as the same eight bytes, 01 00 00 00 00 00 F0 7F, so the stream
  // and its digest cannot tell them apart. Finite values such as -0.5 keep their ordinary
  // little-endian form.
  keeper.AddDouble(std::numeric_limits<double>::infinity());
  keeper.AddDouble(std::numeric_limits<double>::quiet_NaN());
  keeper.AddDouble(-0.5);
  const int32_t pair[2] = {-1, 2};
  keeper.AddInt32x2(pair);
  keeper.AddInt32Array(0, nullptr);  // an empty item still counts
  uint8_t digest[16];
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(i);
  keeper.AddDigest(digest);
  EXPECT_EQ(keeper.ItemCount(), 10u);
  EXPECT_EQ(Stream(keeper), std::string(kHeader) +
                                " 0A 00 00 00"
                                " 47 50 49 32 20 7C 20 43 61 6C 63 75 6C 61 74 65 43 56 41 6C 6C 00"
                                " 01"
                                " 04 03 02 01"
                                " 88 77 66 55 44 33 22 11"
                                " 01 00 00 00 00 00 F0 7F"
                                " 01 00 00 00 00 00 F0 7F"
                                " 00 00 00 00 00 00 E0 BF"
                                " FF FF FF FF 02 00 00 00"
                                " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
}

TEST(StreamSaverKeeper, ArraysAndFourValueForms) {
  StreamSaverKeeper arrays;
  const double four[4] = {1.0, -std::numeric_limits<double>::infinity(), 0.0, 2.0};
  const int32_t ints[4] = {1, 2, 3, 4};
  arrays.AddDouble4(four);
  arrays.AddDoubleArray(4, four);
  arrays.AddInt32x4(ints);
  arrays.AddInt32Array(4, ints);
  const std::vector<uint8_t> bytes = StreamBytes(arrays);
  // After the header the items start at offsets 26, 58, 90 and 106. The fixed four-value forms and
  // the counted arrays write equal bytes, with no length in front of an array.
  ASSERT_EQ(bytes.size(), 26u + 32 + 32 + 16 + 16);
  EXPECT_EQ(ToHex(bytes.data() + 26, 32), ToHex(bytes.data() + 58, 32));
  // This is the second double, negative infinity: its sign is lost, since it gets the same bytes
  // as positive infinity.
  EXPECT_EQ(ToHex(bytes.data() + 26 + 8, 8), "01 00 00 00 00 00 F0 7F");
  EXPECT_EQ(ToHex(bytes.data() + 90, 16), "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00");
  EXPECT_EQ(ToHex(bytes.data() + 90, 16), ToHex(bytes.data() + 106, 16));
}

// The same literal bytes split into different items give different streams:
// the digests differ and each keeper rejects the other's stream.
TEST(StreamSaverKeeper, ItemSplitIsPartOfTheIdentity) {
  // Little-endian, these are the integers 1 and 2, so both keepers write the same eight payload
  // bytes. Only the item count in the header differs, 1 against 2.
  const uint8_t eight[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  StreamSaverKeeper one;
  one.AddBytes(8, eight);
  StreamSaverKeeper two;
  two.AddInt32(1);
  two.AddInt32(2);
  EXPECT_NE(Digest(one), Digest(two));
  EXPECT_EQ(Read(one, StreamBytes(two)), kStreamMismatch);
  EXPECT_EQ(Read(two, StreamBytes(one)), kStreamMismatch);
  EXPECT_EQ(Read(one, StreamBytes(one)), 0);
  EXPECT_EQ(Read(two, StreamBytes(two)), 0);
}

// Reading a stream in which one parameter byte differs gives 29; the values
// before that item are restored, the ones after it untouched.
TEST(StreamSaverKeeper, DifferingLiteralStopsTheRead) {
  int32_t code = 7;
  double value = 2.5;
  StreamSaverKeeper writer;
  writer.AddInt32Ref(&code);
  writer.AddByte(5);
  writer.AddDoubleRef(&value);
  std::vector<uint8_t> bytes = StreamBytes(writer);
  ASSERT_EQ(bytes.size(), 26u + 4 + 1 + 8);
  EXPECT_EQ(ToHex(bytes.data() + 22, 4), "03 00 00 00");  // three items

  int32_t code_read = 0;
  double value_read = 0;
  StreamSaverKeeper reader;
  reader.AddInt32Ref(&code_read);
  reader.AddByte(5);
  reader.AddDoubleRef(&value_read);
  ASSERT_EQ(Read(reader, bytes), 0);
  EXPECT_EQ(code_read, 7);
  EXPECT_EQ(value_read, 2.5);

  // Zeroing both targets again shows which of them the failing read has written.
  code_read = 0;
  value_read = 0;
  // Offset 30 is the literal byte: 26 header bytes, then 4 for the referenced integer.
  bytes[26 + 4] = 6;
  EXPECT_EQ(Read(reader, bytes), kStreamMismatch);
  EXPECT_EQ(code_read, 7);
  EXPECT_EQ(value_read, 0.0);
}

TEST(StreamSaverKeeper, HeaderMismatchesAreRefused) {
  StreamSaverKeeper keeper;
  keeper.AddByte(1);
  const std::vector<uint8_t> good = StreamBytes(keeper);
  // The offsets hit the tag's first letter, its last letter, its closing zero, the low byte of the
  // version, the low byte of the count, and the literal itself. Flipping the lowest bit turns
  // version 12 into 13 and count 1 into 0.
  for (size_t at : {size_t{0}, size_t{16}, size_t{17}, size_t{18}, size_t{22}, size_t{26}}) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x01;
    EXPECT_EQ(Read(keeper, bad), kStreamMismatch) << "byte " << at;
  }
  // Every prefix of the stream, in an exactly sized allocation.
  for (size_t length = 0; length < good.size(); ++length) {
    // The exact size lets a memory checker catch a read past the end of the prefix. Length 0 is a
    // valid allocation, and the copy is skipped for it.
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[length]);
    if (length != 0) std::memcpy(prefix.get(), good.data(), length);
    EXPECT_EQ(qe_ns::RestoreState(qe_ns::StateRoutineRef::Of(keeper), prefix.get(), length), kStreamMismatch)
        << length;
  }
}

// An object bound through its member state routine: written with the object's
// values, restored into it, and kept alive independently in keeper copies.
struct Model {
  int32_t order = 0;
  double power = 0;
  int failure = 0;
  // One routine serves sizing, writing and reading, so the order of tag, order and power is the
  // stream format. A nonzero failure is returned before the stream is touched, and the first step
  // that fails ends the call.
  int SaveLoad(qe_ns::StreamCursor* c, uint32_t* s, int m) {
    if (failure != 0) return failure;
    if (!qe_ns::SaveLoadTag("Model", c, s, m)) return kStreamMismatch;
    if (int code = qe_ns::SaveLoadInt32(order, c, s, m)) return code;
    return qe_ns::SaveLoadDouble(power, c, s, m);
  }
  int Describe(qe_ns::StreamCursor* c, uint32_t* s, int m) const {
    // Working on a copy keeps this const method from changing order, and the mask drops every mode
    // bit outside kStreamWrite.
    int32_t copy = order;
    return qe_ns::SaveLoadInt32(copy, c, s, qe_ns::kStreamWrite & m);
  }
};

TEST(StreamSaverKeeper, MemberItemsSaveAndRestoreTheObject) {
  Model model{3, 2.0, 0};
  std::vector<uint8_t> bytes;
  std::string digest;
  {
    StreamSaverKeeper original;
    original.AddTag("op");
    original.AddMember(&model, &Model::SaveLoad);
    StreamSaverKeeper copy(original);
    digest = Digest(original);
    original.Clear();
    EXPECT_EQ(original.ItemCount(), 0u);
    bytes = StreamBytes(copy);  // the copy's own source still works
    EXPECT_EQ(Digest(copy), digest);
  }
  // After the header come "op" with its zero (3), "Model" with its zero (6), the integer (4) and
  // the double (8), 47 bytes in all.
  EXPECT_EQ(bytes.size(), 26u + 3 + 6 + 4 + 8);

  Model restored;
  StreamSaverKeeper reader;
  reader.AddTag("op");
  reader.AddMemberState(&restored, &Model::SaveLoad);
  ASSERT_EQ(Read(reader, bytes), 0);
  EXPECT_EQ(restored.order, 3);
  EXPECT_EQ(restored.power, 2.0);

  // A digest through a const member form, and through MakeMD5 directly.
  const Model& view = model;
  StreamSaverKeeper described;
  described.AddMember(&view, &Model::Describe);
  uint8_t a[16], b[16];
  ASSERT_EQ(described.getCurState(a), 0);
  ASSERT_EQ(qe_ns::MakeMD5(b, described), 0);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  ASSERT_EQ(qe_ns::MakeMD5(b, model, &Model::SaveLoad), 0);
}

TEST(StreamSaverKeeper, ItemErrorsPassUpAndWriteNoDigest) {
  Model model{1, 1.0, qe_ns::kLoadedParametersRejected};
  StreamSaverKeeper keeper;
  keeper.AddMember(&model, &Model::SaveLoad);
  uint8_t digest[16];
  // The fill pattern makes any write to the digest visible after the failure.
  std::memset(digest, 0xCC, 16);
  EXPECT_EQ(keeper.getCurState(digest), qe_ns::kLoadedParametersRejected);
  for (uint8_t byte : digest) EXPECT_EQ(byte, 0xCC);
}

// A source whose Clone yields null, to drive the keeper's handling of a failed copy when a source
// is added.
struct FailingClone final : qe_ns::StateSource {
  qe_ns::StateSource* Clone() const override { return nullptr; }
  int SaveLoad(qe_ns::StreamCursor*, uint32_t*, int) override { return 0; }
};

TEST(StreamSaverKeeper, FailedCloneThrowsTheInteger1) {
  StreamSaverKeeper keeper;
  FailingClone source;
  try {
    keeper.AddSource(source);
    FAIL() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, 1);
  }
  // The failed add leaves no half-added item behind.
  EXPECT_EQ(keeper.ItemCount(), 0u);
}

TEST(StreamSaverKeeper, AppendItemsOfKeepsItemBoundaries) {
  int32_t result = 4;
  StreamSaverKeeper inner;
  inner.AddTag("inner");
  inner.AddInt32(9);
  inner.AddInt32Ref(&result);
  StreamSaverKeeper outer;
  outer.AddByte(2);
  outer.AppendItemsOf(inner);
  // Outer holds 4 items here, its byte and inner's three, so appending it to itself gives 8. The
  // items are added singly, without a nested header, which is why the directly built keeper
  // produces the same stream.
  outer.AppendItemsOf(outer);  // itself: appended once, as it was

  StreamSaverKeeper direct;
  for (int k = 0; k < 2; ++k) {
    direct.AddByte(2);
    direct.AddTag("inner");
    direct.AddInt32(9);
    direct.AddInt32Ref(&result);
  }
  EXPECT_EQ(outer.ItemCount(), 8u);
  EXPECT_EQ(Stream(outer), Stream(direct));
}

}  // namespace
