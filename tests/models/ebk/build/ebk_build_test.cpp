// The empirical Bayesian build: its refusals and codes, what it leaves in
// the spill stores and the temporary folder, the saved build a second Build
// loads (in this process and another), the cancel of the test phase and the
// key of the build.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/context_slot_pool.h"
#include "models/ebk/build/ebk_build_key.h"
#include "models/ebk/build/ebk_model.h"
#include "models/ebk/build/subregion_counts.h"
#include "models/ebk/build/subregion_keys.h"
#include "runtime/result_codes.h"
#include "support/fresh_process.h"
#include "support/geodesic_oracle.h"
#include "support/hex_bytes.h"
#include "support/idw_reference.h"
#include "support/save_set_files.h"
#include "support/scratch_folder.h"
#include "support/state_bytes.h"
#include "tests/models/ebk/build/ebk_core_access.h"

namespace {

using qe_ns::EmpiricalBayesianKriging_2D;
using qe_ns::EmpiricalBayesianKriging_3D;
using qe_test::EbkAccess;
using qe_test::EbkPlanarData;
using qe_test::IdwPoint;
const volatile int32_t kNoCancel = 0;
const volatile int32_t kRaised = 1;

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole-state file and the parts of the three stores.
void RemoveBuildState(const std::wstring& name) {
  for (const wchar_t* suffix : {L"", L"-0", L"-1", L"-2"}) qe_test::RemoveSaveSet(name + suffix);
}
bool StateSaved(const std::wstring& name) { return FileExists(qe_test::SaveSetFile(name, "ds00")); }

// Small, quick settings: subsets of 40, 8 simulated models.
template <class M>
void Quick(M& model) {
  model.m_nSubsetSize = 40;
  model.m_dOverlapFactor = 1.0;
  model.m_nSimulations = 8;
  model.m_nSemivariogramKind = 6;
}

// A model whose build starts from nothing: no saved build of its key.
template <class M>
struct Fresh {
  M model;
  typename M::Storage& data;
  std::wstring name;
  explicit Fresh(typename M::Storage& d, void (*configure)(M&) = &Quick<M>) : data(d) {
    configure(model);
  }
  // Call after the settings are final.
  void Forget() {
    name = EbkAccess::BuildName(model, data);
    RemoveBuildState(name);
  }
  ~Fresh() {
    if (!name.empty()) RemoveBuildState(name);
  }
  int Build(const volatile int32_t& cancel = kNoCancel, share_ns::ProgressBar* progress = nullptr) {
    Forget();
    return model.Build(&data, cancel, progress);
  }
};

std::vector<IdwPoint> Field(size_t n, uint64_t seed) { return qe_test::SmoothFieldPoints(n, 100.0, 0.5, seed); }

// Counts the subsets that got records in each store.
struct RecordCounts {
  int64_t subsets = 0, bins = 0, models = 0, whitening = 0;
};
template <class M>
RecordCounts CountRecords(M& model) {
  RecordCounts c;
  c.subsets = EbkAccess::Subsets(model).SubregionCount();
  for (int64_t i = 0; i < c.subsets; ++i) {
    c.bins += EbkAccess::Bins(model).HasRecord(i);
    c.models += EbkAccess::Models(model).HasRecord(i);
    if (EbkAccess::Whitening(model).KeyCount() > 0) c.whitening += EbkAccess::Whitening(model).HasRecord(i);
  }
  return c;
}

// ---- refusals before any subset is built ------------------------------------------

TEST(EbkBuild, SettingsAreRefusedBeforeTheSubsetsAreBuilt) {
  struct Case {
    const char* name;
    int32_t kind, order, transformation;
    bool explanatory;
    int code;
  };
  const Case cases[] = {
      {"kind 12", 12, 0, 0, false, qe_ns::kUnspecifiedError},
      {"kind -1", -1, 0, 0, false, qe_ns::kUnspecifiedError},
      {"kind 6, trend order 3", 6, 3, 0, false, qe_ns::kUnspecifiedError},
      {"kind 0, trend order -1", 0, -1, 0, false, qe_ns::kUnspecifiedError},
      // The fit makes no trend coefficients without a transformation.
      {"explanatory, no transformation", 6, 1, 0, true, qe_ns::kUnspecifiedError},
  };
  EbkPlanarData data(Field(120, 11));
  for (const Case& c : cases) {
    EmpiricalBayesianKriging_2D model;
    Quick(model);
    model.m_nSemivariogramKind = c.kind;
    model.m_nTrendOrder = c.order;
    model.m_nTransformation = c.transformation;
    model.m_bExplanatoryVariables = c.explanatory;
    EXPECT_EQ(model.Build(&data.storage, kNoCancel, nullptr), c.code) << c.name;
    EXPECT_EQ(EbkAccess::Subsets(model).SubregionCount(), 0) << c.name;
  }
}

TEST(EbkBuild, LogarithmOfAValueNotAboveTheSmallestNormalFloatIs33BeforeAnySubsets) {
  for (const double bad : {0.0, -1.0, 1e-39}) {
    std::vector<IdwPoint> points = Field(120, 12);
    for (IdwPoint& p : points) p.value = std::fabs(p.value) + 1.0;
    points[77].value = bad;
    EbkPlanarData data(points);
    EmpiricalBayesianKriging_2D model;
    Quick(model);
    model.m_nTransformation = 2;
    // The division of these data must not be made (or saved) at all.
    uint8_t table[16];
    ASSERT_EQ(data.storage.QueryMD5(table, true), 0);
    qe_ns::StreamSaverKeeper keeper;
    qe_ns::AddPlanarBuildKey(keeper, table, qe_ns::PlanarSubsetCountsOf(120, 40, 1.0));
    std::wstring division;
    ASSERT_EQ(qe_ns::KeyStateName(division, keeper, L"-e1"), 0);
    qe_test::RemoveSaveSet(division);
    EXPECT_EQ(model.Build(&data.storage, kNoCancel, nullptr), qe_ns::kValueNotPositive) << bad;
    EXPECT_FALSE(StateSaved(division)) << bad;
    EXPECT_EQ(EbkAccess::Subsets(model).SubregionCount(), 0);
  }
}

TEST(EbkBuild, GeodesicExtentAngleAndProjectedTrendStatesAreRefused) {
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
  std::vector<IdwPoint> points(60);
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].xyz = qe_test::WgsPoint(10.0 + 0.1 * (i % 8), 20.0 + 0.1 * (i / 8));
    points[i].value = std::sin(0.3 * i);
  }
  ASSERT_TRUE(qe_test::LoadPoints<3>(storage, points, false));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  struct Case {
    const char* name;
    double angularScale;
    int32_t kind;
    bool explanatory;
  };
  const Case cases[] = {
      {"angular scale NaN", std::nan(""), 6, false},
      {"negative angle", -1.0, 6, false},
      {"angle beyond a full turn", 0.01, 6, false},
      // Trend states in each subset's own tangent frame do not merge.
      {"kind 4 with explanatory variables", 1.0, 4, true},
      {"kind 3 with explanatory variables", 1.0, 3, true},
  };
  for (const Case& c : cases) {
    EmpiricalBayesianKriging_3D model;
    Quick(model);
    model.m_dGeodesicParams[0] = qe_test::kWgs84A;
    model.m_dGeodesicParams[2] = 1.0 / (1.0 - qe_test::kWgs84E2);
    model.m_dGeodesicParams[4] = c.angularScale;
    model.m_nSemivariogramKind = c.kind;
    model.m_bExplanatoryVariables = c.explanatory;
    model.m_nTransformation = 1;
    EXPECT_EQ(model.Build(&storage, kNoCancel, nullptr), qe_ns::kUnspecifiedError) << c.name;
    EXPECT_EQ(EbkAccess::Subsets(model).SubregionCount(), 0) << c.name;
  }
}

