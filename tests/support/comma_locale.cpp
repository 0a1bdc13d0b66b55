#include "comma_locale.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <locale>

#include "child_process.h"
#include "scratch_folder.h"

namespace qe_test {

int RunUnderCommaLocale(const std::function<int()>& body, std::string* why) {
  const char* localedef = "/usr/bin/localedef";
  if (::access(localedef, X_OK) != 0) {
    if (why != nullptr) *why = "localedef is not installed";
    return kCommaLocaleUnavailable;
  }
  ScratchFolder folder("comma-locale");
  std::ofstream(folder.File("comma.src"))
      << "comment_char %\nescape_char /\nLC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
         "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  const auto made =
      RunCommand(localedef, {"-c", "-i", folder.File("comma.src"), "-f", "ANSI_X3.4-1968", folder.File("qe_comma")});
  if (made.exit_code != 0 && made.exit_code != 1) {
    if (why != nullptr) *why = "localedef failed: " + made.output;
    return kCommaLocaleUnavailable;
  }
  const std::string path = folder.path();
  const int code = RunInChildProcess([&] {
    ::setenv("LOCPATH", path.c_str(), 1);
    if (std::setlocale(LC_ALL, "qe_comma") == nullptr) return kCommaLocaleUnavailable;
    try {
      std::locale::global(std::locale("qe_comma"));
    } catch (...) {
      return kCommaLocaleUnavailable;
    }
    return body();
  });
  if (code == kCommaLocaleUnavailable && why != nullptr) *why = "the compiled locale could not be selected";
  return code;
}

}  // namespace qe_test
