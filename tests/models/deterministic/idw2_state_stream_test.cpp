// The state stream of the final inverse distance classes, byte for byte:
// version, tag, the data set's digest, the two doubles and the embedded
// storage finder's own block (its tag, version and the 52 bytes of the
// search). The data digest is the storage's (pinned by the storage tests);
// here it is taken from the data set and spliced into the expected bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qeengine/data_storage_2d.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/idw2_2d.h"
#include "qeengine/idw2_3d.h"
#include "support/hex_bytes.h"

namespace {

using F = share_ns::FieldStorageBase;

// The expected stream with "DIGEST" standing for the 16 digest bytes.
std::vector<uint8_t> Expected(const std::string& hexWithDigest, const unsigned char* digest) {
  const size_t at = hexWithDigest.find("DIGEST");
  std::vector<uint8_t> bytes = qe_test::HexBytes(hexWithDigest.substr(0, at));
  bytes.insert(bytes.end(), digest, digest + 16);
  const std::vector<uint8_t> rest = qe_test::HexBytes(hexWithDigest.substr(at + 6));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

template <class Model>
std::vector<uint8_t> Stream(Model& model) {
  uint32_t size = 0;
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(nullptr, &size, qe_ns::kStreamWrite), 0);
  std::vector<uint8_t> bytes(size);
  qe_ns::StreamCursor cursor(bytes.data(), bytes.size());
  uint32_t written = 0;
  EXPECT_EQ(model.StreamSaverCheckVersionFunction(&cursor, &written, qe_ns::kStreamWrite), 0);
  EXPECT_EQ(written, size);
  return bytes;
}

const char kHead[] = "04000000 49445732 00";  // version 4, "IDW2"
const char kFinderTag[] = "44617461 53746F72 6167654E 65696768 626F7246 696E6465 7200 04000000";

TEST(Idw2StateStream, PlanarModelWritesTheGoldenBytes) {
  qe_ns::DataStorage2D storage(true);
  const F::eFieldID ids[] = {F::kValue};
  ASSERT_TRUE(storage.Init(1, ids, nullptr));
  for (int i = 0; i < 3; ++i) {
    const double xy[2] = {1.0 * i, 2.0 * i}, v = 10.0 + i;
    const int64_t r = storage.AddRecord(true);
    ASSERT_TRUE(storage.SetCoordinates(r, xy, 0) && storage.SetField(r, F::kValue, &v, 0));
  }
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  qe_ns::IDW2_2D model;
  model.SetData(&storage);
  model.power = 2.5;
  NeighboursSearchParam p;
  p.a = p.b = 250.0;
  p.angle = 30.0;
  p.minNeighbours = 5;
  p.maxNeighbours = 15;
  p.sectorType = 1;
  p.flags = kNeighbourTaperFlag;
  p.t = 0.25;
  ASSERT_EQ(static_cast<ConfigurableNeighbourFinder*>(model.GetNeighborFinder(0))->SetParam(&p), 0);

  unsigned char digest[16];
  ASSERT_EQ(storage.QueryMD5(digest, true), 0);
  const std::vector<uint8_t> want = Expected(std::string(kHead) + " DIGEST" +
                                                 " 9A999999 9999A93F"   // minWeightSum 0.05
                                                 " 00000000 00000440 " +  // power 2.5
                                                 kFinderTag +
                                                 " 00000000 00406F40"   // a 250
                                                 " 00000000 00406F40"   // b 250
                                                 " 00000000 00003E40"   // angle 30
                                                 " 05000000 0F000000"   // minimum 5, maximum 15
                                                 " 01000000 00000000"   // quadrants, search mode 0
                                                 " 01000000"            // flags: taper
                                                 " 00000000 0000D03F",  // t 0.25
                                             digest);
  ASSERT_EQ(want.size(), 123u);
  const std::vector<uint8_t> got = Stream(model);
  EXPECT_EQ(qe_test::ToHex(got), qe_test::ToHex(want));

  // The golden bytes read into a fresh model give it the same settings and
  // the same stream back.
  qe_ns::IDW2_2D other;
  other.SetData(&storage);
  qe_ns::StreamCursor cursor = qe_ns::StreamCursor::ForReading(want.data(), want.size());
  uint32_t read = 0;
  ASSERT_EQ(other.StreamSaverCheckVersionFunction(&cursor, &read, qe_ns::kStreamRead), 0);
  EXPECT_EQ(read, 123u);
  EXPECT_EQ(other.power, 2.5);
  EXPECT_EQ(qe_test::ToHex(Stream(other)), qe_test::ToHex(want));
}

TEST(Idw2StateStream, SphereModelWithDefaultsAndANonFiniteDouble) {
  qe_ns::DataStorage3DGeodesic storage(true, 6378137.0, 0.00669437999014, -180.0, 0.017453292519943295, L"Degree");
  const F::eFieldID ids[] = {F::kValue};
  ASSERT_TRUE(storage.Init(1, ids, nullptr));
  double xyz[3];
  ASSERT_TRUE(storage.Convert2Dto3D(45.0, 10.0, xyz));
  const double v = 1.0;
  const int64_t r = storage.AddRecord(true);
  ASSERT_TRUE(storage.SetCoordinates(r, xyz, 0) && storage.SetField(r, F::kValue, &v, 0));
  ASSERT_TRUE(storage.BuildNodes(nullptr));
  qe_ns::IDW2_3D model;
  model.SetData(&storage);
  model.minWeightSum = std::numeric_limits<double>::infinity();  // any non-finite value: the one NaN pattern

  unsigned char digest[16];
  ASSERT_EQ(storage.QueryMD5(digest, true), 0);
  const std::vector<uint8_t> want = Expected(std::string(kHead) + " DIGEST" +
                                                 " 01000000 0000F07F"   // minWeightSum: the NaN pattern
                                                 " 00000000 00000040 " +  // power 2
                                                 kFinderTag +
                                                 " 00000000 00000000 00000000 00000000 00000000 00000000"
                                                 " 00000000 00000000 00000000 00000000 00000000"
                                                 " 00000000 00000000",  // the default search: all zero
                                             digest);
  ASSERT_EQ(want.size(), 123u);
  EXPECT_EQ(qe_test::ToHex(Stream(model)), qe_test::ToHex(want));
}

}  // namespace
