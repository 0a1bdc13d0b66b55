/*
 * Works on the records in place and emits nodes in pre-order while it goes. Build partitions the
 * whole store once by finiteness, which also yields the root's boxes, then pops ranges from a
 * stack: a range is either partitioned at the value ChooseSplit picks, with both children pushed,
 * or finished by SortLeaf, which orders it and appends its runs. Partition gathers the children's
 * boxes, so a range carries its boxes before it is popped. low_ and high_ are two windows on the
 * same record store, and between steps scratch_ holds two records, which SwapRecords and the cycle
 * walk in SortLeaf rely on.
 */
#include "storage/node_tree_build.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qe_ns {

namespace {

// How often the long passes look at the cancel flag.
constexpr int64_t kCancelStride = 4096;
// Leaves up to this many bytes are permuted through one buffer; larger
// (unsplittable) leaves follow the permutation's cycles.
constexpr int64_t kLeafBufferBytes = int64_t{1} << 20;

template <class T>
bool IsNaN(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    // NaN is the one value that differs from itself.
    return v != v;
  } else {
    (void)v;
    return false;
  }
}

}  // namespace

template <class T, int nRec, int nDim>
NodeTreeBuilder<T, nRec, nDim>::NodeTreeBuilder(ByteStore& records, uint32_t record_size, int64_t count,
                                                NodeStore& nodes, const volatile int32_t* cancel)
    : records_(records), record_size_(record_size), count_(count), nodes_(nodes), cancel_(cancel) {}

template <class T, int nRec, int nDim>
void NodeTreeBuilder<T, nRec, nDim>::Average(const T (&points)[nRec][nDim], T (&average)[nDim]) {
  for (int k = 0; k < nDim; ++k) {
    if constexpr (nRec == 1) {
      // Copied without arithmetic, so a coordinate of -0 keeps its sign here, unlike in the
      // two-point case.
      average[k] = points[0][k];
    } else if constexpr (std::is_floating_point_v<T>) {
      // Summed from zero, then halved: the record table's average point.
      T sum = T(0);
      // Starting at +0 makes two points at -0 average to +0. Two finite points can still give an
      // infinite average: 1e308 + 1e308 overflows before the halving.
      sum += points[0][k];
      sum += points[1][k];
      average[k] = sum * T(0.5);
    } else {
      // Integer cells: summed in double (exact) and truncated toward zero.
      double sum = 0.0;
      sum += static_cast<double>(points[0][k]);
      sum += static_cast<double>(points[1][k]);
      // Points -3 and 0 give -1.5 and so -1, where rounding down would give -2. The mean of two
      // cells lies between them, so the cast back cannot leave the range of T.
      average[k] = static_cast<T>(sum * 0.5);
    }
  }
}

template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::Less(const T* a, int64_t ia, const T* b, int64_t ib) {
  // The first axis that differs decides; 0 and -0 count as equal. With distinct indices two
  // records never tie, so the sorted order is unique whichever sort produces it.
  for (int k = 0; k < nDim; ++k) {
    if (a[k] < b[k]) return true;
    if (b[k] < a[k]) return false;
    const bool na = IsNaN(a[k]);
    const bool nb = IsNaN(b[k]);
    // Here the values are equal or at least one is NaN. If just one is, a comes first exactly when
    // b holds the NaN; two NaNs move on to the next axis.
    if (na != nb) return nb;  // every number before NaN
  }
  return ia < ib;
}

template <class T, int nRec, int nDim>
void NodeTreeBuilder<T, nRec, nDim>::EmptyBox(Box& box) {
  // The bounds are inverted so that the first value widened in replaces both. The extent of such a
  // box is negative, which makes ChooseSplit refuse it.
  for (int k = 0; k < nDim; ++k) {
    if constexpr (std::is_floating_point_v<T>) {
      box.min[k] = std::numeric_limits<T>::infinity();
      box.max[k] = -std::numeric_limits<T>::infinity();
    } else {
      box.min[k] = std::numeric_limits<T>::max();
      box.max[k] = std::numeric_limits<T>::min();
    }
  }
}

