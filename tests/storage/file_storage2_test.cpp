/*
 * Exercises a typed array kept in a file and mapped in 1 MiB frames, from its growth to the fate
 * of its file. A store is bound to a folder, name and mode by InitFile, gets its file at the first
 * growth, and hands out windows whose lock tokens keep a frame mapped until they are given back.
 * Closing, releasing, deleting or destroying it then decides what stays on disk. The stores share
 * a process-wide mapping registry and error flag, so each test starts from a reset flag and no
 * mapped frames.
 */
#include "qeengine/file_storage2.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "storage/background_file_release.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FileStorage2;
using share_ns::PagedFileStorage;
using namespace share_ns::FileStorageMode;

// The 64-bit type keeps products such as 70 * kMiB in 64-bit arithmetic. Capacities are unsigned,
// which is why the comparisons cast.
constexpr int64_t kMiB = 1 << 20;

// Neither 24 nor 28 divides 1 MiB, so elements of these two sizes can straddle a frame boundary;
// an 8-byte element cannot.
struct Record24 {
  uint64_t a, b, c;
};
struct Record28 {
  uint32_t v[7];
};
static_assert(sizeof(Record24) == 24 && sizeof(Record28) == 28);

// A failed stat gives the largest 64-bit value instead of 0, so a missing file cannot pass for an
// empty one.
uint64_t FileLength(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : ~uint64_t{0};
}

// The error flag and the address space scale are process-wide, so they are set before each test.
// At scale 1.0 the registry's budget is 64 frames, the number the budget tests count on.
class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ns::FileStorageError() = false;
    qe_ns::AddressSpaceScale::ForceForTesting(1.0);
    // A fatal failure in SetUp keeps the test body from running, so frames left behind by another
    // test are reported here and do not distort this test's frame counts.
    ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 0u) << "an earlier test left frames mapped";
  }
  void TearDown() override { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }

  // The pointer leads into wide_, which each call assigns anew, so use it before calling folder()
  // again. The member is mutable because this method is const.
  const wchar_t* folder() const {
    wide_ = folder_.wide_path();
    return wide_.c_str();
  }

  // A closed file "keep" in the folder holding the one value 1.
  void WriteKeepFile() {
    // An ASSERT that fails in here leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The explicit Close is what lets the file outlive
    // the writer: a kReadWrite store destroyed while it holds its file deletes it.
    FileStorage2<int32_t> writer;
    ASSERT_TRUE(writer.InitFile(kReadWrite, folder(), L"keep", nullptr));
    writer.push_back(1);
    ASSERT_TRUE(writer.Close());
  }

  qe_test::ScratchFolder folder_{"store"};
  mutable std::wstring wide_;
};

// ---- growth ----------------------------------------------------------------

TEST(FileStorageGrowth, CapacityRuleDoublesToTwoHundredFiftySixMiBThenStepsLinearly) {
  std::vector<uint64_t> chain;
  uint64_t capacity = 0;
  // Feeds each capacity back into the rule and records it in MiB, until 7 GiB is reached. The
  // start value 0 gives the first step, 1 MiB.
  while (capacity < (uint64_t{7} << 30)) {
    capacity = PagedFileStorage::NextCapacity(capacity);
    chain.push_back(capacity >> 20);
  }
  const std::vector<uint64_t> head = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 768, 1024};
  ASSERT_GE(chain.size(), head.size());
  EXPECT_EQ(std::vector<uint64_t>(chain.begin(), chain.begin() + 12), head);
  // The steps are 256 MiB up to 4 GiB (3584, 3840, 4096) and 1 GiB from there on (5120, 6144,
  // 7168).
  const std::vector<uint64_t> tail = {3584, 3840, 4096, 5120, 6144, 7168};
  EXPECT_EQ(std::vector<uint64_t>(chain.end() - 6, chain.end()), tail);
  // Below 1 MiB the rule goes straight to 1 MiB. Above it the doubling is exact and not rounded to
  // whole frames: 1 MiB + 1 byte gives 2 MiB + 2 bytes.
  EXPECT_EQ(PagedFileStorage::NextCapacity(1), uint64_t(kMiB));
  EXPECT_EQ(PagedFileStorage::NextCapacity(kMiB + 1), uint64_t(2 * kMiB + 2));
}

