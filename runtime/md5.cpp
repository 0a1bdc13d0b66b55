/*
 * Hashes a byte stream in 64-byte blocks. Update completes a partly filled buffer first,
 * compresses whole blocks straight from the input and keeps the remainder for the next call; Final
 * sends its padding through the same path, writes out the four state words and resets. The low six
 * bits of length_ double as the buffer's fill level, so the count and the buffer must change
 * together.
 */
#include "runtime/md5.h"

#include <cstring>

namespace qe_ns {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must stay within 1..31, since a shift by 32 is undefined; the shift table holds 4 to 23.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLittle32(const uint8_t* p) {
  // Building the word from bytes gives the same value on any host byte order and needs no
  // alignment of p.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLittle32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void Md5Context::Reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xefcdab89u;
  state_[2] = 0x98badcfeu;
  state_[3] = 0x10325476u;
  length_ = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
}

// One step of a round: a = b + ((a + f(b, c, d) + m + k) <<< shift), then the
// four words rotate.
template <class F>
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, F f, uint32_t m, uint32_t i) {
  // Computed before the words move, because it needs the old a. After every four steps the words
  // are back in their own variables, so the 64 steps end lined up with state_.
  const uint32_t rotated = RotateLeft(a + f(b, c, d) + kSine[i] + m, kShift[i]);
  a = d;
  d = c;
  c = b;
  b = b + rotated;
}

void Md5Context::Transform(const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLittle32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  const auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  const auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); };
  const auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  const auto k = [](uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); };
#pragma GCC unroll 16
  for (uint32_t i = 0; i < 16; ++i) Step(a, b, c, d, f, m[i], i);
#pragma GCC unroll 16
  // The multipliers 5, 3 and 7 are odd, so each round uses all 16 message words once. This one
  // starts with words 1, 6, 11 (i = 16 gives 81 & 15 = 1).
  for (uint32_t i = 16; i < 32; ++i) Step(a, b, c, d, g, m[(5 * i + 1) & 15], i);
#pragma GCC unroll 16
  for (uint32_t i = 32; i < 48; ++i) Step(a, b, c, d, h, m[(3 * i + 5) & 15], i);
#pragma GCC unroll 16
  for (uint32_t i = 48; i < 64; ++i) Step(a, b, c, d, k, m[(7 * i) & 15], i);
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5Context::Update(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Must be read before length_ grows, or it would describe the fill after this call.
  size_t used = static_cast<size_t>(length_ & 63u);
  length_ += length;
  if (used != 0) {
    const size_t room = 64 - used;
    // Strictly less: input that exactly fills the buffer is compressed at once, so no full block
    // is left waiting between calls.
    if (length < room) {
      std::memcpy(buffer_ + used, p, length);
      return;
    }
    std::memcpy(buffer_ + used, p, room);
    Transform(buffer_);
    p += room;
    length -= room;
  }
  while (length >= 64) {
    Transform(p);
    p += 64;
    length -= 64;
  }
  if (length != 0) std::memcpy(buffer_, p, length);
}

void Md5Context::Final(uint8_t (&digest)[kDigestSize]) {
  // Taken before padding, because the Update calls below advance length_ too.
  const uint64_t bit_length = length_ * 8;
  // Pad with 0x80, zeros up to 56 mod 64, then the bit length, low byte first.
  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>(length_ & 63u);
  // Yields 1 to 64 bytes, within kPadding. With 3 bytes used, pad is 53 and one block suffices;
  // with 60 used, pad is also 60 and the length falls in a second block.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  Update(kPadding, pad);
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bit_length >> (8 * i));
  // These eight bytes complete the last block, so state_ is final when it is stored.
  Update(tail, 8);
  for (int i = 0; i < 4; ++i) StoreLittle32(digest + 4 * i, state_[i]);
  Reset();
}

void Md5(const void* bytes, size_t length, uint8_t (&digest)[Md5Context::kDigestSize]) {
  Md5Context context;
  context.Update(bytes, length);
  context.Final(digest);
}

}  // namespace qe_ns
