// The library's string table: result-code messages, cross-validation
// captions and the other texts the host sees, keyed by resource identifier.
// One language; the texts are compiled in.
#pragma once

#include <cstdint>
#include <string_view>

namespace qe_resources {

struct StringResource {
  uint32_t id;
  std::wstring_view text;
};

// The text of an identifier, or an empty view when the table has none.
std::wstring_view FindString(uint32_t id);

// The whole table, sorted by identifier (for tests and tools).
const StringResource* StringTable(size_t* count);

}  // namespace qe_resources
