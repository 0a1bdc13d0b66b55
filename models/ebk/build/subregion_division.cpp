/*
 * Turns core id ranges into finished subsets, indexes records by subset, checks a loaded division
 * and registers its stores. FillMembers expects the cores in index list 0 and their ranges in the
 * subset records; it adds member ranges and statistics. BuildRecordIndex inverts the cores into
 * start offsets and subset numbers, and ValidLoaded tests that same layout. Readers go from a
 * subset record to the list it names, and from the ids there to the points.
 */
#include "models/ebk/build/subregion_division.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "models/ebk/build/storage_order.h"
#include "runtime/cancel_flag.h"
#include "runtime/result_codes.h"
#include "storage/status_saver_fields.h"

namespace qe_ns {
namespace {

using share_ns::FileStorageMode::kReadWrite;

// The id decides between equal value and field2, so distinct records never compare equal and
// std::sort gives one order however the members were collected.
template <class Point>
bool MemberBefore(const std::pair<Point, int64_t>& a, const std::pair<Point, int64_t>& b) {
  if (a.first.value != b.first.value) return a.first.value < b.first.value;
  if (a.first.field2 != b.first.field2) return a.first.field2 < b.first.field2;
  return a.second < b.second;
}

template <class Point>
bool PointFinite(const Point& p) {
  const double* c = Coordinates(p);
  for (int d = 0; d < SubregionDivision<Point>::kDims; ++d)
    if (!std::isfinite(c[d])) return false;
  // A NaN value or field2 would also break the strict weak order that MemberBefore must give to
  // std::sort.
  return std::isfinite(p.value) && std::isfinite(p.field2);
}

}  // namespace

template <class Point>
int SubregionDivision<Point>::GetMemberCount(int64_t subregion) const {
  const SubregionRecord r = Record(subregion);
  // memberList selects the list and also the begin/end pair: pair 0 is the core range, pair 1 a
  // separate member range.
  return static_cast<int>(r.end[r.memberList] - r.begin[r.memberList]);
}

template <class Point>
share_ns::AbstractStorage<int64_t, int64_t>::const_iterator SubregionDivision<Point>::RecordSubregionsBegin(
    int64_t record) const {
  return share_ns::AbstractStorage<int64_t, int64_t>::const_iterator(&m_RecordSubregions,
                                                                     m_RecordSubregionStart.GetValue(record));
}

template <class Point>
share_ns::AbstractStorage<int64_t, int64_t>::const_iterator SubregionDivision<Point>::RecordSubregionsEnd(
    int64_t record) const {
  // A record's range ends where the next one starts, which is why the start store has one entry
  // more than there are records.
  return share_ns::AbstractStorage<int64_t, int64_t>::const_iterator(&m_RecordSubregions,
                                                                     m_RecordSubregionStart.GetValue(record + 1));
}

template <class Point>
void SubregionDivision<Point>::LoadSubregionIds(int64_t* out, int64_t subregion) const {
  // The caller's buffer must have room for GetMemberCount ids.
  const SubregionRecord r = Record(subregion);
  share_ns::AbstractStorage<int64_t, int64_t>::const_iterator it(&m_IndexLists[r.memberList], r.begin[r.memberList]);
  for (int64_t p = r.begin[r.memberList]; p < r.end[r.memberList]; ++p, ++it) *out++ = *it;
}

template <class Point>
void SubregionDivision<Point>::LoadSubregionRecords(Point* out, int64_t subregion) const {
  const SubregionRecord r = Record(subregion);
  share_ns::AbstractStorage<int64_t, int64_t>::const_iterator it(&m_IndexLists[r.memberList], r.begin[r.memberList]);
  typename share_ns::AbstractStorage<Point, int64_t>::const_iterator point(&m_Points, 0);
  for (int64_t p = r.begin[r.memberList]; p < r.end[r.memberList]; ++p, ++it) {
    // Ids follow member order, not store order, so the point cursor is repositioned for each one.
    point.set_position(*it);
    *out++ = *point;
  }
}

template <class Point>
bool SubregionDivision<Point>::ResetStores() {
  // The chain stops at the first store that fails, leaving the later ones untouched.
  return m_Points.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
         m_IndexLists[0].InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
         m_IndexLists[1].InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
         m_Subregions.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
         m_RecordSubregionStart.InitFile(kReadWrite, nullptr, nullptr, nullptr) &&
         m_RecordSubregions.InitFile(kReadWrite, nullptr, nullptr, nullptr);
}

// Gives each subset exactly s members from its core of c ids. With c == s the core itself serves;
// with c > s the s records nearest the core's centroid are kept; with c < s records from outside
// the core are added through nearest. The last two cases write their ids to list 1 and leave the
// core range in list 0 as it is. Members are then sorted and measured.
template <class Point>
int SubregionDivision<Point>::FillMembers(const NearestQuery& nearest, const volatile int32_t& cancel) {
  const int64_t count = m_Subregions.size();
  const int64_t s = m_nSubsetSize;
  std::vector<std::pair<Point, int64_t>> members;
  std::vector<std::pair<double, int64_t>> heap;
  typename share_ns::AbstractStorage<Point, int64_t>::const_iterator point(&m_Points, 0);
  for (int64_t i = 0; i < count; ++i) {
    if (IsFlagRaised(&cancel)) return kCancelled;
    SubregionRecord rec = m_Subregions.GetValue(i);
    const int64_t c = rec.end[0] - rec.begin[0];
    // When c equals s the record keeps the memberList it came with; ValidLoaded accepts 0 there,
    // with an empty second range.
    if (c != s) {
      double centre[kDims] = {};
      {
        share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[0], rec.begin[0]);
        for (int64_t p = rec.begin[0]; p < rec.end[0]; ++p, ++id) {
          if (IsFlagRaised(&cancel)) return kCancelled;
          point.set_position(*id);
          const double* xyz = Coordinates(*point);
          for (int d = 0; d < kDims; ++d) centre[d] += xyz[d];
        }
        for (int d = 0; d < kDims; ++d) centre[d] /= static_cast<double>(c);
      }
      rec.memberList = 1;
      // Appending at the current end keeps the member ranges of list 1 consecutive in subset
      // order, which ValidLoaded requires.
      rec.begin[1] = m_IndexLists[1].size();
      rec.end[1] = rec.begin[1] + s;
      m_IndexLists[1].resize(rec.end[1]);
      share_ns::AbstractStorage<int64_t, int64_t>::iterator out(&m_IndexLists[1], rec.begin[1]);
      if (c > s) {
        // The s smallest (d², id) pairs, kept in a max-heap of s entries.
        heap.clear();
        heap.reserve(static_cast<size_t>(s));
        share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[0], rec.begin[0]);
        for (int64_t p = rec.begin[0]; p < rec.end[0]; ++p, ++id) {
          if (IsFlagRaised(&cancel)) return kCancelled;
          const int64_t r = *id;
          point.set_position(r);
          const double* xyz = Coordinates(*point);
          double d2 = 0.0;
          for (int d = 0; d < kDims; ++d) d2 += (xyz[d] - centre[d]) * (xyz[d] - centre[d]);
          const std::pair<double, int64_t> pair{d2, r};
          // With s = 0 the heap stays empty, and the s > 0 test below keeps front() from being
          // read on it.
          if (static_cast<int64_t>(heap.size()) < s) {
            heap.push_back(pair);
            // The front is the worst pair kept. For s = 2 and squared distances 9, 4, 1 the heap
            // fills with 9 and 4, then 1 replaces 9. At equal distance the smaller id wins.
            std::push_heap(heap.begin(), heap.end());
          } else if (s > 0 && pair < heap.front()) {
            // pop_heap moves the worst pair to the back, where the new one overwrites it.
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = pair;
            std::push_heap(heap.begin(), heap.end());
          }
        }
        // Heap order does not matter here, since the members are sorted below.
        for (const auto& pair : heap) {
          *out = pair.second;
          ++out;
        }
      } else {
        // The query searches around the core's own centre, so it can report core records; this set
        // lets them be skipped instead of stored twice.
        std::unordered_set<int64_t> core;
        core.reserve(static_cast<size_t>(c));
        share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[0], rec.begin[0]);
        for (int64_t p = rec.begin[0]; p < rec.end[0]; ++p, ++id) {
          if (IsFlagRaised(&cancel)) return kCancelled;
          *out = *id;
          ++out;
          core.insert(*id);
        }
        int64_t have = c;
        bool cancelled = false;
        // With c = 3 and s = 5 the first new record brings have to 4 and the answer is true, the
        // second to 5 and the answer is false. The query must stop at false, since a further new
        // record would be written past the range reserved in list 1. It must also report each
        // record at most once, because repeats among the added ones are not detected.
        nearest(centre, static_cast<uint32_t>(s), [&](int64_t r) {
          if (IsFlagRaised(&cancel)) {
            cancelled = true;
            return false;
          }
          if (core.count(r) != 0) return true;
          *out = r;
          ++out;
          return ++have < s;
        });
        // Cancellation is tested before the shortfall, as a cancelled query also leaves have below
        // s.
        if (cancelled) return kCancelled;
        // Too few records were found, and the rest of the reserved range holds no members.
        if (have < s) return kUnspecifiedError;
      }
    }
    // Members in (value, field2, id) order, then their statistics.
    const uint32_t list = rec.memberList;
    // Points are copied next to their ids so that sorting and the statistics work in memory, not
    // through the stores.
    members.clear();
    members.reserve(static_cast<size_t>(s));
    {
      share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[list], rec.begin[list]);
      for (int64_t p = rec.begin[list]; p < rec.end[list]; ++p, ++id) {
        if (IsFlagRaised(&cancel)) return kCancelled;
        point.set_position(*id);
        members.emplace_back(*point, *id);
      }
    }
    std::sort(members.begin(), members.end(), MemberBefore<Point>);
    // Sorted ids go back into the range they came from. If that is the core range in list 0, only
    // its inner order changes, so the cores still hold the same records.
    share_ns::AbstractStorage<int64_t, int64_t>::iterator back(&m_IndexLists[list], rec.begin[list]);
    double sum[kDims] = {};
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (const auto& [p, r] : members) {
      *back = r;
      ++back;
      const double* xyz = Coordinates(p);
      for (int d = 0; d < kDims; ++d) sum[d] += xyz[d];
      if (lo > p.value) lo = p.value;
      if (p.value > hi) hi = p.value;
    }
    const double m = static_cast<double>(members.size());
    double spread = 0.0;
    for (int d = 0; d < kDims; ++d) {
      const double mean = sum[d] / m;
      double squares = 0.0;
      for (const auto& member : members) {
        const double delta = Coordinates(member.first)[d] - mean;
        squares += delta * delta;
      }
      spread += squares;
    }
    // The squared deviation from the mean, averaged over members and dimensions: for two planar
    // members at (0, 0) and (2, 0) the squares add up to 2, giving 2 / (2 * 2) = 0.5.
    rec.spread = spread / (kDims * m);
    rec.minValue = lo;
    rec.maxValue = hi;
    // rec is a working copy, so the new ranges and statistics reach the store only here.
    m_Subregions.SetValue(i, rec);
  }
  return kSuccess;
}

