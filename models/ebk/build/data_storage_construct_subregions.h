// DataStorageConstructSubregions: the division of a planar data set into
// 2^j * 3^k overlapping subsets of exactly S members for empirical Bayesian
// kriging, cached as a save set shared by all processes.
//
// Build copies the records into 32-byte points (refusing non-finite
// coordinates, values or field 2 with 10), divides list 0 recursively
// (two-way median cuts along the best of 4 or 18 directions, three-way
// angular sectors around a robust centre) into cores, trims each core to its
// S points nearest the core's centroid or grows it with the records nearest
// to it, and indexes every record to the subset whose core holds it. The
// result is saved as "qe<md5 of the key>-e1" with the parts "ds22" to
// "ds27"; a later Build with the same data, S, j and k loads it (a loaded set
// that breaks an invariant is built again).
//
// The data set is borrowed, with its node tree built. Build runs on the
// calling thread under the named mutex of its key; the accessors are
// read-only and may be called from many threads afterwards. After a failed
// Build the object holds a partial division and must not be read.
#pragma once

#include <cstdint>

#include "models/ebk/build/split_scratch.h"
#include "models/ebk/build/subregion_division.h"
#include "qeengine/data_storage_2d.h"
#include "qeengine/progress_bar.h"

template <class Storage, int nRec, int nDim>
class DataStorageConstructSubregions;

template <>
class DataStorageConstructSubregions<qe_ns::DataStorage2D, 1, 2> : public qe_ns::SubregionDivision<SubregionPoint> {
 public:
  static constexpr int32_t kRegisterVersion = 4;
  static constexpr const wchar_t* kRegisterTag = L"DataStorageConstructSubregions";

  DataStorageConstructSubregions() = default;
  DataStorageConstructSubregions(const DataStorageConstructSubregions&) = default;
  DataStorageConstructSubregions& operator=(const DataStorageConstructSubregions&) = default;
  ~DataStorageConstructSubregions() override = default;

  // 0; 1 when the nearest-record query runs out; 2 when a storage or a
  // scratch store cannot be had, on a caught exception or when the save
  // fails; 10 for a non-finite coordinate, value or field 2; 25 when
  // cancelled; or the code of the data digest. progress may be null.
  int Build(qe_ns::DataStorage2D* data, unsigned int subsetSize, const volatile int32_t& cancel,
            share_ns::ProgressBar* progress, double overlapFactor);

  // Version 4, the tag, S, k, j, then "ds22" to "ds27".
  bool Register(const wchar_t* name, share_ns::FileStorage2<char, int64_t, 1>& file, int64_t& offset,
                StatusSaver::Operation op) override;

  int32_t ThreeWaySplits() const { return m_nThreeWaySplits; }
  int32_t TwoWaySplits() const { return m_nTwoWaySplits; }

  // The progress total of dividing n ids with k three-way and j two-way
  // levels.
  static uint64_t CountSplitSteps(int64_t n, int threeWay, int twoWay);

 private:
  friend class SplitTestAccess;

  int SplitRange(int64_t begin, int64_t end, int threeWay, int twoWay, qe_ns::SplitScratch& scratch,
                 const volatile int32_t& cancel, share_ns::ProgressBar& progress, uint64_t& counter);
  int SplitTwoWay(int64_t (&offsets)[3], int64_t first, int64_t last, bool coarse, qe_ns::SplitScratch& scratch,
                  const volatile int32_t& cancel);
  int TryDirection(double& cost, int64_t& split, share_ns::AbstractStorage<qe_ns::SplitTrialEntry, int64_t>& trial,
                   const share_ns::AbstractStorage<qe_ns::SplitTrialEntry, int64_t>& source, int64_t n, double cosine,
                   double sine, bool sureWinner, const volatile int32_t& cancel);
  int FindRobustCentre(double (&centre)[2], int64_t first, int64_t last, qe_ns::SplitScratch& scratch,
                       const volatile int32_t& cancel);
  int SplitThreeWay(int64_t (&offsets)[4], int64_t first, int64_t last, const double (&centre)[2],
                    qe_ns::SplitScratch& scratch);
  int RangeCentroid(double (&centroid)[2], int64_t first, int64_t last, const volatile int32_t& cancel);
  static double MedianOfRange(share_ns::AbstractStorage<double, int64_t>& values, int64_t first, int64_t last);

  int32_t m_nThreeWaySplits = 0;
  int32_t m_nTwoWaySplits = 0;
};
