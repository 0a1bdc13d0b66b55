// The state digest: MD5 over the int32 3, the eight bytes "MakeMD5" with its
// zero, and an object's state stream (the twelve-byte prefix 03 00 00 00 4D
// 61 6B 65 4D 44 35 00, then the stream). It names a configured object in
// cache keys; its text form names shared files and computation mutexes.
//
// Functions only, safe from any thread for objects that thread owns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qeengine/export.h"
#include "qeengine/state_stream.h"

namespace qe_ns {

// Serialises the state (size pass and write pass, mode 1) and writes its
// digest. Returns 0; the routine's first non-zero code unchanged; or 2 when
// serialising throws (the floating-point state is reset). Nothing is written
// to digest on failure.
QE_EXPORT int MakeMD5(uint8_t (&digest)[16], StateRoutineRef routine);

// The digest of an object through its SaveLoad member (a keeper, a model).
template <class T>
  requires requires(T& object, StreamCursor* c, uint32_t* s, int m) { object.SaveLoad(c, s, m); }
int MakeMD5(uint8_t (&digest)[16], T& object) {
  return MakeMD5(digest, StateRoutineRef::Of(object));
}

// The digest of an object through another member state routine, for
// instance &Model::StreamSaverCheckVersionFunction.
template <class T, class Member>
int MakeMD5(uint8_t (&digest)[16], T& object, Member member) {
  auto call = [&](StreamCursor* c, uint32_t* s, int m) { return static_cast<int>((object.*member)(c, s, m)); };
  return MakeMD5(digest, StateRoutineRef(call));
}

// 32 lower-case hexadecimal digits, two per byte, high nibble first, bytes in
// order.
QE_EXPORT std::wstring DigestToHexString(const uint8_t* digest);

}  // namespace qe_ns