TEST_F(FileStorageTest, OneElementMakesOneMiBInATemporaryA4FileAndOneMoreByteTwo) {
  FileStorage2<char> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, nullptr, nullptr, nullptr));
  EXPECT_STREQ(store.GetPathName(), GetTemporaryPath());
  // An unnamed store has no file name until its first growth creates the file.
  EXPECT_EQ(store.GetFileName(), nullptr);
  store.resize(1);
  EXPECT_EQ(store.Capacity(), uint64_t(kMiB));
  EXPECT_EQ(store.FrameCount(), 1u);
  ASSERT_NE(store.GetFileName(), nullptr);
  // rfind with start 0 can match only at the beginning, so this tests for the prefix.
  EXPECT_EQ(std::wstring(store.GetFileName()).rfind(L"~A4", 0), 0u);
  EXPECT_EQ(store.GetExtName(), nullptr);
  const std::string path = qe_platform::ToUtf8(store.GetFullPathName());
  EXPECT_EQ(FileLength(path), uint64_t(kMiB)) << "the capacity is allocated on disk";
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mode bits 0600 let only the file's owner read and write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // One byte more than the first mebibyte needs the next step of the growth rule, 2 MiB, and with
  // it a second frame.
  store.resize(kMiB + 1);
  EXPECT_EQ(store.Capacity(), uint64_t(2 * kMiB));
  EXPECT_EQ(store.FrameCount(), 2u);
  store.resize(10);
  EXPECT_EQ(store.size(), 10);
  EXPECT_EQ(store.Capacity(), uint64_t(2 * kMiB)) << "a smaller size keeps the capacity";
  store.clear();
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.Capacity(), uint64_t(2 * kMiB));
  EXPECT_EQ(FileLength(path), uint64_t(2 * kMiB));
}

TEST_F(FileStorageTest, AnyElementSizeGrownToOneElementHasOneFrame) {
  FileStorage2<Record24> r24;
  FileStorage2<Record28> r28;
  FileStorage2<double> d;
  ASSERT_TRUE(r24.InitFile(kReadWrite, folder(), nullptr, nullptr));
  ASSERT_TRUE(r28.InitFile(kReadWrite, folder(), nullptr, nullptr));
  ASSERT_TRUE(d.InitFile(kReadWrite, folder(), nullptr, nullptr));
  r24.resize(1);
  r28.resize(1);
  d.resize(1);
  for (const PagedFileStorage* s : {static_cast<const PagedFileStorage*>(&r24),
                                    static_cast<const PagedFileStorage*>(&r28),
                                    static_cast<const PagedFileStorage*>(&d)}) {
    EXPECT_EQ(s->Capacity(), uint64_t(kMiB));
    EXPECT_EQ(s->FrameCount(), 1u);
  }
  // An element can start in the last bytes of a frame, so a view is longer than the frame by the
  // element size less one: 23 bytes for 24-byte and 27 for 28-byte elements. Doubles fill a frame
  // exactly (131072 * 8 = 1 MiB) and need no extra.
  EXPECT_EQ(r24.ViewLength(), uint32_t(kMiB + 23));
  EXPECT_EQ(r28.ViewLength(), uint32_t(kMiB + 27));
  EXPECT_EQ(d.ViewLength(), uint32_t(kMiB));
  // Three unnamed stores in one folder must each get a file of their own.
  EXPECT_EQ(folder_.Entries().size(), 3u);
}

TEST_F(FileStorageTest, ResizeRefusesNegativeAndOverflowingSizes) {
  FileStorage2<Record24> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  EXPECT_THROW(store.resize(-1), int);
  EXPECT_TRUE(share_ns::FileStorageError());
  // The flag stays raised until someone lowers it. Without this reset the check after the second
  // resize would pass on the first one's error.
  share_ns::FileStorageError() = false;
  // INT64_MAX / 8 elements of 24 bytes come to about 1.5 * 2^64 bytes, which wraps around in 64
  // bits. The size has to be refused before such a product is used.
  EXPECT_THROW(store.resize(INT64_MAX / 8), int);
  EXPECT_TRUE(share_ns::FileStorageError());
  EXPECT_EQ(store.size(), 0);
}

TEST_F(FileStorageTest, ResizeWithoutAFileToGrowThrowsAndRaisesTheFlag) {
  FileStorage2<int32_t> never_initialised;
  EXPECT_THROW(never_initialised.resize(1), int);
  EXPECT_TRUE(share_ns::FileStorageError());
}

// ---- windows -------------------------------------------------------------