// ---- what a build leaves ----------------------------------------------------------

TEST(EbkBuild, ABuildFillsEveryStoreAndSavesItsState) {
  EbkPlanarData data(Field(160, 13));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  ASSERT_EQ(f.Build(), 0);
  const RecordCounts c = CountRecords(f.model);
  EXPECT_GE(c.subsets, 4);
  EXPECT_EQ(c.bins, c.subsets);
  EXPECT_EQ(c.models, c.subsets);
  EXPECT_EQ(EbkAccess::TermCount(f.model), 0);
  EXPECT_TRUE(StateSaved(f.name));
  // The record of the save set: version 109, "!", 0, the prior flag, 1, the
  // wide tag, then the stores; without explanatory variables no "-2" part.
  const std::vector<uint8_t> record = qe_test::StorageFileData(qe_test::SaveSetFile(f.name, "ds00"));
  const std::string head = qe_test::ToHex(qe_test::HexBytes(
      std::string("0a000000 6d000000 21 00") + (qe_ns::UsePriorDistribution() ? "01" : "00") +
      "01 18000000"
      "45006d007000690072006900630061006c0042006100790065007300690061006e004b0072006900670069006e006700"));
  ASSERT_GE(record.size(), 64u);
  EXPECT_EQ(qe_test::ToHex(std::vector<uint8_t>(record.begin(), record.begin() + 64)), head);
  EXPECT_TRUE(FileExists(qe_test::SaveSetFile(f.name + L"-0", "ds34")));
  EXPECT_TRUE(FileExists(qe_test::SaveSetFile(f.name + L"-1", "ds34")));
  EXPECT_FALSE(FileExists(qe_test::SaveSetFile(f.name + L"-2", "ds34")));
}

