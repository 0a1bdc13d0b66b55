// The MD5 message digest of RFC 1321, written for this library.
//
// A context is initialised on construction, takes any number of Update calls
// of any length, and Final writes the 16-byte digest and clears the context
// (it is ready for a new message). One context belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_ns {

class Md5Context {
 public:
  static constexpr size_t kDigestSize = 16;

  Md5Context() { Reset(); }

  void Reset();
  void Update(const void* bytes, size_t length);
  void Final(uint8_t (&digest)[kDigestSize]);

 private:
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_;  // bytes taken so far
  uint8_t buffer_[64];
};

// MD5 of one buffer.
void Md5(const void* bytes, size_t length, uint8_t (&digest)[Md5Context::kDigestSize]);

}  // namespace qe_ns
