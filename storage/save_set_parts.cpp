#include "storage/save_set_parts.h"

#include <cstdarg>
#include <cwchar>

namespace share_ns {

int FormatWideName128(wchar_t* buffer, const wchar_t* format, ...) {
  if (buffer == nullptr) return -1;
  buffer[0] = L'\0';
  if (format == nullptr) return -1;
  va_list arguments;
  va_start(arguments, format);
  // Integer conversions are not affected by the locale; the names only hold
  // integers.
  const int written = std::vswprintf(buffer, kWideName128, format, arguments);
  va_end(arguments);
  if (written < 0) buffer[0] = L'\0';
  return written;
}

}  // namespace share_ns
