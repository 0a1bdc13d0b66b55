/*
 * Looks up texts by binary search in a constant array, which StringTable also exposes whole,
 * without copying.
 */
#include "resources/string_table.h"

#include <algorithm>
#include <iterator>

namespace qe_resources {
namespace {

// Sorted by identifier; FindString relies on it.
constexpr StringResource kStrings[] = {
    {0, L""},
};

}  // namespace

std::wstring_view FindString(uint32_t id) {
  const auto* end = std::end(kStrings);
  // This finds the first entry whose identifier is not below id, perhaps a larger one or the end,
  // hence the equality check.
  const auto* it = std::lower_bound(std::begin(kStrings), end, id,
                                    [](const StringResource& r, uint32_t key) { return r.id < key; });
  return (it != end && it->id == id) ? it->text : std::wstring_view();
}

const StringResource* StringTable(size_t* count) {
  *count = std::size(kStrings);
  return kStrings;
}

}  // namespace qe_resources
