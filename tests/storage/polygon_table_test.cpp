/*
 * Tests a polygon table that keeps vertices, ring starts and polygon starts in three stores beside
 * its records. The helpers build small tables by appending to those stores, and the tests then
 * read them back through a cursor, first selecting a polygon and then one of its rings. They cover
 * extents, cancellation, starts that point outside their store, digests that follow edits, and a
 * save set whose starts are checked again on loading.
 */
#include "qeengine/polygon_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/save_set_files.h"

namespace {

using share_ns::DataTablePolygonsImpl;
using share_ns::FieldStorageBase;
using share_ns::PolygonPoint;
using StatusSaver::kLoad;
using StatusSaver::kSave;
using Ring = std::vector<PolygonPoint>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends a polygon of rings and its record (field 31 = count).
void AddPolygon(DataTablePolygonsImpl& table, const std::vector<Ring>& rings, double count) {
  // The stores are filled from the bottom up, since each level records the size the level below
  // has reached. With kSquare and kHole in a new table, the ring starts gain 5 and 10 and the
  // polygon starts gain 2.
  auto& vertices = table.EditVertices();
  auto& ring_starts = table.EditRingStarts();
  auto& polygon_starts = table.EditPolygonStarts();
  for (const Ring& ring : rings) {
    for (const PolygonPoint& p : ring) vertices.push_back(p);
    // The size after a ring is both its end and the start of the next one, so an empty ring just
    // repeats the previous value.
    ring_starts.push_back(vertices.size());
  }
  // The ring starts hold one entry more than there are rings, hence the minus one.
  polygon_starts.push_back(ring_starts.size() - 1);
  const int64_t r = table.AddRecord(true);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_GE(r, 0);
  ASSERT_TRUE(table.SetField(r, FieldStorageBase::kCount, &count));
}

std::unique_ptr<DataTablePolygonsImpl> NewTable() {
  auto table = std::make_unique<DataTablePolygonsImpl>();
  const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kCount};
  // ASSERT macros need a void function, so this helper, which returns a value, uses EXPECT.
  EXPECT_TRUE(table->Init(1, ids, nullptr));
  EXPECT_TRUE(table->InitStorages());
  return table;
}

// Rings are closed: the first vertex is repeated at the end, so the square and the hole have 5
// points each.
const Ring kSquare = {{0, 0}, {0, 4}, {4, 4}, {4, 0}, {0, 0}};
const Ring kHole = {{1, 1}, {1, 2}, {2, 2}, {2, 1}, {1, 1}};

// Returns min x, min y, max x, max y. The success flag goes to ok when the caller passes one.
std::vector<double> Extent(share_ns::PolygonCursor& cursor, const volatile int32_t* cancel = nullptr,
                           bool* ok = nullptr) {
  double e[4];
  const bool result = PolygonExtent(cursor, e, cancel);
  if (ok != nullptr) *ok = result;
  return {e[0], e[1], e[2], e[3]};
}

TEST(PolygonTableTest, EmptyTableHasTheInfiniteExtent) {
  auto table = NewTable();
  EXPECT_EQ(table->GetnPolygons(), 0);
  EXPECT_EQ(table->GetType(), DataTablePolygonsImpl::kPolygonTableType);
  double e[4];
  ASSERT_TRUE(PolygonSetExtent(*table, e));
  // Minimums of +infinity and maximums of -infinity are the neutral start: the first real
  // coordinate replaces them. The extent call succeeds here, while QueryBox reports that there is
  // no box.
  EXPECT_EQ(std::vector<double>(e, e + 4), (std::vector<double>{kInf, kInf, -kInf, -kInf}));
  double box[2][2];
  EXPECT_FALSE(table->QueryBox(box));
}

