// The empirical Bayesian model object: defaults and small queries, the
// worker caps, the state stream and its digest, copies.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/ebk/build/ebk_model.h"
#include "runtime/load_constants.h"
#include "runtime/process_values.h"
#include "runtime/result_codes.h"
#include "support/fresh_process.h"
#include "support/hex_bytes.h"
#include "support/scratch_folder.h"
#include "tests/models/ebk/build/ebk_core_access.h"

namespace {

using qe_ns::EmpiricalBayesianKriging_2D;
using qe_ns::EmpiricalBayesianKriging_3D;
using qe_test::EbkAccess;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The caps depend on the address-space scale; the tables are at 1 unless a
// case says otherwise.
class EbkCaps : public ::testing::Test {
 protected:
  void SetUp() override { qe_ns::AddressSpaceScale::ForceForTesting(1.0); }
  // Passing no value ends the forcing, so a case that sets its own scale, as the build-cap case
  // does with 3.0, leaves nothing behind for the tests that run after it in the process.
  void TearDown() override { qe_ns::AddressSpaceScale::ForceForTesting(std::nullopt); }
};

// The state stream of a model as bytes (size pass, then write pass).
template <class M>
std::vector<uint8_t> StateStream(M& model, int* code = nullptr) {
  uint32_t size = 0;
  // With a null cursor the call only adds up the size. The buffer is then allocated to exactly
  // that size, which is why this pass has to come first.
  int c = model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite);
  if (code != nullptr) *code = c;
  // A model that refuses to be written yields an empty vector, and the reason reaches the caller
  // only through code. Callers that pass no code have to check for emptiness or compare the bytes.
  if (c != 0) return {};
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t counted = 0;
  c = model.StreamSaverCheckVersionFunction(&cursor, &counted, qe_ns::kStreamWrite);
  EXPECT_EQ(c, 0);
  // The two passes must agree. A field that is written but not counted, or counted but not
  // written, shows up as a different count or as bytes left in the cursor.
  EXPECT_EQ(counted, size);
  EXPECT_EQ(cursor.Left(), 0u);
  return bytes;
}

// Hands back the raw result code instead of asserting on it, because several cases expect the read
// to be refused. The byte count of the read pass is dropped.
template <class M>
int ReadStream(M& model, const std::vector<uint8_t>& bytes) {
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(bytes.data(), bytes.size());
  uint32_t counted = 0;
  return model.StreamSaverCheckVersionFunction(&cursor, &counted, qe_ns::kStreamRead);
}

TEST(EbkModel, DefaultsAndInstanceQueries) {
  EmpiricalBayesianKriging_2D planar;
  EmpiricalBayesianKriging_3D geodesic;
  EXPECT_EQ(planar.m_nTransformation, 0);
  EXPECT_EQ(planar.m_nSemivariogramKind, 2);
  EXPECT_FALSE(planar.m_bExplanatoryVariables);
  EXPECT_EQ(planar.m_nTrendOrder, 0);
  EXPECT_EQ(planar.m_dMinWeightSum, 0.05);
  EXPECT_EQ(planar.m_nSubsetSize, 100u);
  EXPECT_EQ(planar.m_dOverlapFactor, 0.5);
  EXPECT_EQ(planar.m_nSimulations, 100u);
  EXPECT_EQ(planar.m_nOutputType, 16);
  // NaN never equals anything, itself included, so the unset quantile and threshold need isnan
  // where the other defaults use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(planar.m_dQuantile));
  EXPECT_TRUE(std::isnan(planar.m_dThreshold));
  for (double p : geodesic.m_dGeodesicParams) EXPECT_TRUE(std::isnan(p));

  EXPECT_EQ(planar.GetResultType(), 0);
  EXPECT_FALSE(planar.IsSpheroidNeighborhood());
  EXPECT_TRUE(geodesic.IsSpheroidNeighborhood());
  // The index plays no part here: 0 and 7 return the same finder. The cap and stream cases rely on
  // this when they configure the model through index 0.
  EXPECT_EQ(planar.GetNeighborFinder(0), planar.GetNeighborFinder(7));
  EXPECT_FALSE(planar.IsExplanatoryVariableVariablesSupported());
  EXPECT_FALSE(planar.CalculateNeighboursWeights(nullptr, true));
  // Without a data set there is no state to name.
  unsigned char digest[16];
  EXPECT_EQ(planar.getCurState(digest), qe_ns::kUnspecifiedError);
}

