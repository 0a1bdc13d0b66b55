// The products Π(a + b λ_i) of the concentrated likelihood, remembered per
// worker thread. A subset's simulations refit the same coordinates, so the
// same eigenvalues meet the same nugget ratios again and again (the first
// passes of the condition-number search do not depend on the data at all);
// the product, one float split and multiply per eigenvalue, was most of a
// build. Entries are found by the eigenvalues' contents, never by address,
// and hold the very value the loop gives, so a result does not depend on
// what the thread computed before.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "matrix/mantissa_exponent.h"

namespace qe_ns {

// Π(a + b λ_i), i < n, each factor split as a float and multiplied in order
// from one.
MantissaExponent EigenvalueProduct(const float* lambda, uint32_t n, float a, float b);

class DeterminantMemo {
 public:
  // The products of one eigenvalue vector.
  class Products {
   public:
    MantissaExponent Get(float a, float b);

   private:
    friend class DeterminantMemo;
    // Open addressing by linear probing; a slot of another generation is
    // empty, so that dropping every product is one increment.
    struct Slot {
      uint64_t key = 0;
      MantissaExponent value;
      uint32_t generation = 0;
    };
    void Clear();
    void Grow();
    Slot& Probe(uint64_t key);

    std::vector<float> lambda_;
    uint64_t hash_ = 0;
    uint64_t lastUse_ = 0;
    std::vector<Slot> slots_;
    uint32_t generation_ = 1;
    size_t count_ = 0;
  };

  // The calling thread's products of lambda[0..n); valid until the thread's
  // next call.
  static Products& ForEigenvalues(const float* lambda, uint32_t n);

 private:
  Products& Find(const float* lambda, uint32_t n);

  std::vector<std::unique_ptr<Products>> entries_;
  uint64_t clock_ = 0;
};

}  // namespace qe_ns
