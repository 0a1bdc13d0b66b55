/*
 * Checks the 72-byte trailer that follows the data in a closed store file, from its exact bytes to
 * the way an opening store judges it. Files are written through FileStorage2, read back raw,
 * compared with literal hex or altered in one field, and then opened again. FileStorageError is a
 * flag shared by all stores; the fixture clears it first, and a refused file must leave it false.
 * The WINEPREFIX tests hand a file between child processes, because one process can't take both
 * sides.
 */
#include "storage/storage_file_trailer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/math_kernel.h"
#include "qeengine/file_storage2.h"
#include "qeengine/runtime_services.h"
#include "storage/wine_probe.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FileStorage2;
using share_ns::FileStorageMode::kReadOnly;
using share_ns::FileStorageMode::kReadOnlyKeep;
using share_ns::FileStorageMode::kReadWrite;
using share_ns::TrailerCheck;

// An array of bytes has alignment 1, so the element size stays at 10, which is not a power of two.
struct Record10 {
  unsigned char bytes[10];
};
struct Record16 {
  uint64_t a;
  uint64_t b;
};
// The expected trailers below spell out these sizes, so padding in either type would break them.
static_assert(sizeof(Record10) == 10 && sizeof(Record16) == 16);

// Presence alone counts, whatever the value of the variable.
bool WineSet() { return qe_platform::GetEnvironmentVariable("WINEPREFIX").has_value(); }

// Writes count elements through a mode-1 store named name in the folder and
// closes it; element i is the value make(i).
template <class T, class Make>
void WriteStore(const qe_test::ScratchFolder& folder, const wchar_t* name, int64_t count, Make make,
                uint64_t key = 0) {
  FileStorage2<T> store(key);
  // A failed assertion here leaves only this helper; the calling test goes on and fails at its own
  // comparison.
  ASSERT_TRUE(store.InitFile(kReadWrite, folder.wide_path().c_str(), name, nullptr));
  for (int64_t i = 0; i < count; ++i) store.push_back(make(i));
  // Callers read the raw file right after this, so the data and the trailer must be complete by
  // now.
  ASSERT_TRUE(store.Close());
}

class TrailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WineSet()) GTEST_SKIP() << "the golden options word assumes no WINEPREFIX";
    // A flag left set by an earlier test would fail the checks that a refusal does not raise it.
    share_ns::FileStorageError() = false;
  }
  qe_test::ScratchFolder folder_{"trailer"};
};

// The fixed part of every trailer written by this build: format code 54,
// reserved 0, options 0x4000 with math kernel branch 9, the quiet NaN.
const std::string kHead = "36000000 00000000 00400000 09000000 000000000000F87F";
// Little-endian 32-bit fields: a position width of 8 bytes, a page granularity of 4096 and a frame
// size of 1 MiB.
const std::string kGeometry = "08000000 00100000 00001000";
const std::string kKeyAndSignature = "0000000000000000 A42AB86A082B2FBC";

TEST_F(TrailerTest, ByteStoreOfTenElementsGivesTheGoldenEightyTwoByteFile) {
  static_assert(qe_platform::kMathKernelBranch == 9, "the golden bytes carry branch 9");
  WriteStore<char>(folder_, L"bytes.bin", 10, [](int64_t i) { return static_cast<char>(i); });
  // Within the trailer the fixed head takes bytes 0 to 23, the element size starts at 24, the
  // geometry at 28, the used count at 40, the data length at 48, the key at 56 and the signature
  // at 64. Ten data bytes and 72 trailer bytes make 82.
  const std::vector<uint8_t> expected = qe_test::HexBytes(
      "00010203040506070809" + kHead + " 01000000 " + kGeometry + " 0A00000000000000 0A00000000000000 " +
      kKeyAndSignature);
  ASSERT_EQ(expected.size(), 82u);
  EXPECT_EQ(qe_test::ReadWholeFile(folder_.File("bytes.bin")), expected);
}

TEST_F(TrailerTest, OneTenByteRecordGivesElementSizeTenAndDataLengthTen) {
  WriteStore<Record10>(folder_, L"rec10.bin", 1, [](int64_t) {
    Record10 r;
    for (int k = 0; k < 10; ++k) r.bytes[k] = static_cast<unsigned char>(0xA0 + k);
    return r;
  });
  // The used count is in elements and the data length in bytes, hence 1 and 10 for a single
  // record.
  const std::vector<uint8_t> expected = qe_test::HexBytes(
      "A0A1A2A3A4A5A6A7A8A9" + kHead + " 0A000000 " + kGeometry + " 0100000000000000 0A00000000000000 " +
      kKeyAndSignature);
  EXPECT_EQ(qe_test::ReadWholeFile(folder_.File("rec10.bin")), expected);
}