template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::Finite(const T (&points)[nRec][nDim]) {
  // Judges the points and not their average: a record whose finite points have an overflowing
  // average still belongs to the finite part of the tree.
  if constexpr (std::is_floating_point_v<T>) {
    for (int p = 0; p < nRec; ++p)
      for (int k = 0; k < nDim; ++k)
        if (!std::isfinite(points[p][k])) return false;
  } else {
    (void)points;
  }
  return true;
}

template <class T, int nRec, int nDim>
void NodeTreeBuilder<T, nRec, nDim>::Widen(Boxes& boxes, const T (&points)[nRec][nDim], const T (&average)[nDim]) {
  for (int p = 0; p < nRec; ++p) {
    for (int k = 0; k < nDim; ++k) {
      // Only finite values reach here: selections without branches.
      const T v = points[p][k];
      boxes.points.min[k] = v < boxes.points.min[k] ? v : boxes.points.min[k];
      boxes.points.max[k] = v > boxes.points.max[k] ? v : boxes.points.max[k];
    }
  }
  // For one-point records the average is the point itself, so the average box stays empty and
  // ChooseSplit reads the point box instead.
  if constexpr (nRec > 1) {
    for (int k = 0; k < nDim; ++k) {
      const T v = average[k];
      if constexpr (std::is_floating_point_v<T>) {
        // The average of two huge points may overflow; it stays out of the
        // box (it still sorts to the high side of every split).
        if (!std::isfinite(v)) continue;
      }
      if (v < boxes.average.min[k]) boxes.average.min[k] = v;
      if (v > boxes.average.max[k]) boxes.average.max[k] = v;
    }
  } else {
    (void)average;
  }
}

template <class T, int nRec, int nDim>
void NodeTreeBuilder<T, nRec, nDim>::ReadPoints(share_ns::StoreWindow<char>& window, int64_t record, T (&points)[nRec][nDim]) {
  // The coordinates are the first bytes of a record; whatever follows them is moved along by the
  // swaps but not looked at.
  window.Read(record * static_cast<int64_t>(record_size_), points, static_cast<uint32_t>(sizeof(points)));
}

// Record a goes through low_ and b through high_, matching the two scans of Partition, so each
// window stays near its own end of the range. The two indices differ, because the upper scan
// cannot stop on the record where the lower one did.
template <class T, int nRec, int nDim>
void NodeTreeBuilder<T, nRec, nDim>::SwapRecords(int64_t a, int64_t b) {
  const int64_t bytes = record_size_;
  // Both records inside the held windows (nearly always): swapped in place.
  // Records of 16 to 64 bytes move as two or four 16-byte pieces each, the
  // last ones overlapping (all loaded before any is stored), instead of four
  // copies of a size known only now.
  char* in_low = low_.Span(a * bytes, record_size_);
  char* in_high = in_low != nullptr ? high_.Span(b * bytes, record_size_) : nullptr;
  if (in_high != nullptr) {
    const uint32_t n = record_size_;
    if (n >= 16 && n <= 64) {
      const uint32_t wide = n > 32 ? 1 : 0;
      // For n = 24 the offsets are 0, 0, 8, 8: two distinct pieces sharing bytes 8 to 15. For n =
      // 40 they are 0, 16, 8, 24, and for n = 64 they are 0, 16, 32, 48. The last piece ends at
      // byte n in each case.
      const uint32_t at[4] = {0, wide * 16, n - 16 - wide * 16, n - 16};
      char x[4][16], y[4][16];
      for (int k = 0; k < 4; ++k) {
        std::memcpy(x[k], in_low + at[k], 16);
        std::memcpy(y[k], in_high + at[k], 16);
      }
      // Bytes covered by two pieces are stored twice with the same value, because the loads above
      // were complete before this loop began.
      for (int k = 0; k < 4; ++k) {
        std::memcpy(in_low + at[k], y[k], 16);
        std::memcpy(in_high + at[k], x[k], 16);
      }
      return;
    }
    for (uint32_t k = 0; k < n; ++k) std::swap(in_low[k], in_high[k]);
    return;
  }
  // Fallback when a window has no direct span for its record. Both records are read into scratch_
  // before either is written, so neither is overwritten while still needed.
  char* first = scratch_.data();
  char* second = first + record_size_;
  const int64_t size = record_size_;
  low_.Read(a * size, first, record_size_);
  high_.Read(b * size, second, record_size_);
  low_.Write(a * size, second, record_size_);
  high_.Write(b * size, first, record_size_);
}