TEST(EbkBuild, ExplanatoryVariablesKeepATrendStatePerSubset) {
  EbkPlanarData data(Field(160, 14));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  f.model.m_nTransformation = 1;
  f.model.m_bExplanatoryVariables = true;
  f.model.m_nTrendOrder = 1;
  ASSERT_EQ(f.Build(), 0);
  const RecordCounts c = CountRecords(f.model);
  EXPECT_EQ(c.whitening, c.subsets);
  EXPECT_EQ(EbkAccess::TermCount(f.model), 3);
  EXPECT_TRUE(FileExists(qe_test::SaveSetFile(f.name + L"-2", "ds34")));
  // The stored trend state is in data units: its centre is the subset's
  // mean location, inside the data's square.
  qe_ns::ContextSlotHolder reader;
  qe_ns::WhiteningState<double> state(reader.Slot(), qe_ns::DataGridAdapterFor<double>(3, 2));
  ASSERT_EQ(EbkAccess::Whitening(f.model).SwapWhitening(state, 0, qe_ns::kStreamRead, reader.Slot()), 0);
  ASSERT_FALSE(state.centre.Empty());
  const auto& centre = state.centre.Vector<double>();
  ASSERT_EQ(centre.Size(), 2u);
  EXPECT_GT(centre[0], 0.0);
  EXPECT_LT(centre[0], 100.0);
  EXPECT_GT(state.scale, 0.0);
  EXPECT_EQ(state.terms, 3u);
}

TEST(EbkBuild, AKindWhoseTrendOrderIsUnusedBuildsWithAnyOrder) {
  EbkPlanarData data(Field(120, 15));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  f.model.m_nSemivariogramKind = 4;
  f.model.m_nTrendOrder = 7;
  EXPECT_EQ(f.Build(), 0);
  EXPECT_EQ(CountRecords(f.model).models, CountRecords(f.model).subsets);
}

TEST(EbkBuild, ConstantValuesWriteNoRecordsAndSucceed) {
  std::vector<IdwPoint> points = Field(120, 16);
  for (IdwPoint& p : points) p.value = 3.25;
  EbkPlanarData data(points);
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  ASSERT_EQ(f.Build(), 0);
  const RecordCounts c = CountRecords(f.model);
  EXPECT_GT(c.subsets, 0);
  EXPECT_EQ(c.bins, 0);
  EXPECT_EQ(c.models, 0);
}

TEST(EbkBuild, CoincidentMembersAre73FromTheTestPhaseAndNothingIsSaved) {
  std::vector<IdwPoint> points = Field(120, 17);
  for (IdwPoint& p : points) p.xyz = {5.0, 5.0, 0.0};
  EbkPlanarData data(points);
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  EXPECT_EQ(f.Build(), qe_ns::kSubsetSemivariogramFailed);
  EXPECT_FALSE(StateSaved(f.name));
  // No fit ran: no subset has a record.
  EXPECT_EQ(CountRecords(f.model).models, 0);
}