TEST_F(TrailerTest, SixteenByteStoreOfThreeElementsGivesA120ByteFile) {
  WriteStore<Record16>(folder_, L"rec16.bin", 3, [](int64_t i) {
    return Record16{0x1111111111111111ull * static_cast<uint64_t>(i + 1), 0};
  }, 0x0102030405060708ull);
  const std::vector<uint8_t> bytes = qe_test::ReadWholeFile(folder_.File("rec16.bin"));
  ASSERT_EQ(bytes.size(), 120u);
  // Three elements of 16 bytes put the trailer at offset 48, with no gap after the data.
  const std::vector<uint8_t> trailer(bytes.begin() + 48, bytes.end());
  const std::vector<uint8_t> expected = qe_test::HexBytes(
      kHead + " 10000000 " + kGeometry + " 0300000000000000 3000000000000000 0807060504030201 A42AB86A082B2FBC");
  EXPECT_EQ(trailer, expected);
  const share_ns::StorageFileTrailer decoded = share_ns::DecodeStorageFileTrailer(trailer.data());
  EXPECT_EQ(decoded.format_code, 54u);
  // The two 32-bit words of the head read as one 64-bit number: 0x4000 is the low half and branch
  // 9 the high half.
  EXPECT_EQ(decoded.open_options, 0x0000000900004000ull);
  EXPECT_EQ(decoded.element_size, 16u);
  EXPECT_EQ(decoded.used_count, 3u);
  EXPECT_EQ(decoded.data_length, 48u);
  EXPECT_EQ(decoded.key, 0x0102030405060708ull);
  EXPECT_EQ(decoded.signature, share_ns::kStorageSignature);
}

TEST_F(TrailerTest, EncodeAndDecodeAreInverse) {
  const share_ns::StorageFileTrailer t = share_ns::MakeStorageFileTrailer(144, 12345, 77);
  unsigned char bytes[72];
  share_ns::EncodeStorageFileTrailer(t, bytes);
  const share_ns::StorageFileTrailer back = share_ns::DecodeStorageFileTrailer(bytes);
  // Compares the whole structs, so any padding they gained would be compared as well.
  EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
  // The data length is derived, not passed in: 144 * 12345 = 1777680.
  EXPECT_EQ(back.data_length, 144u * 12345u);
}

// One byte pattern written over the 16-byte store's trailer, and what the
// check and the opening store make of it.
struct Mutation {
  const char* what;
  size_t offset;  // within the trailer
  // Bytes in file order, often fewer than the field holds; the other bytes of the field keep their
  // written values.
  std::string hex;
  TrailerCheck check;
};

class TrailerMutationTest : public TrailerTest, public ::testing::WithParamInterface<Mutation> {};

TEST_P(TrailerMutationTest, OpeningStoreRefusesOrAcceptsAsTheCheckSays) {
  const Mutation& m = GetParam();
  WriteStore<Record16>(folder_, L"m.bin", 3, [](int64_t i) { return Record16{uint64_t(i), ~uint64_t(i)}; });
  const std::string path = folder_.File("m.bin");
  std::vector<uint8_t> bytes = qe_test::ReadWholeFile(path);
  const std::vector<uint8_t> patch = qe_test::HexBytes(m.hex);
  // The first 48 bytes are the three elements, so only the trailer is altered.
  std::memcpy(bytes.data() + 48 + m.offset, patch.data(), patch.size());
  ASSERT_TRUE(qe_test::WriteWholeFile(path, bytes));

  // The check gets the same element size, key and file length that the opening store below has to
  // work with, so both must reach the same verdict.
  EXPECT_EQ(share_ns::CheckStorageFileTrailer(share_ns::DecodeStorageFileTrailer(bytes.data() + 48), 16, 0,
                                              bytes.size()),
            m.check);
  {
    // The inner scope destroys the store before the file is read again.
    FileStorage2<Record16> store;
    const bool opened = store.InitFile(kReadOnly, folder_.wide_path().c_str(), L"m.bin", nullptr);
    EXPECT_EQ(opened, m.check == TrailerCheck::kAccepted);
    if (opened) {
      // A used count lowered to 2 or 0 is accepted, so the store may be shorter than what was
      // written, but it never exposes more than the three real elements.
      EXPECT_GE(store.size(), 0);
      EXPECT_LE(store.size(), 3);
      for (int64_t i = 0; i < store.size(); ++i) EXPECT_EQ(store.GetValue(i).a, uint64_t(i));
    } else {
      EXPECT_FALSE(store.HasOpenFile());
    }
  }
  EXPECT_FALSE(share_ns::FileStorageError()) << "a refused file is not a storage failure";
  if (m.check != TrailerCheck::kAccepted) {
    EXPECT_EQ(qe_test::ReadWholeFile(path), bytes) << "a refused mode-3 file is neither changed nor deleted";
  }
}