template <class T, int nRec, int nDim>
template <class High>
int64_t NodeTreeBuilder<T, nRec, nDim>::Partition(int64_t first, int64_t end, const High& high, Boxes& low_boxes,
                                                  Boxes& high_boxes, bool widen_high) {
  // Records in [first, lo) are known to be low and those in (hi, end) high; the loop closes the
  // gap. With flags L H H L H at 0 to 4, lo stops at 1 and hi at 3, they swap, both move to 2, the
  // upper scan takes that record, and 2 is returned.
  int64_t lo = first;
  int64_t hi = end - 1;
  int64_t steps = 0;
  T p[nRec][nDim];
  T a[nDim];
  T lo_points[nRec][nDim];
  T lo_average[nDim];
  // Checked once up front because a short range may never reach the stride. The step counter is
  // shared by both scans.
  if (Cancelled()) return -1;
  while (lo <= hi) {
    bool lo_stopped = false;
    while (lo <= hi) {
      if (++steps % kCancelStride == 0 && Cancelled()) return -1;
      ReadPoints(low_, lo, p);
      Average(p, a);
      if (high(p, a)) {
        lo_stopped = true;
        break;
      }
      Widen(low_boxes, p, a);
      ++lo;
    }
    if (!lo_stopped) break;
    // The upper scan reuses p and a, so the record waiting at lo is kept aside. Its box can then
    // be widened after the swap without reading it again.
    std::copy(&p[0][0], &p[0][0] + nRec * nDim, &lo_points[0][0]);
    std::copy(a, a + nDim, lo_average);
    bool hi_stopped = false;
    // The range still includes lo. If hi comes down to it, that record is read again and widens
    // the high boxes here, which is its only contribution to a box.
    while (lo <= hi) {
      if (++steps % kCancelStride == 0 && Cancelled()) return -1;
      ReadPoints(high_, hi, p);
      Average(p, a);
      if (!high(p, a)) {
        hi_stopped = true;
        break;
      }
      // Build turns this off for the finiteness pass, whose upper side holds values that Widen
      // must not receive.
      if (widen_high) Widen(high_boxes, p, a);
      --hi;
    }
    // Stopped without a partner: the record at lo was taken by the upper
    // scan (hi reached it), and the partition is complete.
    if (!hi_stopped) break;
    SwapRecords(lo, hi);
    // p and a still describe the record that was at hi and now lies at lo.
    Widen(low_boxes, p, a);
    if (widen_high) Widen(high_boxes, lo_points, lo_average);
    ++lo;
    --hi;
  }
  return lo;
}

