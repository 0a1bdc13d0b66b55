/*
 * Numbers the pairs of records of one or two data arrays and computes each pair on demand, so that
 * no list of pairs is stored. SetData binds the arrays, which stay the caller's and must outlive
 * their use here, and resets everything derived from them; SetType then has Prepare take the
 * counts and means that the chosen kind needs. From there Records turns an index into two records
 * for GetPair and GetPairRecords, and nPairs is the gate: at 0 no index is accepted. SaveLoad
 * restores this state against the arrays already bound.
 */
#include "models/kriging/pairs_set.h"

#include <cmath>

#include "models/kriging/block_body_check.h"

#include "qeengine/data_vect_arr2d.h"
#include "qeengine/pairs_manager.h"
#include "runtime/result_codes.h"

namespace qe_ns {

namespace {

constexpr int32_t kVersion = 1;

bool IsPairKind(int32_t type) { return type == PairsBase::kTypeSemivariogram || type == PairsBase::kTypeCovariance; }

// The array's mean, its statistics computed first when they are not valid.
double MeanOf(DataVectArr2d& array) {
  if (!array.minMaxFlag) array.CalculateMinMaxMean();
  return array.mean;
}

int32_t RecordCount(const DataVectArr2d& array) {
  const int32_t n = array.GetnRecords();
  return n > 0 ? n : 0;
}

// The stream's word for a pair count: the count, or -1 when it does not fit.
int32_t CountWord(int64_t count) {
  return count <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(count) : -1;
}

}  // namespace

PairsSet::~PairsSet() = default;

// For 4 records a semivariogram has 4 * 3 / 2 = 6 pairs, and a covariance within one array 4 * 5 /
// 2 = 10, since there a record also pairs with itself. The counts come in as 64-bit values because
// 100000 records already give 4999950000 pairs.
int64_t PairsSet::PairCount(int32_t type, bool twoArrays, int64_t count1, int64_t count2) {
  if (type == kTypeSemivariogram) return count1 * (count1 - 1) / 2;
  if (type == kTypeCovariance) return twoArrays ? count1 * count2 : count1 * (count1 + 1) / 2;
  return 0;
}

// Informs callers only: SetType does not ask it and relies on the checks in Prepare.
bool PairsSet::IsTypeAvailable(int32_t kind) {
  switch (kind) {
    case kTypeNone:
      return true;
    case kTypeSemivariogram:
      return initialised && !twoArrays;
    case kTypeCovariance:
      return initialised;
    default:
      return false;
  }
}

// A refused kind remains in type and GetType reports it, but it has no pairs.
int32_t PairsSet::SetType(int32_t kind) {
  type = kind;
  ready = false;
  const int32_t code = Prepare();
  if (code == kSuccess) {
    ready = true;
  } else {
    nPairs = 0;
  }
  return code;
}

int32_t PairsSet::GetDefaultType() {
  if (!initialised) return kTypeNone;
  return twoArrays ? kTypeCovariance : kTypeSemivariogram;
}

bool PairsSet::IsSymmetric() {
  if (type == kTypeSemivariogram) return true;
  if (type == kTypeCovariance) return !twoArrays;
  return false;
}

void PairsSet::SetData(DataVectArr2d* firstArray, DataVectArr2d* secondArray) {
  initialised = false;
  ready = false;
  twoArrays = secondArray != nullptr;
  first = firstArray;
  second = secondArray;
  dimension = first != nullptr ? first->GetnCoordinates() : 0;
  count1 = 0;
  count2 = 0;
  // NaN marks a mean as not yet taken, which is what Prepare tests.
  mean1 = std::numeric_limits<double>::quiet_NaN();
  mean2 = std::numeric_limits<double>::quiet_NaN();
  type = kTypeNone;
  nPairs = 0;
  initialised = true;
}

int32_t PairsSet::Prepare() {
  switch (type) {
    case kTypeNone:
      nPairs = 0;
      return kSuccess;
    case kTypeSemivariogram:
      if (first == nullptr) return kUnspecifiedError;
      count1 = RecordCount(*first);
      break;
    case kTypeCovariance:
      if (first == nullptr || (twoArrays && second == nullptr)) return kUnspecifiedError;
      count1 = RecordCount(*first);
      // A finite mean is kept from one call to the next, while the counts are read afresh. Values
      // changed in the array therefore reach the mean only after another SetData.
      if (!std::isfinite(mean1)) mean1 = MeanOf(*first);
      if (twoArrays) {
        count2 = RecordCount(*second);
        if (!std::isfinite(mean2)) mean2 = MeanOf(*second);
      }
      break;
    default:
      return kUnspecifiedError;
  }
  nPairs = PairCount(type, twoArrays, count1, count2);
  return kSuccess;
}

bool PairsSet::Records(int64_t index, int32_t& a, int32_t& b) const {
  // Besides refusing indices out of range, this keeps a count of 0 from the divisions below.
  if (!IsPairKind(type) || index < 0 || index >= nPairs || count1 <= 0) return false;
  const int64_t n = count1;
  if (type == kTypeCovariance && twoArrays) {
    a = static_cast<int32_t>(index % n);
    b = static_cast<int32_t>(index / n);
    return true;
  }
  // Row q of n indices serves two records: first the pairs whose lower record is q, then those of
  // a record from the other end. With n = 4, semivariogram row 0 gives (0,3), (0,2), (0,1) and
  // then (2,3), as q + r = 3 is no longer below n - 1. Both folds leave a no greater than b.
  const int64_t q = index / n;
  const int64_t r = index % n;
  int64_t ra = q;
  int64_t rb = r;
  if (type == kTypeSemivariogram) {
    if (q + r < n - 1) {
      rb = n - r - 1;
    } else {
      ra = n - q - 2;
    }
  } else if (q + r >= n) {
    ra = n - q;
  } else {
    rb = n - r - 1;
  }
  a = static_cast<int32_t>(ra);
  b = static_cast<int32_t>(rb);
  return true;
}

void PairsSet::GetPairRecords(int64_t index, int32_t* a, int32_t* b) {
  int32_t ra = 0;
  int32_t rb = 0;
  if (!Records(index, ra, rb)) return;
  *a = ra;
  *b = rb;
}

// For a pair the set does not hold, index keeps the caller's value, while extra is zeroed in any
// case.
void PairsSet::GetPairIndex(int64_t* index, int32_t* extra, int32_t a, int32_t b) {
  *extra = 0;
  if (!IsPairKind(type) || nPairs <= 0) return;
  const int64_t n = count1;
  if (type == kTypeCovariance && twoArrays) {
    if (a < 0 || a >= count1 || b < 0 || b >= count2) return;
    *index = a + n * b;
    return;
  }
  const int64_t lo = a < b ? a : b;
  const int64_t hi = a < b ? b : a;
  if (lo < 0 || hi >= n) return;
  // The lower record tells which part of a row holds the pair. With n = 4, semivariogram pair
  // (2,3) has lo >= 2 and gives 0 * 4 + 3 = 3; pair (1,2) gives 1 * 4 + 1 = 5.
  if (type == kTypeSemivariogram) {
    if (lo == hi) return;
    *index = lo >= n / 2 ? (n - lo - 2) * n + hi : lo * n + (n - hi - 1);
  } else {
    *index = lo > n / 2 ? (n - lo) * n + hi : lo * n + (n - hi - 1);
  }
}

// Writes dimension values to lag; an index out of range leaves all three outputs untouched. Values
// 3 and 7 give a semivariogram value of 0.5 * 16 = 8, and with a mean of 5 a covariance value of
// (-2) * 2 = -4.
void PairsSet::GetPair(int64_t index, double* lag, double* value, double* weight) {
  int32_t a = 0;
  int32_t b = 0;
  if (!Records(index, a, b)) return;
  const double za = first->GetValue(static_cast<uint32_t>(a));
  if (type == kTypeCovariance && twoArrays) {
    for (int32_t k = 0; k < dimension; ++k) lag[k] = second->GetCoordinate(b, k) - first->GetCoordinate(a, k);
    *value = (za - mean1) * (second->GetValue(static_cast<uint32_t>(b)) - mean2);
  } else {
    first->GetLag(b, a, lag);
    const double zb = first->GetValue(static_cast<uint32_t>(b));
    if (type == kTypeSemivariogram) {
      const double d = za - zb;
      *value = 0.5 * (d * d);
    } else {
      *value = (za - mean1) * (zb - mean1);
    }
  }
  *weight = 1.0;
}

bool PairsSet::Acceptable(const Fields& loaded) const {
  if (loaded.dimension < 0 || loaded.count1 < 0 || loaded.count2 < 0) return false;
  if (loaded.ready && !(loaded.type == kTypeNone || IsPairKind(loaded.type))) return false;
  // Both sides are compared as stream words, so a count too large for 32 bits matches its -1. A
  // set that is not ready must state 0 pairs.
  const int64_t expected =
      loaded.ready ? PairCount(loaded.type, loaded.twoArrays, loaded.count1, loaded.count2) : 0;
  if (loaded.nPairs != CountWord(expected)) return false;
  // The dimension sizes every lag a later GetPair writes, so it must be the
  // array's whatever the flags claim.
  if (first != nullptr && loaded.dimension != first->GetnCoordinates()) return false;
  if (loaded.twoArrays && second != nullptr && loaded.dimension != second->GetnCoordinates()) return false;
  if (loaded.ready && IsPairKind(loaded.type)) {
    // Fewer records than the array holds are accepted; more would let Records name records past
    // its end.
    if (first == nullptr || loaded.count1 > RecordCount(*first)) return false;
    if (loaded.type == kTypeCovariance && loaded.twoArrays) {
      if (second == nullptr || loaded.count2 > RecordCount(*second)) return false;
    }
  }
  return true;
}

int32_t PairsSet::SaveLoad(StreamCursor* cursor, uint32_t* size, int32_t mode) {
  SaveLoadBlock block;
  if (const int code = block.Open(cursor, size, mode, kVersion, kVersion)) return code;
  const uint8_t* body = BlockBodyStart(cursor);
  // Reading goes into this copy, and the members change only after the last check.
  Fields f{initialised, ready, twoArrays, dimension, count1, count2, mean1, mean2, type, CountWord(nPairs)};
  f.initialised = SaveLoadBool(f.initialised, cursor, size, mode);
  f.ready = SaveLoadBool(f.ready, cursor, size, mode);
  f.twoArrays = SaveLoadBool(f.twoArrays, cursor, size, mode);
  if ((mode & kStreamIdentities) != 0) {
    uint32_t identity1 = StreamIdentityWord(first);
    uint32_t identity2 = StreamIdentityWord(second);
    if (SaveLoadWord32(identity1, cursor, size, mode) != kSuccess) return kStreamMismatch;
    if (SaveLoadWord32(identity2, cursor, size, mode) != kSuccess) return kStreamMismatch;
  }
  int32_t pairsWord = static_cast<int32_t>(f.nPairs);
  if (SaveLoadInt32(f.dimension, cursor, size, mode) != kSuccess ||
      SaveLoadInt32(f.count1, cursor, size, mode) != kSuccess ||
      SaveLoadInt32(f.count2, cursor, size, mode) != kSuccess ||
      SaveLoadDouble(f.mean1, cursor, size, mode) != kSuccess ||
      SaveLoadDouble(f.mean2, cursor, size, mode) != kSuccess ||
      SaveLoadInt32(f.type, cursor, size, mode) != kSuccess ||
      SaveLoadInt32(pairsWord, cursor, size, mode) != kSuccess) {
    return kStreamMismatch;
  }
  block.Close();
  if (cursor == nullptr || (mode & kStreamRead) == 0) return kSuccess;
  // The bools were read by a primitive that cannot report a short stream.
  if (cursor->Failed() || !BlockBodyMatches(cursor, mode, body)) return kStreamMismatch;
  f.nPairs = pairsWord;
  if (!Acceptable(f)) return kStreamMismatch;
  initialised = f.initialised;
  ready = f.ready;
  twoArrays = f.twoArrays;
  dimension = f.dimension;
  count1 = f.count1;
  count2 = f.count2;
  mean1 = f.mean1;
  mean2 = f.mean2;
  type = f.type;
  // Computed again because the stream's word may be -1 for a large count.
  nPairs = f.ready ? PairCount(type, twoArrays, count1, count2) : 0;
  return kSuccess;
}

}  // namespace qe_ns