// Two far clusters of 40: one on a line (the whitening of a linear trend
// fails in the fitting phase with 206), one at one location (73 in the test
// phase). The test phase runs first over every subset: 73 wins.
std::vector<IdwPoint> LineAndPoint(bool withPoint) {
  std::vector<IdwPoint> points;
  std::mt19937_64 rng(18);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  for (int i = 0; i < 40; ++i) {
    IdwPoint p;
    p.xyz = {u(rng), 0.0, 0.0};
    p.value = u(rng);
    points.push_back(p);
  }
  for (int i = 0; i < 40; ++i) {
    IdwPoint p;
    p.xyz = withPoint ? std::array<double, 3>{1000.0, 1000.0, 0.0} : std::array<double, 3>{1000.0 + u(rng), 1000.0 + u(rng), 0.0};
    p.value = u(rng);
    points.push_back(p);
  }
  return points;
}

TEST(EbkBuild, TheTestPhaseFailsBeforeAnyFitAndTheFirstErrorEndsTheBuild) {
  auto linear = [](EmpiricalBayesianKriging_2D& m) {
    Quick(m);
    m.m_nTrendOrder = 1;
  };
  {
    EbkPlanarData data(LineAndPoint(false));
    Fresh<EmpiricalBayesianKriging_2D> f(data.storage, linear);
    EXPECT_EQ(f.Build(), qe_ns::kSubsetOnLine);
    EXPECT_EQ(CountRecords(f.model).subsets, 2);
    EXPECT_FALSE(StateSaved(f.name));
  }
  {
    EbkPlanarData data(LineAndPoint(true));
    Fresh<EmpiricalBayesianKriging_2D> f(data.storage, linear);
    EXPECT_EQ(f.Build(), qe_ns::kSubsetSemivariogramFailed);
    EXPECT_EQ(CountRecords(f.model).models, 0);
    EXPECT_FALSE(StateSaved(f.name));
  }
}

TEST(EbkBuild, AnEmptyDataSetBuildsAndIsSaved) {
  EbkPlanarData data(std::vector<IdwPoint>{});
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  EXPECT_EQ(f.Build(), 0);
  EXPECT_EQ(CountRecords(f.model).models, 0);
  EXPECT_TRUE(StateSaved(f.name));
}

// Every record of the three stores, each as its u32 size and bytes.
template <class M>
std::vector<uint8_t> SpillDump(M& model) {
  std::vector<uint8_t> dump;
  qe_ns::ThreadFileStorage::Scratch scratch;
  for (qe_ns::ThreadFileStorage* store : {&EbkAccess::Bins(model), &EbkAccess::Whitening(model),
                                          &EbkAccess::Models(model)}) {
    for (int64_t i = 0; i < store->KeyCount(); ++i) {
      EXPECT_EQ(store->ReadRecord(i, scratch), 0);
      const uint32_t size = static_cast<uint32_t>(scratch.size());
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&size);
      dump.insert(dump.end(), p, p + 4);
      dump.insert(dump.end(), scratch.begin(), scratch.end());
    }
  }
  return dump;
}

// Each subset's records are the same bits whatever the number of workers:
// transformed with a trend, a subset is fitted on one worker's slot; without
// a transformation idle workers share the running subsets' decompositions,
// bin tables and simulated sets. Each run has its own temporary folder, so
// nothing is loaded.
TEST(EbkBuild, SpillRecordsAreTheSameBitsForOneFourAndFifteenWorkers) {
  EbkPlanarData data(Field(600, 25));
  if (qe_test::InFreshProcess()) {
    EmpiricalBayesianKriging_2D model;
    Quick(model);
    if (std::string(std::getenv("QE_TEST_EBK_CASE")) == "transformed") {
      model.m_nTransformation = 1;
      model.m_bExplanatoryVariables = true;
      model.m_nTrendOrder = 1;
    } else {
      model.m_nSemivariogramKind = 2;
      model.m_nSimulations = 40;
    }
    ASSERT_EQ(model.Build(&data.storage, kNoCancel, nullptr), 0);
    EXPECT_GE(CountRecords(model).subsets, 12);
    ASSERT_TRUE(qe_test::WriteWholeFile(std::getenv("QE_TEST_EBK_DUMP"), SpillDump(model)));
    return;
  }
  for (const char* settings : {"transformed", "plain"}) {
    std::vector<std::vector<uint8_t>> dumps;
    for (const char* workers : {"1", "4", "15"}) {
      qe_test::ScratchFolder folder("ebk-workers");
      const qe_test::RerunResult rerun = qe_test::RerunCurrentTest(
          {"QE_TMP=" + folder.path(), std::string("QE_SMP_MAX_THREADS=") + workers,
           "QE_TEST_EBK_DUMP=" + folder.File("dump"), std::string("QE_TEST_EBK_CASE=") + settings});
      EXPECT_TRUE(rerun.passed) << settings << ", " << workers << " workers: " << rerun.command.output;
      dumps.push_back(qe_test::ReadWholeFile(folder.File("dump")));
    }
    ASSERT_GT(dumps[0].size(), 1000u) << settings;
    EXPECT_TRUE(dumps[1] == dumps[0]) << settings;
    EXPECT_TRUE(dumps[2] == dumps[0]) << settings;
  }
}

