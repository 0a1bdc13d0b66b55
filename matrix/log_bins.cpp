/*
 * Turns a packed matrix into logarithmic bin numbers, or summarises it by three binary exponents.
 * Each job is a kernel that works on plain packed matrices, plus a templated wrapper that builds a
 * key, looks in the context slot and hands the kernel over as a lambda. The SharedOps wrapper
 * takes offset and factor from the LogBinRange singleton, which the bin kernel also reads for its
 * top bin. The templates are instantiated for float, the element type the kernels accept.
 */
#include "matrix/log_bins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matrix/memo_forms.h"
#include "runtime/load_constants.h"
#include "runtime/numeric_routines.h"

namespace qe_ns {
namespace {

struct LogBinIndicesTag;
struct DistanceExponentRangeTag;

// Counter k stands for exponent k - 125, so exponent 5 is counted at index 130 and exponent 128 at
// index 253.
constexpr int32_t kLowestExponent = -125;
constexpr int32_t kCounterCount = 254;  // exponents -125 .. 128

// The first k in 0..252 where the non-decreasing C passes the test; 253
// when none does.
template <class Pass>
int32_t FirstPassing(const uint32_t* c, Pass pass) {
  // Bisection that never tests index 253 but returns it by default. That is right for the exponent
  // range because c[253] is the total n, which passes all three tests once n is at least 3.
  int32_t lo = 0;
  int32_t hi = kCounterCount - 1;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (pass(c[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

void LogBinIndicesKernel(PackedSymmetricMatrix<int32_t>& out, const PackedSymmetricMatrix<float>& d, int32_t offset,
                         double scale, double factor) {
  out.Resize(d.Order());
  const uint64_t n = d.ElementCount();
  const float* in = d.Values();
  int32_t* index = out.Values();
  const int32_t last = static_cast<int32_t>(LogBinRange::Instance().binCount) - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(in[i]) * scale;
    // Only a finite positive v has a logarithm to round: no non-finite value
    // is ever converted to an integer.
    if (!(v > 0)) {
      index[i] = 0;
    } else if (v == std::numeric_limits<double>::infinity()) {
      index[i] = last;
    } else {
      // At v = 1 the logarithm is 0 and the index is -offset. A finite result is not clamped, so
      // offset and factor have to describe the same range as binCount.
      index[i] = static_cast<int32_t>(RoundHalfUp(std::log(v) * factor)) - offset;
    }
  }
}

ExponentRange DistanceExponentRangeKernel(const PackedSymmetricMatrix<float>& d, float scale) {
  uint32_t c[kCounterCount] = {};
  for (uint32_t i = 0; i < d.Order(); ++i) {
    const float* row = d[i];
    for (uint32_t j = 0; j < i; ++j) {
      if (row[j] == 0.0f) continue;
      const float s = row[j] * scale;
      // Two squarings give the fourth power. A small s can underflow to 0 here although row[j] is
      // not 0, hence the second zero test. For s = 2, v is 16 = 0.5 * 2^5, exponent 5.
      const float s2 = s * s;
      const float v = s2 * s2;
      if (v == 0.0f) continue;
      int32_t e = 0;
      FrexpF(v, &e);
      // Exponent -125 is never counted, nor a value without a counter
      // (subnormal powers below it, 129 for inf and NaN).
      if (e <= kLowestExponent || e >= kLowestExponent + kCounterCount) continue;
      ++c[e - kLowestExponent];
    }
  }
  // Running totals make c non-decreasing, as FirstPassing requires.
  for (int32_t k = 1; k < kCounterCount; ++k) c[k] += c[k - 1];
  const uint32_t n = c[kCounterCount - 1];
  ExponentRange r;
  if (n < 3) return r;
  // For n = 100 the rank is 10: low is where the total reaches 10, mid where it exceeds 50 and
  // high where it exceeds 90.
  const uint32_t rank = static_cast<uint32_t>(std::floor(std::sqrt(static_cast<double>(n)) + 0.5));
  int32_t low = FirstPassing(c, [&](uint32_t v) { return v >= rank; }) + kLowestExponent;
  const int32_t mid = FirstPassing(c, [&](uint32_t v) { return v > n / 2; }) + kLowestExponent;
  int32_t high = FirstPassing(c, [&](uint32_t v) { return v > n - rank; }) + kLowestExponent;
  // These are exponents of fourth powers, so 16 steps are a factor of 16 in distance and 8 steps a
  // factor of 4. With mid = 20, a low of 1 becomes 4 and a high of 35 becomes 28.
  low = std::min(std::max(mid - 16, low), mid);
  high = std::min(std::max(mid, high), mid + 8);
  r.ok = true;
  r.low = low;
  r.mid = mid;
  r.high = high;
  return r;
}

namespace MatrixOperationCache {

template <class T>
void LogBinIndices(SharedMatrix& out, const SharedMatrix& d, int32_t offset, ContextSlot& slot, double scale,
                   double factor) {
  using Memo =
      MemoOf<LogBinIndicesTag, T, MemoKey<OperandField, DoubleField, DoubleField, Int32Field>, HandleResult, 1>;
  // Any further argument that changes the kernel's result must also enter the key, or calls
  // differing only in it would share an entry.
  MemoNode<Memo, PackedSymmetricMatrix<int32_t>>(
      out, slot, MakeKey(Operand(d), Param(scale), Param(factor), Param(offset)), {&d},
      [&](PackedSymmetricMatrix<int32_t>& r) { LogBinIndicesKernel(r, d.Packed<T>(), offset, scale, factor); });
}

template <class T>
void DistanceExponentRange(bool& ok, int32_t& low, int32_t& mid, int32_t& high, const SharedMatrix& d, T scale,
                           ContextSlot& slot) {
  using Memo =
      MemoOf<DistanceExponentRangeTag, T, MemoKey<OperandField, ScalarField<T>>, ValueResult<ExponentRange>, 1>;
  const ExponentRange r = MemoValue<Memo>(slot, MakeKey(Operand(d), Param(scale)), {&d},
                                          [&] { return DistanceExponentRangeKernel(d.Packed<T>(), scale); });
  ok = r.ok;
  low = r.low;
  mid = r.mid;
  high = r.high;
}

template void LogBinIndices<float>(SharedMatrix&, const SharedMatrix&, int32_t, ContextSlot&, double, double);
template void DistanceExponentRange(bool&, int32_t&, int32_t&, int32_t&, const SharedMatrix&, float, ContextSlot&);

}  // namespace MatrixOperationCache

namespace SharedOps {

template <class T>
SharedMatrix LogBinIndices(const SharedMatrix& d, double scale) {
  const LogBinRange& range = LogBinRange::Instance();
  return Wrapped([&](SharedMatrix& o) {
    MatrixOperationCache::LogBinIndices<T>(o, d, range.lowIndex, d.Slot(), scale, range.indexScale);
  });
}

template SharedMatrix LogBinIndices<float>(const SharedMatrix&, double);

}  // namespace SharedOps
}  // namespace qe_ns
