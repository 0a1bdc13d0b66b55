#include "framework/fit_pass_share.h"

#include <algorithm>

#include "platform/spin_wait.h"

namespace qe_ns {

namespace {

// Checks a helper (or a fit waiting for its helpers) makes before it sleeps:
// the passes of a robust fit follow each other within tens of microseconds,
// less than a sleep and a wake-up take.
constexpr uint32_t kShareSpins = 8 * qe_platform::kHandOffSpins;

}  // namespace

void FitPassShare::Run(int64_t blocks, const std::function<void(int64_t)>& body) {
  if (blocks <= 0) return;
  Pass pass{&body, blocks, 0, {0}};
  std::unique_lock<std::mutex> lock(mutex_);
  const bool shared = !closed_ && blocks > 1;
  if (shared) {
    passes_.push_back(&pass);
    posts_.fetch_add(1, std::memory_order_release);
    posted_.notify_all();
  }
  while (pass.next < blocks) {
    const int64_t k = pass.next++;
    if (shared && pass.next == blocks) passes_.erase(std::find(passes_.begin(), passes_.end(), &pass));
    lock.unlock();
    body(k);
    pass.done.fetch_add(1, std::memory_order_acq_rel);
    lock.lock();
  }
  if (pass.done.load(std::memory_order_acquire) == blocks) return;
  lock.unlock();
  for (uint32_t i = 0; i < kShareSpins && pass.done.load(std::memory_order_acquire) != blocks; ++i) {
    qe_platform::CpuRelax();
  }
  lock.lock();
  finished_.wait(lock, [&] { return pass.done.load(std::memory_order_acquire) == blocks; });
}

void FitPassShare::EndFit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--open_ <= 0) {
    ended_.store(true, std::memory_order_release);
    posted_.notify_all();
  }
}

void FitPassShare::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ended_.store(true, std::memory_order_release);
  posted_.notify_all();
}

void FitPassShare::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (passes_.empty() && open_ > 0 && !closed_) {
      // A pass comes soon in most cases: watched for without the lock first.
      const uint64_t seen = posts_.load(std::memory_order_relaxed);
      lock.unlock();
      for (uint32_t i = 0; i < kShareSpins; ++i) {
        if (posts_.load(std::memory_order_acquire) != seen || ended_.load(std::memory_order_acquire)) break;
        qe_platform::CpuRelax();
      }
      lock.lock();
    }
    posted_.wait(lock, [&] { return !passes_.empty() || open_ <= 0 || closed_; });
    if (passes_.empty()) return;
    Pass* pass = passes_.front();
    const int64_t k = pass->next++;
    if (pass->next == pass->blocks) passes_.erase(passes_.begin());
    const int64_t blocks = pass->blocks;
    lock.unlock();
    (*pass->body)(k);
    // The fit may leave (and its pass end) as soon as the count is full:
    // nothing of the pass is read after it.
    const bool last = pass->done.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks;
    lock.lock();
    if (last) finished_.notify_all();
  }
}

}  // namespace qe_ns
