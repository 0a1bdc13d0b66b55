// The integer-cell storages: point cells and segment cells, their mean points
// and boxes, queries against the brute-force oracle, and save sets read in
// another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qeengine/data_storage.h"
#include "support/child_process.h"
#include "support/point_query_oracle.h"
#include "support/save_set_files.h"

namespace {

using share_ns::FieldStorageBase;
using qe_test::PointQuery;
using qe_test::QueryHit;
using qe_test::QueryKind;
using SegmentCells = share_ns::DataStorage<int32_t, 2, 2>;
using PointCells = share_ns::DataStorage<int32_t, 1, 2>;

// Each record is a segment of two end points, and the mean is taken per axis and cut toward zero.
// The first segment runs from (1, 5) to (2, -6): x gives 1.5 and then 1, y gives -0.5 and then 0,
// where rounding down would give -1. The second gives 3.5 and -3.5, so 3 and -3.
TEST(CellStorageTest, SegmentMeanPointAndBoxTruncateTowardZero) {
  SegmentCells cells;
  ASSERT_TRUE(cells.Init(0, nullptr, nullptr));
  const int32_t segments[][4] = {{1, 5, 2, -6}, {3, -3, 4, -4}};
  for (const auto& s : segments) {
    const int64_t r = cells.AddRecord(true);
    ASSERT_TRUE(cells.SetCoordinates(r, s, 0));
    // The last argument picks the end point within the record, so s + 2 is the second end of the
    // same segment.
    ASSERT_TRUE(cells.SetCoordinates(r, s + 2, 1));
  }
  int32_t mean[2];
  ASSERT_TRUE(cells.GetAverageCoordinates(0, mean));
  EXPECT_EQ(mean[0], 1) << "1.5 truncated";
  EXPECT_EQ(mean[1], 0) << "-0.5 truncated";
  ASSERT_TRUE(cells.GetAverageCoordinates(1, mean));
  EXPECT_EQ(mean[0], 3);
  EXPECT_EQ(mean[1], -3);
  // Starts at 99 so that the expected 0 can only come from the call having written it.
  int32_t one = 99;
  ASSERT_TRUE(cells.GetAverageCoordinate(0, 1, one));
  EXPECT_EQ(one, 0);
  int32_t box[2][2];
  // The first end has the larger y (5 against -6), so the box has to be ordered per axis and can't
  // just copy the two ends.
  ASSERT_TRUE(cells.GetBox(0, box));
  EXPECT_EQ((std::array<int32_t, 4>{box[0][0], box[0][1], box[1][0], box[1][1]}),
            (std::array<int32_t, 4>{1, -6, 2, 5}));
  EXPECT_EQ(cells.GetType(), share_ns::kDataStorageType);
}

// Random cells or segments with field 24 = creation order, built, and the
// records as the oracle reads them (in built order).
template <int nRec>
struct CellSet {
  share_ns::DataStorage<int32_t, nRec, 2> cells;
  std::vector<std::array<double, 4>> records;
  // Runs parallel to records: entry r is the creation number of the record now at position r. The
  // oracle needs it for queries that exclude by field.
  std::vector<int64_t> field24;