// A counting sort in two passes over the cores: the first counts the subsets of each record, the
// second writes the subset numbers into the places those counts reserve.
template <class Point>
void SubregionDivision<Point>::BuildRecordIndex() {
  const int64_t n = m_Points.size();
  const int64_t count = m_Subregions.size();
  m_RecordSubregionStart.resize(n + 1);
  {
    share_ns::AbstractStorage<int64_t, int64_t>::iterator it(&m_RecordSubregionStart, 0);
    for (int64_t r = 0; r <= n; ++r, ++it) *it = 0;
  }
  share_ns::AbstractStorage<int64_t, int64_t>::iterator start(&m_RecordSubregionStart, 0);
  for (int64_t i = 0; i < count; ++i) {
    const SubregionRecord rec = m_Subregions.GetValue(i);
    share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[rec.coreList], rec.begin[0]);
    for (int64_t p = rec.begin[0]; p < rec.end[0]; ++p, ++id) {
      // Counts for record r go to entry r + 1, leaving entry 0 at zero as the start of record 0.
      start.set_position(*id + 1);
      ++*start;
    }
  }
  // Exclusive running sums over entries 1..N.
  int64_t total = 0;
  // With three records held once each, the entries 0, 1, 1, 1 become 0, 0, 1, 2 and total ends at
  // 3; entry r + 1 now holds the start of record r.
  for (int64_t p = 1; p <= n; ++p) {
    start.set_position(p);
    const int64_t counted = *start;
    *start = total;
    total += counted;
  }
  m_RecordSubregions.resize(total);
  share_ns::AbstractStorage<int64_t, int64_t>::iterator out(&m_RecordSubregions, 0);
  for (int64_t i = 0; i < count; ++i) {
    const SubregionRecord rec = m_Subregions.GetValue(i);
    share_ns::AbstractStorage<int64_t, int64_t>::const_iterator id(&m_IndexLists[rec.coreList], rec.begin[0]);
    for (int64_t p = rec.begin[0]; p < rec.end[0]; ++p, ++id) {
      start.set_position(*id + 1);
      out.set_position(*start);
      *out = i;
      // The entry doubles as write cursor and ends one past record r's last slot, which is the
      // start of record r + 1: 0, 0, 1, 2 becomes 0, 1, 2, 3. Subsets are visited in ascending
      // order, so each record's numbers ascend too.
      ++*start;
    }
  }
}

