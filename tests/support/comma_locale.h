// Runs test code in a child process whose global C and C++ locale has a
// comma as decimal point: a minimal locale compiled with localedef into a
// scratch folder (the test machines carry no national locales).
#pragma once

#include <functional>
#include <string>

namespace qe_test {

// The body's exit code; kCommaLocaleUnavailable when localedef is missing
// or the compiled locale cannot be selected (the caller skips), with the
// reason in *why when given.
inline constexpr int kCommaLocaleUnavailable = 77;
int RunUnderCommaLocale(const std::function<int()>& body, std::string* why = nullptr);

}  // namespace qe_test
