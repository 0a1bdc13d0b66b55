/*
 * Runs the whole search on one heap that mixes tree nodes and records. A popped node is replaced
 * by its children or its records, and a popped record is the next hit, so hits come out by
 * distance without a final sort. NodeEntry supplies the keys of nodes and MeasureRecord those of
 * records; both must be on the same scale for the mix to work.
 */
#include "support/nearest_first_reference.h"

#include <cmath>
#include <utility>

#include "qeengine/query_geometry.h"

namespace qe_test {

namespace {

namespace qg = share_ns::query_geometry;

struct Entry {
  double distance;
  double offset[2];
  // A record index when not negative, else the complement of a node index: node 0 is -1, node 5 is
  // -6, and ~ turns either back.
  int64_t tag;
};

// The order of ties rests on the strict comparisons here; turning one into <= changes which equal
// entry comes out first.
class Heap {
 public:
  bool Empty() const { return entries_.empty(); }
  void Push(const Entry& entry) {
    entries_.push_back(entry);
    size_t i = entries_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      // An entry equal to its parent stays below it.
      if (!(entry.distance < entries_[parent].distance)) break;
      entries_[i] = entries_[parent];
      i = parent;
    }
    entries_[i] = entry;
  }
  // Needs a non-empty heap. The last entry is sifted down from the root, and the left child is
  // preferred when both are equal.
  Entry Pop() {
    const Entry top = entries_.front();
    const Entry last = entries_.back();
    entries_.pop_back();
    const size_t n = entries_.size();
    size_t i = 0;
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && entries_[child + 1].distance < entries_[child].distance) ++child;
      if (!(entries_[child].distance < last.distance)) break;
      entries_[i] = entries_[child];
      i = child;
    }
    // Popping the sole entry leaves no place to fill.
    if (n > 0) entries_[i] = last;
    return top;
  }

 private:
  std::vector<Entry> entries_;
};

// The margin by which an ellipse query lowers a node's key below the
// distances of the records inside it.
constexpr double kNodeMargin = 1.0 - 0x1p-45;

template <int nRec>
Entry NodeEntry(const share_ns::DataStorageNode<double, nRec, 2>& node, const PointQuery& q,
                const share_ns::EllipseMatrix& m) {
  Entry e{0, {0, 0}, 0};
  if (q.kind == QueryKind::kSortedCircle) {
    // Distances are in units of q.a: with a = 2, centre 1 and a box from 4 to 6 on one axis, that
    // axis gives 1.5 and adds 2.25, or 1.5 for an absolute sum.
    const double s = 1.0 / q.a;
    double sum = 0.0;
    for (int k = 0; k < 2; ++k) {
      // Stays 0 when the centre lies within the box on this axis.
      double term = 0.0;
      if (node.box[0][k] > q.centre[k]) {
        term = (node.box[0][k] - q.centre[k]) * s;
      } else if (q.centre[k] > node.box[1][k]) {
        term = (node.box[1][k] - q.centre[k]) * s;
      }
      e.offset[k] = term;
      sum += q.absolute_sum ? std::fabs(term) : term * term;
    }
    e.distance = sum;
  } else {
    // The offsets of an ellipse node stay 0; hits take theirs from MeasureRecord.
    e.distance = qg::EllipseBoxDistanceByEdges2(node.box, q.centre, m) * kNodeMargin;
  }
  return e;
}

}  // namespace

template <int nRec>
std::vector<QueryHit> NearestFirstReference(const PlanarNodes<nRec>& nodes,
                                            const std::vector<std::array<double, 4>>& records,
                                            const std::vector<int64_t>& field24, const PointQuery& query,
                                            size_t max_results) {
  std::vector<QueryHit> hits;
  if (nodes.size() == 0) return hits;
  const share_ns::EllipseMatrix m = qg::MakeEllipseMatrix(query.a, query.b, query.angle);
  PointQuery q = query;
  if (q.kind == QueryKind::kSortedEllipse) q.absolute_sum = false;
  int64_t count = q.count;
  // NaN is refused in both cases, as d <= q.limit is false for it.
  const auto accept = [&](double d) { return count > 0 ? !std::isnan(d) : d <= q.limit; };
  // Negated so that a NaN bound counts as empty too.
  const auto empty = [](const auto& node) { return !(node.box[0][0] <= node.box[1][0]); };

  Heap heap;
  {
    const auto root = nodes.GetValue(0);
    Entry e = NodeEntry<nRec>(root, q, m);
    if (!empty(root) && accept(e.distance)) {
      e.tag = -1;
      heap.Push(e);
    }
  }
  while (!heap.Empty() && hits.size() < max_results) {
    const Entry top = heap.Pop();
    // The top is the smallest key, so nothing left can be within the limit. With count 2, the
    // first two hits come at any distance and a third must pass this test; entries pushed earlier
    // may lie beyond the limit.
    if (count <= 0 && top.distance > q.limit) break;
    if (top.tag >= 0) {
      // Only records use up the count, not nodes.
      if (count > 0) --count;
      hits.push_back(QueryHit{top.tag, top.distance, {top.offset[0], top.offset[1]}});
      continue;
    }
    const auto node = nodes.GetValue(~top.tag);
    if (!node.IsLeaf()) {
      for (int c = 0; c < 2; ++c) {
        const auto child = nodes.GetValue(node.child[c]);
        Entry e = NodeEntry<nRec>(child, q, m);
        if (empty(child) || !accept(e.distance)) continue;
        e.tag = ~node.child[c];
        heap.Push(e);
      }
      continue;
    }
    for (int64_t r = node.first; r < node.end; ++r) {
      // The excluded number is compared with the built index here, or with the field-24 value
      // below, not both.
      if (!q.exclude_by_field && r == q.excluded) continue;
      if (q.exclude_by_field && !field24.empty() && field24[static_cast<size_t>(r)] == q.excluded) continue;
      QueryHit hit{r, 0, {0, 0}};
      MeasureRecord(records[static_cast<size_t>(r)], nRec, q, m, hit);
      // The count drops only on a pop, so one rule holds for the whole leaf.
      if (!accept(hit.distance)) continue;
      heap.Push(Entry{hit.distance, {hit.offsets[0], hit.offsets[1]}, r});
    }
  }
  return hits;
}

template std::vector<QueryHit> NearestFirstReference<1>(const PlanarNodes<1>&, const std::vector<std::array<double, 4>>&,
                                                        const std::vector<int64_t>&, const PointQuery&, size_t);
template std::vector<QueryHit> NearestFirstReference<2>(const PlanarNodes<2>&, const std::vector<std::array<double, 4>>&,
                                                        const std::vector<int64_t>&, const PointQuery&, size_t);

}  // namespace qe_test
