#include "storage/records_query_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "storage/node_tree_build.h"
#include "storage/page_based_array.h"
#include "support/nearest_first_reference.h"
#include "support/point_query_oracle.h"

namespace {

using qe_test::PointQuery;
using qe_test::QueryHit;
using qe_test::QueryKind;

// Planar records (nRec points and an 8-byte field) in memory pages, built
// into a tree that the engine queries directly.
template <int nRec>
class Fixture {
 public:
  using Engine = qe_ns::RecordsQueryEngine<double, nRec, 2>;
  using Tree = typename Engine::Tree;
  using Pos = typename Engine::Pos;
  static constexpr uint32_t kPointBytes = 16 * nRec;
  static constexpr uint32_t kRecordSize = kPointBytes + 8;

  void Add(std::array<double, 4> r, int64_t field) {
    records_.push_back(r);
    fields_.push_back(field);
  }
  void Build() {
    bytes_.resize(static_cast<int64_t>(records_.size()) * kRecordSize);
    for (size_t i = 0; i < records_.size(); ++i) {
      char record[kRecordSize];
      std::memcpy(record, records_[i].data(), kPointBytes);
      int64_t tag = static_cast<int64_t>(i);
      std::memcpy(record + kPointBytes, &tag, 8);  // the original index, for mapping back
      for (uint32_t b = 0; b < kRecordSize; ++b) bytes_.SetValue(i * kRecordSize + b, record[b]);
    }
    auto nodes = std::make_shared<qe_ns::page_based_array<typename Tree::Node, 16383>>();
    std::shared_ptr<typename Tree::RunStore> runs;
    const volatile int32_t zero = 0;
    qe_ns::NodeTreeBuilder<double, nRec, 2> builder(bytes_, kRecordSize, static_cast<int64_t>(records_.size()),
                                                    *nodes, &zero);
    ASSERT_TRUE(builder.Build([&]() -> typename Tree::RunStore* {
      runs = std::make_shared<qe_ns::page_based_array<share_ns::CoincidentRun, 65535>>();
      return runs.get();
    }));
    // Put the records in built order; the field gets the test's values.
    std::vector<std::array<double, 4>> built(records_.size());
    std::vector<int64_t> fields(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
      int64_t tag;
      for (int b = 0; b < 8; ++b)
        reinterpret_cast<char*>(&tag)[b] = bytes_.GetValue(i * kRecordSize + kPointBytes + b);
      built[i] = records_[static_cast<size_t>(tag)];
      fields[i] = fields_[static_cast<size_t>(tag)];
      for (int b = 0; b < 8; ++b)
        bytes_.SetValue(i * kRecordSize + kPointBytes + b, reinterpret_cast<const char*>(&fields[i])[b]);
    }
    records_ = built;
    fields_ = fields;
    tree_ = std::make_shared<Tree>();
    tree_->nodes = nodes;
    tree_->runs = runs;
    tree_->records = &bytes_;
    tree_->record_size = kRecordSize;
    tree_->record_count = static_cast<int64_t>(records_.size());
    tree_->field24_offset = kPointBytes;
    tree_->FindFiniteEnd();
  }

  std::vector<QueryHit> Run(Pos& pos, const PointQuery& q) {
    const std::shared_ptr<Tree>& tree = tree_;
    switch (q.kind) {
      case QueryKind::kBox:
        Engine::InitBox(tree, pos, q.excluded, q.exclude_by_field, q.box);
        break;
      case QueryKind::kAtPoint:
        Engine::InitAtPoint(tree, pos, q.excluded, q.exclude_by_field, q.centre);
        break;
      case QueryKind::kCircle:
      case QueryKind::kSortedCircle:
        Engine::InitCircle(tree, pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.limit,
                           q.kind == QueryKind::kSortedCircle, q.count, q.absolute_sum);
        break;
      default:
        Engine::InitEllipse(tree, pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.b, q.angle, q.limit,
                            q.kind == QueryKind::kSortedEllipse, q.count);
    }
    std::vector<QueryHit> hits;
    for (;;) {
      QueryHit h{};
      const int64_t r = Engine::Next(pos, &h.distance, h.offsets);
      if (r < 0) {
        EXPECT_EQ(r, -1);
        break;
      }
      h.record = r;
      hits.push_back(h);
    }
    EXPECT_EQ(Engine::Next(pos, nullptr, nullptr), -1) << "an exhausted query stays exhausted";
    return hits;
  }

