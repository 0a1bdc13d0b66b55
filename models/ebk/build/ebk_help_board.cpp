/*
 * Idle workers wait in WaitForWork until Pick finds a posted share with something open. One mutex
 * guards the list, the owner count and the closed flag. Pick claims nothing, so two helpers can
 * get the same share and must settle who does what through the share itself.
 */
#include "models/ebk/build/ebk_help_board.h"

#include <algorithm>
#include <chrono>

namespace qe_ns {

void EbkSubsetShare::FinishBins(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  binsCode_ = code;
  binsDone_ = true;
  done_.notify_all();
}

// Waits with no timeout or cancel check, so whoever claims the bins must call FinishBins on
// failure too.
int EbkSubsetShare::WaitForBins() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return binsDone_; });
  return binsCode_;
}

void EbkHelpBoard::OwnerStarting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++owners_;
}

void EbkHelpBoard::OwnerFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  --owners_;
  changed_.notify_all();
}

void EbkHelpBoard::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void EbkHelpBoard::Post(const std::shared_ptr<EbkSubsetShare>& share) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.push_back(share);
  changed_.notify_all();
}

void EbkHelpBoard::Withdraw(const EbkSubsetShare* share) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove_if(open_.begin(), open_.end(), [share](const auto& s) { return s.get() == share; }),
              open_.end());
}

// Taking the mutex keeps the wake from falling between a helper's empty Pick and its wait.
void EbkHelpBoard::Notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

std::shared_ptr<EbkSubsetShare> EbkHelpBoard::Pick() const {
  // The first fits are the subsets' serial part: the newest one's first.
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if ((*it)->fit.decompositions.HasOffered()) return *it;
  }
  for (const auto& share : open_) {
    if (share->BinsOpen()) return share;
  }
  std::shared_ptr<EbkSubsetShare> best;
  uint32_t most = 0;
  for (const auto& share : open_) {
    const uint32_t left = share->fit.simulations.Unclaimed();
    // Strictly greater: with 3, 7 and 7 left the first 7 wins, and with 0 everywhere best stays
    // null.
    if (left > most) {
      most = left;
      best = share;
    }
  }
  return best;
}

std::shared_ptr<EbkSubsetShare> EbkHelpBoard::WaitForWork(CancelPointer cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (IsFlagRaised(cancel)) return nullptr;
    if (std::shared_ptr<EbkSubsetShare> share = Pick()) return share;
    // Both are needed: before Close another owner may start, and a running owner may still post.
    if (closed_ && owners_ == 0) return nullptr;
    // The host's flag is only read: look at it now and then.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

bool EbkHelpBoard::MayHaveWork() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !(closed_ && owners_ == 0 && Pick() == nullptr);
}

}  // namespace qe_ns
