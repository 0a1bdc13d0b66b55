// SFMT19937: the SIMD-oriented Fast Mersenne Twister of Saito and Matsumoto,
// a 128-bit-block generalised feedback shift register with period
// 2^19937 - 1 that produces 32-bit words.
//
// The engine is the basic generator behind the random streams of
// platform/random_streams.h. Its output is one sequence of 32-bit words; how
// many words a caller takes at a time never changes the sequence. Seeding is
// the generator's own single-word initialisation (init_gen_rand) followed by
// its period certification. Plain value type; not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qe_platform {

class Sfmt19937 {
 public:
  // 156 blocks of 128 bits.
  static constexpr int kBlocks = 156;
  static constexpr int kWords = kBlocks * 4;

  explicit Sfmt19937(uint32_t seed) { Seed(seed); }

  // Restarts the sequence from a 32-bit seed.
  void Seed(uint32_t seed);

  // The next word of the sequence.
  uint32_t Next() {
    if (index_ >= kWords) Regenerate();
    return state_[index_++];
  }

  // Writes the next n words of the sequence to out.
  void Fill(uint32_t* out, size_t n);

 private:
  // Advances the state by one full round of 156 blocks.
  void Regenerate();

  alignas(16) uint32_t state_[kWords];
  int index_ = kWords;
};

}  // namespace qe_platform