  std::string Check(Pos& pos, const PointQuery& q) {
    return qe_test::CompareQueryResults(q, qe_test::BruteForceQuery(records_, nRec, q, fields_), Run(pos, q));
  }

  const std::vector<std::array<double, 4>>& records() const { return records_; }
  const std::vector<int64_t>& fields() const { return fields_; }
  std::shared_ptr<Tree> tree() const { return tree_; }

 private:
  std::vector<std::array<double, 4>> records_;
  std::vector<int64_t> fields_;
  qe_ns::page_based_array<char, (1u << 20) - 1> bytes_;
  std::shared_ptr<Tree> tree_;
};

PointQuery Circle(double x, double y, double a, double limit, bool sorted = false, int count = 0) {
  PointQuery q;
  q.kind = sorted ? QueryKind::kSortedCircle : QueryKind::kCircle;
  q.centre[0] = x;
  q.centre[1] = y;
  q.a = a;
  q.limit = limit;
  q.count = count;
  return q;
}

TEST(RecordsQueryEngineTest, EmptyTreeFindsNothing) {
  Fixture<1> f;
  f.Build();
  Fixture<1>::Pos pos;
  EXPECT_TRUE(f.Run(pos, Circle(0, 0, 1, 1e300, true, 5)).empty());
  EXPECT_TRUE(f.Run(pos, Circle(0, 0, 1, 1e300)).empty());
}

TEST(RecordsQueryEngineTest, IdleCursorReportsAnError) {
  Fixture<1>::Pos pos;
  EXPECT_EQ(Fixture<1>::Engine::Next(pos, nullptr, nullptr), share_ns::kQueryError);
}

TEST(RecordsQueryEngineTest, EdgeCasesOfTheKinds) {
  Fixture<1> f;
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 10; ++y) f.Add({double(x), double(y), 0, 0}, 1000 + x * 10 + y);
  f.Add({3, 4, 0, 0}, 7);   // a coincident pair at (3, 4)
  f.Build();
  Fixture<1>::Pos pos;

  PointQuery box;
  box.kind = QueryKind::kBox;
  box.box[0][0] = 2;
  box.box[0][1] = 2;
  box.box[1][0] = 4;
  box.box[1][1] = 3;
  auto hits = f.Run(pos, box);
  ASSERT_EQ(hits.size(), 2u) << "half-open: (2, 2) and (3, 2) only";
  EXPECT_EQ(f.Check(pos, box), "");

  PointQuery at;
  at.kind = QueryKind::kAtPoint;
  at.centre[0] = 3;
  at.centre[1] = 4;
  EXPECT_EQ(f.Run(pos, at).size(), 2u) << "every record of the coincident run";
  at.centre[0] = 3.5;
  EXPECT_TRUE(f.Run(pos, at).empty());

