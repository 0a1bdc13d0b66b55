// A double's bits as an integer and back: the tests that compare values bit
// for bit (and step through neighbouring doubles) read them this way.
#pragma once

#include <cstdint>
#include <cstring>

namespace qe_test {

inline uint64_t Bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double FromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

}  // namespace qe_test
