// A brute-force check of a built subset division against its data: cores
// partition the records, each subset's S members are its trimmed core (the
// S smallest (d², id) about the core centroid) or its core grown with the
// nearest other records, in (value, field2, id) order, with their spread and
// value range, and every record maps to the subset whose core holds it.
#pragma once

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "models/ebk/build/subregion_division.h"
#include "support/idw_reference.h"

namespace qe_ns {

template <class Point>
struct SubregionDivisionInspector {
  // The record's begin[0] and end[0] are positions in the first index list, with the end excluded;
  // the values stored there are the record ids.
  static std::vector<int64_t> Core(const SubregionDivision<Point>& d, int64_t i) {
    const SubregionRecord r = d.Record(i);
    std::vector<int64_t> ids;
    for (int64_t p = r.begin[0]; p < r.end[0]; ++p) ids.push_back(d.m_IndexLists[0].GetValue(p));
    return ids;
  }
  static share_ns::FileStorageMode::Mode PointsMode(const SubregionDivision<Point>& d) {
    return d.m_Points.GetFileMode();
  }
};

}  // namespace qe_ns

namespace qe_test {

// Returns an empty string when everything agrees, otherwise a description of the first difference.
// Record ids index points directly, so points must be in the order in which the division numbered
// its records, and the weight of an IdwPoint is what the division holds as field2.
template <class Point>
std::string CheckDivision(const qe_ns::SubregionDivision<Point>& division, const std::vector<IdwPoint>& points,
                          uint32_t s) {
  constexpr int kDims = qe_ns::SubregionDivision<Point>::kDims;
  using Inspector = qe_ns::SubregionDivisionInspector<Point>;
  std::ostringstream why;
  const int64_t n = static_cast<int64_t>(points.size());
  const int64_t count = division.SubregionCount();
  // -1 means not yet seen in a core; the last loop relies on it to find records that were left
  // out.
  std::vector<int> owner(points.size(), -1);
  auto d2 = [&](int64_t id, const double* c) {
    double sum = 0.0;
    for (int d = 0; d < kDims; ++d) sum += (points[id].xyz[d] - c[d]) * (points[id].xyz[d] - c[d]);
    return sum;
  };
  for (int64_t i = 0; i < count; ++i) {
    const std::vector<int64_t> core = Inspector::Core(division, i);
    for (int64_t id : core) {
      // The range is tested first because id then indexes owner. An id that already has an owner
      // is refused, whether it repeats within one core or appears in two.
      if (id < 0 || id >= n || owner[id] >= 0) return "record in two cores or out of range";
      owner[id] = static_cast<int>(i);
    }
    std::vector<int64_t> expected;
    // A core of exactly s records is neither trimmed nor grown, so no centroid is needed.
    if (static_cast<int64_t>(core.size()) == s) {
      expected = core;
    } else {
      double c[kDims] = {};
      for (int64_t id : core)
        for (int d = 0; d < kDims; ++d) c[d] += points[id].xyz[d];
      for (int d = 0; d < kDims; ++d) c[d] /= static_cast<double>(core.size());
      std::vector<std::pair<double, int64_t>> order;
      if (core.size() > s) {
        for (int64_t id : core) order.emplace_back(d2(id, c), id);
        // Pairs compare by squared distance and then by id, so the smaller id wins a tie and the
        // choice is unique.
        std::sort(order.begin(), order.end());
        for (uint32_t k = 0; k < s; ++k) expected.push_back(order[k].second);
      } else {
        const std::set<int64_t> inCore(core.begin(), core.end());
        for (int64_t id = 0; id < n; ++id) order.emplace_back(d2(id, c), id);
        std::sort(order.begin(), order.end());
        // The whole core stays, however far its records lie from the centroid; only the free
        // places go to outsiders. With s = 40 and a core of 25, the 15 nearest records outside it
        // are added.
        expected = core;
        for (const auto& [dist, id] : order) {
          if (expected.size() == s) break;
          if (inCore.count(id) == 0) expected.push_back(id);
        }
      }
    }
    // The lists are compared element by element below, so this order is checked along with the
    // membership. The id settles equal values and weights.
    std::sort(expected.begin(), expected.end(), [&](int64_t a, int64_t b) {
      if (points[a].value != points[b].value) return points[a].value < points[b].value;
      if (points[a].weight != points[b].weight) return points[a].weight < points[b].weight;
      return a < b;
    });
    // Checked before loading, because the buffers below hold exactly s entries.
    if (division.GetMemberCount(i) != static_cast<int>(s)) {
      why << "subset " << i << " has " << division.GetMemberCount(i) << " members";
      return why.str();
    }
    std::vector<int64_t> got(s);
    division.LoadSubregionIds(got.data(), i);
    if (got != expected) {
      why << "subset " << i << " members differ from the oracle";
      return why.str();
    }
    std::vector<Point> loaded(s);
    division.LoadSubregionRecords(loaded.data(), i);
    double sum[kDims] = {}, lo = INFINITY, hi = -INFINITY;
    for (uint32_t k = 0; k < s; ++k) {
      const IdwPoint& p = points[got[k]];
      // Entry k of the loaded records must belong to got[k]. Coordinates, value and field2 are
      // compared exactly, so a rounded copy would fail.
      const double* xyz = qe_ns::Coordinates(loaded[k]);
      for (int d = 0; d < kDims; ++d)
        if (xyz[d] != p.xyz[d]) return "loaded point differs";
      if (loaded[k].value != p.value || loaded[k].field2 != p.weight) return "loaded value or field2 differs";
      for (int d = 0; d < kDims; ++d) sum[d] += p.xyz[d];
      lo = std::min(lo, p.value);
      hi = std::max(hi, p.value);
    }
    double spread = 0.0;
    for (int d = 0; d < kDims; ++d) {
      const double mean = sum[d] / s;
      for (uint32_t k = 0; k < s; ++k) spread += (points[got[k]].xyz[d] - mean) * (points[got[k]].xyz[d] - mean);
    }
    // The spread is the variance about the members' mean, averaged over the axes. Two planar
    // members at (0, 0) and (2, 0) have the mean (1, 0) and a squared sum of 2, which gives 2 / (2
    // * 2) = 0.5.
    spread /= kDims * static_cast<double>(s);
    // The tolerance is relative for spreads above 1 and absolute below, as the order of summation
    // may change the last digits. The value range takes no arithmetic and must match exactly.
    if (std::fabs(division.GetSpread(i) - spread) > 1e-9 * std::max(1.0, spread)) return "spread differs";
    if (division.GetMinValue(i) != lo || division.GetMaxValue(i) != hi) return "value range differs";
  }
  for (int64_t r = 0; r < n; ++r) {
    if (owner[r] < 0) return "record in no core";
    auto b = division.RecordSubregionsBegin(r);
    auto e = division.RecordSubregionsEnd(r);
    // Each record must map to exactly one subset. The length is tested first, so an empty range is
    // not dereferenced.
    if (e.position() - b.position() != 1 || *b != owner[r]) return "record index differs";
  }
  return "";
}

}  // namespace qe_test
