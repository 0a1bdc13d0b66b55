// Large and concurrent use of the paged file store at the small frame budget:
// a store far larger than the budget written, closed and read back in
// another process, and many threads reading and writing one store whose
// frames are unmapped and mapped again under them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/file_storage2.h"
#include "qeengine/runtime_services.h"
#include "runtime/global_mapping_cache.h"
#include "runtime/process_values.h"
#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace {

using share_ns::FileStorage2;
using namespace share_ns::FileStorageMode;

constexpr int64_t kMiB = 1 << 20;

// The value stored at a position: a mix of its bits, so that a frame read
// from the wrong offset cannot pass.
uint64_t ValueAt(uint64_t position) {
  uint64_t x = position + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class StoreStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ns::FileStorageError() = false;
    qe_ns::AddressSpaceScale::ForceForTesting(1.0);
    ASSERT_EQ(qe_ns::GlobalMappingCache::Instance().Budget(), 64u);
  }
  void TearDown() override { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }

  qe_test::ScratchFolder folder_{"stress"};
};

TEST_F(StoreStressTest, ThreeHundredMiBWrittenAtBudgetSixtyFourReadsBackInAnotherProcess) {
  constexpr int64_t kCount = 300 * kMiB / 8;
  uint64_t written_sum = 0;
  {
    FileStorage2<uint64_t> store;
    ASSERT_TRUE(store.InitFile(kReadWrite, folder_.wide_path().c_str(), L"big", L"bin"));
    store.resize(kCount);
    EXPECT_EQ(store.Capacity(), uint64_t(512 * kMiB));
    for (auto it = store.begin(), end = store.end(); it != end; ++it) {
      const uint64_t v = ValueAt(static_cast<uint64_t>(it.position()));
      *it = v;
      written_sum += v;
    }
    EXPECT_LE(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 65u);
    ASSERT_TRUE(store.Close());
  }
  const std::string path = folder_.File("big.bin");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), uint64_t(kCount) * 8 + 72);

  const std::wstring folder = folder_.wide_path();
  const int code = qe_test::RunInChildProcess([&]() -> int {
    FileStorage2<uint64_t> reader;
    if (!reader.InitFile(kReadOnlyKeep, folder.c_str(), L"big", L"bin")) return 2;
    if (reader.size() != kCount) return 3;
    uint64_t sum = 0;
    uint64_t misplaced = 0;
    const FileStorage2<uint64_t>& view = reader;
    for (auto it = view.begin(), end = view.end(); it != end; ++it) {
      sum += *it;
      misplaced += *it != ValueAt(static_cast<uint64_t>(it.position()));
    }
    if (misplaced != 0) return 4;
    if (qe_ns::GlobalMappingCache::Instance().QueuedFrames() > 65) return 5;
    return sum == written_sum ? 0 : 6;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(StoreStressTest, ThirtyTwoThreadsOverMoreFramesThanTheBudgetSeeTheirOwnWrites) {
  constexpr int kThreads = 32;
  constexpr int64_t kFrames = 96;  // half again the budget
  constexpr int64_t kCount = kFrames * kMiB / 8;
  constexpr int64_t kBlock = 512;  // elements a thread writes in one go
  FileStorage2<uint64_t> store;
  ASSERT_TRUE(store.InitFile(kReadWrite, folder_.wide_path().c_str(), nullptr, nullptr));
  store.resize(kCount);

  std::atomic<int> failures{0};
  auto run = [&](auto body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          body(t);
        } catch (...) {
          failures.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };

  // Writing: thread t fills blocks t, t + 32, ...; neighbouring blocks of one
  // frame belong to other threads, so frames are shared while each element
  // has one writer.
  run([&](int t) {
    std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
    const int64_t blocks = kCount / kBlock;
    std::vector<int64_t> mine;
    for (int64_t b = t; b < blocks; b += kThreads) mine.push_back(b);
    std::shuffle(mine.begin(), mine.end(), random);
    // A sample of the blocks is enough to churn every frame under TSan.
    mine.resize(std::min<size_t>(mine.size(), 48));
    for (int64_t b : mine) {
      auto it = store.begin() + b * kBlock;
      for (int64_t k = 0; k < kBlock; ++k, ++it) *it = ValueAt(static_cast<uint64_t>(it.position()));
    }
  });
  ASSERT_EQ(failures.load(), 0);

  // Reading: every thread checksums random runs across the whole store while
  // holding one window across its run, and compares with the values the
  // positions must hold (0 where no thread wrote).
  std::vector<uint64_t> written(static_cast<size_t>(kCount / kBlock), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
    std::vector<int64_t> mine;
    for (int64_t b = t; b < kCount / kBlock; b += kThreads) mine.push_back(b);
    std::shuffle(mine.begin(), mine.end(), random);
    mine.resize(std::min<size_t>(mine.size(), 48));
    for (int64_t b : mine) written[static_cast<size_t>(b)] = 1;
  }
  std::vector<uint64_t> sums(kThreads, 0);
  std::vector<uint64_t> expected(kThreads, 0);
  run([&](int t) {
    std::mt19937_64 random(1000 + static_cast<uint64_t>(t));
    std::uniform_int_distribution<int64_t> start(0, kCount - 64);
    const FileStorage2<uint64_t>& reader = store;
    for (int round = 0; round < 300; ++round) {
      const int64_t first = start(random);
      for (auto it = reader.begin() + first, end = reader.begin() + first + 64; it != end; ++it) {
        const int64_t q = it.position();
        sums[static_cast<size_t>(t)] += *it;
        expected[static_cast<size_t>(t)] +=
            written[static_cast<size_t>(q / kBlock)] != 0 ? ValueAt(static_cast<uint64_t>(q)) : 0;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sums[static_cast<size_t>(t)], expected[static_cast<size_t>(t)]) << t;
  EXPECT_FALSE(share_ns::FileStorageError());
  EXPECT_LE(qe_ns::GlobalMappingCache::Instance().QueuedFrames(), 64u + kThreads);
}

}  // namespace