TEST_F(FileStorageTest, TwentyFourByteElementAcrossAFrameBoundaryIsWholeInTheFirstFramesView) {
  FileStorage2<Record24> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"r24", L"bin"));
  store.resize(100000);
  const Record24* p = nullptr;
  int64_t first = -1;
  int64_t end = -1;
  const auto& cstore = store;
  // A window covers the elements that start in one frame, given as first and one past the last,
  // and the pointer refers to element first. Element 43690 starts at byte 1,048,560, before the
  // boundary at 1,048,576, so it belongs to frame 0 and the end is 43691.
  auto token = cstore.QueryPointer(p, first, end, 43690);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(end, 43691);
  store.ReleaseLock(token);

  Record24* w = nullptr;
  token = store.QueryPointer(w, first, end, 43690);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % alignof(Record24), 0u);
  w[43690 - first] = Record24{0x1111, 0x2222, 0x3333};  // bytes 1,048,560 .. 1,048,583
  store.ReleaseLock(token);

  // Element 43691 starts at 43691 * 24 = 1,048,584, 8 bytes into frame 1. The last one to start
  // there is 87381, at byte 2,097,144, so the window ends at 87382. The pointer must already skip
  // those 8 bytes, which still belong to element 43690.
  token = store.QueryPointer(w, first, end, 43691);
  EXPECT_EQ(first, 43691);
  EXPECT_EQ(end, 87382);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % alignof(Record24), 0u);
  w[0] = Record24{4, 5, 6};
  store.ReleaseLock(token);

  ASSERT_TRUE(store.Close());
  const std::vector<uint8_t> bytes = qe_test::ReadWholeFile(folder_.File("r24.bin"));
  // Close cuts the file from its capacity down to the data, 2,400,000 bytes, followed by a 72-byte
  // trailer.
  ASSERT_EQ(bytes.size(), 100000u * 24 + 72);
  Record24 back;
  // Reads the straddling element straight from the file: a lies before the frame boundary and c
  // behind it, so both parts must have arrived.
  std::memcpy(&back, bytes.data() + 43690 * 24, 24);
  EXPECT_EQ(back.a, 0x1111u);
  EXPECT_EQ(back.c, 0x3333u);
  std::memcpy(&back, bytes.data() + 43691 * 24, 24);
  EXPECT_EQ(back.b, 5u);
}

TEST_F(FileStorageTest, PositionOutsideTheMappingThrowsInsteadOfReachingPastTheFrameTable) {
  FileStorage2<double> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  store.resize(10);
  EXPECT_THROW(store.GetValue(kMiB), int);  // frame 8 of a one-frame mapping
  EXPECT_THROW(store.GetValue(-1), int);
  EXPECT_TRUE(share_ns::FileStorageError());
}

// A token is the address of an entry in a frame table, and each mapping has its own table. A token
// taken before a growth must therefore lower the count in the old table, even though the store
// already uses the new one.
TEST_F(FileStorageTest, LockTokenTakenBeforeAGrowthIsGivenBackToItsOwnTable) {
  FileStorage2<int32_t> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  store.resize(10);
  auto it = store.begin();
  *it = 41;
  const auto old_token = it.token();
  ASSERT_NE(old_token, 0u);
  store.resize(3 * kMiB / 4);  // 3 MiB: a second mapping
  // The iterator's lock keeps the first mapping registered beside the new one.
  EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().RegisteredCount(), 2u);
  *it = 42;  // the old view is still valid
  uintptr_t* fresh = store.QueryFrame(0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(reinterpret_cast<uintptr_t>(fresh), old_token);
  // An entry holds the lock count in its low bits next to the view's address. The 1 is the lock
  // that QueryFrame has just taken.
  EXPECT_EQ(*fresh & qe_ns::kFrameLockMask, 1u);
  it.ReleaseWindow();
  EXPECT_EQ(*fresh & qe_ns::kFrameLockMask, 1u) << "the old token leaves the new table alone";
  // Both mappings show the same file, so the 42 written through the old view is visible through
  // the new one.
  EXPECT_EQ(*reinterpret_cast<int32_t*>(PagedFileStorage::FrameAddress(fresh)), 42);
  PagedFileStorage::ReleaseFrameLock(reinterpret_cast<uintptr_t>(fresh));
  EXPECT_EQ(store.GetValue(0), 42);
}

TEST_F(FileStorageTest, FrameLockCountStopsAtItsLimit) {
  FileStorage2<char> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  store.resize(100);
  std::vector<uintptr_t*> locks;
  // Each call adds one lock to the same frame. At the limit the next call must return null, since
  // counting on would carry into the address bits of the entry.
  for (uint32_t i = 0; i < qe_ns::kFrameLockLimit; ++i) locks.push_back(store.QueryFrame(0));
  ASSERT_NE(locks.back(), nullptr);
  EXPECT_EQ(store.QueryFrame(0), nullptr);
  // Reading an element needs a lock on its frame too, so it throws while the count is full.
  EXPECT_THROW(store.GetValue(5), int);
  EXPECT_TRUE(share_ns::FileStorageError());
  unsigned char* view = PagedFileStorage::FrameAddress(locks[0]);
  ASSERT_NE(view, nullptr);
  view[5] = 'x';  // the address bits are intact
  // One release per lock taken brings the count back to zero, after which the ordinary read below
  // works again.
  for (uintptr_t* entry : locks) PagedFileStorage::ReleaseFrameLock(reinterpret_cast<uintptr_t>(entry));
  EXPECT_EQ(store.GetValue(5), 'x');
}