// Checks run from sizes to contents, because later passes use stored ids and ranges as indexes and
// rely on the earlier ones having bounded them. An exception on the way, such as a failed
// allocation, also counts as an invalid division.
template <class Point>
bool SubregionDivision<Point>::ValidLoaded(int64_t n, uint32_t subsetSize, int64_t subsetCount) const {
  try {
    const int64_t s = subsetSize;
    const int64_t count = m_Subregions.size();
    if (m_nSubsetSize != subsetSize || m_Points.size() != n || m_IndexLists[0].size() != n ||
        m_RecordSubregionStart.size() != n + 1 || m_RecordSubregions.size() != n)
      return false;
    // A negative subsetCount means the caller expects no particular number; then 1 to n subsets
    // are accepted, and one subset when n is 0.
    if (subsetCount >= 0 ? count != subsetCount : (count < 1 || count > std::max<int64_t>(n, 1))) return false;
    // Every pass runs over the stores' plain windows.
    bool finite = true;
    ForEachRun(m_Points, 0, n, [&](const Point* p, int64_t run) {
      for (int64_t r = 0; r < run; ++r) finite = finite && PointFinite(p[r]);
    });
    if (!finite) return false;
    // List 0 a permutation; list 1 ids in range.
    std::vector<bool> seen(static_cast<size_t>(n), false);
    bool permutation = true;
    ForEachRun(m_IndexLists[0], 0, n, [&](const int64_t* ids, int64_t run) {
      for (int64_t p = 0; p < run && permutation; ++p) {
        const int64_t r = ids[p];
        // The range is tested before seen is indexed. With n entries, all in range and none
        // repeated, every id must occur once.
        if (r < 0 || r >= n || seen[static_cast<size_t>(r)]) {
          permutation = false;
        } else {
          seen[static_cast<size_t>(r)] = true;
        }
      }
    });
    if (!permutation) return false;
    const int64_t list1 = m_IndexLists[1].size();
    bool inRange = true;
    ForEachRun(m_IndexLists[1], 0, list1, [&](const int64_t* ids, int64_t run) {
      for (int64_t p = 0; p < run; ++p) inRange = inRange && ids[p] >= 0 && ids[p] < n;
    });
    if (!inRange) return false;
    int64_t coreEnd = 0, memberEnd = 0;
    for (int64_t i = 0; i < count; ++i) {
      const SubregionRecord rec = m_Subregions.GetValue(i);
      if (rec.coreList != 0 || rec.memberList > 1) return false;
      // Each core must start where the previous one ended, so for n = 10 the ranges [0, 4) and [4,
      // 10) pass, while a gap or an overlap fails.
      if (rec.begin[0] != coreEnd || rec.end[0] < rec.begin[0] || rec.end[0] > n) return false;
      coreEnd = rec.end[0];
      if (rec.memberList == 0) {
        if (rec.end[0] - rec.begin[0] != s || rec.begin[1] != 0 || rec.end[1] != 0) return false;
      } else {
        if (rec.begin[1] != memberEnd || rec.end[1] < rec.begin[1] || rec.end[1] > list1 ||
            rec.end[1] - rec.begin[1] != s)
          return false;
        memberEnd = rec.end[1];
      }
    }
    // Both lists must be used up to their ends, so ids belonging to no subset are rejected.
    if (coreEnd != n || memberEnd != list1) return false;
    // One index entry per record: the subset whose core holds it (list 0
    // being a permutation, every record gets exactly one).
    bool ones = true;
    int64_t checked = 0;
    ForEachRun(m_RecordSubregionStart, 0, n + 1, [&](const int64_t* start, int64_t run) {
      // One entry per record means record r starts at r. The counter checked carries the position
      // across runs, as r restarts at 0 in each window.
      for (int64_t r = 0; r < run; ++r) ones = ones && start[r] == checked + r;
      checked += run;
    });
    if (!ones) return false;
    std::vector<int64_t> owner(static_cast<size_t>(n));
    for (int64_t i = 0; i < count; ++i) {
      const SubregionRecord rec = m_Subregions.GetValue(i);
      ForEachRun(m_IndexLists[0], rec.begin[0], rec.end[0], [&](const int64_t* ids, int64_t run) {
        // Ids can index owner directly after the permutation test, and since the cores cover list
        // 0 each entry gets set.
        for (int64_t p = 0; p < run; ++p) owner[static_cast<size_t>(ids[p])] = i;
      });
    }
    bool owned = true;
    int64_t at = 0;
    ForEachRun(m_RecordSubregions, 0, n, [&](const int64_t* subsets, int64_t run) {
      // The counter at turns a position within the run into a record id, so each stored subset
      // number is compared with the owner found from the cores.
      for (int64_t r = 0; r < run; ++r) owned = owned && subsets[r] == owner[static_cast<size_t>(at + r)];
      at += run;
    });
    if (!owned) return false;
    return true;
  } catch (...) {
    return false;
  }
}

template <class Point>
bool SubregionDivision<Point>::RegisterStores(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file,
                                              int64_t& offset, StatusSaver::Operation op,
                                              const wchar_t* const (&parts)[6]) {
  using StatusSaver::RegisterStorageFile;
  // The stores are handled in a fixed order, each with its own entry of parts, and the first
  // failure skips the rest.
  return RegisterStorageFile(file, offset, m_Points, name, parts[0], op) &&
         RegisterStorageFile(file, offset, m_IndexLists[0], name, parts[1], op) &&
         RegisterStorageFile(file, offset, m_IndexLists[1], name, parts[2], op) &&
         RegisterStorageFile(file, offset, m_Subregions, name, parts[3], op) &&
         RegisterStorageFile(file, offset, m_RecordSubregionStart, name, parts[4], op) &&
         RegisterStorageFile(file, offset, m_RecordSubregions, name, parts[5], op);
}

// The method bodies are defined here, so another point type needs its own instantiation line or
// its users will not link.
template class SubregionDivision<SubregionPoint>;
template class SubregionDivision<GeodesicSubregionPoint>;

}  // namespace qe_ns
