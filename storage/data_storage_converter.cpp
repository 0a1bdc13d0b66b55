/*
 * Turns points or segments into int32 lattice nodes and keeps each finished result under a name
 * derived from the source digest and the lattice. ConvertData computes that name, takes the mutex
 * of the same name and tries to load; only when the load fails does ConvertAndSave pass the
 * records through ConvertRecord, build the tree and save. ConvertDataAutoCell first fills in box,
 * scale and cellSize, which otherwise must be set before the call because the name and the nodes
 * depend on them.
 */
#include "storage/data_storage_converter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "qeengine/data_table_status.h"
#include "qeengine/field_storage_base.h"
#include "qeengine/state_digest.h"
#include "runtime/floating_point_reset.h"
#include "runtime/named_process_mutex.h"
#include "runtime/result_codes.h"
#include "storage/data_storage_converter_testing.h"

namespace share_ns {
namespace {

constexpr char kKeyTag[] = "DataStorageConverter::ConvertData";
// The key takes the terminating zero too: 33 characters plus 1. Changing the text would change the
// save names, so stored sets would no longer be found.
static_assert(sizeof(kKeyTag) == 34);
constexpr uint8_t kKeyVersion = 2;
// log2(e): the margin's exponent is the natural logarithm times this.
constexpr double kLog2E = 1.4426950408889634;
// The largest node coordinate the automatic lattice gives: 2^31 - 2.
constexpr double kLargestNode = 2147483646.0;

std::atomic<void (*)(ConversionEvent)> g_hook{nullptr};

void Notify(ConversionEvent event) {
  if (auto* hook = g_hook.load(std::memory_order_relaxed)) hook(event);
}

// 2^n by repeated squaring, the reciprocal for negative n; overflows to
// infinity (and its reciprocal to 0) outside the double range.
double PowerOfTwo(int n) {
  double result = 1.0;
  double base = 2.0;
  for (unsigned k = static_cast<unsigned>(n < 0 ? -n : n); k != 0; k >>= 1) {
    if ((k & 1) != 0) result *= base;
    base *= base;
  }
  return n < 0 ? 1.0 / result : result;
}

bool Finite(const double* p, int n) {
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(p[k])) return false;
  }
  return true;
}

// Moves point x to coordinate c on axis a along the segment from its lower
// end p to its upper end q on that axis; the other coordinate never passes
// q's.
void MoveOnto(double x[2], const double p[2], const double q[2], int a, double c) {
  // The ends must differ on axis a, or the division below has a zero divisor; ClipSegment calls
  // this only then. With p = (0, 0), q = (4, 2), a = 0 and c = 1, the other coordinate is 1 / 4 *
  // 2 + 0 = 0.5.
  const int o = 1 - a;
  double other = (c - p[a]) / (q[a] - p[a]) * (q[o] - p[o]) + p[o];
  if ((q[o] > other) != (q[o] > p[o])) other = q[o];
  x[a] = c;
  x[o] = other;
}

}  // namespace

void SetConversionHookForTesting(void (*hook)(ConversionEvent)) { g_hook.store(hook); }

template <class T, int nRec>
void DataStorageConverter<T, nRec>::FillKey(const uint8_t (&sourceDigest)[16],
                                            qe_ns::StreamSaverKeeper& keeper) const {
  keeper.AddBytes(sizeof(kKeyTag), kKeyTag);
  keeper.AddByte(kKeyVersion);
  keeper.AddDigest(sourceDigest);
  keeper.AddByte(kKind);
  keeper.AddDouble4(box);
  keeper.AddDouble(scale);
  // cellSize only enters the key, as the nodes are computed from scale alone. A caller that sets
  // the lattice by hand must keep the two reciprocal, or equal lattices get different names.
  keeper.AddDouble(cellSize);
  keeper.AddByte(4);
  keeper.AddByte(1);
}

template <class T, int nRec>
int DataStorageConverter<T, nRec>::SaveName(const uint8_t (&sourceDigest)[16], std::wstring& name) const {
  try {
    qe_ns::StreamSaverKeeper keeper;
    FillKey(sourceDigest, keeper);
    uint8_t digest[16];
    const int code = qe_ns::MakeMD5(digest, keeper);
    if (code != qe_ns::kSuccess) return code;
    name = L"qe" + qe_ns::DigestToHexString(digest) + L"-m";
    return qe_ns::kSuccess;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
}

template <class T, int nRec>
bool DataStorageConverter<T, nRec>::NearestNode(const double p[2], int32_t node[2]) const {
  int32_t out[2];
  for (int a = 0; a < 2; ++a) {
    // floor, unlike a plain cast, rounds the same way on both sides of the box minimum. With
    // minimum 10 and scale 4, 10.625 gives floor(2.5 + 0.5) = 3 and 9.75 gives floor(-1 + 0.5) =
    // -1.
    const double v = std::floor((p[a] - box[a]) * scale + 0.5);
    // Also false for NaN.
    if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())) return false;
    out[a] = static_cast<int32_t>(v);
  }
  node[0] = out[0];
  node[1] = out[1];
  return true;
}

