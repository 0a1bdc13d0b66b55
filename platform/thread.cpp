/*
 * Runs a routine on its own thread and lets the owner wait for it with a time limit. Start creates
 * a state held by both the owner and the thread. The thread leaves the exit code, the finished
 * flag and an event there, which Join, Running and ExitCode consult.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/sync.h"

namespace qe_platform {

struct Thread::State {
  std::function<uint32_t()> routine;
  Event done{true, false};
  std::atomic<uint32_t> exit_code{0};
  std::atomic<bool> finished{false};
  std::thread thread;
};

Thread::~Thread() { Detach(); }

bool Thread::Start(std::function<uint32_t()> routine) {
  // state_ is never cleared after a successful start, so an object runs one thread in its life; a
  // failed start leaves it empty and may be retried.
  if (state_) return false;
  auto state = std::make_shared<State>();
  state->routine = std::move(routine);
  try {
    // The thread keeps its own reference so that a detached thread never
    // touches freed state.
    state->thread = std::thread([state] {
      const uint32_t code = state->routine();
      // The code is stored before the flag and the event, so whoever sees either of them reads the
      // final value.
      state->exit_code.store(code);
      state->finished.store(true);
      state->done.Set();
    });
  } catch (...) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool Thread::Join(uint32_t timeout_ms) {
  if (!state_) return true;
  if (!state_->done.Wait(timeout_ms)) return false;
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

void Thread::Detach() {
  if (state_ && state_->thread.joinable()) {
    // A finished routine has at most the event left to set, so this join is brief.
    if (state_->finished.load()) {
      state_->thread.join();
    } else {
      state_->thread.detach();
    }
  }
}

bool Thread::Running() const { return state_ && !state_->finished.load(); }

uint32_t Thread::ExitCode() const { return state_ ? state_->exit_code.load() : 0; }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

}  // namespace qe_platform
