/*
 * Tests the iterator and the value accessors of an abstract storage against a small in-memory
 * store that counts its tokens. An iterator obtains a window of elements and a token through
 * QueryPointer, works on the window while its position stays inside, and returns the token through
 * ReleaseLock. The accessors do the same for a single element. Most tests therefore compare the
 * number of queries, releases and held tokens after each step.
 */
#include "qeengine/abstract_storage.h"

#include <cstdint>
#include <limits>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A store with windows of four elements whose tokens are counted, so that a
// test sees every token taken and given back.
template <class T>
class CountingStorage : public share_ns::AbstractStorage<T, int64_t> {
 public:
  using LockToken = typename share_ns::AbstractStorage<T, int64_t>::LockToken;
  static constexpr int64_t kWindow = 4;

  void clear() override { size_ = 0; }
  bool empty() const override { return size_ == 0; }
  int64_t size() const override { return size_; }
  // Room for whole windows; the room never shrinks.
  void resize(int64_t n) override {
    resizes_++;
    // Rounds up to whole windows: n = 10 gives (10 + 3) / 4 * 4 = 12. A window can thus be
    // accessed to its end even when the size stops inside it.
    const size_t room = static_cast<size_t>((n + kWindow - 1) / kWindow * kWindow);
    if (room > room_) {
      // make_unique clears the new elements, and the copy then restores the old ones.
      auto larger = std::make_unique<T[]>(room);
      std::copy(data_.get(), data_.get() + room_, larger.get());
      data_ = std::move(larger);
      room_ = room;
    }
    size_ = n;
  }
  void ReleaseLock(LockToken token) const override {
    auto it = held_.find(token);
    // ASSERT returns from the function on failure, so the end iterator is not dereferenced below.
    ASSERT_NE(it, held_.end()) << "a token given back twice or never taken";
    if (--it->second == 0) held_.erase(it);
    releases_++;
  }
  LockToken QueryPointer(const T*& pointer, int64_t& first, int64_t& end, int64_t position) const override {
    T* p;
    const LockToken token = Query(p, first, end, position);
    pointer = p;
    return token;
  }
  LockToken QueryPointer(T*& pointer, int64_t& first, int64_t& end, int64_t position) override {
    return Query(pointer, first, end, position);
  }

  // Counts tokens rather than windows: two iterators on the same window make 2.
  size_t Held() const {
    size_t n = 0;
    for (const auto& [token, count] : held_) n += static_cast<size_t>(count);
    return n;
  }
  // Mutable because const queries and releases have to be counted as well.
  mutable int queries_ = 0;
  mutable int releases_ = 0;
  int resizes_ = 0;

 private:
  LockToken Query(T*& pointer, int64_t& first, int64_t& end, int64_t position) const {
    queries_++;
    // Position 9 gives the window [8, 12).
    first = position / kWindow * kWindow;
    end = first + kWindow;
    pointer = data_.get() + first;
    // The offset of 1000 keeps every token apart from 0, which an iterator shows while it has no
    // window. Window [8, 12) gets 1002, and repeated queries for it get the same number, so held_
    // keeps a count per token.
    const LockToken token = 1000 + static_cast<LockToken>(first / kWindow);
    held_[token]++;
    return token;
  }

  std::unique_ptr<T[]> data_;
  size_t room_ = 0;
  int64_t size_ = 0;
  mutable std::map<LockToken, int> held_;
};

template <class T>
using Store = CountingStorage<T>;

TEST(StorageIterator, ScanQueriesOncePerWindowAndGivesEveryTokenBack) {
  Store<int32_t> store;
  store.resize(10);
  {
    int32_t value = 0;
    // The end iterator is only compared, never dereferenced, and so takes no token.
    for (auto it = store.begin(), end = store.end(); it != end; ++it) *it = value++;
    EXPECT_EQ(store.queries_, 3);  // windows [0,4), [4,8), [8,12)
  }
  // The last window's token comes back when the iterator is destroyed at the end of the scope.
  EXPECT_EQ(store.Held(), 0u);
  EXPECT_EQ(store.releases_, 3);
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(store.GetValue(i), i);
  EXPECT_EQ(store.Held(), 0u) << "accessors give their token back before returning";
}

TEST(StorageIterator, EndOfAnEmptyStoreEqualsBegin) {
  Store<float> store;
  EXPECT_FALSE(store.begin() != store.end());
  const auto& cstore = store;
  EXPECT_TRUE(cstore.begin() == cstore.end());
  store.resize(1);
  EXPECT_TRUE(store.begin() != store.end());
}

TEST(StorageIterator, MovingIntoAnotherWindowGivesTheOldTokenBackOnTheNextAccess) {
  Store<int32_t> store;
  store.resize(12);
  auto it = store.begin();
  *it = 1;
  const auto first_token = it.token();
  it.set_position(2);
  *it = 2;
  EXPECT_EQ(it.token(), first_token) << "same window, no new query";
  it.set_position(9);
  EXPECT_EQ(store.Held(), 1u) << "setting the position alone keeps the window";
  *it = 3;
  EXPECT_NE(it.token(), first_token);
  EXPECT_EQ(it.window_first(), 8);
  EXPECT_EQ(it.window_end(), 12);
  EXPECT_EQ(store.Held(), 1u);
  EXPECT_EQ(store.queries_, 2);
}

