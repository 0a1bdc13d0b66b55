#include "framework/fit_pass_share.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Fits posting many short passes of varied sizes side by side, helped by
// more helpers than fits: every block of every pass runs exactly once, and
// each Run returns only once all of its blocks have run.
TEST(FitPassShare, EveryBlockRunsOnceBeforeItsPassReturns) {
  constexpr int kFits = 3;
  constexpr int kPasses = 400;
  qe_ns::FitPassShare share(kFits);
  std::vector<std::thread> threads;
  for (int h = 0; h < 5; ++h) threads.emplace_back([&share] { share.Help(); });
  std::vector<int> faults(kFits, 0);
  for (int f = 0; f < kFits; ++f) {
    threads.emplace_back([&share, &faults, f] {
      std::vector<std::atomic<int>> ran(64);
      for (int p = 0; p < kPasses; ++p) {
        const int64_t blocks = 1 + (p * 7 + f * 13) % 64;
        for (std::atomic<int>& r : ran) r.store(0, std::memory_order_relaxed);
        const std::function<void(int64_t)> body = [&ran](int64_t k) {
          // Some blocks take long enough for helpers to overlap the fit.
          if (k % 5 == 0) std::this_thread::yield();
          ran[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
        };
        share.Run(blocks, body);
        for (int64_t k = 0; k < 64; ++k) {
          const int expected = k < blocks ? 1 : 0;
          if (ran[static_cast<size_t>(k)].load(std::memory_order_relaxed) != expected) ++faults[f];
        }
      }
      share.EndFit();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<int>(kFits, 0));
}

// Helpers that sleep (no pass for a while) wake for a later pass and leave
// once the last fit ends.
TEST(FitPassShare, SleepingHelpersWakeForALaterPassAndLeaveAtTheEnd) {
  qe_ns::FitPassShare share(1);
  std::vector<std::thread> helpers;
  for (int h = 0; h < 3; ++h) helpers.emplace_back([&share] { share.Help(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::atomic<int>> ran(200);
  const std::function<void(int64_t)> body = [&ran](int64_t k) {
    ran[static_cast<size_t>(k)].fetch_add(1, std::memory_order_relaxed);
  };
  share.Run(200, body);
  int once = 0;
  for (const std::atomic<int>& r : ran) once += r.load() == 1 ? 1 : 0;
  EXPECT_EQ(once, 200);
  share.EndFit();
  for (std::thread& t : helpers) t.join();
}

}  // namespace
