#include "runtime/recycle_thread_registry.h"

#include <cstdlib>
#include <cstring>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/system_info.h"

namespace qe_ns {
namespace {

// Owned for the life of the process. The library never reads an address back
// from the environment: it only publishes its own.
std::atomic<RecycleThreadRegistry*> g_registry{nullptr};

// Under the registry lock: unlinks the node when it is among the idle nodes
// after the head (the head, parked last, does not retire by time-out).
bool UnlinkIfIdleAfterHead(RecycleThreadRegistry& registry, recycle_thread* node) {
  if (registry.idle_head == nullptr) return false;
  for (recycle_thread* prev = registry.idle_head; prev->next != nullptr; prev = prev->next) {
    if (prev->next == node) {
      prev->next = node->next;
      node->next = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t RecycleThreadProcedure(recycle_thread* node) {
  for (;;) {
    const bool woken = node->wake.Wait(RecycleThreadRegistry::kIdleTimeoutMs);
    if (node->stop.load()) {
      node->done.Set();
      return 0;
    }
    if (!woken) {
      RecycleThreadRegistry* registry = RecycleThreadRegistry::LockAndGet();
      if (registry != nullptr && UnlinkIfIdleAfterHead(*registry, node)) {
        qe_platform::OutputDebugStringA("\nTIMEOUT - exit idle recycle_thread\n");
        registry->Unlock();
        delete node;  // its own thread object detaches itself
        return 0;
      }
      if (registry != nullptr) registry->Unlock();
      continue;
    }
    if (node->task != nullptr) node->task(node->argument);
    node->task = nullptr;
    node->argument = nullptr;
    node->done.Set();
    if (node->stop.load()) return 0;
    RecycleThreadRegistry* registry = RecycleThreadRegistry::LockAndGet();
    if (registry == nullptr) return 0;
    node->next = registry->idle_head;
    registry->idle_head = node;
    registry->Unlock();
  }
}

std::string RecycleThreadRegistry::VariableName(uint32_t process_id) {
  return "QE_SMP_RECYCLE_GLOBAL_PTR" + std::to_string(process_id);
}

std::string RecycleThreadRegistry::EncodeAddress(const void* address) {
  static const char kDigits[] = "0123456789abcdef";
  const auto value = reinterpret_cast<uintptr_t>(address);
  unsigned char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

RecycleThreadRegistry* RecycleThreadRegistry::Create() {
  RecycleThreadRegistry* existing = g_registry.load();
  if (existing != nullptr) return existing;
  auto* registry = new RecycleThreadRegistry();
  g_registry.store(registry);
  qe_platform::SetEnvironmentVariable(VariableName(qe_platform::ProcessId()).c_str(),
                                      EncodeAddress(registry));
  std::atexit(&RecycleThreadRegistry::FreeAll);
  return registry;
}

RecycleThreadRegistry* RecycleThreadRegistry::LockAndGet() {
  RecycleThreadRegistry* registry = g_registry.load();
  if (registry != nullptr) registry->lock.Enter();
  return registry;
}

void RecycleThreadRegistry::FreeAll() {
  RecycleThreadRegistry* registry = g_registry.load();
  if (registry == nullptr) return;
  qe_platform::OutputDebugStringA("recycle_thread::free_all()\n");
  // Take the list under the lock, then stop the threads without it: a thread
  // that timed out needs the lock to retire, and must not be waited for by
  // the lock's holder.
  registry->lock.Enter();
  recycle_thread* node = registry->idle_head;
  registry->idle_head = nullptr;
  registry->lock.Leave();
  while (node != nullptr) {
    recycle_thread* next = node->next;
    node->stop.store(1);
    bool stopped = true;
    if (node->thread.Running()) {
      qe_platform::OutputDebugStringA("recycle_thread::stop()\n");
      node->wake.Set();
      stopped = node->done.Wait(kStopTimeoutMs) && node->thread.Join(kStopTimeoutMs);
    }
    // A thread that did not stop keeps its node: nothing is freed under it.
    if (stopped) delete node;
    node = next;
  }
  qe_platform::RemoveEnvironmentVariable(VariableName(qe_platform::ProcessId()).c_str());
  // The registry itself stays allocated: a thread that did not stop may still
  // reach it.
}

}  // namespace qe_ns
