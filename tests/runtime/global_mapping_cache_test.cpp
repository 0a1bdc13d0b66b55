/*
 * Exercises the queue that bounds how many file views stay mapped across registered frame tables.
 * Each frame entry packs a view address and a lock count into one word. AddMappedFrame trims the
 * queue before it appends, so unlocked frames settle at one more than the budget, which is 65 at
 * the forced scale of 1.0. Locked frames are passed over, and unregistering a table takes its
 * frames out of the queue. The last test works on bare entries, without a registry.
 */
#include "runtime/global_mapping_cache.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_mapping.h"
#include "platform/files.h"
#include "runtime/process_values.h"
#include "support/scratch_folder.h"

namespace {

using qe_ns::FrameEntry;
using qe_ns::GlobalMappingCache;

constexpr uint32_t kView = 4096;

// A registry of its own at a forced address-space scale, and a small file
// whose first page every test frame maps (many views of one page are fine).
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins the budget at 64, so the frame counts in the tests do not depend on the machine.
    qe_ns::AddressSpaceScale::ForceForTesting(1.0);
    fd_ = qe_platform::CreateNewFile(folder_.File("frames"));
    ASSERT_GE(fd_, 0);
    // Gives the new file one page of length, so that a whole view lies inside it.
    ASSERT_TRUE(qe_platform::ReserveFileSpace(fd_, kView));
  }
  void TearDown() override {
    qe_platform::CloseFile(fd_);
    qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt);
  }

  // Maps a view for the entry the way a store does: lock, queue, publish.
  // The lock is given back unless hold is set.
  bool MapFrame(GlobalMappingCache& registry, int32_t registration, FrameEntry* entry, bool hold) {
    void* view = qe_platform::MapFileView(fd_, 0, kView, true);
    if (view == nullptr) return false;
    // The lock comes before queueing because a queued frame with a zero count may be unmapped by a
    // budget step. The entry must not hold an address yet, since the later fetch_or merges bits
    // and does not replace them.
    if (qe_ns::TryLockFrameEntry(entry) == 0) return false;
    if (!registry.AddMappedFrame(registration, entry, kView)) return false;
    // An atomic OR adds the address bits and leaves the lock count in the low bits as it is.
    std::atomic_ref<FrameEntry>(*entry).fetch_or(reinterpret_cast<FrameEntry>(view));
    if (!hold) qe_ns::UnlockFrameEntry(entry);
    return true;
  }

  // Masks out the lock count, so an entry that is locked but has no view yet counts as unmapped.
  static bool Mapped(const FrameEntry* entry) { return (qe_ns::LoadFrameEntry(entry) & qe_ns::kFrameAddressMask) != 0; }

  qe_test::ScratchFolder folder_{"registry"};
  int fd_ = -1;
};

TEST_F(RegistryTest, BudgetFollowsTheAddressSpaceScale) {
  GlobalMappingCache registry;
  EXPECT_EQ(registry.Budget(), 64u);
  // The same registry answers differently after the change, so the budget is not fixed at
  // construction. The step lies at 3.0 itself: 2.99 still gives 64.
  qe_ns::AddressSpaceScale::ForceForTesting(3.0);
  EXPECT_EQ(registry.Budget(), 256u);
  qe_ns::AddressSpaceScale::ForceForTesting(2.99);
  EXPECT_EQ(registry.Budget(), 64u);
}

TEST_F(RegistryTest, SixtySixthFrameUnmapsTheOldestAndLeavesSixtyFiveQueued) {
  GlobalMappingCache registry;
  FrameEntry* table = nullptr;
  const int32_t registration = registry.RegisterMapping(70, &table);
  ASSERT_GE(registration, 0);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(table[i], 0u);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(MapFrame(registry, registration, &table[i], false));
  EXPECT_EQ(registry.QueuedFrames(), 65u);  // 65 > 64 only shows when the next frame comes
  EXPECT_TRUE(Mapped(&table[0]));
  // 65 queued exceeds 64, so frame 0 goes and 64 remain; appending this frame makes 65 again.
  ASSERT_TRUE(MapFrame(registry, registration, &table[65], false));
  EXPECT_EQ(registry.QueuedFrames(), 65u);
  EXPECT_EQ(table[0], 0u) << "the oldest frame is released";
  for (int i = 1; i <= 65; ++i) EXPECT_TRUE(Mapped(&table[i])) << i;
  registry.UnregisterMapping(registration);
  EXPECT_EQ(registry.QueuedFrames(), 0u);
}

