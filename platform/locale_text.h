// What the C runtime's current locale says about number formatting.
#pragma once

#include <string>

namespace qe_platform {

// The decimal point of the current LC_NUMERIC locale as wide text ("." in the
// "C" locale). Safe from any thread as long as no thread changes the locale
// at the same time.
std::wstring LocaleDecimalPoint();

}  // namespace qe_platform
