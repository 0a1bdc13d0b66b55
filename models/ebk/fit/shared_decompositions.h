// The trend-free model decompositions of one subset, shared by the threads
// that fit it together.
//
// Each thread keeps its own copy of the subset's data on its own slot, so
// the slot caches (keyed by node identities) cannot see what another thread
// decomposed. The table keys a decomposition by the model parameters (kind
// and the exact bits of scale, shape and derived factor): every thread
// builds the same matrix from the same coordinates, so the first thread's
// result is the very one the others would compute. A thread installs a scope for its copy
// of the data; while it lives, ResidualModelEigen of exactly those operands
// (same coordinate, weight and whitening objects) reads the table before it
// computes, and publishes what it computes.
//
// A thread that finds a decomposition being computed by another waits for
// it; one that finds none reserves it, so no decomposition is computed
// twice. The copies are held within a byte budget (a subset's owner
// publishes whether or not a helper ever comes): past it a result is not
// kept, and whoever needs it again computes it. The table takes a lock per
// lookup; published entries are never removed while the table lives, so a
// found entry stays valid. A scope belongs to one thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "matrix/aligned_containers.h"
#include "matrix/shared_matrix.h"
#include "models/ebk/fit/model_expressions.h"
#include "models/ebk/fit/variogram_kind.h"
#include "models/ebk/fit/whitening.h"

namespace qe_ns {

class SharedModelDecompositions {
 public:
  using Key = std::tuple<int32_t, uint32_t, uint32_t, uint32_t>;

  // Eight order-500 decompositions, two hundred of order 99.
  static constexpr size_t kDefaultBudget = size_t{8} << 20;
  explicit SharedModelDecompositions(size_t budget = kDefaultBudget) : budget_(budget) {}

  // A published decomposition; empty containers when none was found.
  struct Entry {
    AlignedMatrix<float> vectors;
    AlignedVector<float> values;
    float largest = 0.0f;
    bool ready = false;  // false while the reserving thread computes it
  };

  static Key KeyOf(const EbkVariogramKind<float>& kind);

  // The entry of key, waiting while another thread computes it; null when
  // nobody has it, and the caller then holds its reservation (Publish or
  // Abandon).
  const Entry* FindOrReserve(const Key& key);
  // Reserves key unless someone has it or computes it.
  bool TryReserve(const Key& key);
  // Stores a copy of the reserved key's result, or drops the reservation
  // when the copy would pass the budget; wakes the key's waiters.
  void Publish(const Key& key, const ModelEigenResult& result);
  // Drops a reservation (the computation failed); a waiter then reserves.
  void Abandon(const Key& key);

  // Parameters the owner's first fit will decompose, for helpers to compute
  // ahead of it: they take them from the back while the owner goes from the
  // front.
  void Offer(std::vector<EbkVariogramKind<float>> kinds);
  bool ClaimOffered(EbkVariogramKind<float>& kind);
  bool HasOffered() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::map<Key, std::unique_ptr<Entry>> entries_;
  std::vector<EbkVariogramKind<float>> offered_;
  const size_t budget_;
  size_t bytes_ = 0;
};

// The calling thread's use of a table for one copy of the subset's data.
class SharedDecompositionScope {
 public:
  SharedDecompositionScope(SharedModelDecompositions& table, const SharedMatrix& coordinates,
                           const SharedMatrix& weights, const WhiteningState<float>& whitening);
  ~SharedDecompositionScope();
  SharedDecompositionScope(const SharedDecompositionScope&) = delete;
  SharedDecompositionScope& operator=(const SharedDecompositionScope&) = delete;

  // The thread's scope when it covers these operands, else null.
  static SharedDecompositionScope* For(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                       const WhiteningState<float>& whitening);

  // The decomposition of kind: this thread's, the table's (copied onto the
  // coordinates' slot), or compute() published.
  template <class Compute>
  ModelEigenResult Get(const EbkVariogramKind<float>& kind, Compute compute) {
    const SharedModelDecompositions::Key key = SharedModelDecompositions::KeyOf(kind);
    if (auto it = local_.find(key); it != local_.end()) return it->second;
    ModelEigenResult result;
    if (const SharedModelDecompositions::Entry* entry = table_.FindOrReserve(key)) {
      result = Materialise(*entry);
    } else {
      result = ComputeReserved(key, compute);
    }
    local_.emplace(key, result);
    return result;
  }
  // Computes kind's decomposition for the table unless someone has it or
  // computes it.
  template <class Compute>
  void Prefetch(const EbkVariogramKind<float>& kind, Compute compute) {
    const SharedModelDecompositions::Key key = SharedModelDecompositions::KeyOf(kind);
    if (local_.count(key) != 0 || !table_.TryReserve(key)) return;
    local_.emplace(key, ComputeReserved(key, compute));
  }
  SharedModelDecompositions& Table() const { return table_; }

 private:
  ModelEigenResult Materialise(const SharedModelDecompositions::Entry& entry) const;
  template <class Compute>
  ModelEigenResult ComputeReserved(const SharedModelDecompositions::Key& key, Compute& compute) {
    ModelEigenResult result;
    try {
      result = compute();
    } catch (...) {
      table_.Abandon(key);
      throw;
    }
    table_.Publish(key, result);
    return result;
  }

  SharedModelDecompositions& table_;
  ContextSlot* slot_;
  const SharedNode* coordinates_;
  const SharedNode* weights_;
  const WhiteningState<float>* whitening_;
  SharedDecompositionScope* outer_;
  std::map<SharedModelDecompositions::Key, ModelEigenResult> local_;
};

}  // namespace qe_ns
