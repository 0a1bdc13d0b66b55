#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spin_wait.h"
#include "platform/sync.h"

namespace {

// Two threads hand a token back and forth; every few rounds one side sleeps
// so that the other's wait runs out of spins and blocks.
TEST(WakeSignal, PingPongLosesNoWakeUp) {
  qe_platform::WakeSignal ping, pong;
  constexpr int kRounds = 20000;
  int64_t seen = 0;  // written by the partner before each Set
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      seen += i;
      if (i % 997 == 0) qe_platform::SleepMilliseconds(1);
      pong.Set();
    }
  });
  int64_t expected = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (i % 1009 == 0) qe_platform::SleepMilliseconds(1);
    ping.Set();
    pong.Wait();
    expected += i;
    ASSERT_EQ(seen, expected);
  }
  partner.join();
}

TEST(WakeSignal, SetBeforeWaitIsKeptOnce) {
  qe_platform::WakeSignal signal;
  signal.Set();
  signal.Set();
  signal.Wait();  // returns at once
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    signal.Wait();
    returned = true;
  });
  qe_platform::SleepMilliseconds(20);
  EXPECT_FALSE(returned.load());  // the two Sets counted as one
  signal.Set();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// Producers release counts, consumers take them; every count is taken
// exactly once and no consumer is left waiting.
TEST(HandOffSemaphore, CountsAreNeitherLostNorDuplicated) {
  qe_platform::HandOffSemaphore semaphore;
  constexpr int kPerProducer = 5000;
  constexpr int kProducers = 3;
  constexpr int kConsumers = 4;
  constexpr int kTotal = kPerProducer * kProducers;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (taken.fetch_add(1) < kTotal) semaphore.Wait();
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        semaphore.Release();
        if ((i + p) % 1500 == 0) qe_platform::SleepMilliseconds(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(semaphore.TryTake());
  semaphore.Release(3);
  EXPECT_TRUE(semaphore.TryTake());
  EXPECT_TRUE(semaphore.TryTake());
  EXPECT_TRUE(semaphore.TryTake());
  EXPECT_FALSE(semaphore.TryTake());
}

}  // namespace