TEST(PolygonTableTest, ExtentsOfRingsHolesEmptyRingsAndNaN) {
  auto table = NewTable();
  AddPolygon(*table, {kSquare, kHole}, 1);
  AddPolygon(*table, {Ring{}, {{10, 10}, {11, 12}}}, 2);  // a ring without vertices
  // The first vertex supplies only y = -3 and the second only x = 5, so the extent shrinks to the
  // single point (5, -3).
  AddPolygon(*table, {{{kNaN, -3}, {5, kNaN}}}, 3);
  AddPolygon(*table, {}, 4);  // no ring at all
  ASSERT_EQ(table->GetnPolygons(), 4);
  std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
  ASSERT_NE(cursor, nullptr);
  table->SelectPolygon(cursor.get(), 0);
  EXPECT_EQ(cursor->GetnRings(), 2u);
  EXPECT_EQ(Extent(*cursor), (std::vector<double>{0, 0, 4, 4}));
  share_ns::RingPoints* hole = cursor->SelectRing(1);
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(hole->GetnPoints(), 5u);
  PolygonPoint p;
  EXPECT_EQ(hole->GetPoint(2, p).x, 2.0);
  EXPECT_EQ(cursor->SelectRing(2), nullptr);
  table->SelectPolygon(cursor.get(), 1);
  EXPECT_EQ(Extent(*cursor), (std::vector<double>{10, 10, 11, 12}));
  table->SelectPolygon(cursor.get(), 2);
  EXPECT_EQ(Extent(*cursor), (std::vector<double>{5, -3, 5, -3})) << "NaN changes neither side of its axis";

  // A raised flag stops before the first vertex; a polygon without vertices
  // still succeeds.
  const volatile int32_t raised = 1;
  // Starts as true so that the false checked below must come from the cancelled call.
  bool ok = true;
  table->SelectPolygon(cursor.get(), 0);
  Extent(*cursor, &raised, &ok);
  EXPECT_FALSE(ok);
  table->SelectPolygon(cursor.get(), 3);
  EXPECT_EQ(Extent(*cursor, &raised, &ok), (std::vector<double>{kInf, kInf, -kInf, -kInf}));
  EXPECT_TRUE(ok);

  double e[4];
  ASSERT_TRUE(PolygonSetExtent(*table, e));
  // The union takes x = 0 from the square, y = -3 from the polygon with NaN, and (11, 12) from the
  // second polygon. The polygon without rings adds nothing.
  EXPECT_EQ(std::vector<double>(e, e + 4), (std::vector<double>{0, -3, 11, 12}));
  double box[2][2];
  ASSERT_TRUE(table->QueryBox(box));
  EXPECT_EQ(box[1][1], 12.0);

  // Positions outside the table select nothing.
  table->SelectPolygon(cursor.get(), 4);
  EXPECT_EQ(cursor->GetnRings(), 0u);
  table->SelectPolygon(cursor.get(), -1);
  EXPECT_EQ(cursor->GetnRings(), 0u);
}

TEST(PolygonTableTest, StartsPointingOutsideTheStoresAreRefused) {
  auto table = NewTable();
  AddPolygon(*table, {kSquare}, 1);
  // Entry 1 is the end of the only ring, and the store holds just 5 vertices. The ring count comes
  // from the polygon starts, so the polygon still reports one ring and the failure appears at
  // SelectRing.
  table->EditRingStarts().SetValue(1, 1000);  // past the vertices
  std::unique_ptr<share_ns::PolygonCursor> cursor(table->CreatePolygonCursor());
  table->SelectPolygon(cursor.get(), 0);
  ASSERT_EQ(cursor->GetnRings(), 1u);
  EXPECT_EQ(cursor->SelectRing(0), nullptr);
  double e[4];
  EXPECT_FALSE(PolygonSetExtent(*table, e));
  // Now the polygon's own end is wrong: it claims 7 rings where 1 exists, so the selection yields
  // none.
  table->EditPolygonStarts().SetValue(1, 7);  // past the rings
  std::unique_ptr<share_ns::PolygonCursor> other(table->CreatePolygonCursor());
  table->SelectPolygon(other.get(), 0);
  EXPECT_EQ(other->GetnRings(), 0u);
}