template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::ChooseSplit(const Boxes& boxes, int& axis, double& split) const {
  const Box& box = nRec > 1 ? boxes.average : boxes.points;
  if constexpr (std::is_floating_point_v<T>) {
    double extent[nDim];
    for (int k = 0; k < nDim; ++k) extent[k] = box.max[k] - box.min[k];
    axis = 0;
    // The strict comparison keeps the lower axis on a tie.
    for (int k = 1; k < nDim; ++k)
      if (extent[k] > extent[axis]) axis = k;
    // Zero extent (or an empty box): the node stays a leaf.
    if (!(extent[axis] > 0)) return false;
    const double lo = box.min[axis];
    const double hi = box.max[axis];
    double s = (lo + hi) * 0.5;
    // For 1e308 and 1.5e308 the sum is infinite, while halving first gives 1.25e308. Halving first
    // is kept for this case because it can lose the last bit of very small values.
    if (!std::isfinite(lo + hi)) s = lo * 0.5 + hi * 0.5;  // the overflow-safe midpoint
    // Two adjacent doubles: the midpoint rounds to the maximum and would
    // keep every record on one side.
    if (!(s < hi)) s = lo;
    // The split now lies in [lo, hi). Records go low when average <= split, so the one at the
    // minimum and the one at the maximum land on different sides.
    split = s;
  } else {
    int64_t extent[nDim];
    // Widened to 64 bits because the difference of two 32-bit cells can reach 2^32 - 1.
    for (int k = 0; k < nDim; ++k) extent[k] = int64_t{box.max[k]} - int64_t{box.min[k]};
    axis = 0;
    for (int k = 1; k < nDim; ++k)
      if (extent[k] > extent[axis]) axis = k;
    if (extent[axis] <= 0) return false;
    const int32_t lo = box.min[axis];
    const int32_t hi = box.max[axis];
    // floor((lo + hi) / 2) without overflow (arithmetic shifts).
    split = static_cast<double>((lo >> 1) + (hi >> 1) + (lo & hi & 1));
  }
  return true;
}

template <class T, int nRec, int nDim>
int64_t NodeTreeBuilder<T, nRec, nDim>::AppendNode(const Node& node) {
  // The store grows ahead of node_count_, from 4096 entries by doubling, so its size is not the
  // node count until Build trims it. The window is released after each resize, before an index
  // beyond the old size is asked for.
  if (node_count_ == node_capacity_) {
    node_capacity_ = std::max<int64_t>(4096, node_capacity_ * 2);
    nodes_.resize(node_capacity_);
    node_window_.Release();
  }
  *NodeAt(node_count_) = node;
  return node_count_++;
}

template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::AppendRun(int64_t first, int64_t end, const RunStoreFactory& create_runs) {
  // Data without coincident averages never calls the factory. A null result fails the build.
  if (runs_ == nullptr) {
    runs_ = create_runs();
    if (runs_ == nullptr) return false;
    run_window_.Attach(runs_);
  }
  if (run_count_ == run_capacity_) {
    run_capacity_ = std::max<int64_t>(1024, run_capacity_ * 2);
    runs_->resize(run_capacity_);
    run_window_.Release();
  }
  *run_window_.At(run_count_++) = share_ns::CoincidentRun{first, end};
  return true;
}

