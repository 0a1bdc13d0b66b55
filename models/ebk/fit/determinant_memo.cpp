#include "models/ebk/fit/determinant_memo.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/vector_clones.h"

namespace qe_ns {
namespace {

// Enough for the lattice points of a few subsets; the least recently used
// vector makes room.
constexpr size_t kMaxVectors = 32;
// A vector's products are dropped together beyond this many; the table
// starts small and doubles up to twice that many slots.
constexpr size_t kMaxProducts = 2048;
constexpr size_t kInitialSlots = 64;

uint64_t HashOf(const float* lambda, uint32_t n) {
  uint64_t h = 1469598103934665603ull ^ n;
  for (uint32_t i = 0; i < n; ++i) {
    h ^= std::bit_cast<uint32_t>(lambda[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// MantissaExponent's *= without the branch on the renormalisation, which
// goes either way at random: a product of two mantissas lies in [0.25, 1),
// so doubling one below 0.5 is adding one to its exponent field.
MantissaExponent StepwiseProduct(const float* lambda, uint32_t n, float a, float b) {
  MantissaExponent det = MantissaExponent::One();
  for (uint32_t i = 0; i < n; ++i) {
    const MantissaExponent f = MantissaExponent::FromFloat(lambda[i] * b + a);
    const float m = det.mantissa * f.mantissa;
    if (m == 0.0f) {
      det = MantissaExponent::Zero();
      continue;
    }
    const uint32_t low = m < 0.5f ? 1u : 0u;
    det.mantissa = std::bit_cast<float>(std::bit_cast<uint32_t>(m) + (low << 23));
    det.exponent += f.exponent - static_cast<int32_t>(low);
  }
  return det;
}

// Factors multiplied in between two renormalisations: from [0.5, 1) the
// running mantissa stays above 2^-65, a normal float.
constexpr uint32_t kFactorsPerRenormalisation = 64;

// A running product's mantissa and exponent sum as a product in [0.5, 1).
MantissaExponent Renormalised(float mantissa, int32_t exponent) {
  int32_t shift = 0;
  MantissaExponent det;
  det.mantissa = FrexpF(mantissa, &shift);
  det.exponent = exponent + shift;
  return det;
}

// The stepwise product keeps its running mantissa in [0.5, 1) by exact
// doublings, and a float product of normal numbers rounds the same whatever
// power of two scales them; so with every factor's mantissa in [0.5, 1) the
// plain running product, renormalised only every 64 factors, has the very
// same mantissa bits, without the doubling in the loop's chain of
// dependencies. Any other factor (zero, negative) takes the stepwise loop.
MantissaExponent RenormalisedProduct(const float* lambda, uint32_t n, float a, float b) {
  float mantissa = MantissaExponent::One().mantissa;
  int32_t exponent = MantissaExponent::One().exponent;
  uint32_t pending = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const MantissaExponent f = MantissaExponent::FromFloat(lambda[i] * b + a);
    if (!(f.mantissa >= 0.5f && f.mantissa < 1.0f)) return StepwiseProduct(lambda, n, a, b);
    mantissa = mantissa * f.mantissa;
    exponent += f.exponent;
    if (++pending == kFactorsPerRenormalisation) {
      int32_t shift = 0;
      mantissa = FrexpF(mantissa, &shift);
      exponent += shift;
      pending = 0;
    }
  }
  return Renormalised(mantissa, exponent);
}

// The factors of up to 64 eigenvalues split into mantissas and an exponent
// sum, lane by lane (each factor and split exactly as FromFloat makes it);
// false when a factor is not a positive normal finite float, which the
// scalar loops treat apart.
QE_AVX2_CLONES bool SplitFactors(const float* lambda, uint32_t count, float a, float b, float* mantissas,
                                 int32_t& exponents) {
  uint32_t outside = 0;
  int32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(lambda[i] * b + a);
    outside |= static_cast<uint32_t>(bits - 0x00800000u >= 0x7F000000u);
    sum += static_cast<int32_t>(bits >> 23) - 126;
    mantissas[i] = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F000000u);
  }
  exponents = sum;
  return outside == 0;
}

}  // namespace

// Blocks of 64 factors are split in vector lanes first; the running product
// over their mantissas is then the renormalised product's chain of float
// multiplications, one per factor in order.
MantissaExponent EigenvalueProduct(const float* lambda, uint32_t n, float a, float b) {
  float mantissa = MantissaExponent::One().mantissa;
  int32_t exponent = MantissaExponent::One().exponent;
  float factors[kFactorsPerRenormalisation];
  for (uint32_t start = 0; start < n; start += kFactorsPerRenormalisation) {
    const uint32_t count = std::min(kFactorsPerRenormalisation, n - start);
    int32_t exponents = 0;
    if (!SplitFactors(lambda + start, count, a, b, factors, exponents)) return RenormalisedProduct(lambda, n, a, b);
    for (uint32_t i = 0; i < count; ++i) mantissa = mantissa * factors[i];
    exponent += exponents;
    if (count == kFactorsPerRenormalisation) {
      int32_t shift = 0;
      mantissa = FrexpF(mantissa, &shift);
      exponent += shift;
    }
  }
  return Renormalised(mantissa, exponent);
}

MantissaExponent DeterminantMemo::Products::Get(float a, float b) {
  const uint64_t key = (uint64_t{std::bit_cast<uint32_t>(a)} << 32) | std::bit_cast<uint32_t>(b);
  if (slots_.empty()) slots_.resize(kInitialSlots);
  if (Slot& s = Probe(key); s.generation == generation_) return s.value;
  const MantissaExponent det = EigenvalueProduct(lambda_.data(), static_cast<uint32_t>(lambda_.size()), a, b);
  if (count_ >= kMaxProducts) Clear();
  if (2 * (count_ + 1) > slots_.size()) Grow();
  Slot& s = Probe(key);
  s.key = key;
  s.value = det;
  s.generation = generation_;
  ++count_;
  return det;
}

DeterminantMemo::Products::Slot& DeterminantMemo::Products::Probe(uint64_t key) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.generation != generation_ || s.key == key) return s;
  }
}

