// Golden bytes written as hexadecimal text in tests: "4D 61 6B 65" or
// "4d616b65" (spaces and line breaks are ignored), and back to upper-case
// text with one space between bytes for readable failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qe_test {

std::vector<uint8_t> HexBytes(std::string_view text);
std::string ToHex(const uint8_t* bytes, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace qe_test
