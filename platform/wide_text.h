// Conversions between the library's wide strings and the encodings the
// system and the stored formats use.
//
// wchar_t is 32 bits on Linux: wide strings hold UTF-32 code points. Paths go
// to the system as UTF-8; text that is UTF-16 on disk is written as UTF-16LE.
// Invalid input units become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qe_platform {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);

}  // namespace qe_platform