  // A failed ASSERT leaves only this function, so a caller would go on with a partly filled set.
  void Fill(std::mt19937_64& random, int n) {
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kLinkIndex};
    ASSERT_TRUE(cells.Init(1, ids, nullptr));
    std::uniform_int_distribution<int32_t> u(-60, 60);
    std::uniform_int_distribution<int32_t> step(-6, 6);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t r = cells.AddRecord(true);
      int32_t p[4] = {u(random), u(random), 0, 0};
      // Every ninth record takes over the first point of the record before it, which gives 333
      // repeats among 3000 records. It has to happen before the build, while r - 1 is still the
      // record added last.
      if (i % 9 == 0 && i > 0) {  // runs of equal cells
        ASSERT_TRUE(cells.GetCoordinates(r - 1, p, 0));
      }
      // The second end lies at most 6 away on each axis, and every fifth segment keeps its y and
      // so is horizontal. Both steps can be 0, which makes a segment of length zero.
      p[2] = p[0] + step(random);
      p[3] = p[1] + (i % 5 == 0 ? 0 : step(random));
      ASSERT_TRUE(cells.SetCoordinates(r, p, 0));
      if (nRec == 2) { ASSERT_TRUE(cells.SetCoordinates(r, p + 2, 1)); }
      ASSERT_TRUE(cells.SetField(r, FieldStorageBase::kLinkIndex, &i));
    }
    // The build may reorder the records, so the expected lists are read back after it and not
    // collected in the loop above.
    ASSERT_TRUE(cells.BuildNodes(nullptr));
    ReadBack();
  }

  // Clears both lists first, so it can also run on a set that was loaded and never filled, as the
  // save test does.
  void ReadBack() {
    records.clear();
    field24.clear();
    for (int64_t r = 0; r < cells.GetnRecords(); ++r) {
      std::array<double, 4> rec{};
      for (int k = 0; k < nRec; ++k) {
        int32_t p[2];
        ASSERT_TRUE(cells.GetCoordinates(r, p, static_cast<unsigned>(k)));
        rec[2 * k] = p[0];
        rec[2 * k + 1] = p[1];
      }
      int64_t link = -1;
      ASSERT_TRUE(cells.GetField(r, FieldStorageBase::kLinkIndex, &link));
      records.push_back(rec);
      field24.push_back(link);
    }
  }

  // Picks the InitQuery overload by the type of the array passed (integer box, integer point or
  // double centre), then drains the cursor into a list in the order the storage returns the hits.
  std::vector<QueryHit> Run(const PointQuery& q) const {
    typename share_ns::DataStorage<int32_t, nRec, 2>::RecordPos pos;
    switch (q.kind) {
      case QueryKind::kBox: {
        // The casts lose nothing, because Queries puts only whole numbers into boxes and point
        // centres.
        const int32_t box[2][2] = {{static_cast<int32_t>(q.box[0][0]), static_cast<int32_t>(q.box[0][1])},
                                   {static_cast<int32_t>(q.box[1][0]), static_cast<int32_t>(q.box[1][1])}};
        cells.InitQuery(pos, q.excluded, q.exclude_by_field, box);
        break;
      }
      case QueryKind::kAtPoint: {
        const int32_t at[2] = {static_cast<int32_t>(q.centre[0]), static_cast<int32_t>(q.centre[1])};
        cells.InitQuery(pos, q.excluded, q.exclude_by_field, at);
        break;
      }
      // Plain and sorted circles share this call and differ only in the sorted flag.
      default:
        cells.InitQuery(pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.limit,
                        q.kind == QueryKind::kSortedCircle, q.count, q.absolute_sum);
    }
    std::vector<QueryHit> hits;
    for (;;) {
      QueryHit h{};
      const int64_t r = cells.NextRecord(pos, &h.distance, h.offsets);
      if (r < 0) {
        // A negative value ends the scan, but only -1 means a normal end; another code is reported
        // as a failure. EXPECT is used since ASSERT can't return from a function with a result.
        EXPECT_EQ(r, -1);
        return hits;
      }
      h.record = r;
      hits.push_back(h);
    }
  }

  // Returns an empty string when the storage and the oracle agree, otherwise a text about the
  // difference.
  std::string Check(const PointQuery& q) const {
    return qe_test::CompareQueryResults(q, qe_test::BruteForceQuery(records, nRec, q, field24), Run(q));
  }
};

// Integer boxes and points, circles with integer and half-way centres.
std::vector<PointQuery> Queries(std::mt19937_64& random) {
  std::vector<PointQuery> out;
  std::uniform_int_distribution<int32_t> u(-70, 70);
  std::uniform_int_distribution<int32_t> width(0, 40);
  std::uniform_real_distribution<double> limit(0, 400);
  // Each round adds one box, one point and one circle query, 180 in all.
  for (int n = 0; n < 60; ++n) {
    PointQuery box;
    box.kind = QueryKind::kBox;
    box.box[0][0] = u(random);
    box.box[0][1] = u(random);
    // The width is never negative, so the low corner stays at or below the high one. A width of 0
    // gives a box that is a line or a single point.
    box.box[1][0] = box.box[0][0] + width(random);
    box.box[1][1] = box.box[0][1] + width(random);
    out.push_back(box);

    PointQuery at;
    at.kind = QueryKind::kAtPoint;
    // Integer division keeps the centre whole and within -35 to 35, well inside the area the cells
    // fill.
    at.centre[0] = u(random) / 2;
    at.centre[1] = u(random) / 2;
    out.push_back(at);

    PointQuery circle;
    circle.kind = n % 3 == 0 ? QueryKind::kSortedCircle : QueryKind::kCircle;
    circle.centre[0] = u(random) * 0.5;
    circle.centre[1] = u(random) * 0.5;
    circle.a = n % 4 == 0 ? 2.5 : 1.0;
    circle.limit = limit(random);
    circle.count = n % 6;
    // Asked for plain circles only: n = 1 sets it, while n = 6 is a sorted circle and leaves it
    // off.
    circle.absolute_sum = n % 5 == 1 && circle.kind == QueryKind::kCircle;
    // Excludes by creation number, not by built position: n = 3 leaves out the record that was
    // created fourth, wherever the build has put it.
    if (n % 7 == 3) {
      circle.excluded = n;
      circle.exclude_by_field = true;
    }
    out.push_back(circle);
  }
  return out;
}

template <int nRec>
void CheckAgainstOracle(const CellSet<nRec>& set, std::mt19937_64& random) {
  for (const PointQuery& q : Queries(random)) {
    ASSERT_EQ(set.Check(q), "") << "kind " << static_cast<int>(q.kind) << " centre " << q.centre[0] << ", "
                                << q.centre[1] << " box " << q.box[0][0] << " " << q.box[0][1] << " "
                                << q.box[1][0] << " " << q.box[1][1];
  }
}

