#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/cache_array.h"
#include "qeengine/status_cache.h"
#include "runtime/memoised_call.h"
#include "runtime/result_codes.h"
#include "runtime/status_cache_query.h"

namespace {

using qe_ns::GlobalCacheArray;
using qe_ns::GlobalStatusCache;
using qe_ns::MemoisedOperation;
using qe_ns::RunMemoised;
using qe_ns::StatusCacheKeyLock;
using qe_ns::StatusCacheQuery;
using EntryHandle = share_ns::GlobalStatusCacheBase::EntryHandle;

// A host's own cache array: keeps the latest entry it was given.
class LatestEntryArray final : public gs_ns::CacheArray {
 public:
  void Clear() override {
    EntryHandle dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(held_);
  }
  int Count() override {
    std::lock_guard lock(mutex_);
    return held_.Empty() ? 0 : 1;
  }
  bool Put(EntryHandle* handle, const gs_ns::CacheKey* key, uint32_t keep) override {
    EntryHandle dropped;
    std::lock_guard lock(mutex_);
    ++puts;
    last_key_was_null = key == nullptr;
    last_keep = keep;
    dropped = std::move(held_);
    held_ = *handle;
    return true;
  }
  int puts = 0;
  bool last_key_was_null = false;
  uint32_t last_keep = 0;

