/*
 * Turns the text of an environment variable into a saturated int32 by way of a 64-bit parse.
 */
#include "runtime/environment_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/environment.h"

namespace qe_ns {

int32_t ParseEnvironmentInteger(const std::string& text) {
  // strtoll does not clear errno on success, so a stale ERANGE would turn an ordinary number into
  // a limit.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (errno == ERANGE || value > INT32_MAX) return value < 0 ? INT32_MIN : INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> ReadEnvironmentInteger(const char* name) {
  auto value = qe_platform::GetEnvironmentVariable(name);
  if (!value) return std::nullopt;
  return ParseEnvironmentInteger(*value);
}

}  // namespace qe_ns
