// The host's decimal reader against std::from_chars on arbitrary text: the
// same double (bit for bit), the same end, the same error, and the value
// untouched when there is an error.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decimal_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* first = reinterpret_cast<const char*>(data);
  const char* last = first + size;
  constexpr double kUntouched = -12345.678;
  double ours = kUntouched;
  double reference = kUntouched;
  const std::from_chars_result a = host::ReadDecimal(first, last, ours);
  const std::from_chars_result b = std::from_chars(first, last, reference);
  if (a.ptr != b.ptr || a.ec != b.ec) std::abort();
  if (std::bit_cast<uint64_t>(ours) != std::bit_cast<uint64_t>(reference)) std::abort();
  return 0;
}
