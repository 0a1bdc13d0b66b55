#include "framework/fit_pass_share.h"

#include <algorithm>
#include <thread>

namespace qe_ns {

void FitPassShare::Run(int64_t blocks, const std::function<void(int64_t)>& body) {
  if (blocks <= 0) return;
  Pass pass{&body, blocks, 0, {0}};
  std::unique_lock<std::mutex> lock(mutex_);
  const bool shared = !closed_ && blocks > 1;
  if (shared) {
    passes_.push_back(&pass);
    posted_work_.store(true, std::memory_order_relaxed);
    posted_.notify_all();
  }
  while (pass.next < blocks) {
    const int64_t k = pass.next++;
    if (shared && pass.next == blocks) {
      passes_.erase(std::find(passes_.begin(), passes_.end(), &pass));
      posted_work_.store(!passes_.empty(), std::memory_order_relaxed);
    }
    lock.unlock();
    body(k);
    lock.lock();
    pass.done.fetch_add(1, std::memory_order_relaxed);
  }
  if (pass.done.load(std::memory_order_relaxed) == blocks) return;
  // Helpers finish the last blocks: looked at a while, then waited for.
  lock.unlock();
  for (int spin = 0; spin < kSpins && pass.done.load(std::memory_order_relaxed) != blocks; ++spin) {
    std::this_thread::yield();
  }
  lock.lock();
  finished_.wait(lock, [&] { return pass.done.load(std::memory_order_relaxed) == blocks; });
}

void FitPassShare::EndFit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--open_ <= 0) {
    over_.store(true, std::memory_order_relaxed);
    posted_.notify_all();
  }
}

void FitPassShare::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  over_.store(true, std::memory_order_relaxed);
  posted_.notify_all();
}

void FitPassShare::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [&] { return !passes_.empty() || open_ <= 0 || closed_; };
  for (;;) {
    if (!ready()) {
      lock.unlock();
      for (int spin = 0; spin < kSpins && !posted_work_.load(std::memory_order_relaxed) &&
                         !over_.load(std::memory_order_relaxed);
           ++spin) {
        std::this_thread::yield();
      }
      lock.lock();
      posted_.wait(lock, ready);
    }
    if (passes_.empty()) return;
    Pass* pass = passes_.front();
    const int64_t k = pass->next++;
    if (pass->next == pass->blocks) {
      passes_.erase(passes_.begin());
      posted_work_.store(!passes_.empty(), std::memory_order_relaxed);
    }
    lock.unlock();
    (*pass->body)(k);
    lock.lock();
    if (pass->done.fetch_add(1, std::memory_order_relaxed) + 1 == pass->blocks) finished_.notify_all();
  }
}

}  // namespace qe_ns