// Twelve far clusters of 40, every third on a line: with a linear trend their
// whitening fails (206) while the fitting phase runs on the pool. The first
// error ends the build and nothing is saved.
TEST(EbkBuild, AFailingSubsetOnThePoolEndsTheBuild) {
  std::vector<IdwPoint> points;
  std::mt19937_64 rng(27);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  for (int c = 0; c < 12; ++c) {
    for (int i = 0; i < 40; ++i) {
      IdwPoint p;
      p.xyz = {1000.0 * c + u(rng), c % 3 == 1 ? 0.0 : u(rng), 0.0};
      p.value = u(rng);
      points.push_back(p);
    }
  }
  EbkPlanarData data(points);
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage, [](EmpiricalBayesianKriging_2D& m) {
    Quick(m);
    m.m_nTrendOrder = 1;
  });
  EXPECT_EQ(f.Build(), qe_ns::kSubsetOnLine);
  EXPECT_GE(CountRecords(f.model).subsets, 12);
  EXPECT_FALSE(StateSaved(f.name));
}

// ---- the saved build ----------------------------------------------------------------

// A raised flag stops a build before its first task: a build that returns 0
// with it raised ran none.
TEST(EbkBuild, ASecondBuildLoadsTheStateAndRunsNoTask) {
  EbkPlanarData data(Field(160, 19));
  Fresh<EmpiricalBayesianKriging_2D> first(data.storage);
  ASSERT_EQ(first.Build(), 0);
  const RecordCounts built = CountRecords(first.model);

  EmpiricalBayesianKriging_2D second;
  Quick(second);
  ASSERT_EQ(second.Build(&data.storage, kRaised, nullptr), 0);
  const RecordCounts loaded = CountRecords(second);
  EXPECT_EQ(loaded.subsets, built.subsets);
  EXPECT_EQ(loaded.models, built.models);
  EXPECT_EQ(loaded.bins, built.bins);
  // Other settings are another key: that build has to run its tasks.
  EmpiricalBayesianKriging_2D other;
  Quick(other);
  other.m_nSimulations = 9;
  RemoveBuildState(EbkAccess::BuildName(other, data.storage));
  EXPECT_EQ(other.Build(&data.storage, kRaised, nullptr), qe_ns::kCancelled);
}

TEST(EbkBuild, ASecondBuildInAnotherProcessRunsNoTask) {
  EbkPlanarData data(Field(160, 20));
  if (qe_test::InFreshProcess()) {
    EmpiricalBayesianKriging_2D model;
    Quick(model);
    EXPECT_EQ(model.Build(&data.storage, kRaised, nullptr), 0);
    EXPECT_EQ(CountRecords(model).models, CountRecords(model).subsets);
    return;
  }
  Fresh<EmpiricalBayesianKriging_2D> first(data.storage);
  ASSERT_EQ(first.Build(), 0);
  const qe_test::RerunResult rerun = qe_test::RerunCurrentTest({});
  EXPECT_TRUE(rerun.passed) << rerun.command.output;
}

