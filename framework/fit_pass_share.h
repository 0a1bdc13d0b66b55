// FitPassShare: the blocks of the passes of fits that run side by side,
// shared with helper tasks that would otherwise sit idle.
//
// A fit runs a pass as Run(blocks, body): body(k) for every block k, taken
// by the fit itself and by any helper, in any order and at once, so body
// must write only what belongs to its block (and must not throw). Run
// returns once every block has run; a fit without helpers simply runs them
// all. Helpers (Help) take blocks of any fit's pass until every fit has
// called EndFit or Close is called; they never wait for a fit to post work
// that is not coming.
//
// A pass follows the last within microseconds, and a dozen helpers start
// on it at once: blocks and passes are taken without a lock (the lock only
// puts helpers to sleep and wakes them), so that they do not queue for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qe_ns {

class FitPassShare {
 public:
  // For `fits` fits, each of which calls EndFit once.
  explicit FitPassShare(int fits) : open_(fits) {}
  FitPassShare(const FitPassShare&) = delete;
  FitPassShare& operator=(const FitPassShare&) = delete;

  void Run(int64_t blocks, const std::function<void(int64_t)>& body);
  void EndFit();
  // The helpers leave now (the fits go on alone).
  void Close();
  void Help();

 private:
  struct Pass {
    const std::function<void(int64_t)>* body;
    int64_t blocks;
    // Blocks are claimed each by one thread.
    std::atomic<int64_t> next{0};
    // Helpers holding the pass: the fit returns, and the pass ends, only
    // once none is left.
    std::atomic<int32_t> helpers{0};
  };
  // The most passes posted at once; a fit finding no free slot runs alone.
  static constexpr int kSlots = 8;

  static void RunBlocks(Pass& pass);
  // A posted pass with blocks left, held (helpers counted), or null.
  Pass* TakePass();
  void WakeHelpers();

  std::atomic<Pass*> slots_[kSlots] = {};
  // Helpers between reading a slot and holding its pass: a fit that took
  // its pass out of its slot waits for them before it looks at the count
  // of helpers.
  std::atomic<int32_t> readers_{0};
  // Passes posted, helpers asleep (or going to sleep), and whether every
  // fit has ended or the share is closed.
  std::atomic<uint64_t> posts_{0};
  std::atomic<int32_t> sleepers_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> closed_{false};

  std::mutex mutex_;
  // Helpers: a pass posted, or no fit left.
  std::condition_variable posted_;
  // Fits: the last helper let go of a pass.
  std::condition_variable released_;
  int open_;  // under mutex_
};

}  // namespace qe_ns
