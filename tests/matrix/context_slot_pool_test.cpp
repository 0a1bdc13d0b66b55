#include "matrix/context_slot_pool.h"

#include <atomic>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/dense_operations.h"
#include "matrix/shared_matrix.h"
#include "support/child_process.h"

namespace {

using qe_ns::ContextSlot;
using qe_ns::ContextSlotHolder;
using qe_ns::ContextSlotPool;
using qe_ns::kContextSlotCount;

uint64_t NewValueId(ContextSlot& slot) {
  qe_ns::SharedMatrix v;
  v.CreateVectorNode<float>(slot);
  return v.Id();
}

// The order of a pool nobody has touched; run only in a fresh process (below).
TEST(ContextSlotPool, DISABLED_FreshPoolHandsOutSlotsFromTheTop) {
  std::vector<std::unique_ptr<ContextSlotHolder>> holders;
  holders.push_back(std::make_unique<ContextSlotHolder>());
  holders.push_back(std::make_unique<ContextSlotHolder>());
  EXPECT_EQ(holders[0]->Slot().id, 39);
  EXPECT_EQ(holders[1]->Slot().id, 38);

  // Identities: (slot << 56) + 1, + 2, and rising across holders of a slot.
  EXPECT_EQ(NewValueId(holders[0]->Slot()), (uint64_t{39} << 56) + 1);
  EXPECT_EQ(NewValueId(holders[0]->Slot()), (uint64_t{39} << 56) + 2);
  holders.erase(holders.begin());
  holders.push_back(std::make_unique<ContextSlotHolder>());
  EXPECT_EQ(holders.back()->Slot().id, 39) << "the slot released last comes first";
  EXPECT_EQ(NewValueId(holders.back()->Slot()), (uint64_t{39} << 56) + 3);

  while (holders.size() < kContextSlotCount) holders.push_back(std::make_unique<ContextSlotHolder>());
  std::set<int> ids;
  for (const auto& h : holders) ids.insert(h->Slot().id);
  EXPECT_EQ(ids.size(), kContextSlotCount);
  try {
    ContextSlotHolder one_too_many;
    ADD_FAILURE() << "the 41st holder got slot " << int{one_too_many.Slot().id};
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  const int freed = holders[17]->Slot().id;
  holders[17].reset();
  ContextSlotHolder next;
  EXPECT_EQ(next.Slot().id, freed);
}

TEST(ContextSlotPool, FreshPoolHandsOutSlotsFromTheTop) {
  const qe_test::CommandResult result = qe_test::RunCommand(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests", "--gtest_filter=ContextSlotPool.DISABLED_FreshPoolHandsOutSlotsFromTheTop"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(ContextSlotPool, UnlinkOfAHeldSlotReturnsAtOnce) {
  ContextSlot& slot = ContextSlotPool::Acquire();
  ContextSlotPool::Unlink(slot);
  ContextSlotPool::Unlink(slot);
  ContextSlotPool::Release(slot);
  // A free slot can be unlinked from the pool by its owner-to-be and released.
  ContextSlotPool::Unlink(slot);
  ContextSlotPool::Release(slot);
  ContextSlotHolder holder;
  EXPECT_EQ(&holder.Slot(), &slot);
}

// A returned slot keeps its tables and its counter: the next holder finds
// the entries of the previous one while their operands live, and never sees
// an identity again.
TEST(ContextSlotPool, TablesAndCounterOutliveTheirHolder) {
  qe_ns::SharedMatrix a, x, y;
  ContextSlot* slot = nullptr;
  {
    ContextSlotHolder holder;
    slot = &holder.Slot();
    a.CreateMatrixNode<double>(*slot);
    a.Matrix<double>().Resize(1, 1);
    a.Matrix<double>()[0][0] = 3;
    x.CreateVectorNode<double>(*slot);
    const double one = 1;
    x.Vector<double>().Assign(1, &one);
    y = qe_ns::SharedOps::MultiplyMatrixVector<double>(a, 0, x, 1.0);
  }
  ContextSlotHolder next;
  ASSERT_EQ(&next.Slot(), slot) << "the slot released last comes first";
  EXPECT_EQ(qe_ns::SharedOps::MultiplyMatrixVector<double>(a, 0, x, 1.0).Node(), y.Node());
  EXPECT_GT(NewValueId(next.Slot()), y.Id());
}

// Many threads take and return slots as fast as they can, half of the time
// two at once so that the pool runs dry, and half of the slots through Unlink
// of a held slot first, as holders do. An owner flag per slot shows a slot
// handed out twice; at the end every slot must be back.
TEST(ContextSlotPool, ConcurrentAcquireAndReleaseNeverShareNorLoseASlot) {
  constexpr int kThreads = 64;
#if defined(__SANITIZE_THREAD__)
  // A tenth of the rounds: the full count took 7 minutes under the
  // sanitizer on a busy machine, and a quarter still more than 5, close to
  // the time limit of a test. The race detector needs interleavings, not
  // volume; the other builds run the full count.
  constexpr int kRounds = 10000;
#else
  constexpr int kRounds = 100000;
#endif
  std::atomic<int> owner[kContextSlotCount] = {};
  std::atomic<int> shared{0};
  std::atomic<int> exhausted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      ContextSlot* held[2];
      for (int r = 0; r < kRounds; ++r) {
        const int wanted = 1 + (r & 1);
        int got = 0;
        try {
          while (got < wanted) {
            held[got] = &ContextSlotPool::Acquire();
            ++got;
          }
        } catch (const std::bad_alloc&) {
          exhausted.fetch_add(1, std::memory_order_relaxed);
        }
        for (int i = 0; i < got; ++i) {
          if (owner[held[i]->id].exchange(t + 1) != 0) shared.fetch_add(1);
          ++held[i]->counter;  // plain data of the holder: no other thread may touch it
        }
        for (int i = 0; i < got; ++i) {
          if (owner[held[i]->id].exchange(0) != t + 1) shared.fetch_add(1);
          if (((r >> 1) & 1) != 0) ContextSlotPool::Unlink(*held[i]);
          ContextSlotPool::Release(*held[i]);
        }
      }
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  RecordProperty("exhausted", exhausted.load());

  std::vector<std::unique_ptr<ContextSlotHolder>> holders;
  std::set<int> ids;
  for (uint32_t i = 0; i < kContextSlotCount; ++i) {
    holders.push_back(std::make_unique<ContextSlotHolder>());
    ids.insert(holders.back()->Slot().id);
  }
  EXPECT_EQ(ids.size(), kContextSlotCount);
  EXPECT_THROW(ContextSlotHolder(), std::bad_alloc);
}

}  // namespace
