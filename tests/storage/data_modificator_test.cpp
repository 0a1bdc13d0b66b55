/*
 * Checks how modificators are layered, owned, chained and written to a state stream, and how a
 * table is served through the same interface. A small probe class counts its destructions in a
 * global counter, which the ownership tests reset first and read again once a manager has been
 * cleared or gone out of scope. Managers own the modificators handed to them and share them with
 * their copies, while data sets are only borrowed. The state tests write through a keeper into a
 * buffer and compare just its closing bytes.
 */
#include "qeengine/data_modificator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/stream_saver_keeper.h"
#include "runtime/heap_array.h"

namespace {

using qe_ns::DataModificator;
using qe_ns::DataModificatorsManager;

// Counts probes on the stack as well as those deleted by a manager, so expected totals have to
// include both.
int g_deleted = 0;

// A modificator with three records, the value 2 * record and transforms that pass their input
// through. The constructor flags choose the type mask, whether it wants a status of its own, and
// whether creating a status fails.
class Probe : public DataModificator {
 public:
  explicit Probe(uint32_t key, uint32_t mask = 0, bool own_status = false, bool fail_status = false)
      : mask_(mask), own_status_(own_status), fail_status_(fail_status) {
    // layerKey belongs to the base class, so it can't be set in the initializer list.
    layerKey = key;
  }
  ~Probe() override { ++g_deleted; }
  void AddState(qe_ns::StreamSaverKeeper* keeper) const override { keeper->AddInt32(layerKey); }
  uint32_t GetTypeMask() const override { return mask_; }
  int64_t GetnRecords() const override { return 3; }
  double GetValue(int64_t record) const override { return double(record) * 2; }
  int GetValueStatus(sb_ns::BaseClassStatus*, int64_t record, double& value, int64_t) const override {
    value = GetValue(record);
    return 0;
  }
  int ForwardTransform(sb_ns::BaseClassStatus*, double value, const qe_ns::ModificatorBlock*, int64_t,
                       double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformValue(sb_ns::BaseClassStatus*, double value, double& out) const override {
    out = value;
    return 0;
  }
  int BackTransformPrediction(sb_ns::BaseClassStatus*, qe_ns::ModificatorPredictionRecord&) const override {
    return 0;
  }
  int Operation10(int32_t, int32_t) const override { return 0; }
  bool NeedsOwnStatus() const override { return own_status_; }
  sb_ns::BaseClassStatus* CreateOwnStatus() const override {
    return fail_status_ ? nullptr : new qe_ns::DataModificatorStatus();
  }
  // Unless failure is asked for, the base version does the work, so the chain test exercises the
  // real building of linked statuses.
  sb_ns::BaseClassStatus* CreateStatus() const override {
    return fail_status_ ? nullptr : DataModificator::CreateStatus();
  }

 private:
  uint32_t mask_;
  bool own_status_;
  bool fail_status_;
};

TEST(DataModificatorsManagerTest, LayersPositionsAndOwnership) {
  g_deleted = 0;
  {
    DataModificatorsManager manager;
    manager.clear();  // nothing to do on an empty manager
    ASSERT_TRUE(manager.AddDataLayer(new Probe(5)));
    ASSERT_TRUE(manager.AddDataLayer(new Probe(7)));
    ASSERT_TRUE(manager.AddDataLayer(new Probe(5)));
    // Maps each layer key to the positions that carry it, in the order of adding: key 5 was added
    // first and third, key 7 second.
    const std::map<uint32_t, std::vector<uint32_t>> expected = {{5, {0, 2}}, {7, {1}}};
    EXPECT_EQ(manager.GetLayers(), expected);
    // Replaces the modificator at position 1. The count stays 3 and position 1 stays listed under
    // key 7, although the new probe carries key 9. The displaced probe is still owned, which makes
    // four.
    Probe* m = new Probe(9);
    ASSERT_TRUE(manager.PushDataModificator(1, m));
    EXPECT_EQ(manager.GetnDataModificators(), 3u);
    EXPECT_EQ(manager.GetDataModificator(1), m);
    EXPECT_EQ(manager.GetLayers(), expected);
    EXPECT_EQ(manager.GetnOwned(), 4u);

    // Out-of-range positions and null are refused; the caller keeps m.
    Probe outside(1);
    // Position 3 is one past the end. The probe is on the stack, so a manager that took it over
    // would delete an object it must not delete.
    EXPECT_FALSE(manager.PushDataModificator(3, &outside));
    EXPECT_FALSE(manager.AddDataLayer(nullptr));
    EXPECT_EQ(manager.GetDataModificator(3), nullptr);
    // Handing the same modificator over again does not make a second owner.
    ASSERT_TRUE(manager.PushDataModificator(0, m));
    // m now stands at positions 0 and 1 but is owned once, so the clear below deletes three added
    // probes and m, four in all.
    EXPECT_EQ(manager.GetnOwned(), 4u);

    manager.clear();
    EXPECT_EQ(g_deleted, 4) << "each owned modificator deleted exactly once";
    EXPECT_EQ(manager.GetnDataModificators(), 0u);
    EXPECT_TRUE(manager.GetLayers().empty());
    EXPECT_EQ(manager.GetnOwned(), 0u);
  }
  EXPECT_EQ(g_deleted, 5) << "and the local probe once, by its own scope";
}

TEST(DataModificatorsManagerTest, CopiesShareOwnership) {
  g_deleted = 0;
  {
    // Made on the heap so that it can be destroyed while the two copies are still in use.
    auto* source = new DataModificatorsManager();
    source->AddDataLayer(new Probe(1));
    source->AddDataLayer(new Probe(2));
    DataModificatorsManager copy(*source);
    DataModificatorsManager assigned;
    assigned.AddDataLayer(new Probe(3));
    assigned = copy;
    // Assignment lets go of Probe(3), which had no other owner.
    EXPECT_EQ(g_deleted, 1) << "the assigned manager's own modificator";
    // Self-assignment must not release the shared modificators before taking them again.
    assigned = assigned;
    EXPECT_EQ(assigned.GetnDataModificators(), 2u);
    delete source;
    EXPECT_EQ(g_deleted, 1) << "still owned by the copies";
    // Reads through a probe that the deleted source had added: 2 * 2 = 4 shows that it is still
    // alive.
    EXPECT_EQ(copy.GetDataModificator(1)->GetValue(2), 4.0);
  }
  // Probe(3) went at the assignment, the two shared probes with their last owner.
  EXPECT_EQ(g_deleted, 3);
}

// One data set per variable: positions in order, null refused, null past
// the end; copies hold the same borrowed data sets and clear forgets them.
TEST(DataModificatorsManagerTest, DataSetsOfTheVariables) {
  // Declared before the managers, so the borrowed data sets outlive them.
  qe_ns::DataStorage2D first(true), second(true);
  DataModificatorsManager manager;
  EXPECT_EQ(manager.GetnDataSets(), 0u);
  EXPECT_EQ(manager.GetDataSet(0), nullptr);
  EXPECT_EQ(manager.AddDataSet(&first), 0u);
  // The refused null must not use up a position: the next data set still gets 1.
  EXPECT_EQ(manager.AddDataSet(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(manager.AddDataSet(&second), 1u);
  EXPECT_EQ(manager.AddDataSet(&first), 2u) << "one data set may serve two variables";
  EXPECT_EQ(manager.GetnDataSets(), 3u);
  EXPECT_EQ(manager.GetDataSet(1), &second);
  EXPECT_EQ(manager.GetDataSet(2), &first);
  EXPECT_EQ(manager.GetDataSet(3), nullptr);

  DataModificatorsManager copy(manager);
  DataModificatorsManager assigned;
  // Gives the target an entry of its own, so an assignment that appended would show 4 data sets
  // and not 3.
  assigned.AddDataSet(&second);
  assigned = manager;
  for (const DataModificatorsManager* m : {&copy, &assigned}) {
    ASSERT_EQ(m->GetnDataSets(), 3u);
    EXPECT_EQ(m->GetDataSet(0), &first);
    EXPECT_EQ(m->GetDataSet(1), &second);
  }
  manager.clear();
  EXPECT_EQ(manager.GetnDataSets(), 0u);
  EXPECT_EQ(manager.GetDataSet(0), nullptr);
  EXPECT_EQ(copy.GetnDataSets(), 3u) << "the copy keeps its own list";
}

TEST(DataModificatorTest, ChainSearchAndStatusChain) {
  // The chain runs first, second, third. Only the third asks for a status of its own.
  Probe third(0, 0x10, true);
  Probe second(0, 0x30);
  Probe first(0, 0x1);
  first.next = &second;
  second.next = &third;
  // The search returns the first link that shares a bit with the mask: 0x20 meets 0x30 in the
  // second, while 0 and 0x100 share a bit with none.
  EXPECT_EQ(DataModificator::FindByTypeMask(&first, 0), nullptr);
  EXPECT_EQ(DataModificator::FindByTypeMask(&first, 0x20), &second);
  EXPECT_EQ(DataModificator::FindByTypeMask(&first, 0x100), nullptr);
  EXPECT_EQ(DataModificator::FindByTypeMask(nullptr, 0x1), nullptr);

  // One status is made per link, joined by nextStatus in chain order. The test holds just the head
  // and never deletes the others itself.
  std::unique_ptr<sb_ns::BaseClassStatus> status(first.CreateStatus());
  auto* s1 = dynamic_cast<qe_ns::DataModificatorStatus*>(status.get());
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1->ownStatus, nullptr);
  auto* s2 = dynamic_cast<qe_ns::DataModificatorStatus*>(s1->nextStatus);
  ASSERT_NE(s2, nullptr);
  auto* s3 = dynamic_cast<qe_ns::DataModificatorStatus*>(s2->nextStatus);
  ASSERT_NE(s3, nullptr);
  EXPECT_NE(s3->ownStatus, nullptr);
  EXPECT_EQ(s3->nextStatus, nullptr);

  // A failing third status makes the whole chain null, leaking nothing.
  Probe failing(0, 0, false, true);
  // Puts the failing probe in place of the third link, so the failure comes after two links that
  // could be served.
  second.next = &failing;
  EXPECT_EQ(first.CreateStatus(), nullptr);
  Probe with_own(0, 0, true, false);
  std::unique_ptr<sb_ns::BaseClassStatus> own(with_own.CreateStatus());
  EXPECT_NE(own, nullptr);

  // Base defaults.
  EXPECT_EQ(first.Operation11(0, 0), 1.0);
  EXPECT_EQ(first.Operation12(), 0);
  EXPECT_EQ(first.GetTransformationDescription(), nullptr);
  EXPECT_EQ(first.GetTrendDescription(), nullptr);
  // NaN is unequal to itself, so these defaults need isnan and not a comparison.
  EXPECT_TRUE(std::isnan(first.GetLogarithmicMean()));
  EXPECT_TRUE(std::isnan(first.GetIndicatorThreshold()));
  // The base calls lead to the probe's own overrides: 3 * 2 = 6, and three records.
  EXPECT_EQ(first.RecordValue(3), 6.0);
  EXPECT_EQ(first.RecordCount(), 3);
}

TEST(DataModificatorsManagerTest, StateOfAnEmptyManager) {
  DataModificatorsManager manager;
  qe_ns::StreamSaverKeeper keeper;
  manager.AddState(&keeper);
  qe_ns::HeapArray<uint8_t> bytes;
  ASSERT_EQ(qe_ns::StreamSaverKeeper::SaveLoadToBuffer(bytes, keeper), 0);
  // The length 8 is passed explicitly because a string built from the bare literal would stop at
  // its first zero byte. The zero after the name is added separately for the same reason.
  const std::string tail = std::string("DataModificatorsManager") + '\0' + std::string("\x01\0\0\0\0\0\0\0", 8);
  ASSERT_GE(bytes.Size(), tail.size());
  EXPECT_EQ(std::memcmp(bytes.Data() + bytes.Size() - tail.size(), tail.data(), tail.size()), 0);
}

}  // namespace

#include "qeengine/data_table.h"
#include "storage/data_modificator_data_storage.h"
#include "storage/data_modificator_values.h"

namespace {

using LineTable = share_ns::DataTable<double, 1, 1>;

// A table with one declared value field is read through the modificator interface, both directly
// and through two wrappers, and then its state is compared with the table's digest.
TEST(DataModificatorDataStorageTest, ServesFieldSeventeenAndItsDigest) {
  LineTable table(true);
  const share_ns::FieldStorageBase::eFieldID ids[] = {share_ns::FieldStorageBase::kSecondValue};
  ASSERT_TRUE(table.Init(1, ids, nullptr));
  for (int i = 0; i < 4; ++i) {
    const int64_t r = table.AddRecord(true);
    // The records hold 0, 1.5, 3 and 4.5.
    const double v = i * 1.5;
    ASSERT_TRUE(table.SetField<17>(r, &v));
  }
  qe_ns::DataModificatorDataStorage<LineTable> view(&table);
  EXPECT_EQ(view.layerKey, DataModificator::kNoLayerKey);
  EXPECT_EQ(view.next, nullptr);
  EXPECT_EQ(view.GetTypeMask(), 1u);
  EXPECT_EQ(view.GetnRecords(), 4);
  EXPECT_EQ(view.GetValue(3), 4.5);
  double value = 0;
  EXPECT_EQ(view.GetValueStatus(nullptr, 2, value, 1), 0);
  EXPECT_EQ(value, 3.0);
  // The record-table view transforms nothing.
  double out = 0;
  EXPECT_EQ(view.ForwardTransform(nullptr, 2.5, nullptr, -1, out), 0);
  EXPECT_EQ(out, 2.5);
  EXPECT_EQ(view.BackTransformValue(nullptr, -7.0, out), 0);
  EXPECT_EQ(out, -7.0);
  qe_ns::ModificatorPredictionRecord record;
  // Both members start equal, so an identity back transform has to leave 1.25 in place.
  record.prediction = record.backPrediction = 1.25;
  EXPECT_EQ(view.BackTransformPrediction(nullptr, record), 0);
  EXPECT_EQ(record.backPrediction, 1.25);
  EXPECT_TRUE(std::isnan(view.GetValue(4))) << "outside the table";
  EXPECT_TRUE(std::isnan(view.GetValue(-1)));
  const qe_ns::ValueSource& source = view;
  EXPECT_EQ(source.GetValue(1), 1.5);
  qe_ns::DataModificatorValues values(&view);
  EXPECT_EQ(values.GetnRecords(), 4);
  EXPECT_EQ(values.GetValue(2), 3.0);

  qe_ns::StreamSaverKeeper keeper;
  view.AddState(&keeper);
  unsigned char digest[16];
  // Asked for after AddState but equal to what that wrote, because the table does not change in
  // between.
  ASSERT_EQ(table.QueryMD5(digest, true), 0);
  qe_ns::HeapArray<uint8_t> bytes;
  ASSERT_EQ(qe_ns::StreamSaverKeeper::SaveLoadToBuffer(bytes, keeper), 0);
  // The state ends with the class name and its zero byte, four bytes, and the 16 digest bytes of
  // the table: 47 in all.
  const std::string tail = std::string("DataModificatorDataStorage") + '\0' + std::string("\x01\0\0\0", 4) +
                           std::string(reinterpret_cast<const char*>(digest), 16);
  ASSERT_GE(bytes.Size(), tail.size());
  EXPECT_EQ(std::memcmp(bytes.Data() + bytes.Size() - tail.size(), tail.data(), tail.size()), 0);

  // This table was never given fields, so even record 0 reads as NaN instead of as a number.
  LineTable undeclared;
  qe_ns::DataModificatorDataStorage<LineTable> none(&undeclared);
  EXPECT_TRUE(std::isnan(none.GetValue(0)));
}

}  // namespace
