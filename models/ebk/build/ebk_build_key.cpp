/*
 * Feeds the settings of one model build to a keeper as a fixed sequence of typed items, whose
 * order and widths are themselves part of the key, so changing either makes earlier saved builds
 * unfindable.
 */
#include "models/ebk/build/ebk_build_key.h"

namespace qe_ns {
namespace {

constexpr char kBuildTag[] = "EmpiricalBayesianKriging::Build";
static_assert(sizeof(kBuildTag) == 32);

}  // namespace

void AddEbkBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const EbkBuildKey& key, bool geodesic) {
  keeper.AddBytes(sizeof(kBuildTag), kBuildTag);
  keeper.AddByte(109);
  keeper.AddByte(33);
  keeper.AddByte(0);
  keeper.AddByte(key.prior ? 1 : 0);
  keeper.AddByte(1);
  keeper.AddDigest(table);
  keeper.AddInt32(static_cast<uint32_t>(key.transformation));
  keeper.AddInt32(static_cast<uint32_t>(key.kind));
  keeper.AddByte(key.explanatory ? 1 : 0);
  keeper.AddInt32(static_cast<uint32_t>(key.trendOrder));
  keeper.AddInt32(key.subsetSize);
  // Only the counts of the chosen geometry enter the key; values left in the other geometry's
  // fields have no effect on it.
  if (geodesic) {
    keeper.AddInt64(static_cast<uint64_t>(key.coreSize));
  } else {
    keeper.AddInt32(static_cast<uint32_t>(key.threeWay));
    keeper.AddInt32(static_cast<uint32_t>(key.twoWay));
  }
  keeper.AddInt32(key.simulations);
  if (geodesic) {
    for (const double v : key.geodesic) keeper.AddDouble(v);
  }
}

}  // namespace qe_ns
