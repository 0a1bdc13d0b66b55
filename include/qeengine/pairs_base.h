// PairsBase: one set of point pairs over one or two host data arrays, as the
// semivariogram and covariance clouds show them. The host enumerates the
// pairs by index, 0 <= index < GetnPairs(); the set maps an index to its two
// records and computes that one pair's lag and cloud value on demand, so no
// pair list is ever stored.
//
// Pair kinds (SetType):
//   5 semivariogram cloud of the first array: unordered pairs of distinct
//     records, value 0.5 (z_a - z_b)^2;
//   6 covariance cloud: with one array the unordered pairs including each
//     record with itself, value (z_a - mean)(z_b - mean); with two arrays
//     every record a of the first with every record b of the second, value
//     (z_a - mean1)(w_b - mean2).
// Every pair weighs 1. Pair counts and indices are 64-bit: n (n - 1) / 2
// outgrows 32 bits above 65,536 records (and int32 above 46,341).
//
// Ownership: the arrays are borrowed and must outlive their use by the set.
// Threads: GetPair, GetPairRecords and GetPairIndex only read the set and
// the arrays and may run on several threads at once; SetData, SetType and a
// SaveLoad read exclude every other use.
#pragma once

#include <cstdint>

#include "qeengine/export.h"
#include "qeengine/state_stream.h"

class DataVectArr2d;

class QE_EXPORT PairsBase {
 public:
  static constexpr int32_t kTypeNone = 0;
  static constexpr int32_t kTypeSemivariogram = 5;
  static constexpr int32_t kTypeCovariance = 6;

  PairsBase() = default;
  PairsBase(const PairsBase&) = default;
  PairsBase& operator=(const PairsBase&) = default;
  virtual ~PairsBase();

  // The set's state stream (qeengine/state_stream.h conventions; mode bit 2,
  // value 4, adds identity words of the arrays). 0, 29 for a bad stream.
  virtual int32_t SaveLoad(qe_ns::StreamCursor* cursor, uint32_t* size, int32_t mode) = 0;
  // Whether SetType(type) gives the pairs of that kind for the current data.
  virtual bool IsTypeAvailable(int32_t type) = 0;
  virtual int32_t GetType() = 0;
  // Selects the kind of pairs and prepares their count: 0, or 1 for a kind
  // the set does not know (or needs data it does not have). Base: 0.
  virtual int32_t SetType(int32_t type);
  // The kind a cloud of the current data shows first. Base: 0.
  virtual int32_t GetDefaultType();
  // Pair index: its lag vector (GetDimension() components), cloud value and
  // weight. Nothing is written for an index outside [0, GetnPairs()) or
  // while no kind is prepared.
  virtual void GetPair(int64_t index, double* lag, double* value, double* weight) = 0;
  virtual int64_t GetnPairs() = 0;
  // A slot of the host's declaration that no caller uses. Base: 1.
  virtual int32_t ReservedQuery(int32_t argument);
  // The two records of pair index (a of the first array, b of the first or
  // the second); nothing written when the index is not a pair.
  virtual void GetPairRecords(int64_t index, int32_t* a, int32_t* b) = 0;
  // The index of the pair of records a and b (either order for the one-array
  // kinds); *extra = 0. Index not written when the records are no pair of
  // the current kind. Base: both outputs 0.
  virtual void GetPairIndex(int64_t* index, int32_t* extra, int32_t a, int32_t b);
  // Base: false.
  virtual bool IsSymmetric();
  virtual bool HasSecondArray() = 0;
  // The number of lag components. Base: 2.
  virtual int32_t GetDimension();
  // Slots of the host's declaration that no caller uses. Base: 0.
  virtual int32_t ReservedCount1();
  virtual int32_t ReservedCount2();
  virtual int32_t ReservedCount3();
  // Borrows the arrays (second may be null) and resets the kind, the counts
  // and the means; SetType must follow.
  virtual void SetData(DataVectArr2d* first, DataVectArr2d* second) = 0;
  virtual bool IsInitialised() = 0;
  // Prepares the counts of the current kind; SetType's code.
  virtual int32_t Prepare() = 0;
};
