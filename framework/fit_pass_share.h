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
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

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
    // Taken under the lock; done counted without it.
    int64_t next;
    std::atomic<int64_t> done;
  };

  std::mutex mutex_;
  // Helpers: a pass posted, or no fit left.
  std::condition_variable posted_;
  // Fits: the last block of a pass done.
  std::condition_variable finished_;
  // The passes with blocks not yet taken.
  std::vector<Pass*> passes_;
  int open_;
  bool closed_ = false;
  // Passes posted, and whether every fit has ended or the share is closed:
  // what a helper watches before it sleeps.
  std::atomic<uint64_t> posts_{0};
  std::atomic<bool> ended_{false};
};

}  // namespace qe_ns