TEST_F(FileStorageTest, ResizeAndZeroClearsWholeFramesOfSixteenByteElements) {
  struct Pair {
    int64_t a, b;
  };
  FileStorage2<Pair> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  // A frame holds 65536 of these 16-byte elements, so the count is 131077 and the last five lie in
  // a third frame.
  const int64_t count = kMiB / 16 * 2 + 5;  // two frames and a bit
  store.resize(count);
  // The marks reach into the first two frames, and the separate write to the last element covers
  // the third. Without them the zero check could pass on a fresh file that nobody had cleared.
  for (int64_t i = 0; i < count; i += 1000) store.SetValue(i, Pair{i + 1, -1});
  store.SetValue(count - 1, Pair{1, 1});
  ASSERT_TRUE(store.ResizeAndZero(count + 10));
  EXPECT_EQ(store.size(), count + 10);
  int64_t nonzero = 0;
  const auto& view = store;
  for (auto it = view.begin(), end = view.end(); it != end; ++it) nonzero += it->a != 0 || it->b != 0;
  EXPECT_EQ(nonzero, 0);
  FileStorage2<Pair> unbound;
  EXPECT_FALSE(unbound.ResizeAndZero(3)) << "a failed growth is reported, not thrown";
}

// ---- the frame budget ------------------------------------------------------

TEST_F(FileStorageTest, SixtySixthFrameAtBudgetSixtyFourLeavesSixtyFiveQueued) {
  FileStorage2<char> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  store.resize(70 * kMiB);
  auto& registry = qe_ns::GlobalMappingCache::Instance();
  ASSERT_EQ(registry.Budget(), 64u);
  // The queue may hold one frame more than the budget: frames 0 to 64 all stay mapped. From then
  // on, mapping another frame pushes one out, and the count remains 65.
  for (int64_t frame = 0; frame < 65; ++frame) store.SetValue(frame * kMiB, static_cast<char>(frame));
  EXPECT_EQ(registry.QueuedFrames(), 65u);
  store.SetValue(65 * kMiB, 65);
  EXPECT_EQ(registry.QueuedFrames(), 65u);
  // Frame 0 was unmapped; touching it maps it again with its data.
  EXPECT_EQ(store.GetValue(0), 0);
  EXPECT_EQ(store.GetValue(64 * kMiB), 64);
  EXPECT_EQ(registry.QueuedFrames(), 65u);
}

TEST_F(FileStorageTest, HeldFrameIsNeverUnmappedHoweverManyFramesAreMapped) {
  FileStorage2<uint64_t> held;
  FileStorage2<uint64_t> other;
  ASSERT_TRUE(held.InitFile(kReadWrite, folder(), nullptr, nullptr));
  ASSERT_TRUE(other.InitFile(kReadWrite, folder(), nullptr, nullptr));
  held.resize(1000);
  other.resize(200 * kMiB / 8);
  auto it = held.begin() + 7;
  *it = 1234;
  // A plain pointer into the view takes no lock of its own; it stays valid because the iterator
  // still holds its window. After ReleaseWindow it must not be used.
  uint64_t* direct = &*it;
  for (int64_t frame = 0; frame < 200; ++frame) other.SetValue(frame * kMiB / 8, uint64_t(frame));
  EXPECT_EQ(*direct, 1234u);
  *direct = 4321;  // still mapped: this would fault on an unmapped view
  it.ReleaseWindow();
  EXPECT_EQ(held.GetValue(7), 4321u);
  // The bound is the usual 65 queued frames plus the one that was held.
  EXPECT_LE(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 66u);
  // Samples frames 0, 37, 74 up to 185. With 200 frames written and about 65 kept, many had been
  // unmapped, so their data must come back from the file.
  for (int64_t frame = 0; frame < 200; frame += 37) EXPECT_EQ(other.GetValue(frame * kMiB / 8), uint64_t(frame));
}

// ---- modes, Close, Release, Delete ----------------------------------------

TEST_F(FileStorageTest, InitFileRefusesBadModesAndNames) {
  // kReadWrite, kReadWriteDeleteOnClose, kReadOnly and kReadOnlyKeep are the modes one to four in
  // the test names; 0 and 5 lie just outside. Modes two and three are refused without a file name,
  // while mode one accepts that and makes up a name.
  FileStorage2<char> store;
  EXPECT_FALSE(store.InitFile(kReadWriteDeleteOnClose, folder(), nullptr, nullptr));
  EXPECT_FALSE(store.InitFile(kReadOnly, folder(), nullptr, nullptr));
  EXPECT_FALSE(store.InitFile(static_cast<Mode>(5), folder(), L"x", nullptr));
  EXPECT_FALSE(store.InitFile(static_cast<Mode>(0), folder(), L"x", nullptr));
  for (const wchar_t* name : {L"../escape", L"a/b", L"..", L".", L""}) {
    EXPECT_FALSE(store.InitFile(kReadWrite, folder(), name, nullptr)) << qe_platform::ToUtf8(name);
  }
  EXPECT_FALSE(store.InitFile(kReadWrite, folder(), L"name", L"x/y"));
  EXPECT_FALSE(store.InitFile(kReadOnlyKeep, folder(), L"missing", L"ds01"));
  // InitFile reports a refusal by its result alone: the error flag stays down and nothing is
  // created in the folder.
  EXPECT_FALSE(share_ns::FileStorageError());
  EXPECT_TRUE(folder_.Entries().empty());
}