 private:
  std::mutex mutex_;
  EntryHandle held_;
};

// A model whose state stream is its parameter; its result is a function of
// the parameter, counted per computation.
struct CountingModel {
  int32_t parameter = 0;
  std::atomic<int> computations{0};
  int SaveLoad(qe_ns::StreamCursor* c, uint32_t* s, int m) {
    if (!qe_ns::SaveLoadTag("CountingModel", c, s, m)) return qe_ns::kStreamMismatch;
    return qe_ns::SaveLoadInt32(parameter, c, s, m);
  }
};

// One memoised call of the model: result = parameter * 1.5, code as given.
int Memoised(CountingModel& model, const MemoisedOperation& operation, gs_ns::CacheArray* array, int result_code,
             double& result, int extra_outputs = 0) {
  int32_t code = 0;
  double extra[2] = {0, 0};
  return RunMemoised(
      array, operation, code,
      [&](StatusCacheQuery& query) {
        query.Input().AddMember(&model, &CountingModel::SaveLoad);
        query.Output().AddDoubleRef(&result);
        for (int i = 0; i < extra_outputs; ++i) query.Output().AddDoubleRef(&extra[i]);
      },
      [&] {
        ++model.computations;
        result = model.parameter * 1.5;
        return result_code;
      },
      [&] { result = std::nan(""); });
}

// Distinct operation tags per test, so that tests sharing one process do
// not see each other's entries.
MemoisedOperation Operation(const char* tag, uint32_t keep) { return MemoisedOperation{tag, 1, keep}; }

TEST(GlobalStatusCache, HandlesOfOneKeyShareOneEntry) {
  GlobalStatusCache& cache = GlobalStatusCache::Instance();
  const size_t entries_before = cache.EntryCount();
  const uint8_t key[] = {'k', 'e', 'y', 0, 1};
  EntryHandle first;
  first.NewEntry(key, sizeof(key));
  EXPECT_EQ(first.UseCount(), 1);
  StatusCacheKeyLock guard;
  ASSERT_TRUE(cache.FindOrInsert(first, guard));
  EXPECT_TRUE(guard.Held());  // no value yet: this thread computes
  EXPECT_EQ(cache.EntryCount(), entries_before + 1);
  first.SetValue(std::make_shared<int>(42));
  guard.Release();
  EXPECT_FALSE(guard.Held());

  EntryHandle second;
  second.NewEntry(key, sizeof(key));
  StatusCacheKeyLock second_guard;
  ASSERT_TRUE(cache.FindOrInsert(second, second_guard));
  EXPECT_FALSE(second_guard.Held());  // a value: no key lock
  EXPECT_TRUE(second.SameEntry(first));
  EXPECT_EQ(first.UseCount(), 2);
  EXPECT_EQ(*static_cast<int*>(second.Value().get()), 42);

  EntryHandle copy = second;
  EXPECT_EQ(first.UseCount(), 3);
  first.Reset();
  second.Reset();
  EXPECT_EQ(cache.EntryCount(), entries_before + 1);
  copy.Reset();
  EXPECT_EQ(cache.EntryCount(), entries_before);
  EXPECT_EQ(cache.KeyLockCount(), 0u);
}

// Typed handles delete their value as the type when the last reference goes;
// a value taken by a reader outlives a replacement and the entry itself.
TEST(GlobalStatusCache, ValuesAreSharedAndDeletedOnce) {
  struct Counted {
    explicit Counted(std::atomic<int>& deleted) : deleted_(deleted) {}
    ~Counted() { ++deleted_; }
    std::atomic<int>& deleted_;
  };
  std::atomic<int> deleted{0};
  const uint8_t key[] = {'t', 'y', 'p', 'e', 'd'};
  share_ns::GlobalStatusCacheBase::Pointer<Counted, 1> pointer;
  pointer.NewEntry(key, sizeof(key));
  StatusCacheKeyLock guard;
  ASSERT_TRUE(GlobalStatusCache::Instance().FindOrInsert(pointer, guard));
  pointer.Set(std::make_unique<Counted>(deleted));
  guard.Release();
  ASSERT_NE(pointer.Get(), nullptr);

  std::shared_ptr<Counted> reader = pointer.Share();
  pointer.Set(std::make_unique<Counted>(deleted));  // replaced while read
  EXPECT_EQ(deleted, 0);
  reader.reset();
  EXPECT_EQ(deleted, 1);

  reader = pointer.Share();
  pointer.Reset();  // the entry goes, the reader keeps the value
  EXPECT_EQ(deleted, 1);
  reader.reset();
  EXPECT_EQ(deleted, 2);
}

TEST(GlobalCacheArray, LeastRecentlyUsedEntryIsReplaced) {
  GlobalCacheArray array;
  const uint8_t operation[] = {'o', 'p', 0, 1};
  const gs_ns::CacheKey key{sizeof(operation), operation};
  std::vector<EntryHandle> entries(9);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t entry_key[] = {'e', static_cast<uint8_t>(i)};
    entries[i].NewEntry(entry_key, sizeof(entry_key));
  }
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(array.Put(&entries[i], &key, 8));
    EXPECT_EQ(array.Count(), static_cast<int>(i + 1));
    EXPECT_EQ(entries[i].UseCount(), 2);
  }
  // A hit refreshes the clock and takes no new reference.
  ASSERT_TRUE(array.Put(&entries[0], &key, 8));
  EXPECT_EQ(entries[0].UseCount(), 2);
  // The ninth distinct entry replaces the least recently used: entry 1.
  ASSERT_TRUE(array.Put(&entries[8], &key, 8));
  EXPECT_EQ(array.Count(), 8);
  EXPECT_EQ(entries[1].UseCount(), 1);
  for (size_t i : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(entries[i].UseCount(), 2) << i;
  // Another entry of the same key bytes counts as a hit.
  EntryHandle same_key;
  const uint8_t entry_key[] = {'e', 8};
  same_key.NewEntry(entry_key, sizeof(entry_key));
  ASSERT_TRUE(array.Put(&same_key, &key, 8));
  EXPECT_EQ(same_key.UseCount(), 1);
  // Next out: entry 2.
  ASSERT_TRUE(array.Put(&entries[1], &key, 8));
  EXPECT_EQ(entries[2].UseCount(), 1);
  // Another operation key has its own slots; the empty key is a key too.
  ASSERT_TRUE(array.Put(&entries[2], nullptr, 1));
  EXPECT_EQ(array.Count(), 9);
  EXPECT_FALSE(array.Put(nullptr, &key, 8));
  EntryHandle empty;
  EXPECT_FALSE(array.Put(&empty, &key, 8));

  array.Clear();
  EXPECT_EQ(array.Count(), 0);
  for (const EntryHandle& entry : entries) EXPECT_EQ(entry.UseCount(), 1);
}