template <class T, int nRec>
typename DataStorageConverter<T, nRec>::NodeInBox DataStorageConverter<T, nRec>::NearestNodeInBox(
    const double p[2], int32_t node[2]) const {
  for (int a = 0; a < 2; ++a) {
    if (!(box[a] <= p[a] && p[a] <= box[a + 2])) return kOutsideBox;
  }
  return NearestNode(p, node) ? kNodeInBox : kNodeBeyondInt32;
}

template <class T, int nRec>
bool DataStorageConverter<T, nRec>::ClipSegment(double a[2], double b[2]) const {
  // The second axis works on ends the first may already have moved, and a false result can leave
  // them changed. In a box from (0, 0) to (10, 10), the segment (-5, 0) to (5, 5) has its start
  // moved to (0, 2.5) and then passes the second axis unchanged.
  for (int k = 0; k < 2; ++k) {
    const double lo = box[k];
    const double hi = box[k + 2];
    if (a[k] == b[k]) {
      if (!(lo <= a[k] && a[k] < hi)) return false;
    } else if (b[k] > a[k]) {
      // Merely touching an edge from outside counts as a miss. In the same box, (-5, 5) to (5, 15)
      // is first cut to start at (0, 10), and 10 >= hi then rejects it.
      if (lo >= b[k] || a[k] >= hi) return false;
      if (lo > a[k]) {
        const double p[2] = {a[0], a[1]};
        MoveOnto(a, p, b, k, lo);
      }
      if (hi > a[k] && b[k] > hi) {
        const double q[2] = {b[0], b[1]};
        MoveOnto(b, a, q, k, hi);
      }
    } else {
      // The mirror case, with b as the lower end. The ends are not swapped, so the clipped segment
      // keeps the direction of its source.
      if (lo >= a[k] || b[k] >= hi) return false;
      if (lo > b[k]) {
        const double p[2] = {b[0], b[1]};
        MoveOnto(b, p, a, k, lo);
      }
      if (hi > b[k] && a[k] > hi) {
        const double q[2] = {a[0], a[1]};
        MoveOnto(a, b, q, k, hi);
      }
    }
  }
  return true;
}

template <class T, int nRec>
bool DataStorageConverter<T, nRec>::DeclareOutput() {
  // A new declaration also moves the output off any part file a failed load
  // left it reading.
  if constexpr (nRec == 1) {
    const FieldStorageBase::eFieldID ids[] = {FieldStorageBase::kLinkIndex};
    return output.Init(1, ids, nullptr);
  } else {
    return output.Init(0, nullptr, nullptr);
  }
}

template <class T, int nRec>
int DataStorageConverter<T, nRec>::ConvertRecord(const Source& source, int64_t record, DataTableStatus& cursor) {
  double ends[nRec][2];
  for (int k = 0; k < nRec; ++k) {
    T p[2];
    if (!source.GetCoordinates(record, p, static_cast<unsigned>(k), cursor)) return qe_ns::kNotEnoughMemory;
    ends[k][0] = static_cast<double>(p[0]);
    ends[k][1] = static_cast<double>(p[1]);
  }
  int32_t nodes[nRec][2];
  if constexpr (nRec == 1) {
    const NodeInBox found = NearestNodeInBox(ends[0], nodes[0]);
    if (found == kOutsideBox) return qe_ns::kSuccess;
    if (found == kNodeBeyondInt32) return qe_ns::kNotEnoughMemory;
  } else {
    // Finite has to come first: comparisons with NaN are false, so ClipSegment could let such a
    // segment through, and NearestNode would then fail the whole conversion instead of one record
    // being skipped.
    if (!Finite(ends[0], 2) || !Finite(ends[1], 2) || !ClipSegment(ends[0], ends[1])) return qe_ns::kSuccess;
    if (!NearestNode(ends[0], nodes[0]) || !NearestNode(ends[1], nodes[1])) return qe_ns::kNotEnoughMemory;
  }
  const int64_t r = output.AddRecord(false);
  if (r < 0) return qe_ns::kNotEnoughMemory;
  for (int k = 0; k < nRec; ++k) {
    if (!output.SetCoordinates(r, nodes[k], k)) return qe_ns::kNotEnoughMemory;
  }
  if constexpr (nRec == 1) {
    // Skipped points and the reordering in the tree build make output indices differ from source
    // indices, so this field is the way back to the source record.
    if (!output.SetField(r, FieldStorageBase::kLinkIndex, &record)) return qe_ns::kNotEnoughMemory;
  }
  return qe_ns::kSuccess;
}

