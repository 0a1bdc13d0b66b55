#include "decimal_number.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace host {
namespace {

// The decimal exponents (applied to the integer of all the digits) that are
// converted here. Within this range every result is a normal double.
constexpr int kMinPower = -128;
constexpr int kMaxPower = 128;
// More digits than this may not fit in 64 bits.
constexpr int64_t kMaxDigits = 19;

// 10^q as a 128-bit significand cut off below (high's top bit set) and a
// power of two: 10^q = (high 2^64 + low + f) 2^exponent, 0 <= f < 1.
struct Power {
  uint64_t high;
  uint64_t low;
  int32_t exponent;
};

// Unsigned integers of 512 bits, enough for 2^448 and 5^128. Only for
// building the table at compile time.
struct Big {
  static constexpr int kLimbs = 16;
  uint32_t limb[kLimbs] = {};  // least significant first

  constexpr void Multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t& l : limb) {
      const uint64_t t = uint64_t{l} * factor + carry;
      l = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  // this := floor(this / divisor)
  constexpr void Divide(uint32_t divisor) {
    uint64_t remainder = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      const uint64_t t = (remainder << 32) | limb[i];
      limb[i] = static_cast<uint32_t>(t / divisor);
      remainder = t % divisor;
    }
  }
  constexpr int BitLength() const {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (limb[i] != 0) return 32 * i + std::bit_width(limb[i]);
    return 0;
  }
  constexpr bool Bit(int i) const { return i >= 0 && ((limb[i / 32] >> (i % 32)) & 1) != 0; }
  // The 128 bits below the leading one, the leading one included.
  constexpr Power Leading() const {
    Power power{0, 0, 0};
    const int bits = BitLength();
    for (int i = 0; i < 128; ++i) {
      power.high = (power.high << 1) | (power.low >> 63);
      power.low = (power.low << 1) | (Bit(bits - 1 - i) ? 1 : 0);
    }
    power.exponent = bits - 128;
    return power;
  }
};

// 10^q = 5^q 2^q: the leading 128 bits of 5^q, cut off below. 10^-k = 2^-k /
// 5^k: the leading 128 bits of floor(2^448 / 5^k), which are those of the
// exact quotient cut off below, as floor(floor(x) / n) = floor(x / n) for
// whole n; the quotient for k comes from the one for k - 1 divided by 5.
constexpr std::array<Power, kMaxPower - kMinPower + 1> MakePowers() {
  constexpr int kNumerator = 448;  // 2^448 / 5^128 still has 151 bits
  std::array<Power, kMaxPower - kMinPower + 1> powers{};
  Big five;
  five.limb[0] = 1;
  for (int q = 0; q <= kMaxPower; ++q) {
    Power power = five.Leading();
    power.exponent += q;
    powers[static_cast<size_t>(q - kMinPower)] = power;
    five.Multiply(5);
  }
  Big quotient;
  quotient.limb[kNumerator / 32] = uint32_t{1} << (kNumerator % 32);
  for (int k = 1; k <= -kMinPower; ++k) {
    quotient.Divide(5);
    Power power = quotient.Leading();
    power.exponent -= kNumerator + k;
    powers[static_cast<size_t>(-k - kMinPower)] = power;
  }
  return powers;
}

constexpr std::array<Power, kMaxPower - kMinPower + 1> kPowers = MakePowers();
static_assert(kPowers[0 - kMinPower].high == uint64_t{1} << 63 && kPowers[0 - kMinPower].low == 0 &&
              kPowers[0 - kMinPower].exponent == -127);
static_assert(kPowers[1 - kMinPower].high == uint64_t{10} << 60 && kPowers[1 - kMinPower].exponent == -124);