// One generator with a fixed seed feeds the fills and the queries in turn, so adding or moving a
// draw changes the data of the steps after it.
TEST(CellStorageTest, QueriesAgreeWithBruteForce) {
  std::mt19937_64 random(120);
  CellSet<2> segments;
  segments.Fill(random, 3000);
  CheckAgainstOracle(segments, random);
  CellSet<1> points;
  points.Fill(random, 3000);
  // Makes sure the repeated cells really ended up as coincident records; without them the
  // comparison would not cover that case.
  ASSERT_GT(points.cells.GetnCoincident(), 0);
  CheckAgainstOracle(points, random);

  // The point storage's circle edge: squared distances of exactly 0.5.
  PointCells grid;
  ASSERT_TRUE(grid.Init(0, nullptr, nullptr));
  for (int32_t x = -1; x <= 2; ++x) {
    for (int32_t y = -1; y <= 2; ++y) {
      const int32_t p[2] = {x, y};
      ASSERT_TRUE(grid.SetCoordinates(grid.AddRecord(true), p, 0));
    }
  }
  ASSERT_TRUE(grid.BuildNodes(nullptr));
  PointCells::RecordPos pos;
  const double centre[2] = {0.5, 0.5};
  // The four cells around the centre have squared distance 0.25 + 0.25 = 0.5, equal to the limit,
  // and must be found: the edge belongs to the circle. The next nearest, such as (-1, 0), are at
  // 2.5.
  grid.InitQuery(pos, -1, false, centre, 1.0, 0.5, false, 0, false);
  std::vector<std::array<int32_t, 2>> found;
  double d;
  for (int64_t r; (r = grid.NextRecord(pos, &d, nullptr)) >= 0;) {
    EXPECT_EQ(d, 0.5);
    int32_t p[2];
    ASSERT_TRUE(grid.GetCoordinates(r, p, 0));
    found.push_back({p[0], p[1]});
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::array<int32_t, 2>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
}

class CellStorageSaveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::wstring& name : names_) qe_test::RemoveSaveSet(name);
  }
  // Notes the name before anything is saved, so TearDown removes the set even when a later
  // assertion stops the test.
  std::wstring Name(const std::string& tag) {
    names_.push_back(qe_test::UniqueSaveName(tag));
    return names_.back();
  }

 private:
  std::vector<std::wstring> names_;
};

TEST_F(CellStorageSaveTest, BothInstancesReloadInAnotherProcess) {
  const std::wstring point_name = Name("point-cells");
  const std::wstring segment_name = Name("segment-cells");
  std::mt19937_64 random(7);
  CellSet<1> points;
  points.Fill(random, 5000);
  CellSet<2> segments;
  segments.Fill(random, 5000);
  ASSERT_TRUE(points.cells.SaveLoadFile(point_name.c_str(), StatusSaver::kSave));
  ASSERT_TRUE(segments.cells.SaveLoadFile(segment_name.c_str(), StatusSaver::kSave));
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(point_name, "ds02")).size() % 48, 0u);
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(segment_name, "ds02")).size() % 64, 0u);
  // The queries are drawn once and their hits taken before the child starts, so both processes
  // answer the same list.
  const std::vector<PointQuery> queries = Queries(random);
  std::vector<std::vector<QueryHit>> point_hits;
  std::vector<std::vector<QueryHit>> segment_hits;
  for (const PointQuery& q : queries) {
    point_hits.push_back(points.Run(q));
    segment_hits.push_back(segments.Run(q));
  }
  // Order, record and distance must match exactly, with no tolerance; offsets are not compared.
  const auto same = [](const std::vector<QueryHit>& a, const std::vector<QueryHit>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].record != b[i].record || a[i].distance != b[i].distance) return false;
    }
    return true;
  };
  // The exit code names the step that failed: 1 and 2 loading, 3 coordinates, 4 the field, 5 and 6
  // the queries. A read that fails inside ReadBack leaves its lists short and so shows up as 3 or
  // 4.
  const int code = qe_test::RunInChildProcess([&]() -> int {
    CellSet<1> p;
    CellSet<2> s;
    if (!p.cells.SaveLoadFile(point_name.c_str(), StatusSaver::kLoad)) return 1;
    if (!s.cells.SaveLoadFile(segment_name.c_str(), StatusSaver::kLoad)) return 2;
    p.ReadBack();
    s.ReadBack();
    if (p.records != points.records || s.records != segments.records) return 3;
    if (p.field24 != points.field24 || s.field24 != segments.field24) return 4;
    for (size_t k = 0; k < queries.size(); ++k) {
      if (!same(p.Run(queries[k]), point_hits[k])) return 5;
      if (!same(s.Run(queries[k]), segment_hits[k])) return 6;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
