/*
 * Answers string requests from the compiled-in table. The module handle only gates the lookup:
 * null finds nothing, and every other handle reaches the same table.
 */
#include "platform/user_services.h"

#include <algorithm>

#include "resources/string_table.h"

namespace qe_platform {
namespace {
// Only the address is used, as a handle that is never null.
const char g_module_tag = 0;
}  // namespace

ModuleHandle OwnModule() { return &g_module_tag; }

std::wstring_view LoadStringView(ModuleHandle module, uint32_t id) {
  if (module == nullptr) return {};
  return qe_resources::FindString(id);
}

int LoadStringW(ModuleHandle module, uint32_t id, wchar_t* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  const std::wstring_view text = LoadStringView(module, id);
  // One place is kept for the terminator: with capacity 4, a text of 5 characters is cut to 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

}  // namespace qe_platform

namespace VONDLocale {

qe_platform::ModuleHandle LoadLocalizedRes(qe_platform::ModuleHandle module) {
  (void)module;
  return nullptr;
}

}  // namespace VONDLocale