  // A point exactly at distance r is returned; the diamond under the flag.
  PointQuery circle = Circle(5, 5, 1, 4);
  hits = f.Run(pos, circle);
  EXPECT_EQ(hits.size(), 13u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i - 1].record, hits[i].record);
  circle.absolute_sum = true;
  circle.limit = 2;
  EXPECT_EQ(f.Run(pos, circle).size(), 13u);
  EXPECT_EQ(f.Check(pos, circle), "");

  // Offsets of (3, 4) around the origin with a = 2: (1.5, 2), distance 6.25.
  hits = f.Run(pos, Circle(0, 0, 2, 6.25));
  bool seen = false;
  for (const QueryHit& h : hits) {
    if (f.records()[static_cast<size_t>(h.record)][0] == 3 && f.records()[static_cast<size_t>(h.record)][1] == 4) {
      EXPECT_EQ(h.distance, 6.25);
      EXPECT_EQ(h.offsets[0], 1.5);
      EXPECT_EQ(h.offsets[1], 2.0);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  // Count-nearest with limit 0: the 3 nearest, then every record at the centre.
  hits = f.Run(pos, Circle(3, 4, 1, 0, true, 3));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].distance, 0.0);
  EXPECT_EQ(hits[1].distance, 0.0);
  EXPECT_EQ(hits[2].distance, 1.0);
  hits = f.Run(pos, Circle(3, 4, 1, 0, true, 1));
  EXPECT_EQ(hits.size(), 2u) << "the nearest, then the other record at the centre";
  EXPECT_EQ(f.Run(pos, Circle(3, 4, 1, 0, true, 0)).size(), 2u);
  EXPECT_EQ(f.Run(pos, Circle(3.5, 4, 1, 0, true, 0)).size(), 0u);

  // Exclusion by index and by field 24 (bit for bit) does not use the count.
  PointQuery excluded = Circle(3, 4, 1, 0, true, 1);
  excluded.excluded = hits[0].record;
  auto rest = f.Run(pos, excluded);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].distance, 0.0);
  EXPECT_NE(rest[0].record, hits[0].record);
  excluded.excluded = 7;
  excluded.exclude_by_field = true;
  EXPECT_EQ(f.Check(pos, excluded), "");
  rest = f.Run(pos, excluded);
  ASSERT_EQ(rest.size(), 1u);

  // Ellipse a = 2, b = 1: (2, 0) and (0, 1) inside, (0, 1.5) outside; turned
  // by pi/2 it takes (0, 2) instead.
  PointQuery ellipse;
  ellipse.kind = QueryKind::kEllipse;
  ellipse.centre[0] = 5;
  ellipse.centre[1] = 5;
  ellipse.a = 2;
  ellipse.b = 1;
  ellipse.limit = 1;
  hits = f.Run(pos, ellipse);
  EXPECT_EQ(hits.size(), 7u);  // (3..7, 5), (5, 4), (5, 6)
  ellipse.angle = std::numbers::pi / 2;
  EXPECT_EQ(f.Check(pos, ellipse), "");
  ellipse.kind = QueryKind::kSortedEllipse;
  EXPECT_EQ(f.Check(pos, ellipse), "");
}

TEST(RecordsQueryEngineTest, SortedWithoutLimitKeepsOverflowingDistances) {
  Fixture<1> f;
  for (int i = 0; i < 40; ++i) f.Add({i * 1e154, -i * 1e154, 0, 0}, 0);
  f.Build();
  Fixture<1>::Pos pos;
  const auto hits = f.Run(pos, Circle(0, 0, 1, 0, true, INT_MAX));
  ASSERT_EQ(hits.size(), 40u) << "no record lost to an infinite distance";
  EXPECT_EQ(hits.back().distance, INFINITY);
}

TEST(RecordsQueryEngineTest, NonFiniteRecordsNeverMatch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Fixture<1> f;
  for (int i = 0; i < 50; ++i) f.Add({double(i % 7), double(i % 5), 0, 0}, 0);
  for (int i = 0; i < 30; ++i) f.Add({i % 2 ? nan : 2.0, i % 2 ? 1.0 : -INFINITY, 0, 0}, 0);
  f.Build();
  Fixture<1>::Pos pos;
  EXPECT_EQ(f.Run(pos, Circle(2, 1, 1, 1e300, true, INT_MAX)).size(), 50u);
  EXPECT_EQ(f.Check(pos, Circle(2, 1, 1, 4)), "");
  PointQuery box;
  box.kind = QueryKind::kBox;
  box.box[0][0] = -INFINITY;
  box.box[0][1] = -INFINITY;
  box.box[1][0] = INFINITY;
  box.box[1][1] = INFINITY;
  EXPECT_EQ(f.Run(pos, box).size(), 50u);
}

