/*
 * Compares MD5 digests with known hex strings, first through the one-shot Md5 call and then
 * through Md5Context, where Update may be called many times before Final writes the 16 bytes. It
 * also checks that a context can be used again after Final, and how a digest is turned into wide
 * hex text.
 */
#include "runtime/md5.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qeengine/state_digest.h"

namespace {

// Kept apart from DigestToHexString, so the digest tests do not depend on the routine tested last.
std::string Hex(const uint8_t (&digest)[16]) {
  std::string text;
  for (uint8_t byte : digest) {
    static const char kDigits[] = "0123456789abcdef";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    uint8_t digest[16];
    qe_ns::Md5(c.input, std::strlen(c.input), digest);
    EXPECT_EQ(Hex(digest), c.digest) << '"' << c.input << '"';
  }
}

// Lengths around the padding boundary (56 bytes leave no room for the length
// in the last block), fed whole and in chunks of every size 1..13.
TEST(Md5, PaddingBoundariesFedInChunks) {
  // 55 bytes, the 0x80 marker and the 8-byte length make exactly one 64-byte block; from 56 on a
  // second block is needed.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.length);
    // The digests above belong to this pattern, 3, 10, 17 and so on, wrapping at i = 37 where 262
    // becomes 6. Changing it invalidates them.
    for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t chunk = 1; chunk <= 13; ++chunk) {
      qe_ns::Md5Context context;
      for (size_t at = 0; at < data.size(); at += chunk) {
        // The last piece may be short: 55 bytes in chunks of 13 end with 3 bytes at offset 52.
        context.Update(data.data() + at, std::min(chunk, data.size() - at));
      }
      uint8_t digest[16];
      context.Final(digest);
      EXPECT_EQ(Hex(digest), c.digest) << "length " << c.length << " chunk " << chunk;
    }
  }
}

TEST(Md5, ContextIsClearedAfterFinal) {
  qe_ns::Md5Context context;
  context.Update("something else entirely", 23);
  uint8_t digest[16];
  context.Final(digest);
  // No reset in between: leftover state or byte count from the first message would change this
  // digest.
  context.Update("abc", 3);
  context.Final(digest);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestToHexString, LowerCaseHighNibbleFirst) {
  uint8_t digest[16] = {};
  EXPECT_EQ(qe_ns::DigestToHexString(digest), std::wstring(32, L'0'));
  digest[0] = 0x01;
  digest[1] = 0xAB;
  digest[15] = 0xF0;
  // Bytes 2 to 14 are zero, 13 bytes of two digits each, hence the 26 zeros.
  EXPECT_EQ(qe_ns::DigestToHexString(digest), L"01ab" + std::wstring(26, L'0') + L"f0");
}

}  // namespace