// The file has 48 data bytes and 120 in all. A used count of 4 needs 64 bytes and is refused; a
// count of 2^60 times 16 is 2^64, which would wrap to 0 in a plain 64-bit product and still must
// be refused. A data length of 49 plus the trailer comes to 121, one more than the file. Offsets
// 33 and 38 hit the second and third byte of their fields, so 20 there turns 4096 into 8192. The
// reserved field is ignored.
INSTANTIATE_TEST_SUITE_P(
    Fields, TrailerMutationTest,
    ::testing::Values(
        Mutation{"signature", 64, "A5", TrailerCheck::kSignature},
        Mutation{"key", 56, "01", TrailerCheck::kKey},
        Mutation{"format_code", 0, "37", TrailerCheck::kFormatCode},
        Mutation{"options_wine_bit", 8, "08", TrailerCheck::kOpenOptions},
        Mutation{"options_branch", 12, "0A", TrailerCheck::kOpenOptions},
        Mutation{"nan_pattern", 16, "01", TrailerCheck::kNanPattern},
        Mutation{"element_size", 24, "08", TrailerCheck::kElementSize},
        Mutation{"position_width", 28, "04", TrailerCheck::kPositionWidth},
        Mutation{"page_granularity", 33, "20", TrailerCheck::kPageGranularity},
        Mutation{"frame_size", 38, "20", TrailerCheck::kFrameSize},
        Mutation{"used_count_beyond_data", 40, "04", TrailerCheck::kCountExceedsData},
        Mutation{"used_count_overflowing", 40, "0000000000000010", TrailerCheck::kCountExceedsData},
        Mutation{"data_length_beyond_file", 48, "31", TrailerCheck::kDataExceedsFile},
        Mutation{"data_length_huge", 48, "00000000000000F0", TrailerCheck::kDataExceedsFile},
        Mutation{"reserved", 4, "FFFFFFFF", TrailerCheck::kAccepted},
        Mutation{"used_count_smaller", 40, "02", TrailerCheck::kAccepted},
        Mutation{"used_count_zero", 40, "00", TrailerCheck::kAccepted}),
    [](const ::testing::TestParamInfo<Mutation>& info) { return std::string(info.param.what); });

TEST_F(TrailerTest, FilesShorterThanTheTrailerAreRefusedWithTheFlagUntouched) {
  // 71 is one byte short of a trailer; the empty file checks that no size calculation goes below
  // zero.
  for (size_t length : {size_t{0}, size_t{1}, size_t{71}}) {
    const std::string name = "short" + std::to_string(length);
    ASSERT_TRUE(qe_test::WriteWholeFile(folder_.File(name), std::vector<uint8_t>(length, 0x36)));
    FileStorage2<char> store;
    // Widening byte by byte is enough, since these names are plain ASCII.
    const std::wstring wide(name.begin(), name.end());
    EXPECT_FALSE(store.InitFile(kReadOnlyKeep, folder_.wide_path().c_str(), wide.c_str(), nullptr)) << length;
    EXPECT_FALSE(store.InitFile(kReadOnly, folder_.wide_path().c_str(), wide.c_str(), nullptr)) << length;
  }
  EXPECT_FALSE(share_ns::FileStorageError());
  EXPECT_EQ(folder_.Entries().size(), 3u) << "refused files are kept";
}

