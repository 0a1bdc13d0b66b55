// Building the spatial tree of a point storage over its record bytes.
//
// The builder works on a record store (the coordinate block of record i at
// byte i x recordSize: nRec points of nDim values of T) and physically
// reorders the records so that every node covers one contiguous range:
// midpoint splits on the axis of the largest extent (y only when strictly
// larger; for three axes the first largest), a Hoare partition that moves
// whole records (average coordinate <= split value first), children in
// pre-order, leaves of at most 16 records sorted by their average points
// (index breaking ties) and the runs of records with exactly equal average
// points. The result is that of the recursive description; the builder
// itself is iterative (an explicit stack), so adversarial data cannot
// overflow the call stack, and it gathers the children's boxes during the
// partition instead of in a separate pass.
//
// Non-finite coordinates: records with a NaN or infinite coordinate have no
// place in the plane. When there are any, the root is split into the finite
// records (child 0, a normal tree) and the non-finite ones (child 1, one
// leaf with the empty box [+inf, -inf]); node boxes are taken over finite
// values only, so such records can neither widen a box nor keep the tree
// from splitting, and no query reaches them. The leaf order is a total order
// (NaN after every number), so the sort stays well defined. Without
// non-finite records the tree is exactly the specified one, except that a
// midpoint that rounds up to the maximum (two adjacent doubles) splits at
// the minimum, so that such a node still divides.
//
// Failures: false when the cancel flag is raised or a store cannot grow; a
// store that cannot map a window throws the integer 1. Either way the node
// store holds a partial tree that the caller must drop. Not thread-safe: the
// build excludes every other use of the stores.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qeengine/abstract_storage.h"
#include "qeengine/data_storage_node.h"
#include "qeengine/store_window.h"
#include "runtime/cancel_flag.h"

namespace qe_ns {

template <class T, int nRec, int nDim>
class NodeTreeBuilder {
  static_assert(nRec == 1 || nRec == 2, "a record holds one or two points");
  static_assert(nDim == 2 || nDim == 3, "the tree spans two or three axes");

 public:
  using Node = share_ns::DataStorageNode<T, nRec, nDim>;
  using NodeStore = share_ns::AbstractStorage<Node, int64_t>;
  using RunStore = share_ns::AbstractStorage<share_ns::CoincidentRun, int64_t>;
  using ByteStore = share_ns::AbstractStorage<char, int64_t>;
  // Creates the (empty) run store on the first run, or returns null.
  using RunStoreFactory = std::function<RunStore*()>;

  static constexpr int64_t kLeafCapacity = 16;

  // cancel must not be null (pass a local zero flag when not cancellable).
  NodeTreeBuilder(ByteStore& records, uint32_t record_size, int64_t count, NodeStore& nodes,
                  const volatile int32_t* cancel);

  // Builds the tree into the (empty) node store. True on success.
  bool Build(const RunStoreFactory& create_runs);

  // The average point of a record's points, as the tree sorts and splits by
  // it: the point itself, or (0 + p0 + p1) x 0.5 per axis (for integer cells
  // summed in double and truncated toward zero).
  static void Average(const T (&points)[nRec][nDim], T (&average)[nDim]);
  // The leaf order: by average coordinates axis by axis (NaN after every
  // number, NaNs equal), then by index.
  static bool Less(const T* a, int64_t ia, const T* b, int64_t ib);

 private:
  struct Box {
    T min[nDim];
    T max[nDim];
  };
  struct Boxes {
    Box points;
    Box average;  // only used for two-point records
  };
  struct Work {
    int64_t first;
    int64_t end;
    int64_t parent;
    bool second_child;
    bool finite;  // false: the leaf of non-finite records
    Boxes boxes;
  };
  struct Key {
    T average[nDim];
    int64_t index;
  };

  static void EmptyBox(Box& box);
  static bool Finite(const T (&points)[nRec][nDim]);
  static void Widen(Boxes& boxes, const T (&points)[nRec][nDim], const T (&average)[nDim]);

  void ReadPoints(share_ns::StoreWindow<char>& window, int64_t record, T (&points)[nRec][nDim]);
  bool Cancelled() const { return IsFlagRaised(cancel_); }
  void SwapRecords(int64_t a, int64_t b);
  // Hoare partition of [first, end): records for which `high` is false first.
  // Gathers the boxes of both sides; returns the first index of the upper
  // side, or -1 when cancelled.
  template <class High>
  int64_t Partition(int64_t first, int64_t end, const High& high, Boxes& low_boxes, Boxes& high_boxes,
                    bool widen_high);
  bool ChooseSplit(const Boxes& boxes, int& axis, double& split) const;
  int64_t AppendNode(const Node& node);
  Node* NodeAt(int64_t index) { return node_window_.At(index); }
  bool SortLeaf(int64_t first, int64_t end, const RunStoreFactory& create_runs);
  bool AppendRun(int64_t first, int64_t end, const RunStoreFactory& create_runs);

  ByteStore& records_;
  uint32_t record_size_;
  int64_t count_;
  NodeStore& nodes_;
  const volatile int32_t* cancel_;
  int64_t node_count_ = 0;
  int64_t node_capacity_ = 0;
  RunStore* runs_ = nullptr;
  int64_t run_count_ = 0;
  int64_t run_capacity_ = 0;
  share_ns::StoreWindow<char> low_;
  share_ns::StoreWindow<char> high_;
  share_ns::StoreWindow<Node> node_window_;
  share_ns::StoreWindow<share_ns::CoincidentRun> run_window_;
  std::vector<char> scratch_;
  std::vector<Key> keys_;
  std::vector<Work> stack_;
};

}  // namespace qe_ns
