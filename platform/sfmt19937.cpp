#include "platform/sfmt19937.h"

#include <cstring>

namespace qe_platform {
namespace {

// Parameters of the 19937 instance: the middle block offset, the word and
// byte shifts of the recursion, the masks and the certification vector.
constexpr int kPos1 = 122;
constexpr int kSl1 = 18;   // left shift of each 32-bit word
constexpr int kSl2 = 1;    // left shift of the 128-bit block, in bytes
constexpr int kSr1 = 11;   // right shift of each 32-bit word
constexpr int kSr2 = 1;    // right shift of the 128-bit block, in bytes
constexpr uint32_t kMask[4] = {0xdfffffefu, 0xddfecb7fu, 0xbffaffffu, 0xbffffff6u};
constexpr uint32_t kParity[4] = {0x00000001u, 0x00000000u, 0x00000000u, 0x13c9e684u};

// The recursion works on 64-bit halves of each block (word 0 is the least
// significant word of the low half). A per-word shift of both words of a half
// is a 64-bit shift with the bits that crossed a word boundary masked off.
constexpr uint64_t Pair(uint32_t low, uint32_t high) {
  return (static_cast<uint64_t>(high) << 32) | low;
}
constexpr uint64_t kWordRightMask = Pair(0xFFFFFFFFu >> kSr1, 0xFFFFFFFFu >> kSr1);
constexpr uint64_t kWordLeftMask = Pair(0xFFFFFFFFu << kSl1, 0xFFFFFFFFu << kSl1);
constexpr uint64_t kMaskLow = Pair(kMask[0], kMask[1]) & kWordRightMask;
constexpr uint64_t kMaskHigh = Pair(kMask[2], kMask[3]) & kWordRightMask;

struct Block {
  uint64_t low;
  uint64_t high;
};

inline Block Load(const uint32_t* words) {
  return {Pair(words[0], words[1]), Pair(words[2], words[3])};
}

inline void Store(uint32_t* words, Block b) {
  words[0] = static_cast<uint32_t>(b.low);
  words[1] = static_cast<uint32_t>(b.low >> 32);
  words[2] = static_cast<uint32_t>(b.high);
  words[3] = static_cast<uint32_t>(b.high >> 32);
}

// r = a ^ (a <<128 SL2 bytes) ^ ((b >>32 SR1) & MSK) ^ (c >>128 SR2 bytes) ^ (d <<32 SL1)
inline Block Recursion(Block a, Block b, Block c, Block d) {
  constexpr int kByteLeft = kSl2 * 8;
  constexpr int kByteRight = kSr2 * 8;
  const Block x{a.low << kByteLeft, (a.high << kByteLeft) | (a.low >> (64 - kByteLeft))};
  const Block y{(c.low >> kByteRight) | (c.high << (64 - kByteRight)), c.high >> kByteRight};
  Block r;
  r.low = a.low ^ x.low ^ ((b.low >> kSr1) & kMaskLow) ^ y.low ^ ((d.low << kSl1) & kWordLeftMask);
  r.high = a.high ^ x.high ^ ((b.high >> kSr1) & kMaskHigh) ^ y.high ^
           ((d.high << kSl1) & kWordLeftMask);
  return r;
}

}  // namespace

void Sfmt19937::Seed(uint32_t seed) {
  state_[0] = seed;
  for (int i = 1; i < kWords; ++i) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  index_ = kWords;

  // Period certification: the parity of the state's first block against the
  // certification vector must be odd; otherwise flip the lowest set bit of
  // the vector in the state.
  uint32_t inner = 0;
  for (int i = 0; i < 4; ++i) inner ^= state_[i] & kParity[i];
  for (int shift = 16; shift > 0; shift >>= 1) inner ^= inner >> shift;
  if ((inner & 1u) == 1u) return;
  for (int i = 0; i < 4; ++i) {
    if (kParity[i] != 0) {
      state_[i] ^= kParity[i] & (~kParity[i] + 1u);
      return;
    }
  }
}

void Sfmt19937::Regenerate() {
  Block c = Load(&state_[(kBlocks - 2) * 4]);
  Block d = Load(&state_[(kBlocks - 1) * 4]);
  for (int i = 0; i < kBlocks; ++i) {
    const int middle = i < kBlocks - kPos1 ? i + kPos1 : i + kPos1 - kBlocks;
    const Block r = Recursion(Load(&state_[i * 4]), Load(&state_[middle * 4]), c, d);
    Store(&state_[i * 4], r);
    c = d;
    d = r;
  }
  index_ = 0;
}

void Sfmt19937::Fill(uint32_t* out, size_t n) {
  while (n != 0) {
    if (index_ >= kWords) Regenerate();
    const size_t available = static_cast<size_t>(kWords - index_);
    const size_t take = n < available ? n : available;
    std::memcpy(out, &state_[index_], take * sizeof(uint32_t));
    index_ += static_cast<int>(take);
    out += take;
    n -= take;
  }
}

}  // namespace qe_platform