template <class T, int nRec>
int DataStorageConverter<T, nRec>::ConvertAndSave(const Source& source, const volatile int32_t* cancel,
                                                  const std::wstring& name) {
  try {
    if (!DeclareOutput()) return qe_ns::kNotEnoughMemory;
    DataTableStatus cursor;
    source.InitStatus(cursor);
    // Records are read and written in source order; only the tree build
    // reorders the output.
    const int64_t count = source.GetnRecords();
    for (int64_t i = 0; i < count; ++i) {
      if (*cancel != 0) return qe_ns::kCancelled;
      Notify(ConversionEvent::kSourceRecordRead);
      const int code = ConvertRecord(source, i, cursor);
      if (code != qe_ns::kSuccess) return code;
    }
    cursor.ReleaseFrame();
    if (!output.BuildNodes(cancel)) return qe_ns::kNotEnoughMemory;
    Notify(ConversionEvent::kSaving);
    if (!output.SaveLoadFile(name.c_str(), StatusSaver::kSave)) return qe_ns::kNotEnoughMemory;
    return qe_ns::kSuccess;
  } catch (...) {
    qe_ns::ResetFloatingPointUnit();
    return qe_ns::kNotEnoughMemory;
  }
}

template <class T, int nRec>
int DataStorageConverter<T, nRec>::ConvertData(const Source& source, const volatile int32_t* cancel) {
  static const volatile int32_t kNotCancellable = 0;
  const volatile int32_t* flag = cancel != nullptr ? cancel : &kNotCancellable;
  int code = source.BuildMD5(true);
  if (code != qe_ns::kSuccess) return code;
  uint8_t digest[16];
  code = source.QueryMD5(digest, true);
  if (code != qe_ns::kSuccess) return code;
  std::wstring name;
  code = SaveName(digest, name);
  if (code != qe_ns::kSuccess) return code;

  // Every process converting the same inputs waits here; the first converts
  // and saves, the others load what it saved. A holder that dies leaves the
  // mutex to the next waiter, which finds the set incomplete and converts.
  qe_ns::NamedProcessMutex mutex;
  mutex.LockResource(name);
  // The load is tried only after the lock; tried before it, two processes could both miss the set
  // and both convert.
  if (output.SaveLoadFile(name.c_str(), StatusSaver::kLoad)) return qe_ns::kSuccess;
  return ConvertAndSave(source, flag, name);
}

template <class T, int nRec>
int DataStorageConverter<T, nRec>::ConvertDataAutoCell(const Source& source, const volatile int32_t* cancel,
                                                       double distance)
  requires(nRec == 1)
{
  if (!std::isfinite(distance)) return qe_ns::kNotEnoughMemory;
  double margin = 0.0;
  // A distance of 3 has a base-2 logarithm of about 1.58, rounded up to 2, hence a margin of 4.
  // The finite check above matters here, since casting an infinite exponent to int is undefined.
  if (distance > 0) margin = PowerOfTwo(static_cast<int>(std::ceil(std::log(distance) * kLog2E)));
  T extent_box[2][2];
  if (!source.QueryBox(extent_box)) return qe_ns::kNotEnoughMemory;
  const double widened[4] = {double(extent_box[0][0]) - margin, double(extent_box[0][1]) - margin,
                             double(extent_box[1][0]) + margin, double(extent_box[1][1]) + margin};
  const double extent = std::max({widened[2] - widened[0], widened[3] - widened[1], 0.0});
  if (!std::isfinite(extent)) return qe_ns::kNotEnoughMemory;
  int largest_exponent = 0;
  int extent_exponent = 0;
  std::frexp(kLargestNode, &largest_exponent);
  std::frexp(extent, &extent_exponent);
  // Starts above what fits, so that the loop halves at most twice. For extent 10 the exponents are
  // 31 and 4, s starts at 2^28, and 10 * 2^28 exceeds the limit, so it ends at 2^27. An extent of
  // 0 has exponent 0 and keeps 2^32.
  double s = PowerOfTwo(largest_exponent - extent_exponent + 1);
  // A box narrower than any double power of two could span.
  if (!std::isfinite(s)) return qe_ns::kNotEnoughMemory;
  while (extent * s > kLargestNode) s *= 0.5;
  // The lattice members change only after the checks have passed, so an earlier return leaves the
  // previous lattice in place.
  std::copy(widened, widened + 4, box);
  scale = s;
  cellSize = 1.0 / s;
  return ConvertData(source, cancel);
}

// The member bodies are defined in this source file, so a further instance needs its own line
// here.
template class DataStorageConverter<double, 1>;
template class DataStorageConverter<double, 2>;
template class DataStorageConverter<int32_t, 2>;

}  // namespace share_ns