// The pinned values of replaced slots are freed once their last pin goes.
TEST(GlobalCacheArray, ReplacedPinFreesItsValue) {
  GlobalCacheArray array;
  std::weak_ptr<void> watched;
  {
    EntryHandle entry;
    const uint8_t k[] = {1};
    entry.NewEntry(k, 1);
    auto value = std::make_shared<int>(5);
    watched = value;
    entry.SetValue(value);
    ASSERT_TRUE(array.Put(&entry, nullptr, 1));
  }
  EXPECT_FALSE(watched.expired());
  EntryHandle other;
  const uint8_t k[] = {2};
  other.NewEntry(k, 1);
  ASSERT_TRUE(array.Put(&other, nullptr, 1));
  EXPECT_TRUE(watched.expired());
}

TEST(MemoisedCall, SixteenThreadsAskingForOneKeyComputeOnce) {
  CountingModel model;
  model.parameter = 4;
  const MemoisedOperation operation = Operation("test | SixteenThreads", 8);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<double> results(kThreads, 0.0);
  std::vector<int> codes(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      int32_t code = 0;
      codes[t] = RunMemoised(
          nullptr, operation, code,
          [&](StatusCacheQuery& query) {
            query.Input().AddMember(&model, &CountingModel::SaveLoad);
            query.Output().AddDoubleRef(&results[t]);
          },
          [&] {
            ++model.computations;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            results[t] = 6.0;
            return 0;
          },
          [] {});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(model.computations, 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], 0);
    EXPECT_EQ(results[t], 6.0);
  }
  EXPECT_EQ(GlobalStatusCache::Instance().KeyLockCount(), 0u);
}

// Codes 2 and 25 are never stored; other codes are, with the double result
// set to NaN.
TEST(MemoisedCall, WhichCodesAreStored) {
  const struct {
    int code;
    bool stored;
  } cases[] = {{qe_ns::kCancelled, false}, {qe_ns::kNotEnoughMemory, false}, {qe_ns::kNotEnoughNeighbours, true},
               {qe_ns::kSuccess, true}};
  int round = 0;
  for (const auto& c : cases) {
    CountingModel model;
    model.parameter = 10 + round++;
    const MemoisedOperation operation = Operation("test | WhichCodesAreStored", 8);
    double result = 0;
    EXPECT_EQ(Memoised(model, operation, nullptr, c.code, result), c.code);
    result = -1;
    EXPECT_EQ(Memoised(model, operation, nullptr, c.code, result), c.code);
    EXPECT_EQ(model.computations, c.stored ? 1 : 2) << "code " << c.code;
    if (c.code == qe_ns::kSuccess) {
      EXPECT_EQ(result, model.parameter * 1.5);
    }
    if (c.code == qe_ns::kNotEnoughNeighbours) {
      EXPECT_TRUE(std::isnan(result));
    }
  }
}

// A different state is a different key; the same state finds the result.
TEST(MemoisedCall, KeyFollowsTheModelState) {
  CountingModel model;
  const MemoisedOperation operation = Operation("test | KeyFollowsState", 4);
  double result = 0;
  for (int32_t parameter : {1, 2, 1, 2}) {
    model.parameter = parameter;
    ASSERT_EQ(Memoised(model, operation, nullptr, 0, result), 0);
    EXPECT_EQ(result, parameter * 1.5);
  }
  EXPECT_EQ(model.computations, 2);
  // The same state under another version byte is another key.
  MemoisedOperation next = operation;
  next.version = 2;
  ASSERT_EQ(Memoised(model, next, nullptr, 0, result), 0);
  EXPECT_EQ(model.computations, 3);
}

// A stored value whose shape differs from the caller's outputs (one item
// more) gives 29 when read back: dropped and computed again.
TEST(MemoisedCall, StaleValueShapeIsRecomputed) {
  CountingModel model;
  model.parameter = 3;
  const MemoisedOperation operation = Operation("test | StaleShape", 4);
  double result = 0;
  ASSERT_EQ(Memoised(model, operation, nullptr, 0, result, 0), 0);
  ASSERT_EQ(Memoised(model, operation, nullptr, 0, result, 1), 0);
  EXPECT_EQ(model.computations, 2);
  ASSERT_EQ(Memoised(model, operation, nullptr, 0, result, 1), 0);
  EXPECT_EQ(model.computations, 2);
}

