/*
 * Exercises a worker pool and the task groups and parallel sections built on it. A group hands
 * tasks to workers through Run, gives each task a slot whose state lasts from batch to batch, and
 * reports the batch's result code from Wait. Cancellation reaches tasks through a pointer to a
 * flag, which the tests raise from the host side or through a failing sibling. Tests with a local
 * pool run in this process; those of the process-wide pool run in child processes, where exit
 * handlers can be observed too.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug_output.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "qeengine/static_thread_pool.h"
#include "runtime/cancel_flag.h"
#include "runtime/cv_task_buffer.h"
#include "runtime/parallel_section.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_task_group.h"
#include "support/child_process.h"

namespace {

using qe_ns::CancelPointer;
using qe_ns::ParallelSection;
using qe_ns::WorkerPool;
using StaticPool = qe_ns::static_thread_pool<qe_ns::static_thread_poolT>;

// Waits (yielding) until the condition holds; false after 10 s, so that a
// broken pool fails the test instead of hanging it.
template <class Condition>
bool SpinUntil(Condition done) {
  // The steady clock keeps the limit at ten seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The store is atomic because running tasks poll the flag from other threads. A value of 0 lowers
// the flag again.
void Raise(int32_t* flag, int32_t value = 1) { __atomic_store_n(flag, value, __ATOMIC_SEQ_CST); }

std::unique_ptr<WorkerPool> StartedPool(uint32_t workers) {
  auto pool = std::make_unique<WorkerPool>();
  // EXPECT rather than ASSERT: the latter returns without a value and does not compile in a
  // function that returns a pool.
  EXPECT_EQ(pool->Start(workers), workers);
  return pool;
}

// A model's per-thread state: counts how often states are made and deleted,
// and remembers the worker it belongs to.
struct StateCounts {
  // Atomic because workers create their states concurrently.
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
};

struct WorkerState {
  // The constructor runs on the thread that makes the state, so the owner is the worker whose task
  // found an empty slot.
  explicit WorkerState(StateCounts* c) : counts(c), owner(std::this_thread::get_id()) { ++counts->created; }
  ~WorkerState() { ++counts->deleted; }
  StateCounts* counts;
  std::thread::id owner;
  // No atomic is needed: a slot is used by one thread, which foreign_states verifies, and the
  // tests read the sum only after Wait.
  int64_t sum = 0;
};

using Slot = qe_ns::TaskSlot<int64_t, WorkerState>;
using Group = qe_ns::ThreadTaskGroup<Slot>;

// A driver in the shape of a model: a member task that creates its state on
// the first run on a worker and reuses it afterwards.
struct SummingModel {
  StateCounts counts;
  std::atomic<int> foreign_states{0};

  int32_t TaskAdd(Slot& slot, CancelPointer volatile& cancel) {
    // Tested before the slot is touched, so a cancelled task creates no state and adds nothing. 25
    // is also the code that Run and Wait report for a raised flag.
    if (qe_ns::IsCancelRaised(cancel)) return 25;
    if (!slot.state) slot.state = std::make_unique<WorkerState>(&counts);
    // Counts tasks that were handed a slot whose state was made by another thread; the tests
    // expect none.
    if (slot.state->owner != std::this_thread::get_id()) ++foreign_states;
    slot.state->sum += slot.payload;
    return 0;
  }
};

TEST(ComputeNumberOfThreads, ProcessorsCappedByTheVariable) {
  struct Case {
    uint32_t processors;
    std::optional<std::string> cap;
    uint32_t expected;
  };
  // Without the variable at most 16 threads are used, so 64 processors give 16. A set value may go
  // up to 32: 64 processors with "100" give 32. A leading number is enough, as in " 3 threads",
  // while "abc" gives 1 just as "0" does. "-1" leaves only the limit of 32. The result is at least
  // 1, even for 0 processors.
  const Case cases[] = {
      {8, std::nullopt, 8},  {64, std::nullopt, 16}, {1, std::nullopt, 1},   {8, "0", 1},
      {8, "abc", 1},         {8, "", 1},             {64, "100", 32},        {40, "33", 32},
      {40, "32", 32},        {8, "-1", 8},           {64, "-1", 32},         {8, "4", 4},
      {8, " 3 threads", 3},  {8, "99999999999", 8},  {8, "-99999999999", 8}, {0, std::nullopt, 1},
      {100, "20", 20},       {2, "1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qe_ns::ComputeNumberOfThreads(c.processors, c.cap), c.expected)
        << c.processors << " processors, QE_SMP_MAX_THREADS=" << c.cap.value_or("<unset>");
  }
}

TEST(ThreadTaskGroup, RunsEveryTaskAndKeepsOneStatePerWorker) {
  auto pool = StartedPool(4);
  SummingModel model;
  {
    // The inner scope ends the group before the model, so that the deletion of the states can be
    // counted afterwards.
    Group group(*pool);
    EXPECT_EQ(group.ThreadCount(), 4u);
    // Each batch adds 0 + 1 + ... + 1999 = 1999000, so three batches end at 5997000.
    int64_t expected = 0;
    for (int batch = 0; batch < 3; ++batch) {
      for (int64_t i = 0; i < 2000; ++i) {
        ASSERT_EQ(group.Run(i, &model, &SummingModel::TaskAdd), 0);
        expected += i;
      }
      ASSERT_EQ(group.Wait(), 0);
    }
    int64_t sum = 0;
    int states = 0;
    // All slots are walked, not just the first four, to show that a state never appears at an
    // index beyond the worker count.
    for (uint32_t i = 0; i < Group::SlotCount(); ++i) {
      if (group.slot(i).state) {
        sum += group.slot(i).state->sum;
        ++states;
        EXPECT_LT(i, 4u);
      }
    }
    EXPECT_EQ(sum, expected);
    EXPECT_EQ(model.counts.created.load(), states);
    // Fewer than four is fine: a worker that never received a task has no state.
    EXPECT_LE(states, 4);
    EXPECT_EQ(model.foreign_states.load(), 0);
    // Three batches have passed and no state was dropped; Wait ends a batch but keeps the slots.
    EXPECT_EQ(model.counts.deleted.load(), 0);
  }
  EXPECT_EQ(model.counts.deleted.load(), model.counts.created.load());
}

TEST(ThreadTaskGroup, WaitWithoutTasksReturnsAtOnce) {
  auto pool = StartedPool(2);
  Group group(*pool);
  EXPECT_EQ(group.Wait(), 0);
  int32_t host = 1;
  group.SetCancelFlag(&host);
  // The host's flag counts even when no task was ever run.
  EXPECT_EQ(group.Wait(), 25);
  // Null detaches the host's flag, so its value of 1 no longer matters.
  group.SetCancelFlag(nullptr);
  EXPECT_EQ(group.Wait(), 0);
}

TEST(ThreadTaskGroup, FirstErrorWinsAndLaterRunsStartNothing) {
  auto pool = StartedPool(4);
  int32_t host = 0;
  std::atomic<int> late_runs{0};
  // The result 2 arrives after the sibling's 7 and must not replace it; 99 would show that the
  // cancellation never reached this task.
  auto fails_late = [&](Slot&, CancelPointer volatile& cancel) -> int32_t {
    // Fails only after a sibling's failure has redirected the flag.
    return SpinUntil([&] { return qe_ns::IsCancelRaised(cancel); }) ? 2 : 99;
  };
  auto fails_first = [](Slot&, CancelPointer volatile&) -> int32_t { return 7; };
  auto counted = [&](Slot&, CancelPointer volatile&) -> int32_t {
    ++late_runs;
    return 0;
  };
  Group group(*pool);
  group.SetCancelFlag(&host);
  // The late task goes first. It occupies one worker and spins until the second task has failed.
  ASSERT_EQ(group.Run(0, fails_late), 0);
  ASSERT_EQ(group.Run(0, fails_first), 0);
  // Without this wait the next Run could come before the failure is recorded and would start its
  // task.
  ASSERT_TRUE(SpinUntil([&] { return qe_ns::IsCancelRaised(group.CancelPointerRef()); }));
  // Run hands back the recorded code 7 instead of starting the task, which is why late_runs stays
  // 0.
  EXPECT_EQ(group.Run(0, counted), 7);
  EXPECT_EQ(group.Run(0, counted), 7);
  EXPECT_EQ(group.Wait(), 7);
  EXPECT_EQ(late_runs.load(), 0);
  EXPECT_EQ(host, 0);  // a failure raises the group's own flag only
  // The next batch starts afresh and still follows the host's flag.
  EXPECT_EQ(group.Run(0, counted), 0);
  EXPECT_EQ(group.Wait(), 0);
  EXPECT_EQ(late_runs.load(), 1);
  // The same group now stops for the host's flag, with 25 instead of a task's own code.
  Raise(&host);
  EXPECT_EQ(group.Run(0, counted), 25);
  EXPECT_EQ(group.Wait(), 25);
}

TEST(ThreadTaskGroup, RaisedHostFlagStopsSiblingsAndEveryLaterBatch) {
  auto pool = StartedPool(4);
  int32_t host = 0;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  auto until_cancelled = [&](Slot&, CancelPointer volatile& cancel) -> int32_t {
    ++started;
    if (!SpinUntil([&] { return qe_ns::IsCancelRaised(cancel); })) return 99;
    ++stopped;
    return 25;
  };
  auto plain = [&](Slot&, CancelPointer volatile&) -> int32_t { return 0; };
  Group group(*pool);
  group.SetCancelFlag(&host);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(group.Run(0, until_cancelled), 0);
  // All four tasks must be inside before the flag is raised. A task that had not started yet might
  // be skipped, and stopped would end below 4.
  ASSERT_TRUE(SpinUntil([&] { return started.load() == 4; }));
  Raise(&host);
  EXPECT_EQ(group.Wait(), 25);
  EXPECT_EQ(stopped.load(), 4);
  // After Wait the group tests the host's flag again: nothing starts while it
  // is raised, and the caller is told so.
  EXPECT_EQ(group.Run(0, plain), 25);
  EXPECT_EQ(group.Wait(), 25);
  // Cancellation by the host is not sticky: with the flag lowered the same group runs tasks again.
  Raise(&host, 0);
  EXPECT_EQ(group.Run(0, plain), 0);
  EXPECT_EQ(group.Wait(), 0);
}

TEST(ThreadTaskGroup, CancelledGroupRefusesWithoutWaitingForABusyPool) {
  auto pool = StartedPool(2);
  // Two tasks wait on this event and Set is called once, so it has to stay set after releasing the
  // first.
  qe_platform::Event release(true, false);
  std::atomic<int> busy{0};
  auto occupy = [&](Slot&, CancelPointer volatile&) -> int32_t {
    ++busy;
    release.Wait();
    return 0;
  };
  Group other(*pool);
  ASSERT_EQ(other.Run(0, occupy), 0);
  ASSERT_EQ(other.Run(0, occupy), 0);
  // Both tasks must be running, otherwise a worker might still be free and the refusal below would
  // prove nothing.
  ASSERT_TRUE(SpinUntil([&] { return busy.load() == 2; }));
  // Every worker is taken; a cancelled group answers at once.
  int32_t host = 1;
  Group group(*pool);
  group.SetCancelFlag(&host);
  // The workers are released only further down, so a Run that waited for a free worker before
  // testing the flag would hang here.
  EXPECT_EQ(group.Run(0, occupy), 25);
  EXPECT_EQ(group.Wait(), 25);
  release.Set();
  // Wait also keeps the event and the counter alive until both tasks have finished using them.
  EXPECT_EQ(other.Wait(), 0);
}

TEST(ThreadTaskGroup, ExceptionsInTasksBecomeCode2) {
  auto pool = StartedPool(2);
  // Covers a thrown int as well as a standard exception; both must end up as the same code and not
  // leave the worker thread.
  auto throws_storage_error = [](Slot&, CancelPointer volatile&) -> int32_t { throw 1; };
  auto throws_bad_alloc = [](Slot&, CancelPointer volatile&) -> int32_t { throw std::bad_alloc(); };
  Group group(*pool);
  ASSERT_EQ(group.Run(0, throws_storage_error), 0);
  EXPECT_EQ(group.Wait(), 2);
  // The previous Wait ended the failed batch, so this Run starts its task instead of returning 2.
  ASSERT_EQ(group.Run(0, throws_bad_alloc), 0);
  EXPECT_EQ(group.Wait(), 2);
  // The workers survived.
  SummingModel model;
  for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(group.Run(i, &model, &SummingModel::TaskAdd), 0);
  EXPECT_EQ(group.Wait(), 0);
}

TEST(ThreadTaskGroup, PoolWithoutWorkersRunsTasksOnTheCaller) {
  // Starting with zero workers succeeds and returns 0. Run then executes the task itself before it
  // returns.
  auto pool = StartedPool(0);
  EXPECT_FALSE(pool->IsWorkerThread());
  SummingModel model;
  Group group(*pool);
  EXPECT_EQ(group.ThreadCount(), 0u);
  for (int64_t i = 1; i <= 10; ++i) ASSERT_EQ(group.Run(i, &model, &SummingModel::TaskAdd), 0);
  // Tasks run by the caller use slot 0, so all ten share one state and add up to 1 + ... + 10 =
  // 55.
  ASSERT_TRUE(group.slot(0).state);
  EXPECT_EQ(group.slot(0).state->owner, std::this_thread::get_id());
  EXPECT_EQ(group.slot(0).state->sum, 55);
  EXPECT_EQ(model.counts.created.load(), 1);
  auto fails = [](Slot&, CancelPointer volatile&) -> int32_t { return 46; };
  // Run returns 0 although the task has already failed inline: its result tells whether the task
  // was started. The 46 shows up in the next Run, which skips its task, so the sum stays at 55.
  EXPECT_EQ(group.Run(0, fails), 0);
  EXPECT_EQ(group.Run(0, &model, &SummingModel::TaskAdd), 46);
  EXPECT_EQ(group.Wait(), 46);
  EXPECT_EQ(group.slot(0).state->sum, 55);
}

TEST(ThreadTaskGroup, TaskOnAWorkerRunsNestedWorkInline) {
  auto pool = StartedPool(2);
  std::atomic<int> inline_runs{0};
  std::atomic<int> checks_failed{0};
  // Runs on a worker and tries to parallelise again. With both workers busy in outer tasks,
  // waiting for a free one could block forever, so nested tasks have to run on the current thread.
  auto outer = [&](Slot&, CancelPointer volatile&) -> int32_t {
    if (!pool->IsWorkerThread()) ++checks_failed;
    ParallelSection section(4, 2, *pool);
    // Four tasks on two threads would make an active section on an outside thread; on a worker it
    // stays inactive and holds nothing.
    if (section.active() || section.held() != 0) ++checks_failed;
    const std::thread::id self = std::this_thread::get_id();
    auto inner = [&](Slot&, CancelPointer volatile&) -> int32_t {
      if (std::this_thread::get_id() == self) ++inline_runs;
      return 0;
    };
    Group nested(*pool);
    for (int i = 0; i < 10; ++i) nested.Run(0, inner);
    return nested.Wait();
  };
  Group group(*pool);
  ASSERT_EQ(group.Run(0, outer), 0);
  ASSERT_EQ(group.Run(0, outer), 0);
  EXPECT_EQ(group.Wait(), 0);
  // Two outer tasks with ten nested ones each.
  EXPECT_EQ(inline_runs.load(), 20);
  EXPECT_EQ(checks_failed.load(), 0);
}

TEST(ParallelSection, HoldsCountsSoThatAtMostTheWantedTasksRun) {
  auto pool = StartedPool(8);
  struct Case {
    uint32_t wanted, threads;
    bool active;
    uint32_t held;
  };
  // The pool has eight workers. A section is active only if both numbers exceed 1, and it holds
  // the usable threads beyond the wanted ones: {4, 8} holds 8 - 4 = 4, and {3, 40} is limited to
  // the eight workers and holds 8 - 3 = 5. {8, 4} has nothing to spare and holds 0.
  const Case cases[] = {{4, 8, true, 4}, {8, 4, true, 0}, {1, 8, false, 0}, {8, 1, false, 0},
                        {2, 2, true, 0}, {3, 40, true, 5}, {0, 0, false, 0}};
  for (const Case& c : cases) {
    ParallelSection section(c.wanted, c.threads, *pool);
    EXPECT_EQ(section.active(), c.active) << c.wanted << "," << c.threads;
    EXPECT_EQ(section.held(), c.held) << c.wanted << "," << c.threads;
  }

  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto busy = [&](Slot&, CancelPointer volatile&) -> int32_t {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this task's count is stored or another task has stored one at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Keeps tasks running long enough to overlap; without it too many concurrent tasks could go
    // unnoticed.
    qe_platform::SleepMilliseconds(1);
    --running;
    return 0;
  };
  {
    // Holds four of the eight workers, which leaves four for the 64 tasks.
    ParallelSection section(4, 8, *pool);
    Group group(*pool);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(group.Run(0, busy), 0);
    EXPECT_EQ(group.Wait(), 0);
  }
  EXPECT_LE(most.load(), 4);

  // Once the section is gone all eight workers can be claimed at once: eight
  // tasks that wait for each other all finish.
  std::atomic<int> arrived{0};
  auto meet = [&](Slot&, CancelPointer volatile&) -> int32_t {
    ++arrived;
    return SpinUntil([&] { return arrived.load() == 8; }) ? 0 : 99;
  };
  Group group(*pool);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(group.Run(0, meet), 0);
  EXPECT_EQ(group.Wait(), 0);
}

TEST(WorkerPool, StopDetachesAWorkerStuckInATask) {
  auto pool = StartedPool(3);
  qe_platform::Event release(true, false);
  std::atomic<bool> entered{false};
  auto stuck = [&](Slot&, CancelPointer volatile&) -> int32_t {
    entered = true;
    release.Wait();
    return 0;
  };
  Group group(*pool);
  ASSERT_EQ(group.Run(0, stuck), 0);
  // Stop may be called only once the task is running, since the test needs a worker that cannot
  // leave.
  ASSERT_TRUE(SpinUntil([&] { return entered.load(); }));
  // Long enough for the idle workers to leave on a loaded machine; only the
  // stuck one is left to detach.
  EXPECT_EQ(pool->Stop(1000), 1u);
  EXPECT_FALSE(pool->IsRunning());
  EXPECT_EQ(pool->StartedCount(), 0u);
  EXPECT_EQ(pool->Start(3), 0u);  // a stopped pool does not start again
  // The detached worker finishes its task; the group sees it end.
  release.Set();
  EXPECT_EQ(group.Wait(), 0);
  // Later work runs on the caller.
  SummingModel model;
  EXPECT_EQ(group.Run(5, &model, &SummingModel::TaskAdd), 0);
  EXPECT_EQ(group.Wait(), 0);
  EXPECT_EQ(group.slot(0).state->owner, std::this_thread::get_id());
}

TEST(CvTaskBuffer, AllocatesOnceAndKeepsItsEntries) {
  struct Entry {
    int32_t done;
    double value;
  };
  qe_ns::CvTaskBuffer<Entry> buffer;
  EXPECT_EQ(buffer.count(), 0u);
  buffer.Allocate();
  ASSERT_EQ(buffer.count(), 1024u);
  // The last entry is read before anything was written, so Allocate has to clear the whole buffer.
  EXPECT_EQ(buffer[1023].done, 0);
  buffer[7] = {1, 2.5};
  Entry* first = buffer.entries();
  // A second call must neither move nor clear the entries: the pointer and the value 2.5 both
  // survive.
  buffer.Allocate();
  EXPECT_EQ(buffer.entries(), first);
  EXPECT_EQ(buffer[7].value, 2.5);
}

// The process-wide pool is started once per process, so these run in child
// processes.
TEST(StaticThreadPool, WorkerCountIsFixedOnFirstUseAndTasksSeeThemselvesInside) {
  // Each check returns its own nonzero code, so the child's exit code names the step that failed.
  const int code = qe_test::RunInChildProcess([] {
    qe_platform::SetProcessorCountForTesting(8);
    ::setenv("QE_SMP_MAX_THREADS", "3", 1);
    // Eight processors capped at 3 give 3. This first call fixes the number, so the later change
    // to 5 has no effect.
    if (StaticPool::GetNumberOfThreads() != 3) return 1;
    ::setenv("QE_SMP_MAX_THREADS", "5", 1);
    if (StaticPool::GetNumberOfThreads() != 3) return 2;
    if (!StaticPool::IsOutsideCall()) return 3;
    if (StaticPool::init() != 3 || StaticPool::init() != 3) return 4;
    std::atomic<int> inside{0};
    auto task = [&](Slot&, CancelPointer volatile&) -> int32_t {
      if (!StaticPool::IsOutsideCall()) ++inside;
      return 0;
    };
    // A group made without a pool uses the process-wide one, hence the three threads.
    Group group;
    if (group.ThreadCount() != 3) return 5;
    for (int i = 0; i < 30; ++i) group.Run(0, task);
    if (group.Wait() != 0 || inside.load() != 30) return 6;
    return StaticPool::IsOutsideCall() ? 0 : 7;
  });
  EXPECT_EQ(code, 0);
}

// Debugger output collected in a child process until its exit handlers ran.
std::mutex g_output_lock;
// Allocated on the heap and never deleted, so it outlives static destructors and can still be read
// and appended to during exit.
std::string* g_output = nullptr;
int g_expected_exits = 0;

void CollectDebugOutput() {
  g_output = new std::string;
  qe_platform::SetDebugOutputSink([](std::string_view text) {
    // The handler below reads the string under the same lock, while a worker may still be writing.
    std::lock_guard<std::mutex> guard(g_output_lock);
    g_output->append(text);
  });
}

// Registered before the pool's own exit handler, so it runs after it.
void CheckPoolStoppedAtExit() {
  std::lock_guard<std::mutex> guard(g_output_lock);
  const std::string exit_line = "exit static_thread_pool::ThreadFunc()\n";
  int exits = 0;
  // Starting again at at + 1 moves past the match just counted; starting at the same place would
  // find it forever.
  for (size_t at = g_output->find(exit_line); at != std::string::npos; at = g_output->find(exit_line, at + 1)) {
    ++exits;
  }
  // The process ends right here, with 0 if the pool was freed and the expected number of workers
  // left. Otherwise the code is 10 plus the number of exit lines seen.
  const bool freed = g_output->find("static_thread_pool::free()\n") != std::string::npos;
  ::_exit(freed && exits == g_expected_exits ? 0 : 10 + exits);
}

TEST(StaticThreadPool, ExitStopsTheWorkers) {
  const int code = qe_test::RunInChildProcess([] {
    qe_platform::SetProcessorCountForTesting(4);
    ::unsetenv("QE_SMP_MAX_THREADS");
    CollectDebugOutput();
    // Four processors and no cap give four workers, each of which writes one exit line.
    g_expected_exits = 4;
    // Has to precede the first use of the pool, because exit handlers run in reverse order of
    // registration.
    std::atexit(&CheckPoolStoppedAtExit);
    Group group;
    auto task = [](Slot&, CancelPointer volatile&) -> int32_t { return 0; };
    for (int i = 0; i < 10; ++i) group.Run(0, task);
    if (group.Wait() != 0) return 1;
    std::exit(3);  // the check handler decides the exit code
  });
  EXPECT_EQ(code, 0);
}

TEST(StaticThreadPool, ExitDoesNotWaitForeverForAStuckWorker) {
  const int code = qe_test::RunInChildProcess([] {
    qe_platform::SetProcessorCountForTesting(2);
    ::unsetenv("QE_SMP_MAX_THREADS");
    CollectDebugOutput();
    // Two workers, one of them stuck: only the other writes its exit line.
    g_expected_exits = 1;
    std::atexit(&CheckPoolStoppedAtExit);
    // Leaked, like everything a running thread may still reach at exit.
    static auto* never = new qe_platform::Event(true, false);
    // Static, so that the lambda needs no capture and the stuck thread never refers to a stack
    // frame that is gone.
    static std::atomic<bool> entered{false};
    auto stuck = [](Slot&, CancelPointer volatile&) -> int32_t {
      entered = true;
      never->Wait();
      return 0;
    };
    // Left running while the process exits: the group is never waited for.
    auto* group = new Group;
    group->Run(0, stuck);
    // Exit must find the worker inside the task; a task not yet begun would not hold it up.
    if (!SpinUntil([] { return entered.load(); })) return 1;
    std::exit(3);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