TEST_F(FileStorageTest, NamedModeOneFileReplacesAnExistingFileAndIsDeletedWithTheStore) {
  ASSERT_TRUE(qe_test::WriteWholeFile(folder_.File("set.ds01"), {1, 2, 3}));
  {
    FileStorage2<int32_t> store;
    ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"set", L"ds01"));
    EXPECT_EQ(qe_platform::ToUtf8(store.GetFullPathName()), folder_.File("set.ds01"));
    // InitFile leaves the three old bytes alone. The first push_back replaces the file and gives
    // it the full 1 MiB capacity.
    EXPECT_EQ(qe_test::ReadWholeFile(folder_.File("set.ds01")).size(), 3u) << "created on first growth";
    store.push_back(5);
    EXPECT_EQ(FileLength(folder_.File("set.ds01")), uint64_t(kMiB));
  }
  EXPECT_TRUE(folder_.Entries().empty());
}

TEST_F(FileStorageTest, ClosedModeOneFileReopensInModeFourWithTheSameElements) {
  FileStorage2<int32_t> writer;
  ASSERT_TRUE(writer.InitFile(kReadWrite, folder(), L"values", L"bin"));
  for (int32_t i = 0; i < 300000; ++i) writer.push_back(i * 3);
  ASSERT_TRUE(writer.Close());
  EXPECT_FALSE(writer.HasOpenFile());
  // Close resets size and capacity but keeps mode and name. With no file open, a second Close
  // returns false.
  EXPECT_EQ(writer.size(), 0);
  EXPECT_EQ(writer.Capacity(), 0u);
  EXPECT_EQ(writer.GetFileMode(), kReadWrite);
  EXPECT_STREQ(writer.GetFileName(), L"values");
  EXPECT_FALSE(writer.Close()) << "nothing left to close";
  const std::string path = folder_.File("values.bin");
  EXPECT_EQ(FileLength(path), 300000u * 4 + 72);
  const std::vector<uint8_t> before = qe_test::ReadWholeFile(path);
  {
    FileStorage2<int32_t> reader;
    ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, folder(), L"values", L"bin"));
    EXPECT_EQ(reader.size(), 300000);
    // The capacity of a reopened file is its data without the trailer: 1,200,000 of the 1,200,072
    // bytes.
    EXPECT_EQ(reader.Capacity(), 300000u * 4);
    int64_t errors = 0;
    // The 300000 elements cover two frames, so the pass also crosses a boundary. Mismatches are
    // counted to give one failure instead of thousands.
    for (auto it = reader.begin(), end = reader.end(); it != end; ++it) {
      errors += *it != static_cast<int32_t>(it.position() * 3);
    }
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(reader.Close());
  }
  EXPECT_EQ(qe_test::ReadWholeFile(path), before) << "closing a read-only store changes nothing";
  {
    FileStorage2<int32_t> reader;
    ASSERT_TRUE(reader.InitFile(kReadOnly, folder(), L"values", L"bin"));
  }
  EXPECT_FALSE(qe_platform::FileExists(path)) << "a mode-3 store deletes its file when destroyed";
}

TEST_F(FileStorageTest, ModeFourNeverDeletesAndModeThreeReleaseKeepsTheFile) {
  ASSERT_NO_FATAL_FAILURE(WriteKeepFile());
  {
    FileStorage2<int32_t> reader;
    ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, folder(), L"keep", nullptr));
    // In mode four Delete only lets the file go. Unlike Close, it leaves the size as it was.
    reader.Delete();
    EXPECT_FALSE(reader.HasOpenFile());
    EXPECT_EQ(reader.size(), 1) << "size is kept after Delete";
  }
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("keep")));
  {
    FileStorage2<int32_t> reader;
    ASSERT_TRUE(reader.InitFile(kReadOnly, folder(), L"keep", nullptr));
    // Release gives up the store's claim on the file, so the destructor, which would delete it in
    // mode three, leaves it in place.
    reader.Release();
    EXPECT_FALSE(reader.Close());
  }
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("keep")));
  {
    FileStorage2<int32_t> reader;
    ASSERT_TRUE(reader.InitFile(kReadOnly, folder(), L"keep", nullptr));
    reader.Delete();
    EXPECT_FALSE(qe_platform::FileExists(folder_.File("keep")));
  }
}