TEST(EbkModel, ResultTypeOfEveryOutputType) {
  // The type is matched as a whole number and not as a set of bits: 17 contains the bit of 16 but
  // still gives -1. The pairs 32/64 and 128/256 each share one result type.
  const std::pair<int32_t, int> cases[] = {{16, 0}, {32, 1}, {64, 1}, {128, 2}, {256, 2}, {512, 3},
                                           {0, -1}, {17, -1}, {1024, -1}};
  EmpiricalBayesianKriging_2D model;
  for (const auto& [type, expected] : cases) {
    model.m_nOutputType = type;
    EXPECT_EQ(model.GetResultType(), expected) << type;
  }
}

TEST(EbkModel, SpheroidParametersAreEntriesZeroOneThreeFour) {
  EmpiricalBayesianKriging_2D planar;
  EmpiricalBayesianKriging_3D geodesic;
  // Negative markers make an untouched output visible. The planar model answers false and must
  // leave them alone, while the geodesic one overwrites them, with NaN as long as no parameters
  // are set.
  double p[4] = {-1, -2, -3, -4};
  EXPECT_FALSE(planar.IsSpheroidNeighborhood(p[0], p[1], p[2], p[3]));
  EXPECT_EQ(p[0], -1);
  EXPECT_EQ(p[3], -4);
  EXPECT_TRUE(geodesic.IsSpheroidNeighborhood(p[0], p[1], p[2], p[3]));
  EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[3]));
  // Each entry carries its own index, so the outputs 10, 11, 13 and 14 show that entry 2 is the
  // one passed over.
  for (int i = 0; i < 5; ++i) geodesic.m_dGeodesicParams[i] = 10.0 + i;
  EXPECT_TRUE(geodesic.IsSpheroidNeighborhood(p[0], p[1], p[2], p[3]));
  EXPECT_EQ(p[0], 10.0);
  EXPECT_EQ(p[1], 11.0);
  EXPECT_EQ(p[2], 13.0);
  EXPECT_EQ(p[3], 14.0);
}

TEST(EbkModel, GeodesicModesFollowKindTrendAndExplanatoryVariables) {
  EmpiricalBayesianKriging_2D planar;
  EmpiricalBayesianKriging_3D geodesic;
  // Both models get identical settings through the base class, so the differing answers below can
  // come only from the model being planar or geodesic.
  for (auto* m : {static_cast<qe_ns::EmpiricalBayesianKrigingBase*>(&planar),
                  static_cast<qe_ns::EmpiricalBayesianKrigingBase*>(&geodesic)}) {
    m->m_nSemivariogramKind = 4;
    m->m_nTrendOrder = 1;
    m->m_bExplanatoryVariables = true;
  }
  EXPECT_FALSE(EbkAccess::RequireProjection(planar));
  EXPECT_FALSE(EbkAccess::RequireSubsetLimit(planar));
  EXPECT_EQ(EbkAccess::ExplanatoryMode(planar), 0);
  EXPECT_TRUE(EbkAccess::RequireProjection(geodesic));
  EXPECT_TRUE(EbkAccess::RequireSubsetLimit(geodesic));
  EXPECT_EQ(EbkAccess::ExplanatoryMode(geodesic), 1);
  // The explanatory flag stays true from the loop above, yet the mode drops to 0: the flag alone
  // does not switch it on. Kind and trend order change together here, so the case does not tell
  // their effects apart.
  geodesic.m_nSemivariogramKind = 6;
  geodesic.m_nTrendOrder = 0;
  EXPECT_FALSE(EbkAccess::RequireProjection(geodesic));
  EXPECT_FALSE(EbkAccess::RequireSubsetLimit(geodesic));
  EXPECT_EQ(EbkAccess::ExplanatoryMode(geodesic), 0);
}