// Sorts small keys of average and current position, then moves each record at most once to its
// final place, and last reports the runs at those final positions.
template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::SortLeaf(int64_t first, int64_t end, const RunStoreFactory& create_runs) {
  if (Cancelled()) return false;
  const int64_t n = end - first;
  keys_.resize(static_cast<size_t>(n));
  T p[nRec][nDim];
  for (int64_t k = 0; k < n; ++k) {
    ReadPoints(low_, first + k, p);
    Average(p, keys_[static_cast<size_t>(k)].average);
    keys_[static_cast<size_t>(k)].index = first + k;
  }
  const auto less = [](const Key& a, const Key& b) { return Less(a.average, a.index, b.average, b.index); };
  // Ordinary leaves hold at most kLeafCapacity records and take the insertion sort. Longer ones
  // are ranges that could not be split or the non-finite leaf.
  if (n <= 32) {
    for (size_t i = 1; i < keys_.size(); ++i) {
      const Key key = keys_[i];
      size_t j = i;
      for (; j > 0 && less(key, keys_[j - 1]); --j) keys_[j] = keys_[j - 1];
      keys_[j] = key;
    }
  } else {
    std::sort(keys_.begin(), keys_.end(), less);
  }

  // A leaf already in order is left unwritten.
  bool identity = true;
  for (int64_t k = 0; k < n && identity; ++k) identity = keys_[static_cast<size_t>(k)].index == first + k;
  if (!identity) {
    const int64_t size = record_size_;
    if (n * size <= kLeafBufferBytes) {
      // Never smaller than two records, and cut back to two afterwards, the size SwapRecords
      // expects. The size limit above also keeps the byte count within the 32 bits passed to Read.
      scratch_.resize(static_cast<size_t>(std::max<int64_t>(n * size, 2 * size)));
      low_.Read(first * size, scratch_.data(), static_cast<uint32_t>(n * size));
      for (int64_t k = 0; k < n; ++k) {
        const int64_t from = keys_[static_cast<size_t>(k)].index - first;
        low_.Write((first + k) * size, scratch_.data() + from * size, record_size_);
      }
      scratch_.resize(static_cast<size_t>(2 * size));
    } else {
      // Position first + k receives the record now at keys_[k].index; each
      // cycle is followed once with two record buffers.
      std::vector<int64_t> source(static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) source[static_cast<size_t>(k)] = keys_[static_cast<size_t>(k)].index - first;
      char* saved = scratch_.data();
      char* moving = saved + size;
      // An entry of -1 marks a finished position. With source {2, 0, 1}, record 0 is saved,
      // position 0 takes record 2, position 2 takes record 1, and position 1, whose source is the
      // start, takes the saved one.
      for (int64_t start = 0; start < n; ++start) {
        if (source[static_cast<size_t>(start)] < 0) continue;
        if (source[static_cast<size_t>(start)] == start) {
          source[static_cast<size_t>(start)] = -1;
          continue;
        }
        // The flag is looked at between cycles, when each record is in the store exactly once.
        // Inside a cycle one record exists only in saved.
        if (Cancelled()) return false;
        low_.Read((first + start) * size, saved, record_size_);
        int64_t at = start;
        for (;;) {
          const int64_t from = source[static_cast<size_t>(at)];
          source[static_cast<size_t>(at)] = -1;
          if (from == start) {
            low_.Write((first + at) * size, saved, record_size_);
            break;
          }
          high_.Read((first + from) * size, moving, record_size_);
          low_.Write((first + at) * size, moving, record_size_);
          at = from;
        }
      }
    }
  }

  // Sorting has made equal averages adjacent. In a leaf starting at 10, averages 1, 1, 2, 3, 3
  // give the runs [10, 12) and [13, 15). Infinite averages of the same sign are equal too and can
  // form a run.
  for (int64_t q, i = 0; i < n; i = q) {
    const T* a = keys_[static_cast<size_t>(i)].average;
    for (q = i + 1; q < n; ++q) {
      const T* b = keys_[static_cast<size_t>(q)].average;
      bool equal = true;
      for (int k = 0; k < nDim; ++k) equal = equal && a[k] == b[k];  // NaN never equals
      if (!equal) break;
    }
    if (q > i + 1 && !AppendRun(first + i, first + q, create_runs)) return false;
  }
  return true;
}

