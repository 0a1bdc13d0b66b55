// The table behind FillGSErrorString: which string-table entry holds the
// message of each result code, and the identifiers of the other fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qe_ns {

// "%i Unknown Error": the format for codes without a message.
inline constexpr uint32_t kUnknownErrorFormatStringId = 1283;
// "Not a Number".
inline constexpr uint32_t kNotANumberStringId = 2235;

struct ResultCodeMessage {
  int32_t code;
  uint32_t string_id;
};

// The 61 codes that have a message, sorted by code.
const ResultCodeMessage* ResultCodeMessages(size_t* count);

// The string-table identifier of a code's message, or nothing for a code
// without one.
std::optional<uint32_t> MessageStringId(int32_t code);

}  // namespace qe_ns