// Random data against the brute-force oracle: every kind, counts 0, 1, 15
// and INT_MAX, random angles, for points and for segments.
template <int nRec>
void Differential(uint64_t seed, int n, int queries) {
  Fixture<nRec> f;
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 100);
  std::uniform_int_distribution<int> cell(0, 20);
  for (int i = 0; i < n; ++i) {
    std::array<double, 4> r;
    if (i % 4 == 0) {
      r = {double(cell(random)), double(cell(random)), 0, 0};  // ties and coincident points
    } else {
      r = {u(random), u(random), 0, 0};
    }
    r[2] = r[0] + u(random) * 0.05;
    r[3] = r[1] - u(random) * 0.05;
    f.Add(r, i % 13);
  }
  f.Build();
  typename Fixture<nRec>::Pos pos;
  const int counts[4] = {0, 1, 15, INT_MAX};
  std::uniform_real_distribution<double> angle(-4, 4);
  for (int k = 0; k < queries; ++k) {
    PointQuery q;
    q.kind = static_cast<QueryKind>(1 + k % 6);
    q.centre[0] = k % 5 == 0 ? double(cell(random)) : u(random);
    q.centre[1] = u(random);
    q.a = 0.5 + u(random) / 20;
    q.b = 0.5 + u(random) / 30;
    q.angle = angle(random);
    q.limit = (k % 7 == 0) ? 0.0 : u(random) / 10;
    q.count = counts[(k / 6) % 4];
    q.absolute_sum = k % 3 == 0;
    q.box[0][0] = u(random);
    q.box[0][1] = u(random);
    q.box[1][0] = q.box[0][0] + u(random) / 4;
    q.box[1][1] = q.box[0][1] + u(random) / 4;
    if (q.kind == QueryKind::kAtPoint && nRec == 1) {
      const auto& r = f.records()[static_cast<size_t>(k) % f.records().size()];
      q.centre[0] = r[0];
      q.centre[1] = r[1];
    }
    if (k % 11 == 0) {
      q.excluded = k % 13;
      q.exclude_by_field = true;
    } else if (k % 5 == 0) {
      q.excluded = k % n;
    }
    ASSERT_EQ(f.Check(pos, q), "") << "query " << k << " kind " << int(q.kind) << " count " << q.count;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOracleScale = 3;  // the brute force is quadratic: smaller under the sanitizers
#else
constexpr int kOracleScale = 1;
#endif

TEST(RecordsQueryEngineTest, DifferentialPoints) { Differential<1>(11, 5000 / kOracleScale, 1200 / kOracleScale); }
TEST(RecordsQueryEngineTest, DifferentialSegments) { Differential<2>(12, 3000 / kOracleScale, 1200 / kOracleScale); }


// Nearest-first queries against the plain heap search, entry for entry:
// the same records in the same order (ties among equal distances included)
// with bit-equal distances and offsets. Lattice points and coincident runs
// make ties common; a caller reads a prefix, as the neighbour finders do.
template <int nRec>
void SameOrderAsPlainHeap(uint64_t seed, int n, int queries) {
  Fixture<nRec> f;
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 100);
  std::uniform_int_distribution<int> cell(0, 25);
  for (int i = 0; i < n; ++i) {
    std::array<double, 4> r;
    if (i % 3 == 0) {
      r = {double(cell(random)) * 4, double(cell(random)) * 4, 0, 0};
    } else {
      r = {u(random), u(random), 0, 0};
    }
    r[2] = i % 5 == 0 ? r[0] : r[0] + u(random) * 0.05;
    r[3] = i % 5 == 0 ? r[1] : r[1] - u(random) * 0.05;
    f.Add(r, i % 17);
  }
  f.Build();
  typename Fixture<nRec>::Pos pos;
  struct Case {
    int count;
    size_t prefix;
  };
  // Counts small and large with a prefix of the count, one more, or the
  // whole query (reading on past the count within the limit).
  const Case cases[] = {{0, SIZE_MAX}, {1, 1},     {8, 8},         {15, 15}, {16, 40},        {64, 64},
                        {INT_MAX, 300}, {8, 9},    {15, SIZE_MAX}, {65, 65}, {3, SIZE_MAX},   {200, 200},
                        {500, 500},     {90, 120}, {300, SIZE_MAX}};
  std::uniform_real_distribution<double> angle(-4, 4);
  for (int k = 0; k < queries; ++k) {
    const Case& c = cases[static_cast<size_t>(k) % std::size(cases)];
    PointQuery q;
    q.kind = k % 3 == 2 ? QueryKind::kSortedEllipse : QueryKind::kSortedCircle;
    // Lattice centres and centres midway between lattice points tie often.
    q.centre[0] = k % 4 == 0 ? cell(random) * 4.0 : k % 4 == 1 ? cell(random) * 4.0 + 2 : u(random);
    q.centre[1] = k % 4 == 0 ? cell(random) * 4.0 : k % 4 == 1 ? cell(random) * 4.0 + 2 : u(random);
    q.a = k % 2 == 0 ? 1.0 : 0.5 + u(random) / 20;
    q.b = 0.5 + u(random) / 30;
    q.angle = k % 6 == 2 ? 0.0 : angle(random);
    q.limit = k % 5 == 0 ? 0.0 : u(random) / 4;
    q.count = c.count;
    q.absolute_sum = k % 7 == 3;
    if (k % 11 == 0) {
      q.excluded = k % 17;
      q.exclude_by_field = true;
    } else if (k % 5 == 1) {
      q.excluded = k % n;
    }
    const std::vector<QueryHit> expected =
        qe_test::NearestFirstReference<nRec>(*f.tree()->nodes, f.records(), f.fields(), q, c.prefix);
    switch (q.kind) {
      case QueryKind::kSortedCircle:
        Fixture<nRec>::Engine::InitCircle(f.tree(), pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.limit, true,
                                          q.count, q.absolute_sum);
        break;
      default:
        Fixture<nRec>::Engine::InitEllipse(f.tree(), pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.b,
                                           q.angle, q.limit, true, q.count);
    }
    size_t i = 0;
    for (; i < c.prefix; ++i) {
      double d = -1;
      double o[2] = {-1, -1};
      const int64_t r = Fixture<nRec>::Engine::Next(pos, &d, o);
      if (r < 0) {
        ASSERT_EQ(r, -1);
        break;
      }
      ASSERT_LT(i, expected.size()) << "query " << k << ": more records than the plain heap";
      const QueryHit& e = expected[i];
      ASSERT_EQ(r, e.record) << "query " << k << " position " << i << " distance " << d;
      ASSERT_EQ(std::memcmp(&d, &e.distance, 8), 0) << "query " << k << " position " << i;
      ASSERT_EQ(std::memcmp(o, e.offsets, 16), 0) << "query " << k << " position " << i;
    }
    ASSERT_EQ(i, expected.size()) << "query " << k << ": fewer records than the plain heap";
  }
}