TEST(EbkModel, NormalizeNuggetAndPartialSill) {
  struct Case {
    double nugget, sill, nuggetOut, sillOut;
  };
  // Valid pairs are divided by their sum: 1 and 3 give 1/4 and 3/4. A zero sum, a negative sill or
  // a NaN falls back to pure nugget, 1 and 0. The pair 2 and -1 matters because its sum is a
  // harmless-looking 1, so checking the sum alone would let it through.
  const Case cases[] = {{1, 3, 0.25, 0.75}, {0, 0, 1, 0}, {2, -1, 1, 0}, {kNaN, 1, 1, 0}, {0, 5, 0, 1}};
  for (const Case& c : cases) {
    // The function overwrites its arguments, so it works on copies and the failure message can
    // still print the inputs.
    double n = c.nugget, s = c.sill;
    EmpiricalBayesianKriging_2D::NormalizeNuggetAndPartialSill(n, s);
    EXPECT_EQ(n, c.nuggetOut) << c.nugget << " " << c.sill;
    EXPECT_EQ(s, c.sillOut) << c.nugget << " " << c.sill;
  }
}

TEST(EbkModel, OriginalDataBoxIsKeptRowByRowAndCopied) {
  EmpiricalBayesianKriging_3D model;
  EXPECT_EQ(EbkAccess::Box(model)[1][1], 0.0);
  // Four different values, so a box stored column by column or with its rows swapped would fail
  // one of the checks below.
  const double box[2][2] = {{1.5, -2.5}, {3.25, 4.0}};
  model.SetOriginalDataBox2D(box);
  const EmpiricalBayesianKriging_3D copy(model);
  EmpiricalBayesianKriging_3D assigned;
  assigned = copy;
  // The element type is spelled out because the list mixes pointers to const and non-const models,
  // from which the loop could not deduce a single type. Since assigned was made from copy, a box
  // lost in the copy constructor would show in both.
  for (const EmpiricalBayesianKriging_3D* m : std::initializer_list<const EmpiricalBayesianKriging_3D*>{&model, &copy, &assigned}) {
    EXPECT_EQ(EbkAccess::Box(*m)[0][0], 1.5);
    EXPECT_EQ(EbkAccess::Box(*m)[0][1], -2.5);
    EXPECT_EQ(EbkAccess::Box(*m)[1][0], 3.25);
    EXPECT_EQ(EbkAccess::Box(*m)[1][1], 4.0);
  }
}

TEST_F(EbkCaps, InverseSquareFunctionPassesItsThreePoints) {
  using M = EmpiricalBayesianKriging_2D;
  EXPECT_DOUBLE_EQ(EbkAccess::InverseSquare<M>(0.0, 6, 2, 1), 6.0);
  EXPECT_DOUBLE_EQ(EbkAccess::InverseSquare<M>(0.5, 6, 2, 1), 2.0);
  EXPECT_DOUBLE_EQ(EbkAccess::InverseSquare<M>(1.0, 6, 2, 1), 1.0);
  // The reciprocal is a quadratic through 1/6, 1/2 and 1 at t = 0, 0.5 and 1, which is 1/6 + t/2 +
  // t²/3. At t = 0.2 that is 0.28, and 1/0.28 = 3.5714...
  EXPECT_DOUBLE_EQ(EbkAccess::InverseSquare<M>(0.2, 6, 2, 1), 3.5714285714285716);
  // Far beyond t = 1 the reciprocal quadratic passes 0: no finite cap.
  EXPECT_EQ(EbkAccess::InverseSquare<M>(1e6, 3, 1, 3), 4294967295.0);
  // Beyond t = 1 it keeps falling.
  EXPECT_LT(EbkAccess::InverseSquare<M>(2.0, 6, 2, 1), 1.0);
}

TEST_F(EbkCaps, BuildCapsBySubsetSizeAndKind) {
  struct Case {
    unsigned subsetSize;
    int32_t kind;
    uint32_t cap;
  };
  const Case cases[] = {{100, 1, 114}, {100, 2, 57},  {100, 6, 28},  {100, 5, 3},          {100, 3, 114},
                        {100, 4, 57},  {100, 11, 3},  {500, 1, 32},  {500, 5, 1},          {5000, 5, 1},
                        {100, 0, 0xFFFFFFFFu},        {100, 12, 0xFFFFFFFFu}, {100, -1, 0xFFFFFFFFu}};
  EmpiricalBayesianKriging_2D model;
  // The cap shrinks as the subset grows: kind 1 goes from 114 at 100 points to 32 at 500. Kind 5
  // reaches 1 at 500 and is still 1 at 5000, so one worker always remains in these rows. Kinds 0,
  // 12 and -1 give the largest 32-bit value, which means no limit.
  for (const Case& c : cases) {
    model.m_nSemivariogramKind = c.kind;
    EXPECT_EQ(EbkAccess::Cap(model, c.subsetSize, true), c.cap) << c.subsetSize << " kind " << c.kind;
  }
  // Replaces the scale of 1 set by the fixture for the rest of this case. A larger address space
  // raises the cap in proportion before it is rounded down.
  qe_ns::AddressSpaceScale::ForceForTesting(3.0);
  model.m_nSemivariogramKind = 1;
  EXPECT_EQ(EbkAccess::Cap(model, 100, true), 342u);  // floor(3 x 114.28...)
}

