// The process-wide registry of idle recycle threads.
//
// Another module of the host process finds the registry through the
// environment variable "QE_SMP_RECYCLE_GLOBAL_PTR<pid>" that the library sets
// at load, starts threads on RecycleThreadProcedure and parks them on the idle
// list. The library itself submits no work to it; at process exit it stops
// the idle threads and clears the variable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sync.h"
#include "platform/thread.h"

namespace qe_ns {

struct recycle_thread {
  recycle_thread* next = nullptr;
  qe_platform::Thread thread;
  qe_platform::Event wake{false, false};
  qe_platform::Event done{false, false};
  void (*task)(void*) = nullptr;
  void* argument = nullptr;
  std::atomic<int32_t> stop{0};
};

// The thread procedure of a node: runs tasks it is woken for and parks itself
// on the idle list; an idle node other than the head retires after 60 s.
uint32_t RecycleThreadProcedure(recycle_thread* node);

class RecycleThreadRegistry {
 public:
  recycle_thread* idle_head = nullptr;
  uint32_t (*thread_procedure)(recycle_thread*) = &RecycleThreadProcedure;
  qe_platform::CriticalSection lock{1024};

  // At load: allocates the registry, publishes its address and registers
  // FreeAll for process exit.
  static RecycleThreadRegistry* Create();
  // The registry with its lock entered (null before Create). Leave the lock
  // with Unlock.
  static RecycleThreadRegistry* LockAndGet();
  void Unlock() { lock.Leave(); }
  // At exit: stops the idle threads (9 s each) and clears the variable.
  static void FreeAll();

  // "QE_SMP_RECYCLE_GLOBAL_PTR" followed by the decimal process id.
  static std::string VariableName(uint32_t process_id);
  // The address as hexadecimal digits byte by byte in memory order (least
  // significant byte first), two lower-case digits per byte.
  static std::string EncodeAddress(const void* address);

  static constexpr uint32_t kIdleTimeoutMs = 60000;
  static constexpr uint32_t kStopTimeoutMs = 9000;
};

}  // namespace qe_ns