// A third of the points on a coarse lattice (many equal distances), the rest
// uniform on the same square; field values 0..6 for the left-out field.
void AddLatticeAndUniformPoints(Fixture<1>& f, int n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 60);
  std::uniform_int_distribution<int> cell(0, 15);
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      f.Add({double(cell(random)) * 4, double(cell(random)) * 4, 0, 0}, i % 7);
    } else {
      f.Add({u(random), u(random), 0, 0}, i % 7);
    }
  }
  f.Build();
}

// One cursor sweeping rows of neighbouring centres, as a grid's predictions
// do: each query is bounded by what the one before found, which must
// not change a record, distance or offset. Lattice points tie often; the
// count, the scale and the left-out record change along the sweep, and
// a jump to a far centre leaves a bound that is valid but loose.
TEST(RecordsQueryEngineTest, NearestFirstSweepOfNeighbouringCentresIsThePlainHeapOrder) {
  Fixture<1> f;
  const int n = 3000 / kOracleScale;
  AddLatticeAndUniformPoints(f, n, 23);
  Fixture<1>::Pos pos;
  const int counts[] = {16, 16, 16, 8, 17, 1, 64, 300, 300, 65};
  int query = 0;
  for (double y = 1.0; y < 60.0; y += 60.0 / (12.0 / kOracleScale)) {
    for (double x = 0.0; x < 60.0; x += 0.75, ++query) {
      PointQuery q;
      q.kind = QueryKind::kSortedCircle;
      // Every fifth centre on the lattice's midpoints (equal distances).
      q.centre[0] = query % 5 == 0 ? std::round(x / 2) * 2 : x;
      q.centre[1] = query % 5 == 0 ? std::round(y / 2) * 2 : y;
      if (query % 37 == 0) q.centre[0] = 60.0 - x;
      q.a = query % 13 == 0 ? 2.0 : 1.0;
      q.limit = 0.0;
      q.count = counts[(query / 9) % std::size(counts)];
      q.absolute_sum = query % 29 == 0;
      if (query % 11 == 0) {
        q.excluded = query % 7;
        q.exclude_by_field = true;
      } else if (query % 4 == 1) {
        q.excluded = query % n;
      }
      const size_t prefix = static_cast<size_t>(q.count);
      const std::vector<QueryHit> expected =
          qe_test::NearestFirstReference<1>(*f.tree()->nodes, f.records(), f.fields(), q, prefix);
      Fixture<1>::Engine::InitCircle(f.tree(), pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.limit, true,
                                     q.count, q.absolute_sum);
      size_t i = 0;
      for (; i < prefix; ++i) {
        double d = -1;
        double o[2] = {-1, -1};
        const int64_t r = Fixture<1>::Engine::Next(pos, &d, o);
        if (r < 0) {
          ASSERT_EQ(r, -1);
          break;
        }
        ASSERT_LT(i, expected.size()) << "query " << query;
        ASSERT_EQ(r, expected[i].record) << "query " << query << " position " << i;
        ASSERT_EQ(std::memcmp(&d, &expected[i].distance, 8), 0) << "query " << query << " position " << i;
        ASSERT_EQ(std::memcmp(o, expected[i].offsets, 16), 0) << "query " << query << " position " << i;
      }
      ASSERT_EQ(i, expected.size()) << "query " << query;
    }
  }
}