// ---- deletion with a background release -------------------------------------

// The file's name is gone when DeleteInBackground returns, its views and
// descriptor once the background thread has released them; a file that is
// not the store's to delete stays, and a read-only store lets go at once.
TEST_F(FileStorageTest, DeleteInBackgroundRemovesTheNameAtOnceAndTheViewsOnTheThread) {
  struct Case {
    Mode mode;
    const wchar_t* name;
  };
  // The three cases are a named file, one with a generated name, and one that has no name in the
  // folder to begin with.
  for (const Case& c : {Case{kReadWrite, L"named"}, Case{kReadWrite, nullptr}, Case{kReadWriteDeleteOnClose, L"x"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FileStorage2<uint64_t> store;
    ASSERT_TRUE(store.InitFile(c.mode, folder(), c.name, nullptr));
    store.resize(3 * kMiB / 8);
    for (int64_t frame = 0; frame < 3; ++frame) store.SetValue(frame * kMiB / 8, 7);
    ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 3u);
    store.DeleteInBackground();
    EXPECT_FALSE(store.HasOpenFile());
    EXPECT_EQ(store.FrameCount(), 0u);
    EXPECT_TRUE(folder_.Entries().empty()) << "the name goes before the call returns";
    EXPECT_THROW(store.GetValue(0), int);
    // The mappings may still be registered until the background thread is done, so the two counts
    // below are meaningful only after this wait.
    share_ns::WaitForBackgroundReleases();
    EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 0u);
    EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().RegisteredCount(), 0u);
    // The new file goes when the store is destroyed at the end of the turn, which leaves the
    // folder empty for the next turn's check.
    ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"again", nullptr)) << "the store can start over";
    store.push_back(5);
    EXPECT_EQ(store.GetValue(0), 5u);
  }
  ASSERT_NO_FATAL_FAILURE(WriteKeepFile());
  FileStorage2<int32_t> reader;
  ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, folder(), L"keep", nullptr));
  EXPECT_EQ(reader.GetValue(0), 1);
  reader.DeleteInBackground();
  EXPECT_FALSE(reader.HasOpenFile());
  // There is deliberately no wait before this check: a read-only store must have dropped its
  // mapping by the time the call returns.
  EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().RegisteredCount(), 0u) << "released at once";
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("keep")));
}

// The release empties the file before it lets the views go only when no
// name is left: a file that someone linked elsewhere keeps every byte.
TEST_F(FileStorageTest, DeleteInBackgroundKeepsTheBytesOfAFileWithAnotherName) {
  FileStorage2<uint64_t> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"linked", nullptr));
  store.resize(2 * kMiB / 8);
  store.SetValue(0, 11);
  store.SetValue(kMiB / 8, 12);
  const std::vector<std::string> names = folder_.Entries();
  ASSERT_EQ(names.size(), 1u);
  const std::string other = folder_.File("other");
  // A second hard link keeps the file alive after the store removes its own name, so the release
  // must find that a name is left and not truncate.
  ASSERT_EQ(::link(folder_.File(names[0]).c_str(), other.c_str()), 0);
  store.DeleteInBackground();
  share_ns::WaitForBackgroundReleases();
  const std::vector<uint8_t> bytes = qe_test::ReadWholeFile(other);
  // The length is the whole 2 MiB capacity with no trailer, because the store was deleted and not
  // closed.
  ASSERT_EQ(bytes.size(), 2 * kMiB);
  uint64_t first = 0;
  uint64_t second = 0;
  std::memcpy(&first, bytes.data(), sizeof first);
  std::memcpy(&second, bytes.data() + kMiB, sizeof second);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(second, 12u);
}

// A forked child has none of its parent's threads: it releases its stores
// itself and never waits for the parent's thread.
TEST_F(FileStorageTest, DeleteInBackgroundInAForkedChildReleasesAtOnce) {
  {
    FileStorage2<uint64_t> store;  // the parent's thread runs from here on
    ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"parent", nullptr));
    store.push_back(1);
    store.DeleteInBackground();
  }
  // The child inherits a copy of the registry as it stands at the fork. Waiting first keeps the
  // parent's mapping out of it, or the child's count could not reach zero.
  share_ns::WaitForBackgroundReleases();
  const int code = qe_test::RunInChildProcess([&] {
    FileStorage2<uint64_t> store;
    // A failed test assertion in the child would not reach the parent, so each step returns its
    // own exit code and 0 means success.
    if (!store.InitFile(kReadWrite, folder(), L"child", nullptr)) return 2;
    store.resize(2 * kMiB / 8);
    store.SetValue(kMiB / 8, 5);
    store.DeleteInBackground();
    share_ns::WaitForBackgroundReleases();
    return qe_ns::GlobalMappingCache::Instance().RegisteredCount() == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(folder_.Entries().empty());
}

TEST_F(FileStorageTest, ReleaseLeavesNoMappingAndKeepsTheFile) {
  FileStorage2<int32_t> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"released", nullptr));
  store.resize(5 * kMiB / 4);
  // The two writes touch bytes 0 and 1 MiB, so two frames are mapped when Release is called.
  store.SetValue(0, 1);
  store.SetValue(kMiB / 4, 2);
  store.Release();
  EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 0u);
  EXPECT_EQ(qe_ns::GlobalMappingCache::Instance().RegisteredCount(), 0u);
  EXPECT_EQ(store.FrameCount(), 0u);
  // The size outlives the mapping, so it does not tell whether elements can be reached: reads
  // throw, and so does growth, as there is no file to grow.
  EXPECT_EQ(store.size(), 5 * kMiB / 4);
  EXPECT_THROW(store.GetValue(0), int) << "no frame table is left to reach";
  EXPECT_THROW(store.resize(10 * kMiB), int);
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("released")));
  // Binding a store again deletes the file it still holds. After Release it holds none, so
  // "released" must survive this call.
  EXPECT_TRUE(store.InitFile(kReadWrite, folder(), nullptr, nullptr));
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("released"))) << "a released file is not the store's any more";
}

