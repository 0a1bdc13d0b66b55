/*
 * Prints at rising precision and reads each text back until the same double returns: 0.1 stops at
 * precision 1, while 0.1 + 0.2 needs all 17 digits.
 */
#include "framework/shortest_double_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qe_ns {

std::wstring ShortestRoundTripText(double value) {
  if (!std::isfinite(value)) return L"NaN";
  char text[64];
  size_t length = 0;
  for (int precision = 1; precision <= 17; ++precision) {
    const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, precision);
    if (written.ec != std::errc()) continue;
    length = static_cast<size_t>(written.ptr - text);
    double back = 0.0;
    const auto read = std::from_chars(text, text + length, back, std::chars_format::general);
    // Precision 17 always reads back; stop there in any case.
    if ((read.ec == std::errc() && back == value) || precision == 17) break;
  }
  // The text is plain ASCII, so widening char by char keeps every character.
  return std::wstring(text, text + length);
}

}  // namespace qe_ns
