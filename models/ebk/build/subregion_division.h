// The stored result of a subset division, shared by the planar and the
// geodesic builder: the point copies, the two index lists, the subset
// records and the record-to-subset index, with the steps both builders run
// after their cores are known.
//
// Point is SubregionPoint (two coordinates) or GeodesicSubregionPoint
// (three). After a successful build or a validated load: the cores are
// consecutive ranges of list 0 covering it, list 0 is a permutation of the
// record ids, every subset has exactly S members sorted by (value, field2,
// id), and record r has the one subset index at position r of the record
// index. Built on one thread; afterwards the accessors may be called from
// any number of threads.
#pragma once

#include <cstdint>
#include <functional>

#include "models/ebk/build/subregion_records.h"
#include "qeengine/file_storage2.h"
#include "qeengine/status_saver.h"

namespace qe_ns {

template <class>
struct SubregionDivisionInspector;

template <class Point>
class SubregionDivision : public StatusSaver::StatusSaverFunctionality {
 public:
  static constexpr int kDims = sizeof(Point) / sizeof(double) - 2;

  int64_t SubregionCount() const { return m_Subregions.size(); }
  int GetMemberCount(int64_t subregion) const;
  double GetSpread(int64_t subregion) const { return Record(subregion).spread; }
  double GetMinValue(int64_t subregion) const { return Record(subregion).minValue; }
  double GetMaxValue(int64_t subregion) const { return Record(subregion).maxValue; }
  SubregionRecord Record(int64_t subregion) const { return m_Subregions.GetValue(subregion); }
  share_ns::AbstractStorage<int64_t, int64_t>::const_iterator RecordSubregionsBegin(int64_t record) const;
  share_ns::AbstractStorage<int64_t, int64_t>::const_iterator RecordSubregionsEnd(int64_t record) const;
  // The members' points in member order; out holds GetMemberCount entries.
  void LoadSubregionRecords(Point* out, int64_t subregion) const;
  // The ids of the members, in member order.
  void LoadSubregionIds(int64_t* out, int64_t subregion) const;
  uint32_t SubsetSize() const { return m_nSubsetSize; }

 protected:
  template <class>
  friend struct SubregionDivisionInspector;

  // The nearest-first query of the data set around a centre: calls take(id)
  // for each record in order until take returns false or the records end.
  using NearestQuery = std::function<void(const double* centre, uint32_t count, const std::function<bool(int64_t)>& take)>;

  // Every storage on a new empty temporary file; false when one cannot be
  // made.
  bool ResetStores();
  // Members (trimmed or grown), their order and statistics for every subset;
  // 0, 1 (the query ran out), 25.
  int FillMembers(const NearestQuery& nearest, const volatile int32_t& cancel);
  // The record-to-subset index over every core.
  void BuildRecordIndex();
  // The invariants above for a loaded set of N records and S members, with
  // subsetCount subsets (or any count from 1 to max(N, 1) when negative).
  bool ValidLoaded(int64_t records, uint32_t subsetSize, int64_t subsetCount) const;
  bool RegisterStores(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                      StatusSaver::Operation op, const wchar_t* const (&parts)[6]);

  uint32_t m_nSubsetSize = 0;
  share_ns::FileStorage2<Point> m_Points;
  share_ns::FileStorage2<int64_t> m_IndexLists[2];
  share_ns::FileStorage2<SubregionRecord> m_Subregions;
  share_ns::FileStorage2<int64_t> m_RecordSubregionStart;
  share_ns::FileStorage2<int64_t> m_RecordSubregions;
};

// The coordinates of a point as an array of kDims doubles.
inline const double* Coordinates(const SubregionPoint& p) { return &p.x; }
inline const double* Coordinates(const GeodesicSubregionPoint& p) { return &p.x; }

extern template class SubregionDivision<SubregionPoint>;
extern template class SubregionDivision<GeodesicSubregionPoint>;

}  // namespace qe_ns
