// The subsets of a parallel build whose work other workers may share.
//
// When the last subsets are handed out, the workers that find no subset of
// their own would wait for the few still running. Instead each running
// subset (fitted without a transformation) posts its share here: the
// decompositions its first fit will need, its bin table (which needs only
// the subset's data) and, after the first fit, its simulated sets. An idle
// worker takes, on its own copy of the subset's data, the offered
// decompositions of the newest subset (the first fits are what the others
// wait for), else a bin table, else simulated sets of the subset with the
// most left, until nothing is left anywhere and no subset can post more.
//
// The driver counts a subset's task before submitting it (OwnerStarting) and
// the task's end (OwnerFinished, also for a refused submission), and closes
// the board after the last one; helpers return once the board is closed, no
// owner runs and nothing is open. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "models/ebk/fit/shared_simulations.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

struct EbkSubsetShare {
  explicit EbkSubsetShare(int64_t subset) : index(subset) {}

  // True for the one caller that takes the bin table.
  bool ClaimBins() { return !binsClaimed.exchange(true); }
  bool BinsOpen() const { return !binsClaimed.load(); }
  // Records the bin table's code and wakes WaitForBins.
  void FinishBins(int code);
  // The bin table's code, once it is done.
  int WaitForBins();

  const int64_t index;
  EbkFitShare fit;
  std::atomic<bool> binsClaimed{false};

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool binsDone_ = false;
  int binsCode_ = 0;
};

class EbkHelpBoard {
 public:
  void OwnerStarting();
  void OwnerFinished();
  // No more subset tasks will start.
  void Close();

  // A subset's share becomes visible to helpers; Withdraw removes it.
  void Post(const std::shared_ptr<EbkSubsetShare>& share);
  void Withdraw(const EbkSubsetShare* share);
  // Wakes waiting helpers (a share has new work).
  void Notify();

  // A share with open work, or null once the board is finished or the
  // cancel flag is raised.
  std::shared_ptr<EbkSubsetShare> WaitForWork(CancelPointer cancel);
  // False once closed with no owner running and no open work.
  bool MayHaveWork();

 private:
  std::shared_ptr<EbkSubsetShare> Pick() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<EbkSubsetShare>> open_;
  int64_t owners_ = 0;
  bool closed_ = false;
};

}  // namespace qe_ns