// A large search bounds the next one by what it found around its own
// centre. That bound must count one record more when the next query leaves
// a record out (the same centre again, leaving out its nearest record),
// and must not outlive the tree it was found in (a cursor moved to a
// sparser tree, near the same centre).
// Starts a sorted circle query and reads `prefix` records, each of which
// must be the plain heap's record, distance and offsets; the heap's answer
// goes to `expected`.
void ReadThePlainHeapPrefix(Fixture<1>& f, Fixture<1>::Pos& pos, const PointQuery& q, size_t prefix,
                            const std::string& label, std::vector<QueryHit>& expected) {
  expected = qe_test::NearestFirstReference<1>(*f.tree()->nodes, f.records(), f.fields(), q, prefix);
  ASSERT_EQ(expected.size(), prefix) << label;
  Fixture<1>::Engine::InitCircle(f.tree(), pos, q.excluded, q.exclude_by_field, q.centre, q.a, q.limit, true, q.count,
                                 q.absolute_sum);
  for (size_t i = 0; i < prefix; ++i) {
    double d = -1;
    double o[2] = {-1, -1};
    const int64_t r = Fixture<1>::Engine::Next(pos, &d, o);
    ASSERT_EQ(r, expected[i].record) << label << " position " << i;
    ASSERT_EQ(std::memcmp(&d, &expected[i].distance, 8), 0) << label << " position " << i;
    ASSERT_EQ(std::memcmp(o, expected[i].offsets, 16), 0) << label << " position " << i;
  }
}

TEST(RecordsQueryEngineTest, LargeSearchesBoundedByTheLastOneFindWhatThePlainHeapFinds) {
  // Uniform points: no equal distances, which would hand the searches to
  // the heap.
  Fixture<1> dense, sparse;
  std::mt19937_64 random(41);
  std::uniform_real_distribution<double> u(0, 60);
  for (int i = 0; i < 3000 / kOracleScale; ++i) dense.Add({u(random), u(random), 0, 0}, 0);
  for (int i = 0; i < 900 / kOracleScale; ++i) sparse.Add({u(random), u(random), 0, 0}, 0);
  dense.Build();
  sparse.Build();
  struct Step {
    Fixture<1>* f;
    double x, y;
    int count;
    bool leave_nearest_out;
    bool absolute_sum;
  };
  const Step steps[] = {
      {&dense, 30.3, 29.1, 200, false, false}, {&dense, 30.3, 29.1, 200, true, false},
      {&dense, 30.3, 29.1, 200, true, false},  {&sparse, 30.4, 29.1, 200, false, false},
      {&dense, 12.2, 40.5, 120, false, true},  {&dense, 12.2, 40.5, 120, true, true},
      {&sparse, 12.2, 40.5, 120, false, true},
  };
  Fixture<1>::Pos pos;
  int64_t nearest = -1;
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& s = steps[k];
    PointQuery q = Circle(s.x, s.y, 1.0, 1e6, true, s.count);
    q.absolute_sum = s.absolute_sum;
    if (s.leave_nearest_out) q.excluded = nearest;
    // A few past the count: the search must know that more records follow.
    const size_t prefix = static_cast<size_t>(s.count) + 3;
    std::vector<QueryHit> expected;
    ASSERT_NO_FATAL_FAILURE(ReadThePlainHeapPrefix(*s.f, pos, q, prefix, "step " + std::to_string(k), expected));
    nearest = expected[0].record;
  }
}

