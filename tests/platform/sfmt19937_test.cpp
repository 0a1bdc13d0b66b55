/*
 * Checks the Sfmt19937 engine against fixed words for seed 1234 and, word by word, against
 * ReferenceSfmt. The reference fills a table of 624 words from the seed, adjusts it if its parity
 * is even, and renews the whole table whenever all words have been handed out. Further tests
 * require that Fill in any mix of sizes continues the same sequence as Next, and that Seed starts
 * it again.
 */
#include "platform/sfmt19937.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A second, deliberately plain rendering of the generator: 128-bit blocks as
// unsigned __int128, one word at a time, straight from the published
// recursion. The engine under test works on 64-bit halves with masks.
class ReferenceSfmt {
 public:
  explicit ReferenceSfmt(uint32_t seed) {
    words_[0] = seed;
    for (int i = 1; i < 624; ++i) words_[i] = 1812433253u * (words_[i - 1] ^ (words_[i - 1] >> 30)) + i;
    const uint32_t parity[4] = {0x00000001u, 0x00000000u, 0x00000000u, 0x13c9e684u};
    uint32_t inner = 0;
    for (int i = 0; i < 4; ++i) inner ^= words_[i] & parity[i];
    // Folds by 16, 8, 4, 2 and 1, so bit 0 ends up as the parity of all 32 bits.
    for (int i = 16; i > 0; i >>= 1) inner ^= inner >> i;
    if ((inner & 1) == 0) {
      bool done = false;
      for (int i = 0; i < 4 && !done; ++i) {
        // Flipping the first bit that is set in the parity mask makes the parity odd; with these
        // masks that is bit 0 of word 0. Once bit is shifted out at the top it becomes 0 and ends
        // the loop.
        for (uint32_t bit = 1; bit != 0 && !done; bit <<= 1) {
          if (bit & parity[i]) {
            words_[i] ^= bit;
            done = true;
          }
        }
      }
    }
  }

  uint32_t Next() {
    // index_ starts at 624, so the table is renewed before the first word is returned and the
    // seeded words themselves are not output.
    if (index_ == 624) {
      GenerateAll();
      index_ = 0;
    }
    return words_[index_++];
  }

 private:
  using U128 = unsigned __int128;
  U128 Block(int i) const {
    U128 v = 0;
    // Word 0 of a block is its lowest 32 bits, so the value is built from word 3 downwards.
    for (int w = 3; w >= 0; --w) v = (v << 32) | words_[4 * i + w];
    return v;
  }
  void SetBlock(int i, U128 v) {
    for (int w = 0; w < 4; ++w) words_[4 * i + w] = static_cast<uint32_t>(v >> (32 * w));
  }
  static uint32_t Word(U128 v, int w) { return static_cast<uint32_t>(v >> (32 * w)); }

  void GenerateAll() {
    const uint32_t mask[4] = {0xdfffffefu, 0xddfecb7fu, 0xbffaffffu, 0xbffffff6u};
    int r1 = 154;
    int r2 = 155;
    for (int i = 0; i < 156; ++i) {
      const U128 a = Block(i);
      // From i = 34 the index wraps to block 0, which this round has already renewed; the update
      // in place depends on that order.
      const U128 b = Block((i + 122) % 156);
      const U128 c = Block(r1);
      const U128 d = Block(r2);
      // These shifts by 8 carry bits across word borders of the 128-bit block, while the shifts by
      // 11 and 18 below stay within each word.
      const U128 x = a << 8;
      const U128 y = c >> 8;
      U128 r = 0;
      for (int w = 3; w >= 0; --w) {
        const uint32_t word = Word(a, w) ^ Word(x, w) ^ ((Word(b, w) >> 11) & mask[w]) ^ Word(y, w) ^
                              (Word(d, w) << 18);
        r = (r << 32) | word;
      }
      SetBlock(i, r);
      r1 = r2;
      r2 = i;
    }
  }

  uint32_t words_[624];
  int index_ = 624;
};

TEST(Sfmt19937, PublishedKnownAnswersForSeed1234) {
  // The generator authors' reference output for init_gen_rand(1234).
  const uint32_t expected[10] = {3440181298u, 1564997079u, 1510669302u, 2930277156u, 1452439940u,
                                 3796268453u, 423124208u,  2143818589u, 3827219408u, 2987036003u};
  qe_platform::Sfmt19937 engine(1234);
  for (uint32_t want : expected) EXPECT_EQ(engine.Next(), want);
}

TEST(Sfmt19937, MatchesThePlainRecursionOverManyRounds) {
  // Seeds chosen so that both branches of the period certification occur.
  for (uint32_t seed : {0u, 1u, 1234u, 5489u, 98723u, 4039793865u, 0xFFFFFFFFu}) {
    qe_platform::Sfmt19937 engine(seed);
    ReferenceSfmt reference(seed);
    for (int i = 0; i < 624 * 12 + 5; ++i) {
      ASSERT_EQ(engine.Next(), reference.Next()) << "seed " << seed << " word " << i;
    }
  }
}

TEST(Sfmt19937, FillInAnyChunksEqualsWordByWord) {
  qe_platform::Sfmt19937 whole(77);
  std::vector<uint32_t> expected(5000);
  for (auto& w : expected) w = whole.Next();

  qe_platform::Sfmt19937 chunked(77);
  std::vector<uint32_t> got(expected.size());
  size_t at = 0;
  // 1 + 623 ends exactly on a round of 624 words, and the sizes after it start inside or run over
  // later rounds.
  const size_t sizes[] = {1, 623, 1, 624, 625, 0, 1247, 3};
  for (size_t i = 0; at < got.size(); ++i) {
    size_t n = sizes[i % std::size(sizes)];
    if (n > got.size() - at) n = got.size() - at;
    chunked.Fill(got.data() + at, n);
    at += n;
  }
  EXPECT_EQ(got, expected);
}

TEST(Sfmt19937, ReseedingRestartsTheSequence) {
  qe_platform::Sfmt19937 engine(1234);
  // 1000 words stop 376 words into the second round, so Seed has to reset the position as well as
  // the table.
  for (int i = 0; i < 1000; ++i) engine.Next();
  engine.Seed(1234);
  EXPECT_EQ(engine.Next(), 3440181298u);
}

}  // namespace
