// The simulated data sets of one subset's fit, handed out one at a time to
// the threads that fit the subset together, and their outcomes by index.
//
// The subset's owner draws every data set from the fit's one random stream
// (so each holds the values the sequential fit would draw) and opens them;
// any thread then claims the next index, refits it on its own copy of the
// subset and completes it. The owner closes the claims and waits for the
// running ones, then reads the outcomes in index order, so the records do
// not depend on which thread computed what. An index never claimed keeps
// the outcome 25 (cancelled). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "matrix/mantissa_exponent.h"
#include "models/ebk/fit/model_records.h"
#include "models/ebk/fit/shared_decompositions.h"
#include "runtime/result_codes.h"

namespace qe_ns {

struct SimulationDraw {
  std::vector<float> residuals;
  float replicateSumOfSquares = 0.0f;
};

struct SimulationOutcome {
  int code = kCancelled;
  EbkModelSummary<float> summary{};
  MantissaExponent likelihood = MantissaExponent::One();
};

class SharedSimulations {
 public:
  // Makes the draws claimable.
  void Open(std::vector<SimulationDraw> draws);
  // The next unclaimed index; false once all are claimed or claims closed.
  bool Claim(uint32_t& index);
  // The draw of a claimed index.
  const SimulationDraw& Draw(uint32_t index) const { return draws_[index]; }
  // Stores the outcome of a claimed index; a failure closes the claims (no
  // later index can matter once an earlier one failed).
  void Complete(uint32_t index, const SimulationOutcome& outcome);
  // No further claims; returns when every claimed index is complete.
  void CloseAndWait();
  // The indices left to claim (0 before Open and once closed).
  uint32_t Unclaimed() const;
  // Read after CloseAndWait.
  const std::vector<SimulationOutcome>& Outcomes() const { return outcomes_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<SimulationDraw> draws_;
  std::vector<SimulationOutcome> outcomes_;
  uint32_t next_ = 0;
  uint32_t running_ = 0;
  bool open_ = false;
  bool closed_ = false;
};

// What the threads fitting one subset share.
struct EbkFitShare {
  SharedModelDecompositions decompositions;
  SharedSimulations simulations;
  // Called (by the owner, without locks) when it offers decompositions or
  // opens the simulations.
  std::function<void()> changed;
};

}  // namespace qe_ns