TEST_F(FileStorageTest, ModeTwoFileHasNoNameFromItsCreationOn) {
  FileStorage2<uint64_t> store;
  ASSERT_TRUE(store.InitFile(kReadWriteDeleteOnClose, folder(), L"scratch", nullptr));
  store.resize(3 * kMiB / 8);
  store.SetValue(2 * kMiB / 8, 99);
  EXPECT_TRUE(folder_.Entries().empty());
  EXPECT_EQ(store.GetValue(2 * kMiB / 8), 99u);
  ASSERT_TRUE(qe_test::WriteWholeFile(folder_.File("scratch"), {7}));  // someone else's file now
  // The store's own file lost its name at creation. Closing must not remove whatever now goes by
  // that name, here a file of one byte.
  EXPECT_TRUE(store.Close());
  EXPECT_EQ(qe_test::ReadWholeFile(folder_.File("scratch")).size(), 1u);
}

TEST_F(FileStorageTest, StoreThatGrewAndWasClearedClosesToATrailerOnlyFile) {
  FileStorage2<double> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"empty", nullptr));
  store.resize(1000);
  store.clear();
  ASSERT_TRUE(store.Close());
  // With no elements left only the 72-byte trailer remains. Such a file still opens, as a store
  // with neither capacity nor frames.
  EXPECT_EQ(FileLength(folder_.File("empty")), 72u);
  FileStorage2<double> reader;
  ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, folder(), L"empty", nullptr));
  EXPECT_EQ(reader.size(), 0);
  EXPECT_EQ(reader.Capacity(), 0u);
  EXPECT_EQ(reader.FrameCount(), 0u);
  FileStorage2<double> never_grown;
  ASSERT_TRUE(never_grown.InitFile(kReadWrite, folder(), L"never", nullptr));
  // A store that never grew has no file, so there is nothing to close and none appears on disk.
  EXPECT_FALSE(never_grown.Close());
  EXPECT_FALSE(qe_platform::FileExists(folder_.File("never")));
}

TEST_F(FileStorageTest, ReadOnlyStoreDoesNotGrow) {
  FileStorage2<char> writer;
  ASSERT_TRUE(writer.InitFile(kReadWrite, folder(), L"ro", nullptr));
  writer.resize(10);
  ASSERT_TRUE(writer.Close());
  FileStorage2<char> reader;
  ASSERT_TRUE(reader.InitFile(kReadOnlyKeep, folder(), L"ro", nullptr));
  reader.resize(5);  // within the capacity: only the size changes
  EXPECT_EQ(reader.size(), 5);
  // The capacity is the 10 bytes that Close left, so 11 would need growth. The file keeps its 10 +
  // 72 = 82 bytes, also after the resize to 5.
  EXPECT_THROW(reader.resize(11), int);
  EXPECT_TRUE(share_ns::FileStorageError());
  EXPECT_EQ(FileLength(folder_.File("ro")), 82u);
}

TEST_F(FileStorageTest, ReinitialisingDeletesTheFileTheStoreHeld) {
  FileStorage2<char> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder(), L"first", nullptr));
  store.resize(1);
  ASSERT_TRUE(qe_platform::FileExists(folder_.File("first")));
  // A null folder keeps the one the store already has. On a store that was never bound it means
  // the temporary folder.
  ASSERT_TRUE(store.InitFile(kReadWrite, nullptr, L"second", nullptr));
  EXPECT_FALSE(qe_platform::FileExists(folder_.File("first")));
  EXPECT_EQ(qe_platform::ToUtf8(store.GetPathName()), folder_.path()) << "the stored folder is kept";
  store.resize(1);
  EXPECT_TRUE(qe_platform::FileExists(folder_.File("second")));
}

