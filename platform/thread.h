// Threads that can be waited for with a time-out.
//
// There is no safe way to terminate a thread on Linux: when a timed join runs
// out, the thread is detached and its shared state stays alive until the
// thread ends by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qe_platform {

class Thread {
 public:
  Thread() = default;
  ~Thread();  // detaches a thread that is still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the routine on a new thread; false when the thread cannot start.
  bool Start(std::function<uint32_t()> routine);
  // Waits up to timeout_ms for the routine to return; true when it did (the
  // thread is then joined and its exit code readable).
  bool Join(uint32_t timeout_ms);
  // Gives up on a running thread: it keeps running on its own.
  void Detach();

  bool Running() const;
  uint32_t ExitCode() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A number that identifies the calling thread (never 0).
uint64_t CurrentThreadId();

}  // namespace qe_platform
