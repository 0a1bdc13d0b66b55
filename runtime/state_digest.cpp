/*
 * Hashes an object's serialised state with MD5 and can spell a 16-byte digest as text.
 */
#include "qeengine/state_digest.h"

#include "runtime/heap_array.h"
#include "runtime/md5.h"
#include "runtime/result_codes.h"
#include "runtime/state_buffer.h"

namespace qe_ns {

// A failed serialisation returns its code and leaves digest untouched.
int MakeMD5(uint8_t (&digest)[16], StateRoutineRef routine) {
  HeapArray<uint8_t> stream;
  if (int code = SerializeState(routine, stream, kStreamWrite)) return code;
  // Hashed ahead of the state, so changing these bytes changes every digest.
  static constexpr uint8_t kPrefix[12] = {0x03, 0x00, 0x00, 0x00, 'M', 'a', 'k', 'e', 'M', 'D', '5', 0x00};
  Md5Context context;
  context.Update(kPrefix, sizeof(kPrefix));
  if (!stream.Empty()) context.Update(stream.Data(), stream.Size());
  context.Final(digest);
  return kSuccess;
}

std::wstring DigestToHexString(const uint8_t* digest) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text(32, L'0');
  // High half first: the byte 0xA7 becomes "a7".
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace qe_ns