void DeterminantMemo::Products::Clear() {
  count_ = 0;
  if (++generation_ != 0) return;
  // After 2^32 clears the generations start again from an empty table.
  for (Slot& s : slots_) s.generation = 0;
  generation_ = 1;
}

void DeterminantMemo::Products::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.generation != generation_) continue;
    Slot& to = Probe(s.key);
    to = s;
  }
}

DeterminantMemo::Products& DeterminantMemo::ForEigenvalues(const float* lambda, uint32_t n) {
  thread_local DeterminantMemo memo;
  return memo.Find(lambda, n);
}

DeterminantMemo::Products& DeterminantMemo::Find(const float* lambda, uint32_t n) {
  const uint64_t hash = HashOf(lambda, n);
  ++clock_;
  for (const std::unique_ptr<Products>& e : entries_) {
    const bool same = e->hash_ == hash && e->lambda_.size() == n &&
                      (n == 0 || std::memcmp(e->lambda_.data(), lambda, n * sizeof(float)) == 0);
    if (same) {
      e->lastUse_ = clock_;
      return *e;
    }
  }
  std::unique_ptr<Products>* slot = nullptr;
  if (entries_.size() < kMaxVectors) {
    entries_.push_back(std::make_unique<Products>());
    slot = &entries_.back();
  } else {
    slot = &entries_.front();
    for (std::unique_ptr<Products>& e : entries_) {
      if (e->lastUse_ < (*slot)->lastUse_) slot = &e;
    }
  }
  Products& p = **slot;
  p.lambda_.assign(lambda, lambda + n);
  p.hash_ = hash;
  p.lastUse_ = clock_;
  p.Clear();
  return p;
}

}  // namespace qe_ns
