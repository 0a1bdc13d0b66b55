// Stand-ins for the Windows user services and the core library's localized
// resource module: strings come from the compiled-in string table.
#pragma once

#include <cstdint>
#include <string_view>

namespace qe_platform {

// Identifies a module whose resources can be loaded.
using ModuleHandle = const void*;

// The library's own module.
ModuleHandle OwnModule();

// Copies the string with the identifier into the buffer (at most capacity - 1
// characters and a terminating zero) and returns the number of characters
// copied; 0 when the table has no such string or the buffer is empty.
int LoadStringW(ModuleHandle module, uint32_t id, wchar_t* buffer, int capacity);

// The string itself, without copying; empty when there is none.
std::wstring_view LoadStringView(ModuleHandle module, uint32_t id);

}  // namespace qe_platform

namespace VONDLocale {

// The localized resource module for a module, or null when there is none
// (there is one language, built into the library).
qe_platform::ModuleHandle LoadLocalizedRes(qe_platform::ModuleHandle module);

}  // namespace VONDLocale