constexpr uint64_t kTens[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr uint64_t kBytes = 0x0101010101010101;

// Eight bytes of text, the first in the lowest byte.
uint64_t LoadWord(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// How many of the word's bytes, from the first, are digits (0 to 8). A byte
// is no digit when adding 0x46 or subtracting 0x30 sets its top bit (above
// '9', below '0', or from 0x80 on). A carry or a borrow out of a byte only
// disturbs later bytes, after the first that is no digit.
int LeadingDigits(uint64_t word) {
  const uint64_t flags = ((word + 0x46 * kBytes) | (word - 0x30 * kBytes)) & (0x80 * kBytes);
  return std::countr_zero(flags) >> 3;
}

// The value of the first n (0 to 8) digits of the word: shifted to the top
// (zeros in front; two half shifts, so that n = 0 shifts everything out),
// then pairs, quadruples and the halves combined.
uint64_t DigitsValue(uint64_t word, int n) {
  const int half = 32 - 4 * n;
  uint64_t v = ((word - 0x30 * kBytes) << half) << half;
  v = v * 10 + (v >> 8);
  v &= 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  return (v & 0xFFFFFFFF) * 10000 + (v >> 32);
}

bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// A run of digits: where it ends, and its digits as an integer (10 d + next
// digit per digit, modulo 2^64).
struct DigitRun {
  const char* end;
  uint64_t digits;
};

// Reads the run of digits at `at`, continuing digits: eight at a time while
// eight bytes remain, then the rest of the run from one more word (for the
// last bytes of a text of eight or more, the word that ends with it). Only
// texts shorter than eight bytes are read byte by byte.
[[gnu::always_inline]] inline DigitRun ReadDigits(const char* first, const char* at, const char* last,
                                                  uint64_t digits) {
  while (last - at >= 8) {
    const uint64_t word = LoadWord(at);
    const int n = LeadingDigits(word);
    digits = digits * kTens[n] + DigitsValue(word, n);
    at += n;
    if (n < 8) return {at, digits};
  }
  const int remaining = static_cast<int>(last - at);
  if (remaining > 0 && last - first >= 8) {
    // The remaining bytes first, zero bytes (no digits) above them.
    const uint64_t word = LoadWord(last - 8) >> (8 * (8 - remaining));
    const int n = LeadingDigits(word);
    digits = digits * kTens[n] + DigitsValue(word, n);
    return {at + n, digits};
  }
  for (; at != last && IsDigit(*at); ++at) digits = 10 * digits + static_cast<uint64_t>(*at - '0');
  return {at, digits};
}

// digits 10^q (digits nonzero, q in range), correctly rounded; false when
// the cut-off power leaves the rounding open.
//
// With m = digits shifted to its top bit and F the power's 128 bits, the
// exact product lies in [L, L + m) for L = m F (192 bits: x2 x1 x0, at least
// 2^190). Its 53 leading bits are rounded by the bits below them, `rest` of
// x2 then x1 and x0. Adding less than m (below 2^64) to L moves x0 and at
// most carries one into x1, so the whole interval rounds as L does unless it
// may hold the middle 2^(drop - 1) 2^128 exactly or reach it from below:
// rest at the middle with x1 zero, or one below it with x1 all ones. Those
// cases (exact ties among them) are left to the caller.
[[gnu::always_inline]] inline bool Convert(uint64_t digits, int64_t q, double& result) {
  const Power& power = kPowers[static_cast<size_t>(q - kMinPower)];
  const int lead = std::countl_zero(digits);
  const uint64_t m = digits << lead;
  const unsigned __int128 low = static_cast<unsigned __int128>(m) * power.low;
  const unsigned __int128 high = static_cast<unsigned __int128>(m) * power.high;
  const unsigned __int128 middle = static_cast<unsigned __int128>(static_cast<uint64_t>(high)) + (low >> 64);
  const uint64_t x0 = static_cast<uint64_t>(low);
  const uint64_t x1 = static_cast<uint64_t>(middle);
  const uint64_t x2 = static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(middle >> 64);
  const int drop = static_cast<int>(x2 >> 63) + 10;  // 53 bits under the leading one (bit 63 or 62)
  uint64_t mantissa = x2 >> drop;
  const uint64_t rest = x2 & ((uint64_t{1} << drop) - 1);
  const uint64_t half = uint64_t{1} << (drop - 1);
  if (x1 + 1 <= 1 && rest - (half - 1) <= 1) return false;
  const bool up = rest > half || (rest == half && ((x1 | x0) != 0 || (mantissa & 1) != 0));
  mantissa += up ? 1 : 0;
  const int carry = static_cast<int>(mantissa >> 53);  // rounded up to 2^53
  mantissa >>= carry;
  const int64_t binary = int64_t{drop + carry} + 128 + power.exponent - lead;  // value = mantissa 2^binary
  const int64_t biased = binary + 52 + 1023;
  if (biased < 1 || biased > 2046) return false;
  const uint64_t bits = (static_cast<uint64_t>(biased) << 52) | (mantissa & ((uint64_t{1} << 52) - 1));
  result = std::bit_cast<double>(bits);
  return true;
}

}  // namespace

std::from_chars_result ReadDecimal(const char* first, const char* last, double& value) {
  if (first == last) return std::from_chars(first, last, value);
  const char* at = first;
  const bool negative = *at == '-';
  at += negative ? 1 : 0;
  const char* const integer = at;
  DigitRun run = ReadDigits(first, at, last, 0);
  at = run.end;
  int64_t count = at - integer;
  int64_t fraction = 0;
  if (at != last && *at == '.') {
    const char* const start = ++at;
    run = ReadDigits(first, at, last, run.digits);
    at = run.end;
    fraction = at - start;
    count += fraction;
  }
  const uint64_t digits = run.digits;
  // No digits ("inf", "nan", a sign or a point alone) or too many of them.
  if (count == 0 || count > kMaxDigits) return std::from_chars(first, last, value);
  int64_t q = -fraction;
  if (at != last && (*at | 0x20) == 'e') {
    const char* e = at + 1;
    const bool minus = e != last && *e == '-';
    if (e != last && (*e == '-' || *e == '+')) ++e;
    // An 'e' without digits ends the number before it.
    if (e == last || !IsDigit(*e)) return std::from_chars(first, last, value);
    int64_t power = 0;
    for (; e != last && IsDigit(*e); ++e)
      if (power < 100000) power = 10 * power + (*e - '0');
    q += minus ? -power : power;
    at = e;
  }
  if (q < kMinPower || q > kMaxPower) return std::from_chars(first, last, value);
  double result = 0.0;
  if (digits != 0 && !Convert(digits, q, result)) return std::from_chars(first, last, value);
  // The sign bit set without a branch (signs of a column are often random).
  value = std::bit_cast<double>(std::bit_cast<uint64_t>(result) | (uint64_t{negative} << 63));
  return {at, std::errc()};
}

}  // namespace host