TEST_F(EbkCaps, PredictionCapsFromTheFinderSearch) {
  struct Case {
    int32_t maxNeighbours, sectorType, flags, kind;
    uint32_t cap;
  };
  const Case cases[] = {
      {16, 1, 0, 2, 2},            // 64 neighbours: floor(8/3)
      {16, 1, 0, 5, 1},            //
      {16, 1, 0, 0, 0xFFFFFFFFu},  // no cap for kind 0
      {16, 2, 0, 2, 2},            // quadrants turned by 45 degrees: 4 sectors too
      {8, 3, 0, 6, 2},             // octants: 64
      {64, 0, 0, 2, 2},            // one sector
      {64, 9, 0, 2, 2},            // an unknown type counts one sector
      {1000, 3, 1, 2, 2},          // the taper: 64 whatever the search
      {0, 0, 0, 2, 8},             // 0 neighbours: t = 0 gives 3 x 8/3
  };
  for (const Case& c : cases) {
    // A new model for each row, so no search setting carries over from the row before. The
    // neighbour count behind the cap is the maximum per sector times the number of sectors, for
    // example 16 x 4 or 8 x 8 = 64.
    EmpiricalBayesianKriging_2D model;
    model.m_nSemivariogramKind = c.kind;
    NeighboursSearchParam param;
    param.a = param.b = 1.0;
    param.maxNeighbours = c.maxNeighbours;
    param.sectorType = c.sectorType;
    param.flags = c.flags;
    // GetNeighborFinder returns a more general type, and the cast reaches SetParam. The cap
    // follows the finder's current search, so this must happen before the queries.
    static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&param);
    EXPECT_EQ(model.GetMaxThreads(), c.cap) << c.maxNeighbours << " " << c.sectorType << " kind " << c.kind;
    EXPECT_EQ(model.GetCrossValidationMaxThreads(), c.cap);
  }
}

// A model whose stream can be written: a data set, no build.
struct StreamFixture {
  // Declared before the model because the model keeps a pointer to data.storage: members are
  // destroyed in reverse order, so the data outlives the model.
  qe_test::EbkPlanarData data{50, 7};
  EmpiricalBayesianKriging_2D model;
  StreamFixture() { EbkAccess::SetData(model, &data.storage); }
};