// A small search starts in the node the last one started in (or one near it
// on its path) and is bounded by the points the last one kept. Neither may
// outlive the tree they were found in: a cursor moved from a dense tree to
// one as large but three times as wide (the points kept would bound it too
// tightly) or to a small one (the path would name nodes it does not have),
// near the same centre, and back, must find what the plain heap finds; so
// must steps of a grid cell, a jump across the tree and a query that leaves
// out the nearest record of the one before.
TEST(RecordsQueryEngineTest, SmallSearchesStartedWhereTheLastOneStartedFindWhatThePlainHeapFinds) {
  // Uniform points: no equal distances, which would hand the searches to
  // the heap.
  Fixture<1> dense, wide, small;
  std::mt19937_64 random(43);
  std::uniform_real_distribution<double> u(0, 60);
  for (int i = 0; i < 3000 / kOracleScale; ++i) {
    dense.Add({u(random), u(random), 0, 0}, 0);
    wide.Add({3 * u(random) - 60, 3 * u(random) - 60, 0, 0}, 0);
  }
  for (int i = 0; i < 120; ++i) small.Add({u(random), u(random), 0, 0}, 0);
  dense.Build();
  wide.Build();
  small.Build();
  Fixture<1>& sparse = wide;
  struct Step {
    Fixture<1>* f;
    double x, y;
    int count;
    bool leave_nearest_out;
  };
  const Step steps[] = {
      {&dense, 30.3, 29.1, 16, false},  {&dense, 30.8, 29.1, 16, false}, {&sparse, 30.9, 29.1, 16, false},
      {&sparse, 31.4, 29.1, 16, false}, {&dense, 31.5, 29.1, 16, false}, {&dense, 31.5, 29.1, 16, true},
      {&dense, 4.1, 55.0, 4, false},    {&dense, 4.4, 55.0, 4, false},   {&small, 4.5, 55.0, 4, false},
      {&dense, 4.6, 55.0, 64, false},   {&dense, 4.9, 55.0, 1, true},    {&dense, 57.0, 2.0, 16, false},
  };
  Fixture<1>::Pos pos;
  int64_t nearest = -1;
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& s = steps[k];
    PointQuery q = Circle(s.x, s.y, 1.0, 1e6, true, s.count);
    if (s.leave_nearest_out) q.excluded = nearest;
    const size_t prefix = static_cast<size_t>(s.count);
    std::vector<QueryHit> expected;
    ASSERT_NO_FATAL_FAILURE(ReadThePlainHeapPrefix(*s.f, pos, q, prefix, "step " + std::to_string(k), expected));
    nearest = expected[0].record;
  }
  // A leave-one-out run: each centre is a record, left out; the record the
  // query before left out stands in for it in the bound. A query leaving
  // out by field value (no record holds 1) in between has no such record.
  for (int64_t r = 0; r < 300 / kOracleScale; ++r) {
    const std::array<double, 4>& at = dense.records()[static_cast<size_t>(r)];
    PointQuery q = Circle(at[0], at[1], 1.0, 1e6, true, r % 3 == 0 ? 4 : 16);
    q.excluded = r % 50 == 7 ? 1 : r;
    q.exclude_by_field = r % 50 == 7;
    // Past the count: the search must know that more records follow.
    const size_t prefix = static_cast<size_t>(q.count) + 2;
    std::vector<QueryHit> expected;
    ASSERT_NO_FATAL_FAILURE(ReadThePlainHeapPrefix(dense, pos, q, prefix, "record " + std::to_string(r), expected));
  }
  // Where that bound is tight: leaving out x = 3, the nearest two are x = 1
  // and 0; then leaving out x = 1, they are 0 and 3, and x = 3 (left out
  // before) makes the bound exactly the second distance. A bound from the
  // wrong record finds too few and ends the query after the first.
  Fixture<1> line;
  for (const double x : {0.0, 1.0, 3.0, 7.0, 15.0}) line.Add({x, 0, 0, 0}, 0);
  line.Build();
  auto record_at = [&line](double x) {
    for (size_t i = 0; i < line.records().size(); ++i)
      if (line.records()[i][0] == x) return static_cast<int64_t>(i);
    return int64_t{-1};
  };
  for (const double x : {3.0, 1.0}) {
    PointQuery q = Circle(x, 0, 1.0, 1e6, true, 1);
    q.excluded = record_at(x);
    const std::vector<QueryHit> expected =
        qe_test::NearestFirstReference<1>(*line.tree()->nodes, line.records(), line.fields(), q, 3);
    ASSERT_EQ(expected.size(), 3u);
    Fixture<1>::Engine::InitCircle(line.tree(), pos, q.excluded, false, q.centre, q.a, q.limit, true, q.count, false);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(Fixture<1>::Engine::Next(pos, nullptr, nullptr), expected[i].record) << x;
  }
}