TEST(EbkBuild, ABrokenSavedBuildIsBuiltAgain) {
  EbkPlanarData data(Field(160, 21));
  EmpiricalBayesianKriging_2D second;
  Quick(second);
  const std::wstring name = EbkAccess::BuildName(second, data.storage);
  RemoveBuildState(name);
  {
    // Released at its end: a model holds the state file it saved.
    EmpiricalBayesianKriging_2D first;
    Quick(first);
    ASSERT_EQ(first.Build(&data.storage, kNoCancel, nullptr), 0);
  }
  // The model store's index part is gone: the set does not load.
  ASSERT_EQ(std::remove(qe_test::SaveSetFile(name + L"-1", "ds34").c_str()), 0);
  EXPECT_EQ(second.Build(&data.storage, kRaised, nullptr), qe_ns::kCancelled);
  EXPECT_EQ(second.Build(&data.storage, kNoCancel, nullptr), 0);
  EXPECT_EQ(CountRecords(second).models, CountRecords(second).subsets);
  RemoveBuildState(name);
}

// The term count is kept in the whole-state record, just before the model
// store's block (the third "ThreadFileStorage" block of an explanatory
// build). A record that loads but disagrees with the settings is not used.
TEST(EbkBuild, ALoadedBuildWithAnotherTermCountIsBuiltAgain) {
  EbkPlanarData data(Field(160, 26));
  auto configure = [](EmpiricalBayesianKriging_2D& m) {
    Quick(m);
    m.m_nTransformation = 1;
    m.m_bExplanatoryVariables = true;
    m.m_nTrendOrder = 1;
  };
  EmpiricalBayesianKriging_2D second;
  configure(second);
  const std::wstring name = EbkAccess::BuildName(second, data.storage);
  RemoveBuildState(name);
  {
    EmpiricalBayesianKriging_2D first;
    configure(first);
    ASSERT_EQ(first.Build(&data.storage, kNoCancel, nullptr), 0);
  }
  const std::string path = qe_test::SaveSetFile(name, "ds00");
  std::vector<uint8_t> record = qe_test::StorageFileData(path);
  const std::vector<uint8_t> block = qe_test::HexBytes(std::string("01000000 11000000 540068007200650061006400"));
  std::vector<size_t> blocks;
  for (auto it = record.begin(); (it = std::search(it, record.end(), block.begin(), block.end())) != record.end(); ++it)
    blocks.push_back(static_cast<size_t>(it - record.begin()));
  ASSERT_EQ(blocks.size(), 3u);
  const size_t count = blocks[2] - 4;
  ASSERT_EQ(record[count], 3);
  // Rewritten as it was, the record still loads: no task runs.
  ASSERT_TRUE(qe_test::WriteStorageFile(path, record, 1));
  ASSERT_EQ(second.Build(&data.storage, kRaised, nullptr), 0);
  EmpiricalBayesianKriging_2D third;
  configure(third);
  record[count] = 4;
  ASSERT_TRUE(qe_test::WriteStorageFile(path, record, 1));
  EXPECT_EQ(third.Build(&data.storage, kRaised, nullptr), qe_ns::kCancelled);
  RemoveBuildState(name);
}

// A copy shares the built stores; the last holder releases them, and a later
// Build of either gives that object new ones.
TEST(EbkBuild, CopiesShareTheStoresUntilTheirNextBuild) {
  EbkPlanarData data(Field(160, 28));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  ASSERT_EQ(f.Build(), 0);
  const RecordCounts built = CountRecords(f.model);
  auto copy = std::make_unique<EmpiricalBayesianKriging_2D>(f.model);
  EXPECT_EQ(&EbkAccess::Models(*copy), &EbkAccess::Models(f.model));
  EmpiricalBayesianKriging_2D assigned;
  assigned = *copy;
  // The source lets go of its stores: the copies still read every record.
  f.model = EmpiricalBayesianKriging_2D();
  Quick(f.model);
  EXPECT_EQ(CountRecords(*copy).models, built.models);
  qe_ns::ThreadFileStorage::Scratch scratch;
  EXPECT_EQ(EbkAccess::Models(*copy).ReadRecord(0, scratch), 0);
  EXPECT_FALSE(scratch.empty());
  copy.reset();
  EXPECT_EQ(CountRecords(assigned).bins, built.bins);
  // A Build of the copy replaces its stores.
  qe_ns::ThreadFileStorage* before = &EbkAccess::Models(assigned);
  EXPECT_EQ(assigned.Build(&data.storage, kNoCancel, nullptr), 0);
  EXPECT_NE(&EbkAccess::Models(assigned), before);
}

// ---- cancel and exceptions ----------------------------------------------------------