TEST(StorageIterator, CopiesAndOffsetsNeverShareTheSourceToken) {
  Store<int32_t> store;
  store.resize(12);
  auto it = store.begin() + 1;
  *it = 5;
  const auto token = it.token();
  {
    auto copy = it;
    EXPECT_EQ(copy.token(), 0u);
    EXPECT_EQ(copy.position(), 1);
    EXPECT_EQ(*copy, 5);  // takes a token of its own
    // Both iterators sit in the window [0, 4) and have the same token number, but it was taken
    // twice.
    EXPECT_EQ(store.Held(), 2u);
  }
  EXPECT_EQ(store.Held(), 1u);
  EXPECT_EQ(it.token(), token) << "destroying the copy left the source's token valid";
  {
    auto later = it + 6;
    EXPECT_EQ(later.position(), 7);
    EXPECT_EQ(later.token(), 0u);
    EXPECT_EQ(it.position(), 1) << "operator+ leaves its source alone";
    EXPECT_EQ(it.token(), token);
  }
  auto before = it++;
  EXPECT_EQ(before.position(), 1);
  EXPECT_EQ(before.token(), 0u) << "post-increment returns a copy with an empty window";
  EXPECT_EQ(it.position(), 2);
  EXPECT_EQ(it.token(), token) << "and keeps its own window";
  auto moved = std::move(it);
  // A move hands the token over without a query or a release, so the store still counts one.
  EXPECT_EQ(moved.token(), token);
  EXPECT_EQ(it.token(), 0u);
  EXPECT_EQ(store.Held(), 1u);
}

TEST(StorageIterator, FailedQueryLeavesNoTokenBehind) {
  struct Failing : Store<int32_t> {
    using Store<int32_t>::QueryPointer;
    // Throws before any output is set, so the iterator must not be left with a half-filled window.
    LockToken QueryPointer(int32_t*&, int64_t&, int64_t&, int64_t) override { throw 1; }
  } store;
  store.resize(12);
  auto it = store.begin();
  EXPECT_THROW(*it, int);
  EXPECT_EQ(it.token(), 0u);
  EXPECT_EQ(it.window_first(), it.window_end());
}

TEST(StorageAccessors, SetValueGrowsOnlyWhenTheStoreIsTooSmall) {
  Store<int32_t> store;
  store.resize(3);
  // Position 3 lies just past the size of 3, so the store grows to 4 with a second resize.
  store.SetValue(3, 7);
  EXPECT_EQ(store.size(), 4);
  EXPECT_EQ(store.resizes_, 2);
  store.resize(9);
  // Size 9 already covers position 3. The resize count stays at 3, and the store is not cut back
  // to 4.
  store.SetValue(3, 8);
  EXPECT_EQ(store.size(), 9);
  EXPECT_EQ(store.resizes_, 3);
  EXPECT_EQ(store.GetValue(3), 8);
  store.push_back(11);
  EXPECT_EQ(store.size(), 10);
  EXPECT_EQ(store.GetValue(9), 11);
}

TEST(StorageAccessors, AddValueWrapsIntegersAndOrsBooleans) {
  Store<int32_t> ints;
  ints.resize(2);
  ints.SetValue(0, std::numeric_limits<int32_t>::max());
  // Signed overflow is undefined in C++, so AddValue cannot use a plain signed addition to get the
  // wrap to the minimum.
  ints.AddValue(0, 1);
  EXPECT_EQ(ints.GetValue(0), std::numeric_limits<int32_t>::min());
  ints.SetValue(1, -3);
  ints.AddValue(1, 5);
  EXPECT_EQ(ints.GetValue(1), 2);

  Store<bool> flags;
  flags.resize(2);
  flags.SetValue(0, true);
  flags.SetValue(1, false);
  // For booleans adding means OR: adding false leaves a true element true.
  flags.AddValue(0, false);
  flags.AddValue(1, false);
  EXPECT_TRUE(flags.GetValue(0));
  EXPECT_FALSE(flags.GetValue(1));
  flags.AddValue(1, true);
  EXPECT_TRUE(flags.GetValue(1));

  Store<float> floats;
  floats.resize(1);
  floats.SetValue(0, 16777216.0f);
  floats.AddValue(0, 1.0f);  // a single-precision sum rounds back to 2^24
  EXPECT_EQ(floats.GetValue(0), 16777216.0f);
  // From 2^24 on, neighbouring floats are 2 apart, so this sum is exact.
  floats.AddValue(0, 2.0f);
  EXPECT_EQ(floats.GetValue(0), 16777218.0f);
  EXPECT_EQ(floats.Held(), 0u);
}

}  // namespace