// Taking the records answered ahead in blocks, between single records and
// past the count, gives the records, distances, offsets and end that one
// Next per record gives, on queries with ties, left-out records and both
// distance sums.
TEST(RecordsQueryEngineTest, RecordsTakenAheadAreThoseOfNext) {
  Fixture<1> f;
  const int n = 3000 / kOracleScale;
  AddLatticeAndUniformPoints(f, n, 31);
  using Engine = Fixture<1>::Engine;
  Fixture<1>::Pos one, blocks;
  const int counts[] = {16, 1, 65, 300, 7, 64};
  int query = 0;
  for (double y = 1.0; y < 60.0; y += 7.0) {
    for (double x = 0.0; x < 60.0; x += 1.5, ++query) {
      double centre[2] = {x, y};
      if (query % 5 == 0) centre[0] = std::round(x / 4) * 4 + 2;  // between lattice points: ties
      const int count = counts[query % std::size(counts)];
      const int64_t excluded = query % 3 == 0 ? query % n : -1;
      const bool abs_sum = query % 4 == 3;
      for (Fixture<1>::Pos* pos : {&one, &blocks})
        Engine::InitCircle(f.tree(), *pos, excluded, false, centre, 1.0, 9.0, true, count, abs_sum);
      std::vector<QueryHit> expected, taken;
      for (;;) {
        QueryHit h{};
        h.record = Engine::Next(one, &h.distance, h.offsets);
        if (h.record < 0) break;
        expected.push_back(h);
      }
      const auto take = [&taken](const Engine::Entry& e) {
        QueryHit h{};
        h.record = e.tag;
        h.distance = e.distance;
        std::memcpy(h.offsets, e.offset, sizeof h.offsets);
        taken.push_back(h);
      };
      for (int round = 0;; ++round) {
        QueryHit h{};
        h.record = Engine::Next(blocks, &h.distance, h.offsets);
        if (h.record < 0) break;
        taken.push_back(h);
        const int32_t waiting = Engine::Waiting(blocks);
        const int32_t handed = Engine::TakeAhead(blocks, round == 0 ? 5 : waiting, take);
        ASSERT_EQ(handed, round == 0 ? std::min(5, waiting) : waiting);
      }
      ASSERT_EQ(taken.size(), expected.size()) << "query " << query;
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(taken[i].record, expected[i].record) << "query " << query << " position " << i;
        ASSERT_EQ(std::memcmp(&taken[i].distance, &expected[i].distance, 8), 0) << "query " << query;
        ASSERT_EQ(std::memcmp(taken[i].offsets, expected[i].offsets, 16), 0) << "query " << query;
      }
    }
  }
}

TEST(RecordsQueryEngineTest, NearestFirstOrderOfPointsIsThePlainHeapOrder) {
  SameOrderAsPlainHeap<1>(21, 4000 / kOracleScale, 1400 / kOracleScale);
}
TEST(RecordsQueryEngineTest, NearestFirstOrderOfSegmentsIsThePlainHeapOrder) {
  SameOrderAsPlainHeap<2>(22, 2500 / kOracleScale, 1000 / kOracleScale);
}

}  // namespace