// ---- copies ----------------------------------------------------------------

TEST_F(FileStorageTest, CopyOfAWritableStoreHasItsOwnFileWithTheSameElements) {
  // The source is held by pointer so that it can be destroyed before the copy, which shows that
  // the copy does not depend on its file.
  auto source = std::make_unique<FileStorage2<int32_t>>();
  ASSERT_TRUE(source->InitFile(kReadWrite, folder(), L"source", nullptr));
  for (int32_t i = 0; i < 400000; ++i) source->push_back(i);
  FileStorage2<int32_t> copy(*source);
  EXPECT_EQ(copy.size(), 400000);
  EXPECT_NE(copy.GetFullPathName(), source->GetFullPathName());
  EXPECT_EQ(std::wstring(copy.GetFileName()).rfind(L"~A4", 0), 0u);
  // Writes to the copy and reads the same position in the source, where a shared file would show
  // -5.
  copy.SetValue(5, -5);
  EXPECT_EQ(source->GetValue(5), 5);
  EXPECT_EQ(copy.GetValue(399999), 399999);
  EXPECT_EQ(folder_.Entries().size(), 2u);
  source.reset();
  EXPECT_EQ(folder_.Entries().size(), 1u);
  EXPECT_EQ(copy.GetValue(5), -5);

  FileStorage2<int32_t> target;
  ASSERT_TRUE(target.InitFile(kReadWrite, folder(), L"target", nullptr));
  target.push_back(1);
  target = copy;
  EXPECT_FALSE(qe_platform::FileExists(folder_.File("target"))) << "the target's own file is disposed of";
  EXPECT_EQ(target.GetValue(399999), 399999);
  // One file belongs to copy and one to target: the assignment removed "target" and made a new
  // file.
  EXPECT_EQ(folder_.Entries().size(), 2u);
}

TEST_F(FileStorageTest, CopyOfAReadOnlyStoreReadsTheSameFileAndNeverDeletesIt) {
  FileStorage2<int32_t> writer;
  ASSERT_TRUE(writer.InitFile(kReadWrite, folder(), L"shared", nullptr));
  for (int32_t i = 0; i < 1000; ++i) writer.push_back(i * i);
  ASSERT_TRUE(writer.Close());
  auto source = std::make_unique<FileStorage2<int32_t>>();
  ASSERT_TRUE(source->InitFile(kReadOnly, folder(), L"shared", nullptr));
  FileStorage2<int32_t> copy(*source);
  // A mode-three source deletes its file when destroyed. The copy takes mode four instead, so two
  // stores never both try to delete it.
  EXPECT_EQ(copy.GetFileMode(), kReadOnlyKeep);
  source.reset();
  EXPECT_FALSE(qe_platform::FileExists(folder_.File("shared"))) << "deleted once, by the source";
  EXPECT_EQ(copy.size(), 1000);
  // On POSIX systems removing a name does not end an open file or mapping, so the copy can still
  // read it.
  EXPECT_EQ(copy.GetValue(999), 999 * 999);
}

// ---- a full disk -----------------------------------------------------------

TEST_F(FileStorageTest, FullDiskIsAnErrorAtGrowthNeverAFaultOnAWrite) {
  const std::string root = folder_.path();
  // The limit set here holds for the whole process, so the test runs in a child and leaves the
  // other tests unaffected.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the limit becomes an error from the call instead of killing
    // the process. The 2 MiB file fits under 3 MiB, but the next capacity, 4 MiB, does not.
    struct rlimit limit{3 << 20, 3 << 20};  // files up to 3 MiB: a disk that fills
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    share_ns::FileStorageError() = false;
    FileStorage2<char> store;
    const std::wstring folder = qe_platform::FromUtf8(root);
    if (!store.InitFile(kReadWrite, folder.c_str(), L"full", nullptr)) return 11;
    store.resize(2 * kMiB);
    for (int64_t i = 0; i < 2 * kMiB; i += 4096) store.SetValue(i, 'a');
    try {
      store.resize(3 * kMiB);  // needs a 4 MiB file
      return 12;
    } catch (int e) {
      if (e != 1) return 13;
    }
    if (!share_ns::FileStorageError()) return 14;
    // A failed growth must leave size and capacity as they were, and the loop below checks that
    // the data is still there too.
    if (store.size() != 2 * kMiB || store.Capacity() != uint64_t(2 * kMiB)) return 15;
    for (int64_t i = 0; i < 2 * kMiB; i += 4096) {
      if (store.GetValue(i) != 'a') return 16;
    }
    store.SetValue(kMiB, 'b');  // the old mapping is still whole
    // Closing still works under the limit, because 2 MiB plus the 72-byte trailer stays below 3
    // MiB.
    return store.Close() ? 0 : 17;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
