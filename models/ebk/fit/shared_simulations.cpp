/*
 * Hands out indices under one mutex and counts the claimed ones still running, so that the closing
 * thread can sleep until the count reaches zero. Draw and Outcomes read without the lock, so Open
 * must not run again while they are in use.
 */
#include "models/ebk/fit/shared_simulations.h"

#include <utility>

namespace qe_ns {

void SharedSimulations::Open(std::vector<SimulationDraw> draws) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.assign(draws.size(), SimulationOutcome{});
    draws_ = std::move(draws);
    open_ = true;
  }
}

bool SharedSimulations::Claim(uint32_t& index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || closed_ || next_ >= draws_.size()) return false;
  index = next_++;
  ++running_;
  return true;
}

void SharedSimulations::Complete(uint32_t index, const SimulationOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_[index] = outcome;
  // Indices already claimed still run to their end and store their outcomes; only new claims stop.
  if (outcome.code != kSuccess) closed_ = true;
  if (--running_ == 0) idle_.notify_all();
}

void SharedSimulations::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return running_ == 0; });
}

uint32_t SharedSimulations::Unclaimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || closed_ || next_ >= draws_.size()) return 0;
  return static_cast<uint32_t>(draws_.size()) - next_;
}

}  // namespace qe_ns
