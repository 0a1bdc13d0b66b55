/*
 * Moves byte ranges in and out of stores, round-trips compressed blocks and formats the names of
 * save set parts. The transfer tests run twice through one ByteStorage pointer, over a mapped file
 * and over heap pages, with offsets derived from the window size of each. The read-only test has
 * to close its writer before it opens the same part for reading. The compression and naming tests
 * use no store at all.
 */
#include "storage/storage_bytes.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/file_storage2.h"
#include "storage/page_based_array.h"
#include "storage/save_set_parts.h"
#include "storage/zlib_blocks.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FileStorage2;
using namespace share_ns::FileStorageMode;
constexpr int64_t kMiB = int64_t{1} << 20;

// 131 is odd, so the sequence goes through all 256 byte values before it repeats. With seed 7 it
// starts 7, 138, 13, and two equal bytes are a multiple of 256 apart, so a shifted or swapped
// piece shows up unless it moved by exactly that much.
std::vector<char> Pattern(size_t n, int seed) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return bytes;
}

// Both byte stores: file frames of 1 MiB and heap pages of 256 bytes, so that
// ranges cross window boundaries in each.
class ByteTransfers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto file = std::make_unique<FileStorage2<char>>();
      // A failed assertion in SetUp keeps the test body from running, so the tests can dereference
      // store_ without a null check.
      ASSERT_TRUE(file->InitFile(kReadWrite, folder_.wide_path().c_str(), nullptr, nullptr));
      store_ = std::move(file);
      boundary_ = kMiB;
    } else {
      store_ = std::make_unique<qe_ns::page_based_array<char, 255>>();
      // Has to match the page size of the array above, or the ranges would no longer straddle a
      // page edge.
      boundary_ = 256;
    }
  }
  // Declared before store_ and therefore destroyed after it, so the store goes away while its
  // folder object still exists.
  qe_test::ScratchFolder folder_{"bytes"};
  std::unique_ptr<share_ns::ByteStorage> store_;
  int64_t boundary_ = 0;
};

TEST_P(ByteTransfers, RangesAcrossWindowBoundariesComeBackInOrder) {
  const std::vector<char> data = Pattern(300, 7);
  // For the file this is 1048476 and for the heap pages 156, which makes the final sizes 1048876
  // and 456.
  const int64_t offset = boundary_ - 100;  // 100 bytes before, 200 after
  ASSERT_TRUE(share_ns::WriteStorageBytes(*store_, data.data(), offset, 300));
  EXPECT_EQ(store_->size(), offset + 300);
  std::vector<char> back(300);
  ASSERT_TRUE(share_ns::ReadStorageBytes(*store_, back.data(), offset, 300));
  EXPECT_EQ(back, data);
  // The bytes before the write were grown as zeros.
  std::vector<char> head(16, 'x');
  ASSERT_TRUE(share_ns::ReadStorageBytes(*store_, head.data(), 0, 16));
  EXPECT_EQ(head, std::vector<char>(16, '\0'));
}

TEST_P(ByteTransfers, SizesAndOffsetsAtTheEdges) {
  char byte = 'x';
  // Size 0: true without touching the store; a zero-size write still grows.
  EXPECT_TRUE(share_ns::ReadStorageBytes(*store_, &byte, 1 << 20, 0));
  EXPECT_EQ(store_->size(), 0);
  EXPECT_TRUE(share_ns::WriteStorageBytes(*store_, &byte, 10, 0));
  EXPECT_EQ(store_->size(), 10);
  // Reads beyond the size are refused, whatever the window would allow.
  EXPECT_FALSE(share_ns::ReadStorageBytes(*store_, &byte, 10, 1));
  // The size is 10 at this point: two bytes from offset 9 would end at 11, while one byte ends
  // exactly at the size and is allowed.
  EXPECT_FALSE(share_ns::ReadStorageBytes(*store_, &byte, 9, 2));
  EXPECT_FALSE(share_ns::ReadStorageBytes(*store_, &byte, -1, 1));
  EXPECT_TRUE(share_ns::ReadStorageBytes(*store_, &byte, 9, 1));
  EXPECT_FALSE(share_ns::WriteStorageBytes(*store_, &byte, -1, 1));
  EXPECT_FALSE(share_ns::GrowStorageZeroed(*store_, 0, -1));
  // Zero filling over written bytes.
  const std::vector<char> data = Pattern(40, 1);
  ASSERT_TRUE(share_ns::WriteStorageBytes(*store_, data.data(), 0, 40));
  // Clears bytes 5 to 54, which overwrites 35 bytes of the pattern, keeps the first five and grows
  // the store from 40 to 55.
  ASSERT_TRUE(share_ns::GrowStorageZeroed(*store_, 5, 50));
  EXPECT_EQ(store_->size(), 55);
  std::vector<char> back(55);
  ASSERT_TRUE(share_ns::ReadStorageBytes(*store_, back.data(), 0, 55));
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 5, data.begin()));
  EXPECT_EQ(std::vector<char>(back.begin() + 5, back.end()), std::vector<char>(50, '\0'));
}

