// PairsSet: the pairs set of PairsManager1 (see qeengine/pairs_base.h for
// the pair kinds and the threading contract).
//
// Index maps, with n = count1, q = index / n and r = index % n:
//   kind 5: (q, r), folded to (q, n - r - 1) when q + r < n - 1, else to
//           (n - q - 2, r);
//   kind 6, one array: (q, r), folded to (q, n - r - 1) when q + r < n, else
//           to (n - q, r);
//   kind 6, two arrays: a = index % n of the first array, b = index / n of
//           the second.
// Each enumerates every pair of its kind exactly once over [0, nPairs), and
// GetPairIndex is its inverse. All arithmetic is 64-bit.
//
// State stream: block version 1 {bytes initialised, ready, twoArrays; with
// kStreamIdentities the identity words of both arrays; int32 dimension,
// count1, count2; doubles mean1, mean2; int32 type; int32 nPairs}. nPairs is
// derived from the kind and the counts; a count above the int32 range is
// written as -1. A read is checked against the arrays this set holds (the
// stream never names arrays): counts that are negative or exceed the arrays'
// records, a dimension other than the array's, a prepared kind without its
// arrays or an nPairs that does not follow from the counts are refused with
// 29 and leave the set unchanged.
#pragma once

#include <cstdint>
#include <limits>

#include "qeengine/pairs_base.h"

namespace qe_ns {

class PairsSet final : public PairsBase {
 public:
  PairsSet() = default;
  PairsSet(const PairsSet&) = default;
  PairsSet& operator=(const PairsSet&) = default;
  ~PairsSet() override;

  int32_t SaveLoad(StreamCursor* cursor, uint32_t* size, int32_t mode) override;
  bool IsTypeAvailable(int32_t type) override;
  int32_t GetType() override { return type; }
  // Also clears nPairs when the kind is refused, so that a refused kind never
  // advertises the pairs of the previous one.
  int32_t SetType(int32_t type) override;
  int32_t GetDefaultType() override;
  void GetPair(int64_t index, double* lag, double* value, double* weight) override;
  int64_t GetnPairs() override { return nPairs; }
  void GetPairRecords(int64_t index, int32_t* a, int32_t* b) override;
  void GetPairIndex(int64_t* index, int32_t* extra, int32_t a, int32_t b) override;
  bool IsSymmetric() override;
  bool HasSecondArray() override { return twoArrays; }
  int32_t GetDimension() override { return dimension; }
  void SetData(DataVectArr2d* first, DataVectArr2d* second) override;
  bool IsInitialised() override { return initialised; }
  // 1 for an unknown kind, and for kinds 5 and 6 without the arrays they
  // read.
  int32_t Prepare() override;

  // The number of pairs of a kind over counts (0 for other kinds).
  static int64_t PairCount(int32_t type, bool twoArrays, int64_t count1, int64_t count2);

 private:
  struct Fields {
    bool initialised = false;
    bool ready = false;
    bool twoArrays = false;
    int32_t dimension = 0;
    int32_t count1 = 0;
    int32_t count2 = 0;
    double mean1 = std::numeric_limits<double>::quiet_NaN();
    double mean2 = std::numeric_limits<double>::quiet_NaN();
    int32_t type = 0;
    int64_t nPairs = 0;
  };
  // Whether loaded fields describe a state this set can serve with its
  // arrays.
  bool Acceptable(const Fields& loaded) const;
  bool Records(int64_t index, int32_t& a, int32_t& b) const;

  bool initialised = false;
  bool ready = false;
  bool twoArrays = false;
  DataVectArr2d* first = nullptr;
  DataVectArr2d* second = nullptr;
  int32_t dimension = 0;
  int32_t count1 = 0;
  int32_t count2 = 0;
  double mean1 = std::numeric_limits<double>::quiet_NaN();
  double mean2 = std::numeric_limits<double>::quiet_NaN();
  int32_t type = 0;
  int64_t nPairs = 0;
};

}  // namespace qe_ns
