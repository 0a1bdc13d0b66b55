/*
 * Copies the decimal point that localeconv reports into wide text, using "." when the locale gives
 * none or an empty one.
 */
#include "platform/locale_text.h"

#include <clocale>

#include "platform/wide_text.h"

namespace qe_platform {

std::wstring LocaleDecimalPoint() {
  const std::lconv* conventions = std::localeconv();
  if (conventions == nullptr || conventions->decimal_point == nullptr ||
      conventions->decimal_point[0] == '\0') {
    return L".";
  }
  return FromUtf8(conventions->decimal_point);
}

}  // namespace qe_platform
