/*
 * Feeds a division's tag, table digest and subset counts to a keeper, then turns the keeper's MD5
 * into a state name. Item order and widths shape the digest, so changing either gives other names,
 * and sets saved earlier are not found under them.
 */
#include "models/ebk/build/subregion_keys.h"

#include "qeengine/state_digest.h"
#include "runtime/result_codes.h"

namespace qe_ns {
namespace {

constexpr char kPlanarTag[] = "DataStorageConstructSubregions::Build";
// 37 characters plus the terminating zero, which is hashed too; an edit that changes the length
// fails here.
static_assert(sizeof(kPlanarTag) == 38);
constexpr char kGeodesicTag[] = "DataStorageGeodesicConstructSubregions::Build";
static_assert(sizeof(kGeodesicTag) == 46);

}  // namespace

void AddPlanarBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const PlanarSubsetCounts& counts) {
  keeper.AddBytes(sizeof(kPlanarTag), kPlanarTag);
  keeper.AddByte(100);
  keeper.AddDigest(table);
  keeper.AddInt32(counts.subsetSize);
  keeper.AddInt32(static_cast<uint32_t>(counts.threeWay));
  keeper.AddInt32(static_cast<uint32_t>(counts.twoWay));
}

void AddGeodesicBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const GeodesicSubsetCounts& counts) {
  keeper.AddBytes(sizeof(kGeodesicTag), kGeodesicTag);
  keeper.AddByte(0);
  keeper.AddDigest(table);
  keeper.AddInt32(counts.subsetSize);
  keeper.AddInt64(static_cast<uint64_t>(counts.coreSize));
}

int KeyStateName(std::wstring& name, StreamSaverKeeper& keeper, const wchar_t* suffix) {
  uint8_t digest[16];
  const int code = MakeMD5(digest, keeper);
  // On failure name keeps its old contents, so check the code before using it.
  if (code != kSuccess) return code;
  name = L"qe" + DigestToHexString(digest) + suffix;
  return kSuccess;
}

}  // namespace qe_ns
