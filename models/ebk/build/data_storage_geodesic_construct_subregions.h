// DataStorageGeodesicConstructSubregions: the division of a data set on the
// sphere into overlapping subsets of exactly S members, the twin of the
// planar division.
//
// The cores are nodes of the storage's own node tree: walking from the root,
// the first node of at most k = floor(S / f) records (or without children)
// becomes a core, so the cores come in record order. Each core is trimmed to
// its S records nearest its centroid or grown with the records nearest to it
// in straight-line 3-D distance. Non-finite coordinates, values or field 2
// are refused with 10. Saved as "qe<md5 of the key>-e3" with the parts
// "ds30" to "ds33", "ds36" and "ds37"; a later Build with the same data, S
// and k loads it (a loaded set that breaks an invariant is built again).
//
// Threads, ownership and the state after a failure as for the planar
// division.
#pragma once

#include <cstdint>

#include "models/ebk/build/subregion_division.h"
#include "qeengine/data_storage_3d.h"
#include "qeengine/progress_bar.h"

template <class Storage, int nRec, int nDim>
class DataStorageGeodesicConstructSubregions;

template <>
class DataStorageGeodesicConstructSubregions<qe_ns::DataStorage3DGeodesic, 1, 2>
    : public qe_ns::SubregionDivision<GeodesicSubregionPoint> {
 public:
  static constexpr int32_t kRegisterVersion = 4;
  static constexpr const wchar_t* kRegisterTag = L"DataStorageGeodesicConstructSubregions";

  DataStorageGeodesicConstructSubregions() = default;
  DataStorageGeodesicConstructSubregions(const DataStorageGeodesicConstructSubregions&) = default;
  DataStorageGeodesicConstructSubregions& operator=(const DataStorageGeodesicConstructSubregions&) = default;
  ~DataStorageGeodesicConstructSubregions() override = default;

  // 0; 1 when the nearest-record query runs out; 2 without records or node
  // tree, when a storage cannot be had, on a caught exception or when the
  // save fails; 10 for a non-finite coordinate, value or field 2; 25 when
  // cancelled; or the code of the data digest. progress may be null.
  int Build(qe_ns::DataStorage3DGeodesic* data, unsigned int subsetSize, const volatile int32_t& cancel,
            share_ns::ProgressBar* progress, double overlapFactor);

  // Version 4, the tag, S, k as int64, then "ds30" to "ds33", "ds36", "ds37".
  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  int64_t CoreSize() const { return m_nCoreSize; }

 private:
  int64_t m_nCoreSize = 0;
};
