#include "framework/fit_pass_share.h"

#include "platform/spin_wait.h"

namespace qe_ns {

namespace {

// Checks a helper makes before it sleeps: the passes of a robust fit follow
// each other within tens of microseconds, less than a sleep and a wake-up
// take.
constexpr uint32_t kShareSpins = 8 * qe_platform::kHandOffSpins;
// Checks a fit makes before it sleeps while helpers run its last blocks: a
// block takes at most some hundred microseconds, and a fit woken from a
// sleep on a busy machine often runs again only much later than that.
constexpr uint32_t kFitSpins = 64 * qe_platform::kHandOffSpins;

}  // namespace

void FitPassShare::RunBlocks(Pass& pass) {
  for (;;) {
    const int64_t k = pass.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= pass.blocks) return;
    (*pass.body)(k);
  }
}

void FitPassShare::WakeHelpers() {
  // Ordered after the post (both sequentially consistent): a helper that
  // counted itself asleep too late to be seen here sees the post.
  if (sleepers_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.notify_all();
}

void FitPassShare::Run(int64_t blocks, const std::function<void(int64_t)>& body) {
  if (blocks <= 0) return;
  Pass pass{&body, blocks};
  std::atomic<Pass*>* slot = nullptr;
  if (blocks > 1 && !closed_.load(std::memory_order_acquire)) {
    for (std::atomic<Pass*>& s : slots_) {
      Pass* empty = nullptr;
      if (s.compare_exchange_strong(empty, &pass)) {
        slot = &s;
        break;
      }
    }
  }
  if (slot != nullptr) {
    posts_.fetch_add(1);
    WakeHelpers();
  }
  RunBlocks(pass);
  if (slot == nullptr) return;
  // Every block is claimed. Once the pass is out of its slot and no helper
  // is between reading a slot and holding what it read, the count of
  // helpers only falls: each block claimed is done when it is 0.
  slot->store(nullptr);
  while (readers_.load() != 0) qe_platform::CpuRelax();
  const auto released = [&pass] { return pass.helpers.load(std::memory_order_acquire) == 0; };
  for (uint32_t i = 0; i < kFitSpins && !released(); ++i) qe_platform::CpuRelax();
  if (released()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, released);
}

FitPassShare::Pass* FitPassShare::TakePass() {
  readers_.fetch_add(1);
  Pass* taken = nullptr;
  for (std::atomic<Pass*>& s : slots_) {
    Pass* pass = s.load();
    if (pass == nullptr || pass->next.load(std::memory_order_relaxed) >= pass->blocks) continue;
    pass->helpers.fetch_add(1, std::memory_order_acq_rel);
    taken = pass;
    break;
  }
  readers_.fetch_sub(1);
  return taken;
}

void FitPassShare::EndFit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--open_ <= 0) {
    ended_.store(true);
    posted_.notify_all();
  }
}

void FitPassShare::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.store(true);
  ended_.store(true);
  posted_.notify_all();
}

void FitPassShare::Help() {
  for (;;) {
    const uint64_t seen = posts_.load();
    if (Pass* pass = TakePass()) {
      RunBlocks(*pass);
      // The last touch of the pass: the fit may return from here on.
      if (pass->helpers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.notify_all();
      }
      continue;
    }
    if (ended_.load()) return;
    // A pass comes soon in most cases: watched for before sleeping.
    for (uint32_t i = 0; i < kShareSpins && posts_.load(std::memory_order_relaxed) == seen && !ended_.load(); ++i) {
      qe_platform::CpuRelax();
    }
    if (posts_.load() != seen || ended_.load()) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    posted_.wait(lock, [&] { return posts_.load() != seen || ended_.load(); });
    sleepers_.fetch_sub(1);
  }
}

}  // namespace qe_ns