// Raises the flag once the test phase (positions 200 to 300 of 10000) has
// reported a step past its first.
class TestPhaseCanceller : public share_ns::ProgressBar {
 public:
  explicit TestPhaseCanceller(volatile int32_t& flag) : share_ns::ProgressBar(10000), flag_(flag) {}
  void SetPos(int16_t position) override {
    highest = std::max<int>(highest, position);
    if (position > 200 && position < 300) __atomic_store_n(&flag_, 1, __ATOMIC_SEQ_CST);
  }
  int highest = 0;

 private:
  volatile int32_t& flag_;
};

TEST(EbkBuild, CancelInTheTestPhaseIs25BeforeThePoolMutexAndSavesNothing) {
  EbkPlanarData data(Field(400, 22));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  volatile int32_t flag = 0;
  TestPhaseCanceller progress(flag);
  EXPECT_EQ(f.Build(flag, &progress), qe_ns::kCancelled);
  EXPECT_EQ(flag, 1);
  // The test phase never reached its end, where the pool mutex is taken.
  EXPECT_GT(progress.highest, 200);
  EXPECT_LT(progress.highest, 300);
  EXPECT_FALSE(StateSaved(f.name));
  EXPECT_EQ(CountRecords(f.model).models, 0);
}

TEST(EbkBuild, NoFreeContextSlotIs2) {
  EbkPlanarData data(Field(120, 23));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  f.Forget();
  std::vector<std::unique_ptr<qe_ns::ContextSlotHolder>> held;
  try {
    for (;;) held.push_back(std::make_unique<qe_ns::ContextSlotHolder>());
  } catch (...) {
  }
  EXPECT_EQ(f.model.Build(&data.storage, kNoCancel, nullptr), qe_ns::kNotEnoughMemory);
  held.clear();
  EXPECT_FALSE(StateSaved(f.name));
  // With the slots back the same build runs.
  EXPECT_EQ(f.model.Build(&data.storage, kNoCancel, nullptr), 0);
}

// A worker's record (and its context slot) is made by its first task, so a
// one-subset build, which runs on the caller's thread, needs one free slot.
TEST(EbkBuild, AOneSubsetBuildNeedsOneFreeContextSlot) {
  EbkPlanarData data(Field(30, 29));
  Fresh<EmpiricalBayesianKriging_2D> f(data.storage);
  f.Forget();
  std::vector<std::unique_ptr<qe_ns::ContextSlotHolder>> held;
  try {
    for (;;) held.push_back(std::make_unique<qe_ns::ContextSlotHolder>());
  } catch (...) {
  }
  held.pop_back();
  EXPECT_EQ(f.model.Build(&data.storage, kNoCancel, nullptr), 0);
  held.clear();
  EXPECT_EQ(CountRecords(f.model).subsets, 1);
  EXPECT_EQ(CountRecords(f.model).models, 1);
}

// ---- the sphere ---------------------------------------------------------------------

struct GeodesicCase {
  qe_ns::DataStorage3DGeodesic storage{true, qe_test::kWgs84A, qe_test::kWgs84E2, 0.0, 1.0, nullptr};
  explicit GeodesicCase(bool global) {
    std::vector<IdwPoint> points(160);
    std::mt19937_64 rng(24);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::vector<qe_test::Point3> uniform = qe_test::UniformWgsPoints(points.size(), 24);
    for (size_t i = 0; i < points.size(); ++i) {
      points[i].xyz = global ? uniform[i] : qe_test::WgsPoint(40.0 + 2.0 * u(rng), 10.0 + 2.0 * u(rng));
      points[i].value = std::sin(3.0 * points[i].xyz[0] / qe_test::kWgs84A) + 0.1 * u(rng);
    }
    EXPECT_TRUE(qe_test::LoadPoints<3>(storage, points, false));
    EXPECT_TRUE(storage.BuildNodes(nullptr));
  }
};

void GeodesicQuick(EmpiricalBayesianKriging_3D& m) {
  Quick(m);
  m.m_dGeodesicParams[0] = qe_test::kWgs84A;
  m.m_dGeodesicParams[2] = 1.0 / (1.0 - qe_test::kWgs84E2);
  m.m_dGeodesicParams[4] = 1.0;  // the storage's unit is the radian
}

