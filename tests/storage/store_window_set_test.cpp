#include "qeengine/store_window.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "qeengine/file_storage2.h"
#include "qeengine/runtime_services.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FileStorage2;
using share_ns::StoreWindowSet;
using namespace share_ns::FileStorageMode;

constexpr int64_t kPerFrame = (int64_t{1} << 20) / 8;  // int64_t elements a frame

class StoreWindowSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ns::FileStorageError() = false;
    qe_ns::AddressSpaceScale::ForceForTesting(1.0);
    wide_ = folder_.wide_path();
    ASSERT_TRUE(store_.InitFile(kReadWrite, wide_.c_str(), nullptr, nullptr));
    store_.resize(4 * kPerFrame);
    for (int64_t i = 0; i < 4 * kPerFrame; i += 1024) store_.SetValue(i, i * 3 + 1);
  }
  void TearDown() override { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }

  // The locks held on a frame, not counting the one this look takes.
  uint32_t Locks(uint32_t frame) {
    uintptr_t* entry = store_.QueryFrame(frame);
    EXPECT_NE(entry, nullptr);
    const uint32_t held = static_cast<uint32_t>(*entry & qe_ns::kFrameLockMask) - 1;
    share_ns::PagedFileStorage::ReleaseFrameLock(reinterpret_cast<uintptr_t>(entry));
    return held;
  }

  qe_test::ScratchFolder folder_{"window-set"};
  std::wstring wide_;
  FileStorage2<int64_t> store_;
};

// Frames come back without new locks while they are held; the last window
// is the one given back for a new frame; Release and Forget leave none.
TEST_F(StoreWindowSetTest, HeldFramesKeepOneLockEachAndAMissReplacesOnlyTheLast) {
  StoreWindowSet<int64_t, 2> windows;
  windows.Attach(&store_);
  EXPECT_EQ(*windows.At(0), 1);
  EXPECT_EQ(*windows.At(2 * kPerFrame), 2 * kPerFrame * 3 + 1);
  EXPECT_EQ(Locks(0), 1u);
  EXPECT_EQ(Locks(2), 1u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(*windows.At(1024), 1024 * 3 + 1);
    EXPECT_EQ(*windows.At(2 * kPerFrame + 1024), (2 * kPerFrame + 1024) * 3 + 1);
  }
  EXPECT_EQ(Locks(0), 1u) << "a held frame is not locked again";
  EXPECT_EQ(Locks(2), 1u);
  // Frame 2 was used last and moved to the front: frame 0 gives way.
  EXPECT_EQ(*windows.At(3 * kPerFrame), 3 * kPerFrame * 3 + 1);
  EXPECT_EQ(Locks(0), 0u);
  EXPECT_EQ(Locks(2), 1u);
  EXPECT_EQ(Locks(3), 1u);
  EXPECT_NE(windows.Peek(2 * kPerFrame), nullptr);
  EXPECT_EQ(windows.Peek(kPerFrame), nullptr) << "Peek never fetches";
  StoreWindowSet<int64_t, 2> copy(windows);
  EXPECT_EQ(copy.storage(), &store_);
  EXPECT_EQ(copy.Peek(2 * kPerFrame), nullptr) << "a copy takes no window";
  windows.Release();
  EXPECT_EQ(Locks(2), 0u);
  EXPECT_EQ(Locks(3), 0u);
  EXPECT_EQ(windows.Peek(2 * kPerFrame), nullptr);
  EXPECT_EQ(*windows.At(kPerFrame), kPerFrame * 3 + 1) << "usable again after a release";
  windows.Release();
  EXPECT_FALSE(share_ns::FileStorageError());
}

}  // namespace