template <class T, int nRec, int nDim>
bool NodeTreeBuilder<T, nRec, nDim>::Build(const RunStoreFactory& create_runs) {
  // No records means success without a single node.
  if (count_ <= 0) return true;
  low_.Attach(&records_);
  high_.Attach(&records_);
  node_window_.Attach(&nodes_);
  scratch_.assign(static_cast<size_t>(2) * record_size_, 0);

  Boxes root;
  Boxes none;
  EmptyBox(root.points);
  EmptyBox(root.average);
  EmptyBox(none.points);
  EmptyBox(none.average);
  // One pass over all records: the root's box and, for doubles, the finite
  // records moved before the non-finite ones.
  const int64_t finite_end = Partition(
      0, count_, [](const T (&points)[nRec][nDim], const T (&)[nDim]) { return !Finite(points); }, root, none, false);
  if (finite_end < 0) return false;

  stack_.clear();
  // One side is empty, so the root covers everything itself. If no record is finite, nothing has
  // widened its boxes and they remain empty.
  if (finite_end == count_ || finite_end == 0) {
    stack_.push_back(Work{0, count_, -1, false, finite_end == count_, root});
  } else {
    Node top{};
    top.first = 0;
    top.end = count_;
    top.child[0] = 1;
    // Filled in when the second child is popped, since its index depends on how many nodes the
    // first subtree takes.
    top.child[1] = -1;
    std::copy(&root.points.min[0], &root.points.min[0] + nDim, &top.box[0][0]);
    std::copy(&root.points.max[0], &root.points.max[0] + nDim, &top.box[1][0]);
    if constexpr (nRec > 1) {
      std::copy(&root.average.min[0], &root.average.min[0] + nDim, &top.average_box[0][0]);
      std::copy(&root.average.max[0], &root.average.max[0] + nDim, &top.average_box[1][0]);
    }
    AppendNode(top);
    // Pushed first so that the finite range is popped next and becomes node 1, as child[0] already
    // says.
    stack_.push_back(Work{finite_end, count_, 0, true, false, none});
    stack_.push_back(Work{0, finite_end, 0, false, true, root});
  }

  while (!stack_.empty()) {
    // Taken by value: the pushes below may reallocate the stack.
    const Work work = stack_.back();
    stack_.pop_back();
    if (Cancelled()) return false;
    Node node{};
    node.first = work.first;
    node.end = work.end;
    node.child[0] = -1;
    node.child[1] = -1;
    std::copy(&work.boxes.points.min[0], &work.boxes.points.min[0] + nDim, &node.box[0][0]);
    std::copy(&work.boxes.points.max[0], &work.boxes.points.max[0] + nDim, &node.box[1][0]);
    if constexpr (nRec > 1) {
      std::copy(&work.boxes.average.min[0], &work.boxes.average.min[0] + nDim, &node.average_box[0][0]);
      std::copy(&work.boxes.average.max[0], &work.boxes.average.max[0] + nDim, &node.average_box[1][0]);
    }
    const int64_t index = node_count_;
    // Both paths below append this node, so index is where it will land. The parent was appended
    // before its children were pushed.
    if (work.second_child) NodeAt(work.parent)->child[1] = index;

    int axis = 0;
    double split = 0;
    if (work.finite && work.end - work.first > kLeafCapacity && ChooseSplit(work.boxes, axis, split)) {
      Boxes low;
      Boxes high;
      EmptyBox(low.points);
      EmptyBox(low.average);
      EmptyBox(high.points);
      EmptyBox(high.average);
      const int64_t middle = Partition(
          work.first, work.end,
          [axis, split](const T (&)[nRec][nDim], const T (&average)[nDim]) {
            return static_cast<double>(average[axis]) > split;
          },
          low, high, true);
      if (middle < 0) return false;
      // An empty side must not be pushed: the other child would be the same range again. Such a
      // range becomes a leaf.
      if (work.first < middle && middle < work.end) {
        node.child[0] = index + 1;
        AppendNode(node);
        // The upper range goes below the lower one on the stack, so the whole lower subtree is
        // emitted before it. Leaves, and with them the runs, therefore come in ascending record
        // order.
        stack_.push_back(Work{middle, work.end, index, true, true, high});
        stack_.push_back(Work{work.first, middle, index, false, true, low});
        continue;
      }
    }
    AppendNode(node);
    if (!SortLeaf(work.first, work.end, create_runs)) return false;
  }

  // Windows are released before the stores shrink from their grown capacity to the real counts.
  node_window_.Release();
  run_window_.Release();
  nodes_.resize(node_count_);
  if (runs_ != nullptr) runs_->resize(run_count_);
  return true;
}

// The member templates are defined in this source file, so other sources can link against these
// five combinations only.
template class NodeTreeBuilder<double, 1, 2>;
template class NodeTreeBuilder<double, 2, 2>;
template class NodeTreeBuilder<double, 1, 3>;
template class NodeTreeBuilder<int32_t, 1, 2>;
template class NodeTreeBuilder<int32_t, 2, 2>;

}  // namespace qe_ns
