/*
 * Tests named locks between threads and between processes, and the registry of reusable worker
 * threads that a process publishes in an environment variable. TryLockThreadPool gives up after a
 * wait and reports the result, while LockResource blocks and its outcome is read through IsHeld.
 * Tests that need a process to die or to tear down its registry do so in a child, leaving the test
 * process as it was.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/named_lock.h"
#include "platform/system_info.h"
#include "platform/wide_text.h"
#include "qeengine/runtime_services.h"
#include "runtime/named_process_mutex.h"
#include "runtime/recycle_thread_registry.h"
#include "support/child_process.h"

namespace {

using qe_ns::NamedProcessMutex;
using Clock = std::chrono::steady_clock;

// The process id keeps test runs at the same time from blocking each other. The text must stay
// within the characters lock names allow, so no spaces or slashes.
std::wstring UniqueName(const char* what) {
  return qe_platform::FromUtf8(std::string("qe-test-") + what + "-" + std::to_string(::getpid()));
}

TEST(NamedProcessMutex, NamesFollowTheRule) {
  // The id is written in upper-case hex without padding: 1234 is 4D2.
  EXPECT_EQ(NamedProcessMutex::PoolMutexName(1234), L"Idvuym_Y6F65K7T768V0x84HW9RN2J9P97NKS6R_4D2_TPOOL");
  EXPECT_EQ(NamedProcessMutex::PoolMutexName(0xABCDEF), L"Idvuym_Y6F65K7T768V0x84HW9RN2J9P97NKS6R_ABCDEF_TPOOL");
  EXPECT_EQ(NamedProcessMutex::ComputationMutexName(L"qe0123-e2"), L"Ezwjbj_G2T12L9J244P6t50ZX0JV5X5N26BFC5P_qe0123-e2");
}

TEST(NamedProcessMutex, PoolMutexIsExclusiveBetweenThreadsAndRetakenBySameHolder) {
  NamedProcessMutex first;
  ASSERT_TRUE(first.TryLockThreadPool());
  // A second attempt on the same holder releases and takes it again.
  ASSERT_TRUE(first.TryLockThreadPool());

  // Starts as true, so the false expected below can only come from the thread's own attempt.
  bool other_got_it = true;
  Clock::duration waited{};
  std::thread other([&] {
    NamedProcessMutex second;
    const auto start = Clock::now();
    other_got_it = second.TryLockThreadPool();
    waited = Clock::now() - start;
  });
  other.join();
  EXPECT_FALSE(other_got_it);
  // A refusal must come after waiting, not at once. Only a lower bound is checked, so a slow
  // machine cannot fail it.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 240);

  first.Unlock();
  EXPECT_FALSE(first.IsHeld());
  std::thread after([&] {
    NamedProcessMutex second;
    other_got_it = second.TryLockThreadPool();
  });
  after.join();
  EXPECT_TRUE(other_got_it);
}

TEST(NamedProcessMutex, UnlockOnAnEmptyHolderDoesNothing) {
  NamedProcessMutex holder;
  holder.Unlock();
  EXPECT_FALSE(holder.IsHeld());
}

TEST(NamedProcessMutex, UnsafeNamesAreRefusedAndHoldNothing) {
  const wchar_t* names[] = {L"../escape", L"a/b", L"with space", L"caf\u00e9"};
  for (const wchar_t* name : names) {
    NamedProcessMutex holder;
    holder.LockResource(name);
    EXPECT_FALSE(holder.IsHeld()) << qe_platform::ToUtf8(name);
  }
  // Dots are allowed inside a name, as the next line shows, yet the parent directory name is
  // refused.
  EXPECT_FALSE(qe_platform::IsSafeLockName(".."));
  EXPECT_TRUE(qe_platform::IsSafeLockName("Ezwjbj_qe0a-b.c"));
}

TEST(NamedProcessMutex, ResourceMutexIsRecursiveOnOneThread) {
  const std::wstring name = UniqueName("recursive");
  NamedProcessMutex outer, inner;
  outer.LockResource(name);
  ASSERT_TRUE(outer.IsHeld());
  inner.LockResource(name);  // would deadlock if the lock were not recursive
  EXPECT_TRUE(inner.IsHeld());
  inner.Unlock();
  outer.Unlock();
}

TEST(NamedProcessMutex, ResourceMutexExcludesOtherThreads) {
  const std::wstring name = UniqueName("threads");
  NamedProcessMutex holder;
  holder.LockResource(name);
  ASSERT_TRUE(holder.IsHeld());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    NamedProcessMutex second;
    second.LockResource(name);
    acquired = second.IsHeld();
  });
  // Gives the waiter time to reach the lock. If it starts late the flag is still false, so a slow
  // start cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Must come before the join, or both threads would wait for each other.
  holder.Unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(NamedProcessMutex, WaiterProceedsWhenTheHolderProcessIsKilled) {
  const std::wstring name = UniqueName("killed");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NamedProcessMutex holder;
    holder.LockResource(name);
    const char byte = holder.IsHeld() ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    // The child never leaves this loop, so its holder is never destroyed or unlocked; the name can
    // only come free through the death of the process.
    for (;;) ::pause();
  }
  char byte = 0;
  // Blocks until the child has reported its lock, so the waiter below cannot get there first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    NamedProcessMutex mine;
    mine.LockResource(name);
    acquired = mine.IsHeld();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load()) << "the other process holds the name";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  ::close(ready[0]);
  ::close(ready[1]);
}

// Eight bytes, lowest address first on a little-endian machine, two digits each: 0x00A1B2C3 starts
// with c3 and ends in zeros.
TEST(RecycleThreadRegistry, AddressIsPublishedByteByByteInMemoryOrder) {
  EXPECT_EQ(qe_ns::RecycleThreadRegistry::EncodeAddress(reinterpret_cast<void*>(0x00A1B2C3)),
            "c3b2a10000000000");
  EXPECT_EQ(qe_ns::RecycleThreadRegistry::VariableName(4321), "QE_SMP_RECYCLE_GLOBAL_PTR4321");
  // The library published its registry when it was loaded.
  qe_ns::RecycleThreadRegistry* registry = qe_ns::RecycleThreadRegistry::LockAndGet();
  // LockAndGet returns with the registry locked, so each call needs a matching Unlock.
  ASSERT_NE(registry, nullptr);
  registry->Unlock();
  const auto published = qe_platform::GetEnvironmentVariable(
      qe_ns::RecycleThreadRegistry::VariableName(qe_platform::ProcessId()).c_str());
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, qe_ns::RecycleThreadRegistry::EncodeAddress(registry));
}

void IncrementTask(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

TEST(RecycleThreadRegistry, ThreadRunsTaskParksAndIsStoppedAtExit) {
  // Runs in a child because FreeAll ends state shared by the whole process. Each failing step has
  // its own exit code, 1 to 4, and 0 means success.
  const int code = qe_test::RunInChildProcess([] {
    auto* node = new qe_ns::recycle_thread();
    if (!node->thread.Start([node] { return qe_ns::RecycleThreadProcedure(node); })) return 1;
    static std::atomic<int> counter{0};
    node->task = &IncrementTask;
    node->argument = &counter;
    // Task and argument are set before the wake-up, since the woken thread works from them.
    node->wake.Set();
    if (!node->done.Wait(5000) || counter.load() != 1) return 2;
    // The node parks itself at the head of the idle list.
    for (int i = 0; i < 500; ++i) {
      // The done event may come before the node is parked, so this polls, up to 500 times 2 ms
      // apart. The lock is released before each sleep to let the thread park itself.
      qe_ns::RecycleThreadRegistry* registry = qe_ns::RecycleThreadRegistry::LockAndGet();
      const bool parked = registry->idle_head == node;
      registry->Unlock();
      if (parked) break;
      qe_platform::SleepMilliseconds(2);
    }
    std::string captured;
    qe_platform::SetDebugOutputSink([&](std::string_view text) { captured.append(text); });
    qe_ns::RecycleThreadRegistry::FreeAll();
    // The sink holds a reference to the local string and must be removed before that goes out of
    // scope.
    qe_platform::SetDebugOutputSink({});
    if (captured != "recycle_thread::free_all()\nrecycle_thread::stop()\n") return 3;
    const auto variable = qe_platform::GetEnvironmentVariable(
        qe_ns::RecycleThreadRegistry::VariableName(qe_platform::ProcessId()).c_str());
    return variable.has_value() ? 4 : 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