TEST_F(TrailerTest, KeyAndElementSizeOfTheOpeningStoreMustMatch) {
  WriteStore<Record16>(folder_, L"k.bin", 3, [](int64_t i) { return Record16{uint64_t(i), 0}; });
  // The 48 data bytes divide evenly by 8, so only the recorded element size can reveal the
  // mismatch.
  FileStorage2<uint64_t> eight;
  EXPECT_FALSE(eight.InitFile(kReadOnlyKeep, folder_.wide_path().c_str(), L"k.bin", nullptr));
  FileStorage2<Record16> keyed(1);
  EXPECT_FALSE(keyed.InitFile(kReadOnlyKeep, folder_.wide_path().c_str(), L"k.bin", nullptr));
  // Opens the same file after two refusals, which shows that neither of them damaged it.
  FileStorage2<Record16> right;
  EXPECT_TRUE(right.InitFile(kReadOnlyKeep, folder_.wide_path().c_str(), L"k.bin", nullptr));
  EXPECT_EQ(right.size(), 3);
}

// ---- WINEPREFIX between processes ----------------------------------------
// The probe is computed once per process, so each side runs in a freshly
// started copy of this test program.

constexpr const char* kChildFileVariable = "QE_TEST_TRAILER_FILE";

// Runs one disabled test of this program in a new process and passes the file path through the
// environment. The DISABLED_ prefix keeps those tests out of ordinary runs, so the extra flag is
// needed to reach them. Returns the exit code, or -1 if the output does not report exactly one
// passed test.
int RunChild(const std::string& test, const std::string& file) {
  const qe_test::CommandResult result = qe_test::RunCommand(
      "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=TrailerChild." + test},
      {std::string(kChildFileVariable) + "=" + file});
  if (result.exit_code != 0) ADD_FAILURE() << result.output;
  // A filter that matches nothing also exits with 0.
  if (result.output.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << result.output;
    return -1;
  }
  return result.exit_code;
}

std::string ChildFile() { return qe_platform::GetEnvironmentVariable(kChildFileVariable).value_or(""); }

TEST(TrailerChild, DISABLED_WriteWithWine) {
  ::setenv("WINEPREFIX", "/nowhere", 1);
  const std::string file = ChildFile();
  // InitFile takes folder and name separately, so the path is split at its last slash.
  const size_t slash = file.rfind('/');
  const std::wstring folder(file.begin(), file.begin() + static_cast<long>(slash));
  const std::wstring name(file.begin() + static_cast<long>(slash) + 1, file.end());
  FileStorage2<int32_t> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder.c_str(), name.c_str(), nullptr));
  store.push_back(7);
  ASSERT_TRUE(store.Close());
}

// Sets or removes the variable before anything touches a store, because the first probe fixes the
// answer for the rest of the process.
void OpenInChild(bool wine, bool expected) {
  if (wine) {
    ::setenv("WINEPREFIX", "", 1);  // present, whatever its value
  } else {
    ::unsetenv("WINEPREFIX");
  }
  const std::string file = ChildFile();
  const size_t slash = file.rfind('/');
  const std::wstring folder(file.begin(), file.begin() + static_cast<long>(slash));
  const std::wstring name(file.begin() + static_cast<long>(slash) + 1, file.end());
  FileStorage2<int32_t> store;
  // Confirms that the probe saw the environment set above; otherwise the result of the open would
  // prove nothing.
  EXPECT_EQ(share_ns::WineProbe(), wine);
  EXPECT_EQ(store.InitFile(kReadOnlyKeep, folder.c_str(), name.c_str(), nullptr), expected);
  EXPECT_FALSE(share_ns::FileStorageError());
  if (expected) {
    EXPECT_EQ(store.GetValue(0), 7);
  }
}

// The file was written with the variable present, so only a reader that has it too may open it.
TEST(TrailerChild, DISABLED_OpenWithoutWine) { OpenInChild(false, false); }
TEST(TrailerChild, DISABLED_OpenWithWine) { OpenInChild(true, true); }

TEST_F(TrailerTest, FileWrittenWithWineprefixIsRefusedWithoutIt) {
  const std::string file = folder_.File("wine.bin");
  ASSERT_EQ(RunChild("DISABLED_WriteWithWine", file), 0);
  const std::vector<uint8_t> bytes = qe_test::ReadWholeFile(file);
  // One 32-bit element and the trailer.
  ASSERT_EQ(bytes.size(), 4u + 72u);
  // Together with the next byte this gives the options word 0x4008: the usual 0x4000 with the wine
  // bit 8 added.
  EXPECT_EQ(bytes[4 + 8], 0x08);
  EXPECT_EQ(bytes[4 + 9], 0x40);
  // The refused open comes first, so the accepted one also shows that the refusal kept the file.
  EXPECT_EQ(RunChild("DISABLED_OpenWithoutWine", file), 0);
  EXPECT_EQ(RunChild("DISABLED_OpenWithWine", file), 0);
}

}  // namespace