TEST(EbkGeodesicBuild, TheExtentLimitHoldsOnlyWithATrend) {
  GeodesicCase global(true);
  {
    Fresh<EmpiricalBayesianKriging_3D> f(global.storage, &GeodesicQuick);
    f.model.m_nTrendOrder = 1;
    EXPECT_EQ(f.Build(), qe_ns::kSubsetTooFar);
    // 15 degrees widened by 0.1 %, as a chord.
    EXPECT_NEAR(EbkAccess::MaxExtent(f.model), 2.0 * 6356752.0 * std::sin(0.2617993877991494 * 1.001 / 2.0),
                0.01 * qe_test::kWgs84A);
  }
  {
    Fresh<EmpiricalBayesianKriging_3D> f(global.storage, &GeodesicQuick);
    EXPECT_EQ(f.Build(), 0);
  }
}

TEST(EbkGeodesicBuild, ProjectedKindsBuildAtEveryTrendOrder) {
  GeodesicCase local(false);
  for (const int32_t kind : {3, 4, 5}) {
    for (const int32_t order : {0, 1}) {
      Fresh<EmpiricalBayesianKriging_3D> f(local.storage, &GeodesicQuick);
      f.model.m_nSemivariogramKind = kind;
      f.model.m_nTrendOrder = order;
      EXPECT_EQ(f.Build(), 0) << "kind " << kind << " order " << order;
      EXPECT_EQ(CountRecords(f.model).models, CountRecords(f.model).subsets);
    }
  }
}

TEST(EbkGeodesicBuild, TheKeyHoldsTheGeodesicParameters) {
  GeodesicCase local(false);
  EmpiricalBayesianKriging_3D a, b;
  GeodesicQuick(a);
  GeodesicQuick(b);
  b.m_dGeodesicParams[0] *= 1.5;
  EXPECT_NE(EbkAccess::BuildName(a, local.storage), EbkAccess::BuildName(b, local.storage));
  b = a;
  b.m_dGeodesicParams[1] = 99.0;  // not read by the build
  EXPECT_EQ(EbkAccess::BuildName(a, local.storage), EbkAccess::BuildName(b, local.storage));
}

// ---- the key ------------------------------------------------------------------------

TEST(EbkBuildKey, GoldenBytes) {
  uint8_t table[16];
  for (int i = 0; i < 16; ++i) table[i] = static_cast<uint8_t>(0xA0 + i);
  qe_ns::EbkBuildKey key;
  key.prior = true;
  key.transformation = 2;
  key.kind = 6;
  key.explanatory = true;
  key.trendOrder = 1;
  key.subsetSize = 100;
  key.threeWay = 1;
  key.twoWay = 2;
  key.coreSize = 0x0000000300000004;
  key.simulations = 50;
  key.geodesic[0] = 6378137.0;
  key.geodesic[1] = 1.0;
  key.geodesic[2] = std::nan("");
  const std::string head =
      "456d7069726963616c426179657369616e4b726967696e673a3a4275696c6400"  // "EmpiricalBayesianKriging::Build"
      "6d 21 00 01 01"                                                      // 109, 33, 0, prior, 1
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"                                    // table digest
      "02000000 06000000 01 01000000 64000000";                             // transformation .. subset size
  {
    qe_ns::StreamSaverKeeper keeper;
    qe_ns::AddEbkBuildKey(keeper, table, key, false);
    const std::string expected = "53747265616d53617665724b656570657200" "0c000000" "0f000000" + head +
                                 "01000000 02000000"  // splits
                                 "32000000";          // simulations
    EXPECT_EQ(qe_test::ToHex(qe_test::StateBytes(keeper)), qe_test::ToHex(qe_test::HexBytes(expected)));
  }
  {
    qe_ns::StreamSaverKeeper keeper;
    qe_ns::AddEbkBuildKey(keeper, table, key, true);
    const std::string expected = "53747265616d53617665724b656570657200" "0c000000" "11000000" + head +
                                 "0400000003000000"  // core size, low word first
                                 "32000000"          // simulations
                                 "00000040a6545841 000000000000f03f 010000000000f07f";
    EXPECT_EQ(qe_test::ToHex(qe_test::StateBytes(keeper)), qe_test::ToHex(qe_test::HexBytes(expected)));
  }
}

}  // namespace
