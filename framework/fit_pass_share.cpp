#include "framework/fit_pass_share.h"

#include <algorithm>

namespace qe_ns {

void FitPassShare::Run(int64_t blocks, const std::function<void(int64_t)>& body) {
  if (blocks <= 0) return;
  Pass pass{&body, blocks, 0, 0};
  std::unique_lock<std::mutex> lock(mutex_);
  const bool shared = !closed_ && blocks > 1;
  if (shared) {
    passes_.push_back(&pass);
    posted_.notify_all();
  }
  while (pass.next < blocks) {
    const int64_t k = pass.next++;
    if (shared && pass.next == blocks) passes_.erase(std::find(passes_.begin(), passes_.end(), &pass));
    lock.unlock();
    body(k);
    lock.lock();
    ++pass.done;
  }
  finished_.wait(lock, [&] { return pass.done == blocks; });
}

void FitPassShare::EndFit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--open_ <= 0) posted_.notify_all();
}

void FitPassShare::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  posted_.notify_all();
}

void FitPassShare::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    posted_.wait(lock, [&] { return !passes_.empty() || open_ <= 0 || closed_; });
    if (passes_.empty()) return;
    Pass* pass = passes_.front();
    const int64_t k = pass->next++;
    if (pass->next == pass->blocks) passes_.erase(passes_.begin());
    lock.unlock();
    (*pass->body)(k);
    lock.lock();
    if (++pass->done == pass->blocks) finished_.notify_all();
  }
}

}  // namespace qe_ns