TEST_F(RegistryTest, HeldFramesAreNeverUnmappedAndTheQueueGrowsPastTheBudget) {
  GlobalMappingCache registry;
  FrameEntry* table = nullptr;
  const int32_t registration = registry.RegisterMapping(100, &table);
  // With hold set, every count stays at 1, so the budget steps from the 66th frame on find nothing
  // to release.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(MapFrame(registry, registration, &table[i], true));
  EXPECT_EQ(registry.QueuedFrames(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(Mapped(&table[i]));
    EXPECT_EQ(table[i] & qe_ns::kFrameLockMask, 1u);
  }
  // Once given back, the next frame's budget step trims the queue again,
  // oldest first.
  for (int i = 0; i < 100; ++i) qe_ns::UnlockFrameEntry(&table[i]);
  FrameEntry* more = nullptr;
  const int32_t second = registry.RegisterMapping(1, &more);
  ASSERT_TRUE(MapFrame(registry, second, &more[0], false));
  // The step brings 100 frames down to 64 by dropping 0 to 35, then appends the new one. The trim
  // works across registrations: a frame of the second table pushes out those of the first.
  EXPECT_EQ(registry.QueuedFrames(), 65u);
  for (int i = 0; i < 36; ++i) EXPECT_FALSE(Mapped(&table[i])) << i;
  for (int i = 36; i < 100; ++i) EXPECT_TRUE(Mapped(&table[i])) << i;
  registry.UnregisterMapping(registration);
  registry.UnregisterMapping(second);
}

TEST_F(RegistryTest, ReleasedFrameTouchedAgainIsQueuedAtTheBack) {
  GlobalMappingCache registry;
  FrameEntry* table = nullptr;
  const int32_t registration = registry.RegisterMapping(80, &table);
  for (int i = 0; i < 66; ++i) ASSERT_TRUE(MapFrame(registry, registration, &table[i], false));
  ASSERT_FALSE(Mapped(&table[0]));
  // The queue holds 1 to 65 here. Frame 1 is dropped and frame 0 goes in behind 65, which leaves 2
  // as the oldest.
  ASSERT_TRUE(MapFrame(registry, registration, &table[0], false));  // frame 1 goes now
  EXPECT_FALSE(Mapped(&table[1]));
  for (int i = 66; i < 80; ++i) ASSERT_TRUE(MapFrame(registry, registration, &table[i], false));
  // Frames 2..15 went next; frame 0, queued at the back, is still mapped.
  EXPECT_TRUE(Mapped(&table[0]));
  for (int i = 2; i <= 15; ++i) EXPECT_FALSE(Mapped(&table[i])) << i;
  registry.UnregisterMapping(registration);
}

TEST_F(RegistryTest, UnregisteringRemovesOnlyThatRegistrationAndKeepsTheOrderOfTheOthers) {
  GlobalMappingCache registry;
  FrameEntry* a = nullptr;
  FrameEntry* b = nullptr;
  FrameEntry* c = nullptr;
  const int32_t ra = registry.RegisterMapping(32, &a);
  const int32_t rb = registry.RegisterMapping(32, &b);
  // Alternating the two tables interleaves their frames in the queue, so removing one has to pick
  // out every other entry and close the gaps.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(MapFrame(registry, ra, &a[i], false));
    ASSERT_TRUE(MapFrame(registry, rb, &b[i], false));
  }
  ASSERT_EQ(registry.QueuedFrames(), 64u);
  registry.UnregisterMapping(ra);
  EXPECT_EQ(registry.QueuedFrames(), 32u);
  EXPECT_EQ(registry.RegisteredCount(), 1u);
  const int32_t rc = registry.RegisterMapping(34, &c);
  for (int i = 0; i < 34; ++i) ASSERT_TRUE(MapFrame(registry, rc, &c[i], false));
  // 32 + 34 frames: the budget step ran once with 65 queued and took b[0].
  EXPECT_EQ(registry.QueuedFrames(), 65u);
  EXPECT_FALSE(Mapped(&b[0]));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(Mapped(&b[i])) << i;
  registry.UnregisterMapping(rb);
  registry.UnregisterMapping(rc);
  EXPECT_EQ(registry.QueuedFrames(), 0u);
  EXPECT_EQ(registry.RegisteredCount(), 0u);
}

TEST_F(RegistryTest, RegistrationNumbersAreReusedMostRecentlyFreedFirst) {
  GlobalMappingCache registry;
  FrameEntry* table = nullptr;
  const int32_t r0 = registry.RegisterMapping(1, &table);
  const int32_t r1 = registry.RegisterMapping(2, &table);
  const int32_t r2 = registry.RegisterMapping(3, &table);
  EXPECT_EQ(r0, 0);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(r2, 2);
  registry.UnregisterMapping(r0);
  registry.UnregisterMapping(r2);
  // r2 was freed last and comes back first, then r0; with no freed number left, the next one is 3.
  // The larger table under the reused number must start out zeroed.
  EXPECT_EQ(registry.RegisterMapping(5, &table), r2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(table[i], 0u);
  EXPECT_EQ(registry.RegisterMapping(1, &table), r0);
  EXPECT_EQ(registry.RegisterMapping(1, &table), 3);
  EXPECT_EQ(registry.RegisteredCount(), 4u);
}

TEST(FrameEntry, LockCountStopsAtTheLimitAndNeverReachesTheAddressBits) {
  const FrameEntry address = FrameEntry{0x7F1234567000};
  // The address has its low twelve bits clear and the count lives there. One lock beyond the limit
  // would carry into the address, so it is refused with 0 and the entry stays as it was.
  FrameEntry entry = address | (qe_ns::kFrameLockLimit - 1);
  EXPECT_EQ(qe_ns::TryLockFrameEntry(&entry), address | qe_ns::kFrameLockLimit);
  EXPECT_EQ(qe_ns::TryLockFrameEntry(&entry), 0u) << "the 4096th lock is refused";
  EXPECT_EQ(entry, address | qe_ns::kFrameLockLimit);
  qe_ns::UnlockFrameEntry(&entry);
  EXPECT_EQ(entry, address | (qe_ns::kFrameLockLimit - 1));
  FrameEntry unmapped = 0;
  EXPECT_EQ(qe_ns::TryLockFrameEntry(&unmapped), 1u) << "a taken lock is never reported as 0";
}

}  // namespace