std::string Digest(DataTablePolygonsImpl& table) {
  unsigned char d[16];
  EXPECT_EQ(table.QueryPolygonsMD5(d), 0);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(d), 16);
}

TEST(PolygonTableTest, DigestsFollowEveryEdit) {
  auto a = NewTable();
  auto b = NewTable();
  for (auto* t : {a.get(), b.get()}) {
    AddPolygon(*t, {kSquare, kHole}, 5);
    AddPolygon(*t, {{{7, 7}, {8, 9}, {7, 7}}}, 6);
  }
  const std::string first = Digest(*a);
  EXPECT_EQ(first, Digest(*b));
  EXPECT_EQ(first, Digest(*a)) << "cached";
  // Moves vertex 3 of the square from (4, 0) to (4, 0.5). The digest was already computed, so a
  // cached value that ignored the edit would show here.
  a->EditVertices().SetValue(3, PolygonPoint{4, 0.5});
  const std::string moved = Digest(*a);
  EXPECT_NE(moved, first);
  const double count = 9;
  ASSERT_TRUE(a->SetField(1, FieldStorageBase::kCount, &count));
  EXPECT_NE(Digest(*a), moved) << "a record edit changes the identity too";
  AddPolygon(*b, {kHole}, 1);
  EXPECT_NE(Digest(*b), first);
}

TEST(PolygonTableTest, SaveSetWithItsPartsAndValidatedLoad) {
  const std::wstring name = qe_test::UniqueSaveName("polygons");
  auto table = NewTable();
  AddPolygon(*table, {kSquare, kHole}, 5);
  AddPolygon(*table, {{{7, 7}, {8, 9}, {7, 7}}}, 6);
  const std::string digest = Digest(*table);
  ASSERT_TRUE(table->SaveLoadFile(name.c_str(), kSave));
  for (const char* part : {"ds01", "ds06", "ds07", "ds08"}) {
    std::ifstream in(qe_test::SaveSetFile(name, part));
    EXPECT_TRUE(in.good()) << part;
  }
  // 5 + 5 + 3 vertices of two doubles each; ds08 holds the polygon starts, one more than the 2
  // polygons.
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds06")).size(), 13u * 16);
  EXPECT_EQ(qe_test::StorageFileData(qe_test::SaveSetFile(name, "ds08")).size(), 3u * 8);
  {
    DataTablePolygonsImpl loaded;
    // The load works on a table that had no Init or InitStorages call.
    ASSERT_TRUE(loaded.SaveLoadFile(name.c_str(), kLoad));
    EXPECT_EQ(loaded.GetnPolygons(), 2);
    EXPECT_EQ(Digest(loaded), digest);
    double e[4];
    ASSERT_TRUE(PolygonSetExtent(loaded, e));
    EXPECT_EQ(e[3], 9.0);
  }
  // Ring starts that decrease are refused at the load.
  const std::string path = qe_test::SaveSetFile(name, "ds07");
  std::vector<uint8_t> starts = qe_test::StorageFileData(path);
  ASSERT_EQ(starts.size(), 4u * 8);
  const int64_t wrong = 2;
  // The ring starts are 0, 5, 10, 13. Byte 16 is entry 2, so 10 becomes 2, which lies below the 5
  // before it.
  std::memcpy(starts.data() + 16, &wrong, 8);
  ASSERT_TRUE(qe_test::WriteStorageFile(path, starts, 8));
  DataTablePolygonsImpl damaged;
  EXPECT_FALSE(damaged.SaveLoadFile(name.c_str(), kLoad));
  // A refused load must not leave part of the polygons behind.
  EXPECT_EQ(damaged.GetnPolygons(), 0);
  qe_test::RemoveSaveSet(name);
}

}  // namespace
