// The state keys of the two subset divisions and the names they give: the
// literal items a StreamSaverKeeper holds for one division, whose MD5 names
// both the computation mutex and the save set ("qe" + 32 hex digits + "-e1"
// planar, "-e3" geodesic). The overlap factor enters only through the counts.
#pragma once

#include <cstdint>
#include <string>

#include "models/ebk/build/subregion_counts.h"
#include "qeengine/stream_saver_keeper.h"

namespace qe_ns {

// The 38 bytes of "DataStorageConstructSubregions::Build" with its zero, the
// byte 100, the table digest, int32 S, int32 k, int32 j.
void AddPlanarBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const PlanarSubsetCounts& counts);
// The 46 bytes of "DataStorageGeodesicConstructSubregions::Build" with its
// zero, the byte 0, the table digest, int32 S, int64 k.
void AddGeodesicBuildKey(StreamSaverKeeper& keeper, const uint8_t (&table)[16], const GeodesicSubsetCounts& counts);

// "qe" + the digest of the keeper + suffix; 0 or the digest's code.
int KeyStateName(std::wstring& name, StreamSaverKeeper& keeper, const wchar_t* suffix);

}  // namespace qe_ns
