/*
 * Keeps one subset's float decompositions in a map behind a single mutex and hands them out
 * through a thread-local scope. A lookup returns a ready entry, sleeps until one is ready, or
 * leaves a placeholder that its creator must end with Publish or Abandon, because waiters sleep on
 * it. Results cross threads as plain arrays, which Materialise turns back into nodes on the
 * reader's slot.
 */
#include "models/ebk/fit/shared_decompositions.h"

#include <algorithm>
#include <cstring>

namespace qe_ns {
namespace {

thread_local SharedDecompositionScope* t_scope = nullptr;

// Keys compare bits, not values: 0.0f and -0.0f are different keys, and a NaN still matches
// itself, which keeps the map's ordering valid.
uint32_t BitsOf(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

}  // namespace

SharedModelDecompositions::Key SharedModelDecompositions::KeyOf(const EbkVariogramKind<float>& kind) {
  return Key{kind.kind, BitsOf(kind.scale), BitsOf(kind.shape), BitsOf(kind.derived)};
}

// The key is searched again after every wake-up, since one condition variable serves all keys and
// the entry may have been erased meanwhile. The first waiter to find it gone takes over the
// reservation.
const SharedModelDecompositions::Entry* SharedModelDecompositions::FindOrReserve(const Key& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(key, std::make_unique<Entry>());
      return nullptr;
    }
    if (it->second->ready) return it->second.get();
    published_.wait(lock);
  }
}

bool SharedModelDecompositions::TryReserve(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.emplace(key, std::make_unique<Entry>()).second;
}

void SharedModelDecompositions::Publish(const Key& key, const ModelEigenResult& result) {
  size_t bytes = 0;
  if (result.Found()) {
    bytes = (result.vectors.Matrix<float>().ElementCount() + result.values.Vector<float>().Size()) * sizeof(float);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a budget of 100 and 60 in use, a result of 40 is kept and one of 50 dropped. A result
    // not found counts 0 bytes and always fits.
    if (bytes > budget_ - std::min(bytes_, budget_)) {
      entries_.erase(key);
      published_.notify_all();
      return;
    }
    bytes_ += bytes;
  }
  // Copied without the lock so other keys stay reachable; the bytes are already booked, so
  // concurrent publishers cannot pass the budget together.
  auto entry = std::make_unique<Entry>();
  entry->largest = result.largest;
  if (result.Found()) {
    const AlignedMatrix<float>& v = result.vectors.Matrix<float>();
    entry->vectors.Resize(v.Rows(), v.Cols());
    if (v.ElementCount() != 0) std::memcpy(entry->vectors.Values(), v.Values(), v.ElementCount() * sizeof(float));
    const AlignedVector<float>& w = result.values.Vector<float>();
    entry->values.Assign(w.Size(), w.Data());
  }
  entry->ready = true;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[key] = std::move(entry);
  published_.notify_all();
}

void SharedModelDecompositions::Abandon(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
  published_.notify_all();
}

void SharedModelDecompositions::Offer(std::vector<EbkVariogramKind<float>> kinds) {
  std::lock_guard<std::mutex> lock(mutex_);
  offered_ = std::move(kinds);
}

// Kinds already stored or being computed are skipped. A claim reserves nothing, and kind may be
// overwritten even when the result is false.
bool SharedModelDecompositions::ClaimOffered(EbkVariogramKind<float>& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!offered_.empty()) {
    kind = offered_.back();
    offered_.pop_back();
    if (entries_.count(KeyOf(kind)) == 0) return true;
  }
  return false;
}

bool SharedModelDecompositions::HasOffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !offered_.empty();
}

SharedDecompositionScope::SharedDecompositionScope(SharedModelDecompositions& table, const SharedMatrix& coordinates,
                                                   const SharedMatrix& weights,
                                                   const WhiteningState<float>& whitening)
    : table_(table),
      slot_(&coordinates.Slot()),
      coordinates_(coordinates.Node()),
      weights_(weights.Node()),
      whitening_(&whitening),
      outer_(t_scope) {
  // Scopes nest, so they must end in reverse order on the thread that made them.
  t_scope = this;
}

SharedDecompositionScope::~SharedDecompositionScope() { t_scope = outer_; }

SharedDecompositionScope* SharedDecompositionScope::For(const SharedMatrix& coordinates, const SharedMatrix& weights,
                                                        const WhiteningState<float>& whitening) {
  SharedDecompositionScope* s = t_scope;
  // Compares object identity, not contents, and looks at the innermost scope only.
  if (s == nullptr || coordinates.Node() != s->coordinates_ || weights.Node() != s->weights_ ||
      &whitening != s->whitening_) {
    return nullptr;
  }
  return s;
}

ModelEigenResult SharedDecompositionScope::Materialise(const SharedModelDecompositions::Entry& entry) const {
  ModelEigenResult r;
  if (entry.largest == 0.0f) return r;
  r.vectors.CreateMatrixNode<float>(*slot_);
  AlignedMatrix<float>& v = r.vectors.Matrix<float>();
  v.Resize(entry.vectors.Rows(), entry.vectors.Cols());
  if (v.ElementCount() != 0) std::memcpy(v.Values(), entry.vectors.Values(), v.ElementCount() * sizeof(float));
  r.values.CreateVectorNode<float>(*slot_);
  r.values.Vector<float>().Assign(entry.values.Size(), entry.values.Data());
  r.largest = entry.largest;
  return r;
}

}  // namespace qe_ns
