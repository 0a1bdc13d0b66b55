/*
 * Checks the MD5 digest that DataTable computes: which bytes go into it, which differences change
 * it and when the result is kept. The tests build tables with Fill, which writes the same values
 * for the same record count, and compare the digests as hex text. Digest queries with the store
 * flag set, so IsMD5Valid turns true after it; where no digest may be kept, the tests call
 * QueryMD5 with false.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/data_table.h"
#include "support/hex_bytes.h"

namespace {

using share_ns::DataTable;
using share_ns::FieldStorageBase;
using Id = FieldStorageBase::eFieldID;
using Planar = DataTable<double, 1, 2>;

// High nibble first and lowercase, so byte 0x4f becomes "4f" and the text compares directly with a
// printed MD5.
std::string Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

template <class Table>
std::string Digest(const Table& table) {
  unsigned char digest[16];
  EXPECT_EQ(table.QueryMD5(digest, true), 0);
  return Hex(digest);
}

// Needs an empty table with fields 0 and 1, because AddRecord must return i. Record 2, for
// example, gets coordinates (3, -0.5), value 4 and source 1002.
void Fill(Planar& table, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(table.AddRecord(true), i);
    const double xy[2] = {i * 1.5, -i * 0.25};
    ASSERT_TRUE(table.SetCoordinates(i, xy, 0));
    const double v = i * i;
    ASSERT_TRUE(table.SetField<1>(i, &v));
    const int32_t source = 1000 + i;
    ASSERT_TRUE(table.SetFieldValue<0>(i, &source, 0));
  }
}

TEST(DataTableDigest, EmptyPlanarTableHashesItsNineHundredFortyThreeLayoutBytes) {
  // The digest input written out: 09 00 00 00, 00, the NaN 00 00 00 00 00 00
  // F8 7F, "DataTable" and its zero, nFields 0, nValues 0, recordSize 16,
  // count (75 x 0), first and offset (150 x FF FF FF FF), nRecords 0. Its MD5
  // was computed with an independent implementation (Python's hashlib).
  std::string hex = "09000000 00 000000000000F87F 446174615461626C6500 00000000 00000000 10000000";
  for (int i = 0; i < 75; ++i) hex += " 00000000";
  for (int i = 0; i < 150; ++i) hex += " FFFFFFFF";
  hex += " 0000000000000000";
  // 35 bytes up to and including recordSize, 75 x 4 = 300 for count, 150 x 4 = 600 for first and
  // offset, and 8 for nRecords.
  EXPECT_EQ(qe_test::HexBytes(hex).size(), 943u);

  for (bool memory : {false, true}) {
    Planar table(memory);
    ASSERT_TRUE(table.Init(0, nullptr, nullptr));
    EXPECT_FALSE(table.IsMD5Valid());
    EXPECT_EQ(Digest(table), "4746fb2db974ad9504cff01ca72d7529");
    EXPECT_TRUE(table.IsMD5Valid());
  }
}

TEST(DataTableDigest, DependsOnLayoutAndBytesNotOnTheStoreKind) {
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kSourceId};
  const Id reversed[] = {FieldStorageBase::kSourceId, FieldStorageBase::kValue};
  Planar file, memory(true), other_order(true);
  ASSERT_TRUE(file.Init(2, ids, nullptr));
  ASSERT_TRUE(memory.Init(2, ids, nullptr));
  ASSERT_TRUE(other_order.Init(2, reversed, nullptr));
  Fill(file, 300);
  Fill(memory, 300);
  Fill(other_order, 300);
  const std::string digest = Digest(file);
  EXPECT_EQ(Digest(memory), digest);
  EXPECT_NE(Digest(other_order), digest);

  // Without store the digest is computed but not kept.
  Planar again(true);
  ASSERT_TRUE(again.Init(2, ids, nullptr));
  Fill(again, 300);
  unsigned char unkept[16];
  ASSERT_EQ(again.QueryMD5(unkept, false), 0);
  EXPECT_EQ(Hex(unkept), digest);
  EXPECT_FALSE(again.IsMD5Valid());

  // One changed byte changes it; the cached value is not reused after the
  // write.
  const double v = 1e-300;
  ASSERT_TRUE(memory.SetField<1>(299, &v));
  EXPECT_NE(Digest(memory), digest);
}

TEST(DataTableDigest, ConcurrentFirstQueriesAgreeOnOneDigest) {
  Planar table;
  const Id ids[] = {FieldStorageBase::kValue, FieldStorageBase::kSourceId};
  ASSERT_TRUE(table.Init(2, ids, nullptr));
  Fill(table, 20000);
  // Copied before any query, so the reference digests its own records and table has no kept digest
  // when the threads start.
  Planar reference(table);
  unsigned char expected[16];
  ASSERT_EQ(reference.QueryMD5(expected, false), 0);

  constexpr int kThreads = 8;
  // Sized up front, so each thread writes its own element and needs no lock. A failed query leaves
  // an empty text, which the comparison after the joins reports.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned char digest[16];
      if (table.QueryMD5(digest, t % 2 == 0) == 0) seen[t] = Hex(digest);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& text : seen) EXPECT_EQ(text, Hex(expected));
}

}  // namespace