TEST(EbkStateStream, GoldenBytes) {
  StreamFixture f;
  uint8_t table[16];
  // The table digest and the finder's bytes are asked from their owners instead of being written
  // out here. The golden part therefore pins the model's own fields and their order, not the
  // formats nested inside.
  ASSERT_EQ(f.data.storage.QueryMD5(table, true), 0);
  uint32_t finderSize = 0;
  auto& finder = *static_cast<NeighbourFinderParam*>(f.model.GetNeighborFinder(0));
  ASSERT_EQ(finder.CheckChange(nullptr, &finderSize, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> finderBytes(finderSize);
  qe_ns::StreamCursor fc(finderBytes.data(), finderBytes.size());
  ASSERT_EQ(finder.CheckChange(&fc, nullptr, qe_ns::kStreamWrite), 0);

  // The flag is a process setting, so the expected byte follows it and the case holds in either
  // environment.
  const std::string prior = qe_ns::UsePriorDistribution() ? "01" : "00";
  auto expected = [&](const std::string& tail) {
    std::vector<uint8_t> e = qe_test::HexBytes(
        "456d7069726963616c426179657369616e4b726967696e673200"  // "EmpiricalBayesianKriging2"
        "6d 21 00" + prior + "01");
    e.insert(e.end(), table, table + 16);
    e.insert(e.end(), finderBytes.begin(), finderBytes.end());
    const std::vector<uint8_t> t = qe_test::HexBytes(tail);
    e.insert(e.end(), t.begin(), t.end());
    return qe_test::ToHex(e);
  };
  const std::string settings =
      "9a9999999999a93f"  // minimum weight 0.05
      "01000000"          // transformation
      "06000000"          // kind
      "01"                // explanatory variables
      "02000000"          // trend order
      "00000000"          // the builder's subset size (not built)
      "00000000 00000000" // three-way and two-way splits
      "2a000000";         // simulations
  // The values differ from the defaults and mostly from one another, so two exchanged fields would
  // change the bytes. The subset size setting keeps its default of 100, yet the stream holds 0
  // there, because that field comes from the builder.
  f.model.m_nTransformation = 1;
  f.model.m_nSemivariogramKind = 6;
  f.model.m_bExplanatoryVariables = true;
  f.model.m_nTrendOrder = 2;
  f.model.m_nSimulations = 42;
  f.model.m_dQuantile = 0.25;
  f.model.m_dThreshold = 7.0;
  // The quantile and the threshold enter only with their output types; a
  // NaN is the stream's NaN pattern.
  const std::pair<int32_t, std::string> cases[] = {
      {16, "10000000"},
      {32, "20000000 000000000000d03f"},
      {64, "40000000 000000000000d03f"},
      {128, "80000000 0000000000001c40"},
      {256, "00010000 0000000000001c40"},
      {512, "00020000"},
  };
  // Numbers are little-endian: 256 is 00010000, 0.25 ends in d03f and 7.0 in 1c40. Types 16 and
  // 512 stop after the type, so their streams are 8 bytes shorter although quantile and threshold
  // are set.
  for (const auto& [type, tail] : cases) {
    f.model.m_nOutputType = type;
    EXPECT_EQ(qe_test::ToHex(StateStream(f.model)), expected(settings + tail)) << type;
  }
  f.model.m_nOutputType = 32;
  // The expected tail is one fixed NaN pattern and not the bits of the value assigned here, so the
  // stream and its digest do not depend on which NaN a caller used.
  f.model.m_dQuantile = kNaN;
  EXPECT_EQ(qe_test::ToHex(StateStream(f.model)), expected(settings + "20000000 010000000000f07f"));
}

TEST(EbkStateStream, ReadBackRestoresSettingsAndRefusesForeignMarkers) {
  StreamFixture f;
  f.model.m_nSemivariogramKind = 8;
  f.model.m_nOutputType = 128;
  f.model.m_dThreshold = 3.5;
  // As with the three settings above, the value is not the default, so a read that skipped the
  // field would leave the reader visibly different. 0.125 is exact in binary.
  f.model.m_dMinWeightSum = 0.125;
  const std::vector<uint8_t> bytes = StateStream(f.model);
  ASSERT_FALSE(bytes.empty());

  EmpiricalBayesianKriging_2D other;
  EbkAccess::SetData(other, &f.data.storage);
  EXPECT_EQ(ReadStream(other, bytes), 0);
  EXPECT_EQ(other.m_nSemivariogramKind, 8);
  EXPECT_EQ(other.m_nOutputType, 128);
  EXPECT_EQ(other.m_dThreshold, 3.5);
  EXPECT_EQ(other.m_dMinWeightSum, 0.125);

  // Tag, each marker byte (the prior flag among them: a stream of the other
  // setting) and the builder's counts are compared.
  const size_t kTag = 26;
  // Counted back from the end, since the finder's part in the middle has no fixed length here. The
  // 8 threshold bytes are present because the type is 128; another type would need another offset.
  const size_t builderCount = bytes.size() - 8 /*threshold*/ - 4 /*type*/ - 4 /*simulations*/ - 8 /*splits*/ - 4;
  for (size_t at : {size_t{0}, kTag, kTag + 1, kTag + 2, kTag + 3, kTag + 4, builderCount, builderCount + 4,
                    builderCount + 8}) {
    std::vector<uint8_t> bad = bytes;
    // Flipping the lowest bit is enough to make the field differ. On the prior flag it turns 0
    // into 1, which is exactly the stream of the other setting.
    bad[at] ^= 1;
    // A new reader for each damaged byte, so settings taken over by an earlier refused read cannot
    // influence the next one.
    EmpiricalBayesianKriging_2D reader;
    EbkAccess::SetData(reader, &f.data.storage);
    EXPECT_EQ(ReadStream(reader, bad), qe_ns::kStreamMismatch) << "byte " << at;
  }
  // The data digest is consumed, not compared.
  std::vector<uint8_t> digest = bytes;
  // The tag takes 26 bytes with its ending zero and the markers 5, so this offset is the first of
  // the 16 digest bytes.
  digest[kTag + 5] ^= 0xFF;
  EXPECT_EQ(ReadStream(other, digest), 0);
  // A cut stream is refused.
  const std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(ReadStream(other, cut), qe_ns::kStreamMismatch);
}

// The prior-distribution flag is read once per process: a stream written
// where it is on does not read where it is off.
TEST(EbkStateStream, AStreamOfTheOtherPriorSettingIs29) {
  StreamFixture f;
  // The test runs itself again as a child process. The child takes this branch, writes its stream
  // to the path named in its environment and returns; the checks further down belong to the
  // parent.
  if (qe_test::InFreshProcess()) {
    ASSERT_TRUE(qe_ns::UsePriorDistribution());
    ASSERT_TRUE(qe_test::WriteWholeFile(std::getenv("QE_TEST_EBK_STREAM"), StateStream(f.model)));
    return;
  }
  // The parent must run with the flag off, or both streams would be alike and the refusal below
  // could not occur.
  ASSERT_FALSE(qe_ns::UsePriorDistribution());
  qe_test::ScratchFolder folder("ebk-prior");
  const qe_test::RerunResult rerun = qe_test::RerunCurrentTest(
      {"QE_EMPIRICAL_BAYESIAN_KRIGING_USE_PRIOR_DISTRIBUTION=yes", "QE_TEST_EBK_STREAM=" + folder.File("stream")});
  ASSERT_TRUE(rerun.passed) << rerun.command.output;
  const std::vector<uint8_t> theirs = qe_test::ReadWholeFile(folder.File("stream"));
  const std::vector<uint8_t> ours = StateStream(f.model);
  // Equal lengths rule out a short or overlong stream as the reason for the refusal. Reading our
  // own stream afterwards shows that the model still accepts its own setting.
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_EQ(ReadStream(f.model, theirs), qe_ns::kStreamMismatch);
  EXPECT_EQ(ReadStream(f.model, ours), 0);
}

TEST(EbkStateStream, DigestIgnoresGeodesicParametersAndSubsetSettings) {
  StreamFixture f;
  unsigned char a[16], b[16];
  ASSERT_EQ(f.model.getCurState(a), 0);
  EmpiricalBayesianKriging_2D other;
  EbkAccess::SetData(other, &f.data.storage);
  // Subset size and overlap move away from their defaults of 100 and 0.5, and the geodesic
  // parameters away from NaN. Equal digests therefore mean that these settings do not enter the
  // digest.
  other.m_nSubsetSize = 30;
  other.m_dOverlapFactor = 2.0;
  for (double& p : other.m_dGeodesicParams) p = 1.0;
  ASSERT_EQ(other.getCurState(b), 0);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  // The counter-check: a setting that is in the stream must change the digest, otherwise the
  // equality above would also hold for a digest that never changes.
  other.m_nSimulations = 7;
  ASSERT_EQ(other.getCurState(b), 0);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
}

TEST(EbkModelCopies, CopyAndAssignmentCarryEverySetting) {
  StreamFixture f;
  f.model.m_nTransformation = 2;
  f.model.m_nSemivariogramKind = 9;
  f.model.m_nOutputType = 64;
  f.model.m_dQuantile = 0.9;
  f.model.m_dGeodesicParams[2] = 5.0;
  const EmpiricalBayesianKriging_2D copy(f.model);
  EmpiricalBayesianKriging_2D assigned;
  assigned = copy;
  for (const EmpiricalBayesianKriging_2D* m : std::initializer_list<const EmpiricalBayesianKriging_2D*>{&copy, &assigned}) {
    EXPECT_EQ(m->m_nTransformation, 2);
    EXPECT_EQ(m->m_nSemivariogramKind, 9);
    EXPECT_EQ(m->m_dQuantile, 0.9);
    // The geodesic parameters do not affect a planar model's digest, so the stream comparison
    // below could not notice their loss. They need this direct check.
    EXPECT_EQ(m->m_dGeodesicParams[2], 5.0);
  }
  // The copies name the same data set: equal streams.
  EXPECT_EQ(StateStream(const_cast<EmpiricalBayesianKriging_2D&>(copy)), StateStream(f.model));
  // The output type has no check of its own in the loop. Equal streams cover it, since the type is
  // written, and with type 64 the quantile as well.
  EXPECT_EQ(StateStream(assigned), StateStream(f.model));
}

}  // namespace