// Without a keep count nothing but the model's own array pins the result.
TEST(MemoisedCall, PinsOfTheModelArrayAndTheProcessArray) {
  CountingModel model;
  model.parameter = 8;
  double result = 0;
  const MemoisedOperation unpinned = Operation("test | Unpinned", 0);
  ASSERT_EQ(Memoised(model, unpinned, nullptr, 0, result), 0);
  ASSERT_EQ(Memoised(model, unpinned, nullptr, 0, result), 0);
  EXPECT_EQ(model.computations, 2);  // freed when the first query ended

  LatestEntryArray array;
  const MemoisedOperation local = Operation("test | LocalPin", 0);
  ASSERT_EQ(Memoised(model, local, &array, 0, result), 0);
  ASSERT_EQ(Memoised(model, local, &array, 0, result), 0);
  EXPECT_EQ(model.computations, 3);
  EXPECT_EQ(array.puts, 2);  // after the store and after the hit
  EXPECT_TRUE(array.last_key_was_null);
  EXPECT_EQ(array.last_keep, 1u);
  array.Clear();
  ASSERT_EQ(Memoised(model, local, &array, 0, result), 0);
  EXPECT_EQ(model.computations, 4);

  const MemoisedOperation global = Operation("test | GlobalPin", 4);
  ASSERT_EQ(Memoised(model, global, nullptr, 0, result), 0);
  ASSERT_EQ(Memoised(model, global, nullptr, 0, result), 0);
  EXPECT_EQ(model.computations, 5);
}

TEST(MemoisedCall, FailingInputStateGivesCode2) {
  struct Broken {
    int SaveLoad(qe_ns::StreamCursor*, uint32_t*, int) { return qe_ns::kStreamMismatch; }
  } broken;
  int32_t code = 0;
  int computations = 0;
  const int result = RunMemoised(
      nullptr, Operation("test | Broken", 4), code,
      [&](StatusCacheQuery& query) { query.Input().AddMember(&broken, &Broken::SaveLoad); },
      [&] { return ++computations, 0; }, [] {});
  EXPECT_EQ(result, qe_ns::kNotEnoughMemory);
  EXPECT_EQ(computations, 0);
}

// Many threads over few keys: lookups, stores, stale shapes, cancellations,
// pins in private and process arrays and clears of both, all at once. Every
// found result must be the one its key computes, and everything is freed at
// the end. Run under ThreadSanitizer with the runtime suite.
TEST(StatusCacheChurn, ConcurrentLookupsStoresAndReleases) {
  GlobalCacheArray::Instance().Clear();
  GlobalStatusCache& cache = GlobalStatusCache::Instance();
  const size_t entries_before = cache.EntryCount();
  constexpr int kThreads = 8;
  constexpr int kIterations = 1500;
  const MemoisedOperation operations[] = {Operation("churn | a", 0), Operation("churn | b", 1),
                                          Operation("churn | c", 4)};
  std::atomic<int> wrong{0};
  std::atomic<int> failures{0};
  LatestEntryArray shared_array;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1000 + t);
      LatestEntryArray own_array;
      CountingModel model;
      for (int i = 0; i < kIterations; ++i) {
        model.parameter = static_cast<int32_t>(random() % 6);
        const MemoisedOperation& operation = operations[random() % 3];
        gs_ns::CacheArray* array = nullptr;
        switch (random() % 3) {
          case 0: array = &own_array; break;
          case 1: array = &shared_array; break;
          default: break;
        }
        const int extra = static_cast<int>(random() % 2);
        const int wanted = random() % 8 == 0 ? qe_ns::kCancelled : (random() % 8 == 0 ? 6 : 0);
        double result = 0;
        const int code = Memoised(model, operation, array, wanted, result, extra);
        if (code == qe_ns::kNotEnoughMemory) ++failures;
        // A stored 6 or 0 of either computation is a valid answer for this key.
        if (code == 0 && result != model.parameter * 1.5) ++wrong;
        if (code == 6 && !std::isnan(result)) ++wrong;
        if (random() % 64 == 0) GlobalCacheArray::Instance().Clear();
        if (random() % 32 == 0) own_array.Clear();
        if (random() % 128 == 0) shared_array.Clear();
      }
      own_array.Clear();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failures, 0);
  shared_array.Clear();
  GlobalCacheArray::Instance().Clear();
  EXPECT_EQ(cache.EntryCount(), entries_before);
  EXPECT_EQ(cache.KeyLockCount(), 0u);
}

}  // namespace