// The parameter true selects the file store; the lambda turns it into a readable suffix for the
// test names.
INSTANTIATE_TEST_SUITE_P(Stores, ByteTransfers, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(ReadOnlyByteStores, PartFilesAreNeverWritten) {
  qe_test::ScratchFolder folder("bytes-ro");
  const std::wstring where = folder.wide_path();
  {
    // The inner scope ends the writer's life, after an explicit Close whose result is checked,
    // before the reader opens the same part.
    FileStorage2<char> writer;
    ASSERT_TRUE(writer.InitFile(kReadWrite, where.c_str(), L"part", L"ds01"));
    const std::vector<char> data = Pattern(64, 3);
    ASSERT_TRUE(share_ns::WriteStorageBytes(writer, data.data(), 0, 64));
    ASSERT_TRUE(writer.Close());
  }
  FileStorage2<char> reader;
  ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, where.c_str(), L"part", L"ds01"));
  EXPECT_FALSE(share_ns::IsWritableByteStorage(reader));
  const char byte = 1;
  // Inside the size: the frame is mapped read-only, so the write must be
  // refused before it touches memory.
  EXPECT_FALSE(share_ns::WriteStorageBytes(reader, &byte, 0, 1));
  // The range lies within the 64 bytes already there, so the refusal comes from the read-only mode
  // and not from a need to grow.
  EXPECT_FALSE(share_ns::GrowStorageZeroed(reader, 0, 8));
  char back = 0;
  ASSERT_TRUE(share_ns::ReadStorageBytes(reader, &back, 0, 1));
  // The first pattern byte is 3 and the refused write carried 1, so a write that slipped through
  // would be noticed.
  EXPECT_EQ(back, Pattern(64, 3)[0]);
}

TEST(ZlibBlocks, RoundTripAndTheFailureCodes) {
  std::vector<char> source(10000);
  // Six letters repeat and move up by one every 1000 bytes, so the data compresses well without
  // being constant.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>("engine"[i % 6] + (i / 1000));
  std::vector<char> packed(12000);
  // Goes in as the capacity of the destination and comes out as the length of the compressed
  // block.
  uint32_t packed_length = static_cast<uint32_t>(packed.size());
  ASSERT_EQ(share_ns::ZlibCompress(packed_length, packed.data(), static_cast<uint32_t>(source.size()), source.data()),
            0);
  EXPECT_LT(packed_length, source.size());

  std::vector<char> back(source.size());
  EXPECT_EQ(share_ns::ZlibUncompress(static_cast<uint32_t>(back.size()), back.data(), packed_length, packed.data()), 0);
  EXPECT_EQ(back, source);

  // A destination larger than the block is not filled: failure 1.
  std::vector<char> larger(source.size() + 1);
  EXPECT_EQ(share_ns::ZlibUncompress(static_cast<uint32_t>(larger.size()), larger.data(), packed_length, packed.data()),
            1);
  // A destination too small for the compressed block: failure 1, length kept.
  uint32_t small = 8;
  EXPECT_EQ(share_ns::ZlibCompress(small, packed.data(), static_cast<uint32_t>(source.size()), source.data()), 1);
  EXPECT_EQ(small, 8u);
  // A truncated or garbled block: failure 1.
  EXPECT_EQ(share_ns::ZlibUncompress(static_cast<uint32_t>(back.size()), back.data(), packed_length / 2, packed.data()),
            1);
  // The first byte is 9, whose low four bits are not the 8 that a zlib header uses for deflate.
  const std::vector<char> garbage = Pattern(200, 9);
  EXPECT_EQ(share_ns::ZlibUncompress(static_cast<uint32_t>(back.size()), back.data(), 200, garbage.data()), 1);
}

TEST(SaveSetParts, NumberedNamesAndTheWideBuffer) {
  wchar_t buffer[share_ns::kWideName128];
  EXPECT_EQ(share_ns::FormatWideName128(buffer, StatusSaver::PartNames::kDiffusion19Format, 1), 6);
  EXPECT_EQ(std::wstring(buffer), L"ds19-1");
  // The value exceeds 32 bits, so the argument is cast to the 64-bit type; five characters of
  // prefix and 11 digits give 16.
  EXPECT_EQ(share_ns::FormatWideName128(buffer, StatusSaver::PartNames::kThreadFileDataFormat,
                                        static_cast<unsigned long long>(12345678901ull)),
            16);
  EXPECT_EQ(std::wstring(buffer), L"ds35-12345678901");
  // A text longer than the buffer is refused with an empty buffer.
  const std::wstring long_text(200, L'a');
  EXPECT_EQ(share_ns::FormatWideName128(buffer, L"%ls", long_text.c_str()), -1);
  EXPECT_EQ(buffer[0], L'\0');
  // Paired with expected by position. The loop takes its bound from this array, so an entry added
  // here needs its partner there, or the loop would read past the end.
  const std::wstring names[] = {
      StatusSaver::PartNames::kWholeState,       StatusSaver::PartNames::kTableRecords,
      StatusSaver::PartNames::kRasterCells,      StatusSaver::PartNames::kBarrierRecords,
      StatusSaver::PartNames::kDiffusion21,      StatusSaver::PartNames::kGeodesicNodes,
      StatusSaver::PartNames::kThreadFileIndex,  StatusSaver::PartNames::kGeodesicSubsetIndex37,
  };
  const std::wstring expected[] = {L"ds00", L"ds01", L"ds09", L"ds13", L"ds21", L"ds28", L"ds34", L"ds37"};
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(names[i], expected[i]);
}

}  // namespace
